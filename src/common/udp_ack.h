// Acknowledgement state of a file sent over the UDP data channel. The server builds a UdpAck
// from its per-block "stored" flags; the client applies one to its per-block "acknowledged"
// flags. Flags are one byte per block (0 or 1). Pure functions, thread-safe.
#pragma once

#include <cstdint>

#include "common/wire.h"

namespace korrin {

// The ACK that `stored` (n flags) defines now: the cumulative index is one below the lowest
// missing block (-1 when block 0 is missing, n-1 when none is), and the bitmap names every
// stored block below both n and 128.
UdpAck build_udp_ack(uint64_t session_id, uint32_t file_id, const uint8_t* stored, uint32_t n);

// Same, with the lowest missing block already known (n when none is missing), so the server
// need not rescan the flags for every block.
UdpAck build_udp_ack_from(uint64_t session_id, uint32_t file_id, const uint8_t* stored,
                          uint32_t n, uint32_t lowest_missing);

// Marks in `acked` (n flags) blocks 0..cumulative (never beyond n-1) and every bitmap block
// below both n and 128. Acknowledgement is never withdrawn. `*prefix` is the caller's count of
// leading blocks known to be acknowledged (start it at 0): the cumulative range is marked from
// there, so a long file costs O(blocks) in all rather than per ACK, and it is advanced past the
// blocks now acknowledged. Returns how many blocks became acknowledged by this call. The caller
// checks the session and file ids first.
uint32_t apply_udp_ack(const UdpAck& ack, uint8_t* acked, uint32_t n, uint32_t* prefix);

}  // namespace korrin
