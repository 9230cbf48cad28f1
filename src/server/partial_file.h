// The partial file of a large file sent alone (CAP_RESUME): the content received so far, kept
// beside the target under a hidden name that says which source it belongs to, so that a
// transfer cut short (a lost connection, a time-out, a stop) resumes where it ended instead of
// from the first byte. A partial file is never data: it is renamed over its target only once
// its content is complete and verified, and until then the target stays as it was.
//
// Its name is ".NAME.korrin-part.SIZE.SEC.NSEC": the target's name, and the size and the
// modification time (seconds, possibly negative, and nanoseconds) of the source it was sent
// from, so that a source that changed since (another size or time) never finds it. A NAME of
// more than 190 bytes, after which the longest size and time would not fit NAME_MAX, is cut to
// 150 bytes and followed by "~" and the first 16 hexadecimal digits of its XXH3-128, whatever
// the size and time: every target still has names of its own, all beginning alike.
//
// Everything works relative to a descriptor of the target's directory (TargetDirs, target.h),
// never following a symbolic link: the partial file itself is opened with O_NOFOLLOW, and only
// a regular file with a single link is ever used; anything else at its name is removed, as a
// name, when a transfer starts from the first byte. Thread-safe, but for a PartialFile object,
// which belongs to one thread.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "common/content_hash.h"
#include "common/io.h"
#include "common/temp_file.h"

namespace korrin {

// A kept partial file is removed by the start-up sweep (stale_temp.h) once nothing has
// written to it for this long (7 days): long enough for a transfer cut on Friday to resume
// after a long weekend, short enough that abandoned ones do not fill the disk.
inline constexpr int64_t PARTIAL_STALE_AFTER_S = int64_t(7) * 24 * 3600;

// The partial file's name for the target `base` (one component) and a source of `size` bytes
// modified at mtime_sec.mtime_nsec. At most NAME_MAX bytes.
std::string partial_name(std::string_view base, uint64_t size, int64_t mtime_sec,
                         uint32_t mtime_nsec);

// True for a name that partial_name() gives, whatever the target: ".NAME.korrin-part." and
// then exactly SIZE.SEC.NSEC (decimal, SEC with an optional '-', NSEC below 10^9).
bool is_partial_name(std::string_view name);

// What find_partial() offers of a kept partial file.
struct PartialPrefix {
  uint64_t size = 0;  // bytes offered: a whole number of BIG_CHUNK_MAX (1 MiB); 0: none
  uint8_t hash[CONTENT_HASH_SIZE] = {};  // XXH3-128 of bytes [0, size), canonical
};

// For the answer to a query (VERDICT_PARTIAL): the partial file of the target `base` in the
// directory `dir` (a descriptor, O_PATH will do) for a source of `size` bytes modified at
// mtime_sec.mtime_nsec. When a regular file of that name exists (not a symbolic link, one link
// only) holding at least BIG_CHUNK_MAX bytes and no more than `size`, returns its size rounded
// down to a multiple of BIG_CHUNK_MAX and the hash of that many first bytes, read from it now
// (this takes as long as reading them: about a second per GB from a warm cache). Otherwise,
// and when it cannot be read, returns size 0: the file is then sent from its first byte.
PartialPrefix find_partial(int dir, std::string_view base, uint64_t size, int64_t mtime_sec,
                           uint32_t mtime_nsec);

// One partial file being written by a session. The destructor closes it and leaves it in
// place: a transfer that ends without complete() or remove() can resume. One that holds no
// byte then (the command ended before any content arrived) is removed instead: there is
// nothing in it to resume from.
class PartialFile {
 public:
  PartialFile() = default;
  ~PartialFile();
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;

  // How open() went; on failure, errno says why.
  enum class Open {
    kOpened,
    kFailed,  // it could not be opened or made (errno)
    kBusy,    // another connection is writing it (it is locked)
    kUnusable,  // with an offset: it is no regular file of one link (EINVAL, ELOOP), is
                // missing (ENOENT) or holds fewer than `offset` bytes (ERANGE)
  };

  // Opens the partial file of the target `base` in `dir` for a source of `size` bytes and
  // mtime_sec.mtime_nsec, and locks it (flock) against any other connection. With offset 0
  // it is made, or emptied when it exists; a symbolic link, a file with other links or
  // anything else but a regular file at its name is removed (not followed: other names of a
  // file keep their content) and a fresh file made. With an offset, it must exist and hold at
  // least `offset` bytes: these are hashed into `hash` (reset first), the rest is cut off, and
  // writing goes on at `offset`; the caller compares the hash with what the sender says.
  // The file keeps a share of `dir` while open.
  Open open(SharedFd dir, std::string_view base, uint64_t size, int64_t mtime_sec,
            uint32_t mtime_nsec, uint64_t offset, ContentHash* hash);

  int fd() const { return fd_.get(); }
  // Its directory, while it is open.
  int dir() const { return dir_ ? dir_->get() : -1; }
  // Bytes the file held when it was opened (before it was cut to the offset).
  uint64_t found_size() const { return found_size_; }

  // Renames the complete file over its target (checking first that its name still leads to
  // it), then removes every other partial file of that target in the directory, and flushes
  // the directory so that the new name is durable. The content must be flushed and its
  // metadata applied before. Returns 0, or -1 with errno: the file stays, to be removed by the
  // caller, unless the rename was done and only the directory's flush failed.
  int complete();

  // Removes the file now (a transfer that failed for good, whose content is of no use).
  void remove();

 private:
  UniqueFd fd_;
  SharedFd dir_;
  std::string name_;  // the partial file's name in dir_
  std::string base_;  // the target's name in dir_
  uint64_t found_size_ = 0;
};

}  // namespace korrin
