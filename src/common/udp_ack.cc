#include "common/udp_ack.h"

namespace korrin {

UdpAck build_udp_ack_from(uint64_t session_id, uint32_t file_id, const uint8_t* stored,
                          uint32_t n, uint32_t lowest_missing) {
  UdpAck ack{};
  ack.magic = MAGIC_UDP_ACK;
  ack.session_id = session_id;
  ack.file_id = file_id;
  ack.cumulative = int32_t(int64_t(lowest_missing) - 1);
  uint32_t limit = n < UDP_ACK_BITMAP_BLOCKS ? n : UDP_ACK_BITMAP_BLOCKS;
  for (uint32_t i = 0; i < limit; ++i) {
    if (stored[i]) ack.bitmap[i / 32] |= 1u << (i % 32);
  }
  return ack;
}

UdpAck build_udp_ack(uint64_t session_id, uint32_t file_id, const uint8_t* stored, uint32_t n) {
  uint32_t lowest = 0;
  while (lowest < n && stored[lowest]) ++lowest;
  return build_udp_ack_from(session_id, file_id, stored, n, lowest);
}

uint32_t apply_udp_ack(const UdpAck& ack, uint8_t* acked, uint32_t n, uint32_t* prefix) {
  uint32_t newly = 0;
  if (ack.cumulative >= 0 && n > 0) {
    uint32_t last = uint32_t(ack.cumulative) < n - 1 ? uint32_t(ack.cumulative) : n - 1;
    for (uint32_t i = *prefix; i <= last; ++i) {
      if (!acked[i]) {
        acked[i] = 1;
        ++newly;
      }
    }
  }
  uint32_t limit = n < UDP_ACK_BITMAP_BLOCKS ? n : UDP_ACK_BITMAP_BLOCKS;
  for (uint32_t i = 0; i < limit; ++i) {
    if ((ack.bitmap[i / 32] >> (i % 32)) & 1u && !acked[i]) {
      acked[i] = 1;
      ++newly;
    }
  }
  while (*prefix < n && acked[*prefix]) ++*prefix;
  return newly;
}

}  // namespace korrin
