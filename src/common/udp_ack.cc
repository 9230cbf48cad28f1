#include "common/udp_ack.h"

namespace korrin {
namespace {

// The bits of bitmap word `w` that name blocks of a file of `n` blocks.
uint32_t bits_in_file(uint32_t n, uint32_t w) {
  uint32_t first = 32 * w;
  if (first >= n) return 0;
  return n - first >= 32 ? ~0u : (1u << (n - first)) - 1;
}

}  // namespace

UdpAck build_udp_ack(uint64_t session_id, uint32_t file_id, uint32_t block_count,
                     uint32_t lowest_missing, const uint32_t bitmap[4]) {
  UdpAck ack{};
  ack.magic = MAGIC_UDP_ACK;
  ack.session_id = session_id;
  ack.file_id = file_id;
  ack.cumulative = int32_t(int64_t(lowest_missing) - 1);
  for (uint32_t w = 0; w < 4; ++w) ack.bitmap[w] = bitmap[w] & bits_in_file(block_count, w);
  return ack;
}

uint32_t AckedBlocks::count(uint32_t n) const {
  uint32_t total = base < n ? base : n;
  uint32_t limit = n < UDP_ACK_BITMAP_BLOCKS ? n : UDP_ACK_BITMAP_BLOCKS;
  for (uint32_t i = base; i < limit; ++i) total += (low[i / 32] >> (i % 32)) & 1u;
  return total;
}

uint32_t apply_udp_ack(const UdpAck& ack, uint32_t n, AckedBlocks* acked) {
  const uint32_t before = acked->count(n);
  if (ack.cumulative >= 0 && n > 0) {
    uint32_t last = uint32_t(ack.cumulative) < n - 1 ? uint32_t(ack.cumulative) : n - 1;
    if (last + 1 > acked->base) acked->base = last + 1;
  }
  // Bits of blocks past the end are dropped, so has() never names a block the file lacks.
  uint32_t limit = n < UDP_ACK_BITMAP_BLOCKS ? n : UDP_ACK_BITMAP_BLOCKS;
  for (uint32_t w = 0; w < 4; ++w) acked->low[w] |= ack.bitmap[w] & bits_in_file(n, w);
  while (acked->base < limit && acked->has(acked->base)) ++acked->base;
  return acked->count(n) - before;
}

}  // namespace korrin
