#include "server/received_blocks.h"

#include <bit>
#include <new>

#include "common/wire.h"

namespace korrin {

bool ReceivedBlocks::reset(uint32_t block_count, uint32_t window) {
  n_ = lowest_ = stored_ahead_ = ring_bits_ = 0;
  bits_.reset();
  if (block_count == 0) return true;
  if (window == 0) window = 1;
  uint64_t tracked = block_count < window ? block_count : window;
  uint64_t words = (tracked + 63) / 64;
  bits_.reset(new (std::nothrow) uint64_t[words]());
  if (!bits_) return false;
  n_ = block_count;
  ring_bits_ = uint32_t(words * 64);
  return true;
}

bool ReceivedBlocks::is_stored(uint32_t index) const {
  if (index < lowest_) return true;
  if (index >= n_ || index - lowest_ >= ring_bits_) return false;
  return bit_of(index);
}

bool ReceivedBlocks::accepts(uint32_t index) const {
  return index >= lowest_ && index < n_ && index - lowest_ < ring_bits_ && !bit_of(index);
}

bool ReceivedBlocks::mark(uint32_t index) {
  if (!accepts(index)) return false;
  word_of(index) |= uint64_t(1) << (index % 64);
  ++stored_ahead_;
  // Moves lowest_ over the run of stored blocks a word at a time, clearing their bits so the
  // ring positions serve the blocks one window further on. ring_bits_ is a multiple of 64, so
  // a block's bit position within its word is index % 64 whatever the wrap.
  while (lowest_ < n_) {
    uint64_t& word = word_of(lowest_);
    unsigned shift = lowest_ % 64;
    unsigned run = unsigned(std::countr_one(word >> shift));  // at most 64 - shift
    if (run == 0) break;
    uint64_t mask = run == 64 ? ~uint64_t(0) : ((uint64_t(1) << run) - 1) << shift;
    word &= ~mask;
    lowest_ += run;
    stored_ahead_ -= run;
    if (shift + run < 64) break;
  }
  return true;
}

void ReceivedBlocks::ack_bitmap(uint32_t bits[4]) const {
  static_assert(UDP_ACK_BITMAP_BLOCKS == 128);
  uint32_t limit = n_ < UDP_ACK_BITMAP_BLOCKS ? n_ : UDP_ACK_BITMAP_BLOCKS;
  for (uint32_t w = 0; w < 4; ++w) bits[w] = 0;
  // Blocks below the lowest missing one are all stored: whole words at once, which is every
  // ACK once the transfer is past block 128.
  uint32_t i = 0;
  for (; i + 32 <= limit && i + 32 <= lowest_; i += 32) bits[i / 32] = ~0u;
  for (; i < limit; ++i) {
    if (is_stored(i)) bits[i / 32] |= 1u << (i % 32);
  }
}

}  // namespace korrin
