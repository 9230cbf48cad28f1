// Receiving one file's blocks over the UDP data channel.
#pragma once

#include <cstdint>
#include <string>

#include "common/content_hash.h"
#include "common/net_address.h"
#include "common/tls.h"
#include "server/received_blocks.h"
#include "server/udp_setup.h"

namespace korrin {

struct UdpTransfer {
  uint32_t file_id = 0;
  int fd = -1;              // file being written (not owned)
  uint64_t file_size = 0;   // as announced; `received` holds udp_block_count(file_size) blocks
  ReceivedBlocks received;  // the file's block count and which blocks are stored
  std::string name;         // the file, as messages name it
  bool timed_out = false;   // set when the loop ended for want of data
  // Blocks whose write failed (each stays missing, to come again): the first failure is
  // reported with its cause, the rest counted in one line when the loop returns, so that a full
  // disk costs one line per file, not one per datagram.
  uint64_t write_failures = 0;
  // With a hash (CAP_UDP): the content is added to it in order as it is stored, from the
  // datagram when its block is the next to add, else read back from the file once every block
  // before it is in. Blocks [0, hashed_blocks) are in it.
  ContentHash* hash = nullptr;
  uint32_t hashed_blocks = 0;
};

// Stores data datagrams of the current file and records them in t->received, writes UDP ACKs
// on `tcp`, answers verify queries read from it, and returns 0 once every block is stored (at
// once for 0 blocks), or -1 on failure after reporting. Closes nothing. A datagram is ignored
// (nothing written, marked or acknowledged) unless it is a block of this file from the channel's
// peer, inside the window (beyond it, it is dropped like a lost datagram), at offset UDP_BLOCK_SIZE *
// block_index and exactly as long as that block: UDP_BLOCK_SIZE bytes, or what remains of
// t->file_size for the last block. On a sealed channel (ch.seal) a datagram must first open
// (udp_seal.h): forged, altered and replayed ones are ignored the same way. When `tcp` has a
// receive time-out, the loop also returns -1, with t->timed_out set and nothing reported, once
// that long has passed without a block stored or a query on either socket: datagrams that are
// dropped do not keep a stalled transfer alive.
//
// Datagrams are taken in batches (recvmmsg, with receive offload turned on for ch.sock so that
// one message may hold many datagrams of one size), the blocks of a batch written with one
// pwritev per run of adjacent blocks, and the ACKs they bring written together; the ACKs are
// exactly those the datagrams would bring taken one at a time in their order of arrival. Before
// a verify query is answered, every datagram already queued is taken, so that the reply counts
// the blocks that arrived before the query.
int receive_file_udp_loop(const Stream& tcp, const UdpChannel& ch, UdpTransfer* t);

}  // namespace korrin
