// Block signatures of a file for delta transfers (CAP_DELTA): the block size a copy is cut
// into, the weak checksum that rolls byte by byte, the strong hash of a block, and the
// signatures of a whole copy computed on several threads. Protocol-free: the records that
// carry them are in wire.h, the receiver's and the sender's use of them in their own files.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/wire.h"

namespace korrin {

// Blocks hold at least 4 KiB: below that the 12 bytes of a signature and the 16 of a copy
// operation weigh on small changes as much as they save. At most 1 MiB, so that the sender's
// window over its file (a few blocks) stays small; with DELTA_MAX_BLOCKS blocks that bounds a
// copy that gets a delta at 64 GiB.
inline constexpr uint32_t DELTA_BLOCK_MIN = 4096;
inline constexpr uint32_t DELTA_BLOCK_MAX = uint32_t(1) << 20;

// The block size both sides use for a copy of `copy_size` bytes: the smallest power of two of
// at least DELTA_BLOCK_MIN that cuts it into at most DELTA_MAX_BLOCKS blocks (1 GiB: 16 KiB,
// 8 GiB: 128 KiB). 0 for an empty copy or one that would need blocks above DELTA_BLOCK_MAX.
uint32_t delta_block_size(uint64_t copy_size);

// The copy's blocks: the last one is shorter when the size is no multiple of the block size.
inline uint64_t delta_block_count(uint64_t copy_size, uint32_t block_size) {
  return block_size == 0 ? 0 : (copy_size + block_size - 1) / block_size;
}

// The weak checksum of bytes x[0..n): a = sum of x[i], b = sum of (n - i) * x[i], both modulo
// 2^16, as a | b << 16. It rolls: the window one byte further is computed from the last in a
// few operations, whatever n.
class RollingSum {
 public:
  // The checksum of the n bytes at `data`.
  void init(const uint8_t* data, size_t n);
  // Moves the window one byte on: `out` leaves at its start, `in` joins at its end.
  void roll(uint8_t out, uint8_t in) {
    a_ += uint32_t(in) - uint32_t(out);
    b_ += a_ - n_ * uint32_t(out);
  }
  uint32_t value() const { return (a_ & 0xffff) | (b_ << 16); }

 private:
  // Modulo 2^32; only the low 16 bits of each are the checksum's.
  uint32_t a_ = 0;
  uint32_t b_ = 0;
  uint32_t n_ = 0;
};

uint32_t weak_sum(const void* data, size_t n);
// XXH3-64 of the block, seed 0.
uint64_t strong_sum(const void* data, size_t n);

// The signatures of blocks [first, first + count) of the file open as `fd`, which holds
// `copy_size` bytes cut into `block_size` blocks (blocks past its end are left out), read with
// positioned reads on up to `threads` threads, each reading a run of blocks at a time into a
// buffer of its own (at most 2 MiB each). Appends them to *out in block order. Returns false
// with errno when the file could not be read, or ends before copy_size (EIO): a copy that
// shrinks while it is read gives no signatures.
bool compute_signatures(int fd, uint64_t copy_size, uint32_t block_size, uint32_t first,
                        uint32_t count, int threads, std::vector<BlockSig>* out);

}  // namespace korrin
