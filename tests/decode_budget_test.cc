// The server's decode budget: leases that fit are taken, a lease larger than the whole budget
// never is, waiters are served in the order they came and give up after the wait.
#include "server/decode_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "test_util.h"

namespace korrin {
namespace {

using namespace std::chrono_literals;
using Take = DecodeBudget::Take;

TEST(DecodeBudget, LeasesWithinTheLimit) {
  DecodeBudget budget(1000, 20ms);
  DecodeBudget::Lease a, b, c, d;
  EXPECT_EQ(budget.take(600, &a), Take::kTaken);
  EXPECT_EQ(budget.take(400, &b), Take::kTaken);  // exactly the limit
  EXPECT_EQ(budget.used(), 1000u);
  EXPECT_EQ(budget.take(1, &c), Take::kNoRoom);  // after the wait
  EXPECT_EQ(budget.take(1001, &d), Take::kTooLarge);
  a.shrink(100);
  EXPECT_EQ(a.bytes(), 100u);
  EXPECT_EQ(budget.used(), 500u);
  a.shrink(200);  // a lease never grows
  EXPECT_EQ(budget.used(), 500u);
  {
    DecodeBudget::Lease moved = std::move(b);
    EXPECT_EQ(b.bytes(), 0u);
    EXPECT_EQ(budget.used(), 500u);
  }
  EXPECT_EQ(budget.used(), 100u);
  a = DecodeBudget::Lease();
  EXPECT_EQ(budget.used(), 0u);
}

// A lease that waits gets its room once it is given back, and a smaller one that came later
// waits behind it even where it would fit at once.
TEST(ThreadedDecodeBudget, WaitersAreServedInTheOrderTheyCame) {
  DecodeBudget budget(1000, 0ms);  // waits for as long as it takes
  DecodeBudget::Lease held;
  ASSERT_EQ(budget.take(900, &held), Take::kTaken);
  DecodeBudget::Lease large, small;
  std::atomic<uint64_t> used_when_small_got_in{0};
  std::thread first([&] { EXPECT_EQ(budget.take(500, &large), Take::kTaken); });
  // The small lease asks only once the large one waits: until then the budget has no waiter.
  ASSERT_TRUE(test::wait_until([&] { return budget.waiting() == 1; }, 10000));
  std::thread second([&] {
    EXPECT_EQ(budget.take(50, &small), Take::kTaken);
    used_when_small_got_in = budget.used();
  });
  ASSERT_TRUE(test::wait_until([&] { return budget.waiting() == 2; }, 10000));
  // 950 bytes would fit, but the small lease came second.
  EXPECT_EQ(budget.used(), 900u) << "a lease was taken past the one waiting before it";
  held.release();
  first.join();
  second.join();
  // The large lease, held to the end, was in when the small one got its room.
  EXPECT_EQ(used_when_small_got_in.load(), 550u);
  EXPECT_EQ(budget.used(), 550u);
}

// A waiter that gives up lets the one behind it go first.
TEST(ThreadedDecodeBudget, AWaiterThatGivesUpLetsTheNextOneIn) {
  DecodeBudget budget(1000, 300ms);
  DecodeBudget::Lease held;
  ASSERT_EQ(budget.take(900, &held), Take::kTaken);
  DecodeBudget::Lease large, small;
  std::thread first([&] { EXPECT_EQ(budget.take(500, &large), Take::kNoRoom); });
  std::this_thread::sleep_for(100ms);
  // Fits beside the held lease: taken as soon as the large one leaves the queue.
  EXPECT_EQ(budget.take(50, &small), Take::kTaken);
  first.join();
  EXPECT_EQ(budget.used(), 950u);
}

}  // namespace
}  // namespace korrin
