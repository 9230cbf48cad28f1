// Feeds arbitrary bytes to a server session as if a client had sent them: connection options,
// commands, SYNC headers, batches, UDP requests, ranges of large files, signature requests,
// deltas, entries and extended-attribute records. The session must end on its own, store files only below the destination, and leave no
// descriptor and no temporary file behind.
#include <cstddef>
#include <chrono>
#include <cstdint>

#include "fuzz/fuzz_util.h"
#include "server/destination.h"
#include "server/flusher.h"
#include "server/range_assembly.h"
#include "server/session.h"

namespace {
korrin::fuzz::ServerState* g_server;  // as the server's: one flusher, the destination opened once
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_server = new korrin::fuzz::ServerState();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds_before = korrin::fuzz::count_fds();
  {
    korrin::UniqueFd server, client;
    korrin::test::socket_pair(&server, &client);
    korrin::fuzz::Peer peer(client.get(), data, size);
    // Ranges of large files are put together per input; a file missing a range fails after
    // 50 ms, so that a session does not wait long at its end for a range that never comes.
    korrin::RangeAssemblies ranges{std::chrono::milliseconds(50)};
    // No knock ever comes: a UDP request must not hold the input for 30 s.
    const korrin::SessionLimits limits{&g_server->decode, nullptr, std::chrono::milliseconds(1)};
    korrin::handle_client(korrin::Stream(server.get()), g_server->dest, g_server->flusher,
                          "fuzz peer", &ranges, limits);
    server.reset();  // as the accept loop's thread does once the session returns
    peer.join();
  }
  int fds_after = korrin::fuzz::count_fds();
  if (fds_after != fds_before) {
    korrin::fuzz::fail("descriptor count changed:",
                       std::to_string(fds_before) + " -> " + std::to_string(fds_after));
  }
  g_server->sandbox.check_and_clear(data, size);
  return 0;
}
