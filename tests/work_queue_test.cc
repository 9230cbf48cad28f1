#include "client/work_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "client/ranges.h"
#include "test_util.h"

namespace korrin {
namespace {

using namespace std::chrono_literals;

// A whole walk handed over at once: after what was there, in its order, and every consumer
// that waits gets one (a wake-up for one alone would leave the others asleep beside items).
TEST(WorkQueue, PushAllAppendsInOrderAndWakesEveryWaitingConsumer) {
  WorkQueue q;
  wq_init(&q);
  wq_push(&q, "/src/first", "first", 0, 0);
  WorkItems walk;
  for (uint64_t i = 1; i <= 3; ++i) {
    walk.push_back(
        std::make_unique<WorkItem>(WorkItem{"/src/w", "w" + std::to_string(i), {.size = i}}));
  }
  wq_push_all(&q, &walk);
  EXPECT_TRUE(walk.empty());
  const char* names[] = {"first", "w1", "w2", "w3"};
  for (const char* name : names) {
    auto item = wq_pop(&q);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->name, name);
  }

  constexpr int kConsumers = 3;
  std::atomic<int> got{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&] {
      if (wq_pop(&q)) ++got;
    });
  }
  std::this_thread::sleep_for(50ms);  // most likely all asleep by now; the check holds either way
  for (int i = 0; i < kConsumers; ++i) {
    walk.push_back(std::make_unique<WorkItem>(WorkItem{"/src/x", "x", {.size = 1}}));
  }
  wq_push_all(&q, &walk);
  EXPECT_TRUE(test::wait_until([&] { return got.load() == kConsumers; }, 10000));
  wq_finish(&q);  // frees any consumer left asleep, so that the test ends either way
  for (std::thread& t : consumers) t.join();
  wq_destroy(&q);
}

TEST(WorkQueue, HandsOutInPushOrderThenNothingOnceFinished) {
  WorkQueue q;
  wq_init(&q);
  wq_push(&q, "/src/a", "a", 1, 11);
  wq_push(&q, "/src/d/b", "d/b", 2, 22);
  wq_push(&q, "/src/c", "c", 3, 33);
  wq_finish(&q);
  // Finishing changes only what an empty queue does: everything queued is still handed out.
  const char* names[] = {"a", "d/b", "c"};
  for (int i = 0; i < 3; ++i) {
    auto item = wq_pop(&q);
    ASSERT_NE(item, nullptr);
    EXPECT_EQ(item->name, names[i]);
    EXPECT_EQ(item->facts.size, uint64_t(i + 1));
    EXPECT_EQ(item->checksum, uint64_t(11 * (i + 1)));
  }
  EXPECT_EQ(wq_pop(&q), nullptr);
  EXPECT_EQ(wq_pop(&q), nullptr);  // and again, without blocking
  EXPECT_EQ(q.items.size(), 0u);
  wq_destroy(&q);
}

// A consumer on a thread of its own: pops once, and says when it returned.
struct ThreadedPop {
  explicit ThreadedPop(WorkQueue* q) : thread([this, q] {
    got = wq_pop(q);
    returned = true;
  }) {}
  std::atomic<bool> returned{false};
  std::unique_ptr<WorkItem> got;
  std::thread thread;
};

TEST(WorkQueue, PopBlocksOnAnEmptyOpenQueueUntilAPush) {
  WorkQueue q;
  wq_init(&q);
  ThreadedPop consumer(&q);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(consumer.returned) << "pop returned from an empty, open queue";
  wq_push(&q, "/src/x", "x", 7, 0);
  EXPECT_TRUE(test::wait_until([&] { return consumer.returned.load(); }, 10000));
  if (!consumer.returned) wq_finish(&q);  // let a stuck consumer go before the join
  consumer.thread.join();
  ASSERT_NE(consumer.got, nullptr);
  EXPECT_EQ(consumer.got->path, "/src/x");
  wq_destroy(&q);
}

TEST(WorkQueue, FinishWakesEveryWaitingConsumer) {
  WorkQueue q;
  wq_init(&q);
  constexpr int kConsumers = 6;
  std::atomic<int> got_none{0};
  std::vector<std::thread> consumers;
  for (int i = 0; i < kConsumers; ++i) {
    consumers.emplace_back([&] {
      if (wq_pop(&q) == nullptr) ++got_none;
    });
  }
  std::this_thread::sleep_for(50ms);  // most of them are waiting by now; late ones are fine too
  wq_finish(&q);
  EXPECT_TRUE(test::wait_until([&] { return got_none.load() == kConsumers; }, 10000));
  // Should some consumer still wait, give each one an item so that the joins end.
  for (int i = got_none.load(); i < kConsumers; ++i) wq_push(&q, "p", "n", 0, 0);
  for (auto& t : consumers) t.join();
  EXPECT_EQ(got_none.load(), kConsumers);
  wq_destroy(&q);
}

// A consumer that waits for work without taking it (a worker that connects only once there is
// something to send) returns on the first push or at the finish, takes nothing, and never
// swallows the one wake-up a push gives: a consumer waiting beside it still gets the item.
TEST(WorkQueue, WaitReadyTakesNothingAndPassesTheWakeUpOn) {
  {
    WorkQueue q;
    wq_init(&q);
    std::atomic<bool> ready{false};
    std::thread waiter([&] {
      wq_wait_ready(&q);
      ready = true;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(ready) << "wait_ready returned from an empty, open queue";
    wq_push(&q, "/src/x", "x", 1, 0);
    EXPECT_TRUE(test::wait_until([&] { return ready.load(); }, 10000));
    if (!ready) wq_finish(&q);  // let a stuck waiter go before the join
    waiter.join();
    EXPECT_EQ(q.items.size(), 1u);  // still there for a consumer
    wq_destroy(&q);
  }
  {
    WorkQueue q;
    wq_init(&q);
    std::atomic<bool> ready{false};
    std::atomic<bool> popped{false};
    std::unique_ptr<WorkItem> got;
    std::thread waiter([&] {
      wq_wait_ready(&q);
      ready = true;
    });
    std::thread consumer([&] {
      got = wq_pop(&q);
      popped = true;
    });
    std::this_thread::sleep_for(50ms);
    wq_push(&q, "/src/y", "y", 1, 0);
    // Whichever of the two the push woke, the item reaches the consumer.
    EXPECT_TRUE(test::wait_until([&] { return popped.load(); }, 10000));
    wq_finish(&q);  // and the finish lets a waiter that saw nothing go
    waiter.join();
    consumer.join();
    EXPECT_TRUE(ready);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->name, "y");
    wq_destroy(&q);
  }
}

TEST(WorkQueue, ConcurrentConsumersGetEveryItemExactlyOnce) {
  WorkQueue q;
  wq_init(&q);
  constexpr int kItems = 5000;
  constexpr int kConsumers = 8;
  std::vector<std::vector<uint64_t>> seen(kConsumers);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&q, &mine = seen[size_t(c)]] {
      while (auto item = wq_pop(&q)) mine.push_back(item->facts.size);
    });
  }
  std::thread producer([&] {
    for (int i = 0; i < kItems; ++i) wq_push(&q, "p", std::to_string(i), uint64_t(i), 0);
    wq_finish(&q);
  });
  producer.join();
  for (auto& t : consumers) t.join();
  std::multiset<uint64_t> all;
  for (const auto& mine : seen) {
    // Each consumer sees the items it got in push order.
    EXPECT_TRUE(std::is_sorted(mine.begin(), mine.end()));
    all.insert(mine.begin(), mine.end());
  }
  ASSERT_EQ(all.size(), size_t(kItems));
  EXPECT_EQ(std::set<uint64_t>(all.begin(), all.end()).size(), size_t(kItems));
  wq_destroy(&q);
}

// A large file popped with a hold keeps the other consumers of a finished queue waiting until
// its consumer has put the ranges it cut at the front (and released the hold): they take the
// ranges instead of leaving. A consumer that holds items itself never waits for the holds of
// others (two such would wait for each other), and one that cannot send ranges leaves them.
TEST(WorkQueue, HeldFilesKeepConsumersForTheirRanges) {
  WorkQueue q;
  wq_init(&q);
  wq_push(&q, "/src/big", "big", 100, 0);
  wq_push(&q, "/src/other", "other", 200, 0);
  wq_push(&q, "/src/small", "small", 1, 0);
  wq_finish(&q);
  PopRules hold;
  hold.hold_from = 50;
  auto big = wq_pop(&q, hold);
  auto other = wq_pop(&q, hold);
  ASSERT_TRUE(big && other);
  EXPECT_TRUE(big->held && other->held);
  auto small = wq_pop(&q, hold);
  ASSERT_TRUE(small);
  EXPECT_FALSE(small->held);
  PopRules holding = hold;
  holding.holding = true;
  EXPECT_EQ(wq_pop(&q, holding), nullptr);  // at once: the queue is empty and finished

  // A consumer that holds nothing waits for the holds.
  ThreadedPop waiting(&q);
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(waiting.returned) << "pop took the queue for finished while a file was held";
  std::vector<std::unique_ptr<WorkItem>> ranges;
  auto file = std::make_shared<SplitFile>();
  for (uint64_t at : {0, 50}) {
    ranges.push_back(std::make_unique<WorkItem>(*big));
    ranges.back()->held = false;
    ranges.back()->split = file;
    ranges.back()->range_offset = at;
  }
  wq_push_front(&q, &ranges);
  wq_release(&q);
  EXPECT_TRUE(test::wait_until([&] { return waiting.returned.load(); }, 10000));
  if (!waiting.returned) wq_release(&q);  // let a stuck consumer go before the join
  waiting.thread.join();
  ASSERT_NE(waiting.got, nullptr);
  EXPECT_EQ(waiting.got->split, file);
  EXPECT_EQ(waiting.got->range_offset, 0u);

  // The other range is left by a consumer that cannot send ranges, even while a file is held,
  // and taken by one that can.
  PopRules no_ranges;
  no_ranges.ranges = false;
  no_ranges.holding = true;
  EXPECT_EQ(wq_pop(&q, no_ranges), nullptr);
  wq_release(&q);  // `other` goes whole
  auto rest = wq_pop(&q);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(rest->range_offset, 50u);
  EXPECT_EQ(wq_pop(&q), nullptr);
  wq_destroy(&q);
}

}  // namespace
}  // namespace korrin
