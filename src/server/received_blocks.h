// The receiver's record of which blocks of one UDP file are stored, in memory that does not
// grow with the file: every block below the lowest missing one is stored, and a ring of bits
// covers a fixed window of blocks from there on. A block beyond the window is refused, as if
// its datagram had been lost; the sender sends it again once the window has moved.
// Not thread-safe: one session's loop owns it.
#pragma once

#include <cstdint>
#include <memory>

#include "common/wire.h"

namespace korrin {

class ReceivedBlocks {
 public:
  // Blocks tracked ahead of the lowest missing one: 2^20 bits (128 KiB) cover about 1.4 GB of
  // data, a window of 1.4 GB past the first hole. Our sender never sends a block that far past
  // the lowest block it knows to be missing, so a refusal only costs a peer that runs further
  // ahead a retransmission.
  static constexpr uint32_t WINDOW_BLOCKS = UDP_RECEIVER_WINDOW_BLOCKS;

  ReceivedBlocks() = default;  // a file of no blocks: complete
  ReceivedBlocks(ReceivedBlocks&&) = default;
  ReceivedBlocks& operator=(ReceivedBlocks&&) = default;

  // Starts over for a file of `block_count` blocks, none stored, tracking min(block_count,
  // window) blocks ahead of the lowest missing one, rounded up to a multiple of 64 (a smaller
  // `window` is for tests; 0 counts as 1). Returns false, holding no blocks, when the bits
  // cannot be allocated.
  bool reset(uint32_t block_count, uint32_t window = WINDOW_BLOCKS);

  uint32_t block_count() const { return n_; }
  // The lowest block not stored; block_count() once every block is.
  uint32_t lowest_missing() const { return lowest_; }
  bool complete() const { return lowest_ == n_; }
  // Blocks tracked from lowest_missing() on: those at or past lowest_missing() + window() are
  // refused.
  uint32_t window() const { return ring_bits_; }

  bool is_stored(uint32_t index) const;
  // True when `index` may be stored now: a block of the file, not stored yet, and inside the
  // window.
  bool accepts(uint32_t index) const;
  // Records `index` as stored and moves lowest_missing() past every stored block that follows.
  // Returns false, changing nothing, unless accepts(index).
  bool mark(uint32_t index);
  // Blocks not stored, lowest_missing() up to the end; those past the window count as missing,
  // since none of them can have been stored.
  uint32_t missing_count() const { return n_ - lowest_ - stored_ahead_; }
  // The blocks an ACK's bitmap can name: sets bit i % 32 of bits[i / 32] for each stored block
  // i below 128 and clears the others.
  void ack_bitmap(uint32_t bits[4]) const;

 private:
  uint64_t& word_of(uint32_t index) { return bits_[(index % ring_bits_) / 64]; }
  bool bit_of(uint32_t index) const {
    return (bits_[(index % ring_bits_) / 64] >> (index % 64)) & 1;
  }

  uint32_t n_ = 0;
  uint32_t lowest_ = 0;
  uint32_t stored_ahead_ = 0;  // stored blocks above lowest_, all inside the window
  uint32_t ring_bits_ = 0;     // a multiple of 64; block i is bit i % ring_bits_
  std::unique_ptr<uint64_t[]> bits_;
};

}  // namespace korrin
