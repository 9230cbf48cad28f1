// Feeds arbitrary bytes to the client's reading of what a server answers on a connection that
// agreed deltas: per-file results, query replies and signature replies, framed by the result
// reader (client/results.h) and each signature reply's body parsed as the delta sender parses
// it (delta_format.h). The first byte says how many of each the client waits for. Reading must
// end on its own, keep no more than the records' bounds allow, and never hand over a reply
// whose signatures do not fill it.
#include <cstddef>
#include <cstdint>
#include <string>

#include "client/results.h"
#include "common/delta_format.h"
#include "common/tls.h"
#include "common/wire.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Bits 0-1: signature replies asked for (1 to 4); bits 2-3: entries waiting for a result;
  // bit 4: a query of two files asked.
  const int sigs = 1 + (data[0] & 3);
  const int entries = (data[0] >> 2) & 3;
  const bool query = (data[0] & 16) != 0;
  const int fds_before = korrin::fuzz::count_fds();
  {
    korrin::UniqueFd ours, theirs;
    korrin::test::socket_pair(&ours, &theirs);
    korrin::fuzz::Peer peer(theirs.get(), data + 1, size - 1);
    {
      korrin::RunState run;
      korrin::ResultReader reader({&run, 0, /*quiet=*/true});
      reader.allow_delta(true);
      for (int i = 0; i < entries; ++i) reader.expect(uint64_t(i), "entry " + std::to_string(i));
      if (query) reader.expect_reply(2);
      const korrin::Stream in(ours.get());
      for (int i = 0; i < sigs; ++i) reader.expect_sigs();
      for (int i = 0; i < sigs; ++i) {
        std::string body;
        if (!reader.read_sigs(in, &body)) break;
        if (body.size() > korrin::SIG_REPLY_MAX_LENGTH) {
          korrin::fuzz::fail("signature reply above its bound:", std::to_string(body.size()));
        }
        korrin::SigAnswer answer;
        if (korrin::decode_sig_reply(body, &answer) != nullptr) continue;
        if (korrin::SIG_REPLY_FIXED_LENGTH + answer.sigs.size() * sizeof(korrin::BlockSig) !=
            body.size()) {
          korrin::fuzz::fail("signatures that do not fill their reply");
        }
        if (answer.status == korrin::SIG_NO_COPY && !answer.sigs.empty()) {
          korrin::fuzz::fail("signatures of no copy accepted");
        }
      }
      if (query && reader.has_reply() && reader.take_reply().size() != 2) {
        korrin::fuzz::fail("query reply of another count than asked");
      }
      reader.read(in, true);
    }
    ours.reset();  // the peer's reader sees the end
    peer.join();
  }
  if (korrin::fuzz::count_fds() != fds_before) korrin::fuzz::fail("descriptor count changed");
  return 0;
}
