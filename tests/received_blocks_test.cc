// The receiver's bounded record of stored blocks: marking, the lowest missing block moving
// across the ring's wrap, refusal past the window, and memory that stops growing with the file.
#include "server/received_blocks.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

namespace korrin {
namespace {

// Every block's state as the object reports it, checked against a plain flag per block.
void expect_matches(const ReceivedBlocks& r, const std::vector<uint8_t>& stored) {
  uint32_t lowest = 0;
  while (lowest < stored.size() && stored[lowest]) ++lowest;
  EXPECT_EQ(r.lowest_missing(), lowest);
  EXPECT_EQ(r.complete(), lowest == stored.size());
  uint32_t missing = 0;
  for (uint32_t i = 0; i < stored.size(); ++i) {
    EXPECT_EQ(r.is_stored(i), stored[i] != 0) << "block " << i;
    missing += !stored[i];
  }
  EXPECT_EQ(r.missing_count(), missing);
  EXPECT_FALSE(r.is_stored(uint32_t(stored.size())));
}

TEST(ReceivedBlocks, MarksInAnyOrder) {
  struct Case {
    const char* name;
    uint32_t n;
    uint32_t window;
    std::vector<uint32_t> marks;     // tried in this order
    std::vector<uint32_t> refused;   // those of `marks` that must be refused
  };
  const Case cases[] = {
      {"in order", 5, 64, {0, 1, 2, 3, 4}, {}},
      {"gap filled last moves past the whole run", 200, 256,
       [] { std::vector<uint32_t> v; for (uint32_t i = 199; i > 0; --i) v.push_back(i);
            v.push_back(0); return v; }(), {}},
      {"duplicates and blocks past the end are refused", 10, 64, {3, 3, 0, 0, 10, 99, 1}, {3, 0, 10, 99}},
      // Window of 64: block 64 is one past it until block 0 is stored.
      {"past the window until it moves", 200, 64, {64, 1, 0, 64, 65, 66, 2, 66}, {64, 66}},
      // The window wraps the ring three times; each block reuses the bit of block i - 64.
      {"ring wraps", 200, 64,
       [] { std::vector<uint32_t> v; for (uint32_t i = 0; i < 200; ++i) v.push_back(i);
            return v; }(), {}},
      // Lowest missing at 70 (not a word boundary): the run from there crosses the ring's end.
      {"run crosses the ring's end", 300, 64,
       [] { std::vector<uint32_t> v; for (uint32_t i = 0; i < 70; ++i) v.push_back(i);
            for (uint32_t i = 133; i > 70; --i) v.push_back(i);
            v.push_back(70); v.push_back(134); return v; }(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedBlocks r;
    ASSERT_TRUE(r.reset(c.n, c.window));
    std::vector<uint8_t> stored(c.n, 0);
    std::vector<uint32_t> refused;
    for (uint32_t i : c.marks) {
      if (r.mark(i)) {
        ASSERT_LT(i, c.n);
        EXPECT_FALSE(stored[i]) << "block " << i << " stored twice";
        stored[i] = 1;
      } else {
        refused.push_back(i);
      }
    }
    EXPECT_EQ(refused, c.refused);
    expect_matches(r, stored);
  }
}

TEST(ReceivedBlocks, WindowSizeAndMemory) {
  struct Case {
    const char* name;
    uint32_t n;
    uint32_t window;
    uint32_t tracked;
  };
  const Case cases[] = {
      {"small file: every block", 10, ReceivedBlocks::WINDOW_BLOCKS, 64},
      {"rounded up to whole words", 1000, 100, 128},
      // The largest file the block count can name costs the window, not 4 Gi flags.
      {"largest file", UINT32_MAX, ReceivedBlocks::WINDOW_BLOCKS, ReceivedBlocks::WINDOW_BLOCKS},
      {"zero window tracks one word", 1000, 0, 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedBlocks r;
    ASSERT_TRUE(r.reset(c.n, c.window));
    EXPECT_EQ(r.window(), c.tracked);
    EXPECT_EQ(r.missing_count(), c.n);
    const uint32_t first_refused = std::min(c.n, c.tracked);
    EXPECT_TRUE(r.accepts(first_refused - 1));
    EXPECT_FALSE(r.accepts(first_refused));
  }
  ReceivedBlocks empty;
  EXPECT_TRUE(empty.complete());
  ASSERT_TRUE(empty.reset(0));
  EXPECT_TRUE(empty.complete());
  EXPECT_FALSE(empty.accepts(0));
}

// Random marks against a flag per block, with windows that are and are not word multiples.
TEST(ReceivedBlocks, RandomMarksMatchFlags) {
  std::mt19937 rng(12345);
  for (uint32_t window : {64u, 100u, 192u, 1000u}) {
    SCOPED_TRACE(window);
    const uint32_t n = 700;
    const uint32_t tracked = (std::min(n, window) + 63) / 64 * 64;
    ReceivedBlocks r;
    ASSERT_TRUE(r.reset(n, window));
    std::vector<uint8_t> stored(n, 0);
    uint32_t lowest = 0;
    for (int step = 0; step < 20000 && lowest < n; ++step) {
      // Near the lowest missing block, as a sender's window keeps them, and often that very
      // block, so the run behind it is passed.
      uint32_t i = rng() % 4 == 0 ? lowest : lowest + rng() % (tracked + 32);
      bool want = i < n && !stored[i] && i - lowest < tracked;
      ASSERT_EQ(r.mark(i), want) << "block " << i << " lowest " << lowest;
      if (want) stored[i] = 1;
      while (lowest < n && stored[lowest]) ++lowest;
      ASSERT_EQ(r.lowest_missing(), lowest);
      if (step % 500 == 0) expect_matches(r, stored);
    }
    EXPECT_TRUE(r.complete());
    expect_matches(r, stored);
  }
}

}  // namespace
}  // namespace korrin
