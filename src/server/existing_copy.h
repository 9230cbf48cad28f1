// The copy that already stands at a file's target when a sync session receives the file
// again. Its size and quick checksum only say that it may be current; it is kept only when
// the arriving content equals it to the last byte, so it is read and compared as the payload
// arrives. Once a difference shows, the part that matched is taken back from it, so that no
// byte that arrived is lost although the matching ones were not kept. A copy that is cut short
// meanwhile differs where it ends; one that grows meanwhile is being written by someone else,
// which no check here could order itself with. Used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <utility>

#include "common/io.h"

namespace korrin {

// Bytes of a copy read at a time (64 KiB, the size of the read-ahead buffer): a small file's
// copy is read whole with one call, a large one in chunks as long as the payload's.
inline constexpr size_t COPY_CHUNK = CHUNK_SIZE;

// The COPY_CHUNK bytes that the copies of a batch's files are read into in turn: allocated at
// the first copy that is read, then reused, never one per file or per chunk.
class CopyBuffer {
 public:
  // The buffer; null when no memory can be had.
  char* get();

 private:
  std::unique_ptr<char[]> buf_;
};

class ExistingCopy {
 public:
  // Takes the copy `fd`, open for reading, whose size was `size` when it was looked at, and
  // reads it into `buf` (COPY_CHUNK bytes, used by no other copy meanwhile). Only positioned
  // reads are used: the descriptor's offset does not matter.
  ExistingCopy(UniqueFd fd, uint64_t size, char* buf)
      : fd_(std::move(fd)), size_(size), buf_(buf) {}

  // True when the copy's quick checksum (checksum.h) for `size` is `checksum`. A copy of up to
  // COPY_CHUNK bytes is read whole for it, with one call, and kept for compare(); such a copy
  // that is now shorter, or cannot be read, never matches. A larger one is sampled as
  // quick_checksum_fd does.
  bool checksum_is(uint64_t checksum);

  // How many leading bytes of data[0, n) equal the copy's bytes from `offset` on (offset + n
  // is at most the size): compared with what checksum_is() kept, or read in chunks. A copy
  // that ends before, or a read that fails, differs where that shows, so the count is a prefix
  // that copy_prefix() can give back while the copy stays as it was.
  uint64_t compare(uint64_t offset, const char* data, uint64_t n);

  // Writes the copy's first `n` bytes to the file `out` at its offset: from what checksum_is()
  // kept, else by copy_file_range, or read and written through the buffer where that is
  // refused. Returns 0, or -1 with errno (ENODATA when the copy ends first: it changed since it
  // was compared).
  int copy_prefix(int out, uint64_t n);

  // Gives up the copy's descriptor, for a copy found current that takes the sender's metadata
  // later; nothing else may be asked of the object then.
  UniqueFd take_fd() { return std::move(fd_); }

 private:
  UniqueFd fd_;
  uint64_t size_;
  char* buf_;
  bool whole_ = false;  // buf_ holds the whole copy
};

}  // namespace korrin
