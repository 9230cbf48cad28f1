// Writing a file so that its target never holds a partial copy: the content goes to a fresh
// file in the target's directory, which replaces the target by rename only once it is
// complete. Until then an existing target is untouched, and a failure leaves nothing behind.
// Every step after the open works relative to a descriptor of that directory, never by path:
// once open, the file stays with its directory whatever is later renamed or linked along the
// path that led there.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/io.h"

namespace korrin {

// A directory descriptor shared by the temporary files that live in it: it is closed when the
// last of them is committed or discarded. Thread-safe to copy and release, like shared_ptr.
using SharedFd = std::shared_ptr<const UniqueFd>;

// A fresh hidden name beside the target `name` (one component): ".NAME.korrin-tmp.PID.N", with
// NAME cut to 200 bytes so that the whole stays within NAME_MAX, and N made of the clock and
// the calling thread: unique in practice, not by construction, so a caller creates the file
// exclusively (O_EXCL, or a symbolic link's EEXIST) and asks again when the name is taken;
// the pid tells processes apart. Thread-safe. TempFile names its files so, and so does anything
// else the server makes beside a target before renaming it over (a symbolic link).
std::string temp_name_for(std::string_view name);

class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the file and, unless commit() succeeded, removes it.
  ~TempFile();

  // Creates an empty, uniquely named hidden file in the directory `dir` for the target named
  // `name` there (one component), open for reading and writing, with the nine permission bits of `perms`
  // less the umask. `target_st` is what stands at the target's place, looked at without
  // following a symbolic link (lstat), or null when nothing does. A directory there, or a name
  // that is empty, "." or "..", fails with EISDIR, as opening it for writing would; a name
  // with a '/' fails with EINVAL. The file keeps a share of `dir` until commit() or discard().
  // Returns 0, or -1 with errno.
  int open_in(SharedFd dir, std::string_view name, mode_t perms, const struct stat* target_st);

  // The same for a target given by path: its directory is opened by that path (symbolic links
  // in it are followed, as open(2) would), then open_in. A path ending in '/' fails with
  // EISDIR. Returns 0, or -1 with errno.
  int open(const std::string& target, mode_t perms);

  int fd() const { return fd_.get(); }
  bool is_open() const { return fd_.valid(); }
  // The permission bits the file was created with (those asked for, less the umask), or -1
  // when the umask is not known: a caller that wants these bits need not set them again.
  int created_mode() const { return created_mode_; }
  // The directory holding the file, while it is pending.
  const SharedFd& dir() const { return dir_; }
  // True from a successful open until commit() or discard().
  bool is_pending() const { return !name_.empty(); }

  // Closes the descriptor once the content is complete; the file waits, closed, for commit()
  // or discard(). The permission bits of a regular file that stood at the target at open are
  // applied first. Returns 0, or -1 with errno (the content may not have been stored).
  int close_content();

  // close_content() in two steps, for a caller that closes many files at once (ring.h): the
  // permission bits are applied and the descriptor handed over, to be closed by the caller,
  // whose close then tells what close_content() would. -1 when none is open.
  int release_content();

  // Drops the permission bits of the file that stood at the target (see open_in): the file
  // keeps the bits it has, which the caller has set itself (the sender's, CAP_META).
  void keep_own_perms() { keep_perms_ = -1; }

  // Flushes the content to stable storage, through the open descriptor or, after
  // close_content(), by opening the file again in its directory (not following a symbolic
  // link, not blocking on a FIFO: whatever may have replaced it). Returns 0, or -1 with errno.
  int flush();

  // Renames the file over the target in the same directory, atomically replacing whatever
  // stood there (a symbolic link is replaced, not followed); the permission bits of a regular
  // file that stood there at open carry over; then flushes the directory, so that the new name
  // is on stable storage (the content is the caller's to flush first). Closes the descriptor
  // and releases the directory. Returns 0, or -1 with errno: before the rename, the temporary
  // file is removed by the destructor; after it (the directory could not be flushed), the
  // file is in place but not known to be durable.
  int commit();

  // commit() in two steps, for a caller that renames many files at once (ring.h):
  // begin_commit() does what comes before the rename and gives the directory and both names
  // (valid until end_commit() or discard()); false with errno EINVAL when the file is not
  // pending. end_commit() once the caller's rename succeeded; after a failed one the file is
  // still pending.
  struct Rename {
    int dir;
    const char* from;
    const char* to;
  };
  bool begin_commit(Rename* r);
  void end_commit();

  // Removes the file now (what the destructor does for an uncommitted file).
  void discard();

 private:
  UniqueFd fd_;
  SharedFd dir_;         // the directory holding both names
  std::string name_;     // the temporary file's name; empty once committed or discarded
  std::string target_;   // the target's name
  int keep_perms_ = -1;  // permission bits of the regular file at the target, or -1
  int created_mode_ = -1;
};

// Tells TempFile the process's umask, which the program then keeps for the rest of its life:
// created_mode() is known only after this. Call it before any other thread creates files (it
// sets the umask for a moment to read it). A process that changes its umask later must not.
void fix_process_umask();

}  // namespace korrin
