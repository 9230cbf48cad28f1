// Receiving one file's blocks over the UDP data channel.
#pragma once

#include <cstdint>

#include "common/net_address.h"
#include "server/received_blocks.h"
#include "server/udp_setup.h"

namespace korrin {

struct UdpTransfer {
  uint32_t file_id = 0;
  int fd = -1;              // file being written (not owned)
  uint64_t file_size = 0;   // as announced; `received` holds udp_block_count(file_size) blocks
  ReceivedBlocks received;  // the file's block count and which blocks are stored
};

// True when a datagram from `from` comes from `peer` (the knock's source): the same address and
// port, an IPv4-mapped IPv6 address counting as the IPv4 address it carries; IPv6 addresses
// must also agree in their scope (the interface of a link-local address). False for any other
// family.
bool same_source(const NetAddress& from, const NetAddress& peer);

// Stores data datagrams of the current file and records them in t->received, writes UDP ACKs
// on `tcp_fd`, answers verify queries, and returns 0 once every block is stored (at once for 0
// blocks), or -1 on failure after reporting. Closes nothing. A datagram is ignored (nothing
// written, marked or acknowledged) unless it is a block of this file from the channel's peer,
// inside the window (beyond it, it is dropped like a lost datagram), at offset
// UDP_BLOCK_SIZE * block_index and exactly as long as that block: UDP_BLOCK_SIZE bytes, or
// what remains of t->file_size for the last block.
int receive_file_udp_loop(int tcp_fd, const UdpChannel& ch, UdpTransfer* t);

}  // namespace korrin
