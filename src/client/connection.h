// State of one client connection, shared by the worker that owns it and the batch and UDP
// senders it calls. Owned by one worker thread; nothing here is shared between workers except
// the two process-wide counters.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <cstdint>

#include "client/compression_gauge.h"
#include "common/io.h"

namespace korrin {

// Files and content bytes sent by all workers; changed only by atomic additions, read by the
// driver after every worker has been joined.
extern std::atomic<uint64_t> g_files_sent;
extern std::atomic<uint64_t> g_bytes_sent;
// Set by -q before any worker starts: no line per file on standard output.
extern std::atomic<bool> g_quiet;

struct Connection {
  int index = 0;             // the worker's number, for "[thread %d]" lines
  UniqueFd tcp;              // control connection to the server
  bool raw = false;          // raw mode: no checksums, no skipping
  bool compress = true;      // LZ4 where it pays
  bool udp_active = false;   // file contents go over the UDP data channel
  UniqueFd udp;              // the channel's socket once opened
  sockaddr_in udp_addr{};    // server address with the channel's UDP port
  uint64_t session_id = 0;   // from the channel reply
  uint32_t server_addr_be = 0;  // resolved server IPv4 address, network order
  CompressionGauge gauge;    // whether LZ4 pays on this connection
};

}  // namespace korrin
