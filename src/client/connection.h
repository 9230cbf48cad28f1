// State of one client connection: its sockets, the UDP channel once opened, and the
// compression gauge. The worker that owns it passes it to the batch and UDP senders; nothing
// in it is shared with other workers.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include "client/compression_gauge.h"
#include "client/results.h"
#include "common/io.h"

namespace korrin {

struct Connection {
  UniqueFd tcp;              // control connection to the server
  bool udp_active = false;   // file contents go over the UDP data channel; set only by
                             // open_udp_channel
  UniqueFd udp;              // the channel's socket once opened
  sockaddr_in udp_addr{};    // server address with the channel's UDP port
  uint64_t session_id = 0;   // from the channel reply
  CompressionGauge gauge;    // whether LZ4 pays on this connection
  uint32_t caps = 0;         // extensions agreed by the greeting (CAP_*); 0: base protocol
  uint64_t next_seq = 0;     // with CAP_RESULTS: the number of the next entry sent
  ResultReader results;      // with CAP_RESULTS: entries waiting for their result
};

}  // namespace korrin
