// Writing a file so that its target never holds a partial copy: the content goes to a fresh
// file in the target's directory, which replaces the target by rename only once it is
// complete. Until then an existing target is untouched, and a failure leaves nothing behind.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>

namespace korrin {

class TempFile {
 public:
  TempFile() = default;
  TempFile(TempFile&& other) noexcept;
  TempFile& operator=(TempFile&& other) noexcept;
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  // Closes the file and, unless commit() succeeded, removes it.
  ~TempFile();

  // Creates an empty, uniquely named hidden file beside `target`, open for writing, with the
  // nine permission bits of `perms` less the umask. A `target` that names a directory (or ends
  // in '/') fails with EISDIR, as opening it for writing would. Returns 0, or -1 with errno.
  int open(const std::string& target, mode_t perms);

  // The same when the caller has just looked at the target: `target_st` is its stat result,
  // or null when it does not exist. Saves the look-ups open() and commit() would make.
  int open_known(const std::string& target, mode_t perms, const struct stat* target_st);

  int fd() const { return fd_; }
  bool is_open() const { return fd_ >= 0; }
  // True from a successful open() until commit() or discard().
  bool is_pending() const { return !path_.empty(); }

  // Closes the descriptor once the content is complete; the file waits, closed, for commit()
  // or discard(). The permission bits of a target that existed at open() are applied first.
  // Returns 0, or -1 with errno (the content may not have been stored).
  int close_content();

  // Flushes the content to stable storage, through the open descriptor or, after
  // close_content(), by opening the file again. Returns 0, or -1 with errno.
  int flush();

  // Renames the file over the target, atomically replacing any old copy; the permission bits of
  // a target that existed at open() carry over to the new file. Closes the descriptor. Returns 0, or -1 with
  // errno, in which case the temporary file is removed by the destructor.
  int commit();

  // Removes the file now (what the destructor does for an uncommitted file).
  void discard();

 private:
  int fd_ = -1;
  std::string path_;    // the temporary file; empty once committed or discarded
  std::string target_;
  int keep_perms_ = -1;  // permission bits of the existing target, or -1
};

}  // namespace korrin
