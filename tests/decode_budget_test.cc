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
  std::atomic<int> order{0};
  std::atomic<int> large_at{0}, small_at{0};
  DecodeBudget::Lease large, small;
  std::thread first([&] {
    EXPECT_EQ(budget.take(500, &large), Take::kTaken);
    large_at = ++order;
  });
  // The small lease asks only once the large one waits: until then the budget has no waiter.
  std::this_thread::sleep_for(100ms);
  std::thread second([&] {
    EXPECT_EQ(budget.take(50, &small), Take::kTaken);
    small_at = ++order;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(order.load(), 0) << "a lease was taken while the room was held";
  held.release();
  first.join();
  second.join();
  EXPECT_EQ(large_at.load(), 1);
  EXPECT_EQ(small_at.load(), 2);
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
