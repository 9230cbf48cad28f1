// Acknowledgement state of a file sent over the UDP data channel. The receiver builds a UdpAck
// from what it has stored; the sender applies one to the small record of what it knows to be
// acknowledged. Neither side's state grows with the file. Pure functions, thread-safe.
#pragma once

#include <cstdint>

#include "common/wire.h"

namespace korrin {

// The ACK of a file of `block_count` blocks whose blocks below `lowest_missing` are all stored
// and block `lowest_missing` is not (lowest_missing == block_count when every block is): the
// cumulative index is lowest_missing - 1, so -1 when block 0 is missing. `bitmap` holds bit
// i % 32 of word i / 32 set for each stored block i below 128; the ACK carries those bits of
// blocks below block_count (an ACK never names a block the file lacks).
UdpAck build_udp_ack(uint64_t session_id, uint32_t file_id, uint32_t block_count,
                     uint32_t lowest_missing, const uint32_t bitmap[4]);

// What the sender knows to be stored, for a file of any size: an ACK's cumulative index names a
// prefix of the file, and its bitmap only blocks below 128, so a prefix count and 128 bits hold
// everything ACKs can say.
struct AckedBlocks {
  uint32_t base = 0;     // every block below it is acknowledged, and block `base` is not
  uint32_t low[4] = {};  // bit i % 32 of word i / 32: block i (< 128) named by a bitmap

  bool has(uint32_t index) const {
    return index < base ||
           (index < UDP_ACK_BITMAP_BLOCKS && ((low[index / 32] >> (index % 32)) & 1u));
  }
  // Blocks acknowledged in a file of `n` blocks.
  uint32_t count(uint32_t n) const;
};

// Acknowledges blocks 0..cumulative (never beyond n-1) and every bitmap block below both n and
// 128, then moves `base` past the blocks now acknowledged. Acknowledgement is never withdrawn.
// Returns how many blocks became acknowledged by this call. The caller checks the session and
// file ids first.
uint32_t apply_udp_ack(const UdpAck& ack, uint32_t n, AckedBlocks* acked);

}  // namespace korrin
