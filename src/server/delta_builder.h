// The receiver's half of a delta transfer (CAP_DELTA): the new file written from the blocks of
// the receiver's copy that the delta references and from its literal bytes, in order, into a
// file of its own (the copy is only read, never changed), hashing what is written for the
// end-to-end check. Protocol-free, and bounds-checked: no reference reads outside the copy,
// and nothing is written past the announced size.
#pragma once

#include <cstdint>
#include <memory>

#include "common/content_hash.h"

namespace korrin {

class DeltaBuilder {
 public:
  // Builds a file of `file_size` bytes into `out_fd` from the copy open as `copy_fd`, of
  // `copy_size` bytes cut into `block_size` blocks (delta_block_size), hashing the output
  // into `hash` (reset by the caller). Owns none of them; all must outlive it.
  DeltaBuilder(int copy_fd, uint64_t copy_size, uint32_t block_size, int out_fd,
               uint64_t file_size, ContentHash* hash)
      : copy_fd_(copy_fd), copy_size_(copy_size), block_size_(block_size), out_fd_(out_fd),
        file_size_(file_size), hash_(hash) {}
  DeltaBuilder(const DeltaBuilder&) = delete;
  DeltaBuilder& operator=(const DeltaBuilder&) = delete;

  // The bytes blocks [first, first + count) of the copy hold, or -1 when they do not all lie
  // within the copy (count 0 included) or would pass the file's announced size: such a
  // reference is refused unread.
  int64_t copy_len(uint64_t first, uint64_t count) const;

  // Writes blocks [first, first + count) of the copy (copy_len() must have accepted them) at
  // the output's position, through a buffer of 1 MiB made at the first call. False with errno
  // when the copy could not be read whole (EIO when it ended first: it shrank since its
  // signatures) or the write failed; the output is then of no use.
  bool copy(uint64_t first, uint64_t count);

  // Literal bytes at the output's position. False with errno when the write failed. At most
  // remaining() bytes.
  bool literal(const void* data, uint64_t n);

  // The output's position, for a caller that writes literal bytes itself (and hashes them);
  // advance() then moves it on by the n bytes written.
  uint64_t position() const { return pos_; }
  void advance(uint64_t n) { pos_ += n; }
  uint64_t remaining() const { return file_size_ - pos_; }

 private:
  const int copy_fd_;
  const uint64_t copy_size_;
  const uint32_t block_size_;
  const int out_fd_;
  const uint64_t file_size_;
  ContentHash* const hash_;
  uint64_t pos_ = 0;
  std::unique_ptr<char[]> buf_;
};

}  // namespace korrin
