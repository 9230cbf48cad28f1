#include "common/udp_ack.h"

namespace korrin {

UdpAck build_udp_ack(uint64_t session_id, uint32_t file_id, const ReceivedBlocks& stored) {
  UdpAck ack{};
  ack.magic = MAGIC_UDP_ACK;
  ack.session_id = session_id;
  ack.file_id = file_id;
  const uint32_t n = stored.block_count();
  const uint32_t lowest = stored.lowest_missing();
  ack.cumulative = int32_t(int64_t(lowest) - 1);
  uint32_t limit = n < UDP_ACK_BITMAP_BLOCKS ? n : UDP_ACK_BITMAP_BLOCKS;
  // Blocks below the lowest missing one are all stored: whole words at once, which is every
  // ACK once the transfer is past block 128.
  uint32_t i = 0;
  for (; i + 32 <= limit && i + 32 <= lowest; i += 32) ack.bitmap[i / 32] = ~0u;
  for (; i < limit; ++i) {
    if (stored.is_stored(i)) ack.bitmap[i / 32] |= 1u << (i % 32);
  }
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
  for (uint32_t w = 0; w < 4; ++w) {
    uint32_t first = 32 * w;
    if (first >= limit) break;
    uint32_t keep = limit - first >= 32 ? ~0u : (1u << (limit - first)) - 1;
    acked->low[w] |= ack.bitmap[w] & keep;
  }
  while (acked->base < limit && acked->has(acked->base)) ++acked->base;
  return acked->count(n) - before;
}

}  // namespace korrin
