// Receiving one file's blocks over the UDP data channel.
#pragma once

#include <cstdint>

#include "common/received_blocks.h"
#include "server/udp_setup.h"

namespace korrin {

struct UdpTransfer {
  uint32_t file_id = 0;
  int fd = -1;              // file being written (not owned)
  ReceivedBlocks received;  // the file's block count and which blocks are stored
  bool timed_out = false;   // set when the loop ended for want of data
};

// Stores data datagrams of the current file at their offsets and records them in
// t->received (a block beyond its window is dropped like a lost datagram), writes UDP ACKs on
// `tcp_fd`, answers verify queries, and returns 0 once every block is stored (at once for 0
// blocks), or -1 on failure after reporting. Closes nothing. When `tcp_fd` has a receive
// time-out, the loop also returns -1, with t->timed_out set and nothing reported, once that
// long has passed without a block stored or a query on either socket: datagrams that are
// dropped do not keep a stalled transfer alive.
int receive_file_udp_loop(int tcp_fd, const UdpChannel& ch, UdpTransfer* t);

}  // namespace korrin
