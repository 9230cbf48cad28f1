// The base sender's schedule (--plain) in simulated time: the window of 16 blocks sent in
// order, one new block per block the base moves, the retransmission timer and its growth, and
// the limit of five transmissions.
#include "client/base_window.h"

#include <gtest/gtest.h>

#include <vector>

#include "udp_test_util.h"

namespace korrin {
namespace {

using udp_test::make_ack;
using udp_test::range;

// Far from 0, as the monotonic clock is: a block whose first send failed has the time 0.
constexpr uint64_t T0 = 1000000;

// Every new block the window lets go now, each sent at `now`.
std::vector<uint32_t> take_new(BaseWindow* w, uint64_t now) {
  std::vector<uint32_t> out;
  uint32_t i;
  while (w->next_new(&i)) {
    out.push_back(i);
    w->on_sent(i, true, now);
  }
  return out;
}

TEST(BaseWindow, SendsSixteenBlocksInOrderThenOneForEachAcknowledged) {
  BaseWindow w(40);
  EXPECT_EQ(take_new(&w, T0), range(0, 16));
  w.start(T0);
  // A lossless transfer: one ACK per block, each lets the next block go.
  w.on_ack(make_ack(1, 0));
  EXPECT_EQ(take_new(&w, T0 + 1), std::vector<uint32_t>{16});
  // An ACK that moves the base by three lets three go, in order.
  w.on_ack(make_ack(1, 3));
  EXPECT_EQ(take_new(&w, T0 + 2), (std::vector<uint32_t>{17, 18, 19}));
  // Blocks stored past a hole do not move the base: nothing new goes.
  w.on_ack(make_ack(1, 3, range(5, 15)));
  EXPECT_TRUE(take_new(&w, T0 + 3).empty());
  EXPECT_EQ(w.base(), 4u);
  EXPECT_EQ(w.acked_count(), 14u);
  // The hole filled: the base jumps to 15, and the window fills to 31.
  w.on_ack(make_ack(1, 14));
  EXPECT_EQ(take_new(&w, T0 + 4), range(20, 31));
  w.on_ack(make_ack(1, 39));
  EXPECT_TRUE(w.complete());
}

TEST(BaseWindow, AFileWithinTheWindowGoesWhole) {
  for (uint32_t n : {1u, 5u, 16u}) {
    SCOPED_TRACE(n);
    BaseWindow w(n);
    EXPECT_EQ(take_new(&w, T0), range(0, n));
    w.on_ack(make_ack(1, int32_t(n) - 1));
    EXPECT_TRUE(w.complete());
    uint32_t i;
    EXPECT_FALSE(w.next_new(&i));
  }
}

TEST(BaseWindow, TimeoutGrowsWithTheTransfersAge) {
  const struct {
    uint64_t age_ms;
    uint64_t timeout_ms;
  } cases[] = {
      {0, 100},       {4999, 100},    {5000, 200},        {12000, 300},
      {244999, 4900}, {245000, 5000}, {1000000000, 5000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.age_ms);
    EXPECT_EQ(BaseWindow::timeout_ms(c.age_ms), c.timeout_ms);
  }
}

// A block goes again once its latest transmission is more than the timeout old, five times in
// all; when its timer runs out after the fifth, the file has failed.
TEST(BaseWindow, RetransmitsAfterTheTimeoutAndGivesUpAfterFiveTransmissions) {
  BaseWindow w(2);
  EXPECT_EQ(take_new(&w, T0), range(0, 2));
  w.start(T0);
  w.on_ack(make_ack(1, -1, {1}));  // block 1 stored, block 0 not
  std::vector<uint32_t> resend;
  ASSERT_TRUE(w.sweep(T0 + 100, &resend));
  EXPECT_TRUE(resend.empty()) << "exactly the timeout is not more than it";
  uint64_t t = T0 + 101;
  for (int k = 0; k < 4; ++k) {
    SCOPED_TRACE(k);
    resend.clear();
    ASSERT_TRUE(w.sweep(t, &resend));
    EXPECT_EQ(resend, std::vector<uint32_t>{0});  // block 1 is acknowledged
    resend.clear();
    ASSERT_TRUE(w.sweep(t + 100, &resend));
    EXPECT_TRUE(resend.empty());
    t += 101;
  }
  resend.clear();
  EXPECT_FALSE(w.sweep(t, &resend));
  EXPECT_TRUE(resend.empty());
  EXPECT_EQ(w.failed_block(), 0u);
}

// The sweep takes the due blocks in ascending order; it stops at one that has had its five
// transmissions, those before it in the sweep still going. Block 0's first send failed, so it
// is one transmission behind the others.
TEST(BaseWindow, SweepGoesInOrderAndStopsAtTheExhaustedBlock) {
  BaseWindow w(4);
  uint32_t i;
  for (uint32_t b = 0; b < 4; ++b) {
    ASSERT_TRUE(w.next_new(&i));
    w.on_sent(i, i != 0, T0);
  }
  w.start(T0);
  std::vector<uint32_t> resend;
  for (uint64_t k = 1; k <= 4; ++k) {
    SCOPED_TRACE(k);
    resend.clear();
    ASSERT_TRUE(w.sweep(T0 + 101 * k, &resend));
    EXPECT_EQ(resend, range(0, 4));
  }
  resend.clear();
  EXPECT_FALSE(w.sweep(T0 + 505, &resend));
  EXPECT_EQ(resend, std::vector<uint32_t>{0});  // its fifth transmission
  EXPECT_EQ(w.failed_block(), 1u);
}

// A first transmission that could not be sent leaves the block's timer at zero: the first
// sweep sends it, however young the transfer.
TEST(BaseWindow, ABlockWhoseFirstSendFailedGoesInTheFirstSweep) {
  BaseWindow w(3);
  uint32_t i;
  for (uint32_t b = 0; b < 3; ++b) {
    ASSERT_TRUE(w.next_new(&i));
    w.on_sent(i, i != 1, T0);
  }
  w.start(T0);
  std::vector<uint32_t> resend;
  ASSERT_TRUE(w.sweep(T0 + 1, &resend));
  EXPECT_EQ(resend, std::vector<uint32_t>{1});
}

// An ACK with cumulative index -1 acknowledges only its bitmap's blocks: the base stays at 0,
// and only block 0 is sent again.
TEST(BaseWindow, BitmapAloneLeavesTheBase) {
  BaseWindow w(20);
  take_new(&w, T0);
  w.start(T0);
  w.on_ack(make_ack(1, -1, range(1, 11)));
  EXPECT_EQ(w.base(), 0u);
  EXPECT_EQ(w.acked_count(), 10u);
  std::vector<uint32_t> resend;
  ASSERT_TRUE(w.sweep(T0 + 101, &resend));
  EXPECT_EQ(resend, (std::vector<uint32_t>{0, 11, 12, 13, 14, 15}));
}

}  // namespace
}  // namespace korrin
