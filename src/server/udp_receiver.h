// Receiving one file's blocks over the UDP data channel.
#pragma once

#include <cstdint>

#include "server/received_blocks.h"
#include "server/udp_setup.h"

namespace korrin {

struct UdpTransfer {
  uint32_t file_id = 0;
  int fd = -1;              // file being written (not owned)
  ReceivedBlocks received;  // the file's block count and which blocks are stored
};

// Stores data datagrams of the current file at their offsets and records them in
// t->received (a block beyond its window is dropped like a lost datagram), writes UDP ACKs on
// `tcp_fd`, answers verify queries, and returns 0 once every block is stored (at once for 0
// blocks), or -1 on failure after reporting. Closes nothing.
int receive_file_udp_loop(int tcp_fd, const UdpChannel& ch, UdpTransfer* t);

}  // namespace korrin
