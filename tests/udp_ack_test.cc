// Building and applying UDP acknowledgements.
#include "udp_test_util.h"

namespace korrin {
namespace {

using namespace std::chrono_literals;
using namespace udp_test;
using test::TempDir;

TEST(UdpAckRules, BuildFromStoredBlocks) {
  struct Case {
    const char* name;
    uint32_t n;
    std::vector<uint32_t> stored;  // marked in this order
    int32_t cumulative;
    std::vector<uint32_t> bits;
    uint32_t window = ReceivedBlocks::WINDOW_BLOCKS;
  };
  const Case cases[] = {
      {"nothing stored", 5, {}, -1, {}},
      {"in order prefix", 10, range(0, 5), 4, range(0, 5)},
      {"1 to 10 before 0", 20, range(1, 11), -1, range(1, 11)},
      {"first gap at 3", 12, {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11}, 2,
       {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"complete file names n-1", 3, range(0, 3), 2, range(0, 3)},
      // Blocks 128 and above are acknowledged only through the cumulative index.
      {"bitmap stops at 128", 300, range(0, 200), 199, range(0, 128)},
      {"only high blocks", 300, range(128, 300), -1, {}},
      // A window of 64 blocks that has wrapped twice: the ring's bits of blocks 128 to 191
      // must not show as blocks 0 to 63 or 64 to 127.
      {"wrapped window", 300, range(0, 130), 129, range(0, 128), 64},
      {"wrapped window, gaps ahead", 300,
       [] { auto v = range(0, 100); v.insert(v.end(), {101, 163}); return v; }(), 99,
       [] { auto v = range(0, 100); v.push_back(101); return v; }(), 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedBlocks stored;
    ASSERT_TRUE(stored.reset(c.n, c.window));
    for (uint32_t i : c.stored) ASSERT_TRUE(stored.mark(i)) << i;
    UdpAck want = make_ack(9, c.cumulative, c.bits);
    uint32_t bits[4];
    stored.ack_bitmap(bits);
    UdpAck got = build_udp_ack(SESSION, 9, stored.block_count(), stored.lowest_missing(), bits);
    EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << "cumulative " << got.cumulative;
  }
}

// The receiver's bits are taken as given, but never those of blocks past the end of the file.
TEST(UdpAckRules, BuildKeepsOnlyBitsOfTheFile) {
  struct Case {
    const char* name;
    uint32_t n;
    uint32_t bitmap[4];
  };
  const Case cases[] = {
      {"no blocks", 0, {0, 0, 0, 0}},
      {"5 blocks", 5, {0x1F, 0, 0, 0}},
      {"one whole word", 32, {~0u, 0, 0, 0}},
      {"40 blocks", 40, {~0u, 0xFF, 0, 0}},
      {"127 blocks", 127, {~0u, ~0u, ~0u, 0x7FFFFFFF}},
      {"beyond the bitmap", 300, {~0u, ~0u, ~0u, ~0u}},
  };
  const uint32_t every[4] = {~0u, ~0u, ~0u, ~0u};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpAck got = build_udp_ack(SESSION, 9, c.n, c.n, every);
    UdpAck want = make_ack(9, int32_t(c.n) - 1);
    memcpy(want.bitmap, c.bitmap, sizeof want.bitmap);
    EXPECT_EQ(memcmp(&got, &want, sizeof got), 0);
  }
}

TEST(UdpAckRules, ApplyToSenderTable) {
  struct Case {
    const char* name;
    uint32_t n;
    std::vector<uint32_t> before;  // already acknowledged
    UdpAck ack;
    std::vector<uint32_t> after;
    uint32_t newly;
  };
  const Case cases[] = {
      {"cumulative -1 with bits marks only the bits", 20, {}, make_ack(1, -1, range(1, 11)),
       range(1, 11), 10},
      {"cumulative prefix", 10, {}, make_ack(1, 5), range(0, 6), 6},
      {"cumulative beyond the file is capped", 10, {}, make_ack(1, 1000), range(0, 10), 10},
      {"acknowledgement is never withdrawn", 10, {0, 1, 7}, make_ack(1, -1), {0, 1, 7}, 0},
      {"already acknowledged blocks are not counted twice", 10, {0, 1, 7},
       make_ack(1, 2, {7, 8}), {0, 1, 2, 7, 8}, 2},
      {"bits of blocks past the end are ignored", 5, {}, make_ack(1, -1, {2, 7, 100}), {2}, 1},
      // The window base moves on over bits that continue the cumulative run, to block 4.
      {"bits continuing the prefix", 20, {}, make_ack(1, 1, {2, 3, 5}), {0, 1, 2, 3, 5}, 5},
      {"blocks from 128 on only by cumulative", 300, {}, make_ack(1, 129, {127}),
       range(0, 130), 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckedBlocks acked = acked_of(c.before);
    EXPECT_EQ(apply_udp_ack(c.ack, c.n, &acked), c.newly);
    std::vector<uint32_t> now;
    for (uint32_t i = 0; i < c.n + 200; ++i) {
      if (acked.has(i)) now.push_back(i);
    }
    EXPECT_EQ(now, c.after);
    EXPECT_EQ(acked.count(c.n), uint32_t(c.after.size()));
    // The window base is the first block not acknowledged.
    uint32_t want_base = 0;
    while (want_base < c.after.size() && c.after[want_base] == want_base) ++want_base;
    EXPECT_EQ(acked.base, want_base);
  }
}

}  // namespace
}  // namespace korrin
