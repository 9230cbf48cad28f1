// Feeds arbitrary bytes to the batch receiver. The first byte picks the session mode (raw or
// sync), the rest is the stream after MAGIC_BATCH. Batches that return to the command loop are
// followed by the next one, so a run covers what a session would do with several batches.
#include <cstddef>
#include <cstdint>

#include "common/wire.h"
#include "fuzz/fuzz_util.h"
#include "server/batch_receiver.h"
#include "server/destination.h"
#include "server/flusher.h"
#include "server/payload_reader.h"

namespace {
korrin::fuzz::ServerState* g_server;  // as the server's: one flusher, the destination opened once
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  g_server = new korrin::fuzz::ServerState();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint32_t mode = (data[0] & 1) ? korrin::MAGIC_RAW : korrin::MAGIC_SYNC;
  int fds_before = korrin::fuzz::count_fds();
  {
    korrin::UniqueFd server, client;
    korrin::test::socket_pair(&server, &client);
    korrin::fuzz::Peer peer(client.get(), data + 1, size - 1);
    {
      // As a session holds them: one reader for the connection, its groups at the flusher.
      korrin::PayloadReader in{korrin::Stream(server.get())};
      korrin::SessionGroups groups(g_server->flusher);
      // Bounded: every round that goes on consumes at least the 16 header bytes.
      for (size_t round = 0; round <= size / 16; ++round) {
        uint32_t count = 0;
        if (korrin::receive_batch(in, g_server->dest, mode, groups, &count, {},
                                  &g_server->decode) == korrin::Outcome::kEndConnection) {
          break;
        }
        if (count > korrin::BATCH_MAX_FILES) korrin::fuzz::fail("accepted count above the limit");
        if (in.buffered() != 0) korrin::fuzz::fail("bytes after the batch were read ahead");
        uint32_t magic = 0;
        if (korrin::readn(server.get(), &magic, sizeof magic) != int64_t(sizeof magic) ||
            magic != korrin::MAGIC_BATCH) {
          break;
        }
      }
    }  // every file of the input is in place, and the splice pipe closed
    server.reset();
    peer.join();
  }
  if (korrin::fuzz::count_fds() != fds_before) korrin::fuzz::fail("descriptor count changed");
  g_server->sandbox.check_and_clear(data, size);
  return 0;
}
