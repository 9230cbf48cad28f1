/*
 * Passes heap-allocated items between threads through a deque under one mutex, with one condition
 * variable for all waiters. Pushes build their items before taking the lock, which keeps the
 * locked part short. Both waits test the same condition, and pushes and wq_finish change it under
 * the lock, so a waiter cannot miss the change.
 */
#include "common/work_queue.h"

namespace korrin {

void wq_init(WorkQueue* q) {
  q->items.clear();
  q->finished = false;
}

void wq_push(WorkQueue* q, const std::string& path, const std::string& name, uint64_t size,
             uint64_t checksum) {
  wq_push(q, WorkItem{path, name, size, checksum});
}

void wq_push(WorkQueue* q, WorkItem w) {
  auto item = std::make_unique<WorkItem>(std::move(w));
  std::lock_guard<std::mutex> guard(q->lock);
  q->items.push_back(std::move(item));
  q->cond.notify_one();
}

void wq_push_all(WorkQueue* q, std::vector<WorkItem>* items) {
  if (items->empty()) return;
  std::deque<std::unique_ptr<WorkItem>> made;
  for (WorkItem& w : *items) made.push_back(std::make_unique<WorkItem>(std::move(w)));
  items->clear();
  {
    std::lock_guard<std::mutex> guard(q->lock);
    // An empty queue takes the whole batch in one swap; otherwise the pointers go behind the older
    // items, keeping the order.
    if (q->items.empty()) {
      q->items.swap(made);
    } else {
      for (auto& item : made) q->items.push_back(std::move(item));
    }
  }
  q->cond.notify_all();
}

std::unique_ptr<WorkItem> wq_pop(WorkQueue* q) {
  std::unique_lock<std::mutex> guard(q->lock);
  q->cond.wait(guard, [q] { return !q->items.empty() || q->finished; });
  // The wait is over, so empty means finished here.
  if (q->items.empty()) return nullptr;
  auto item = std::move(q->items.front());
  q->items.pop_front();
  return item;
}

void wq_wait_ready(WorkQueue* q) {
  std::unique_lock<std::mutex> guard(q->lock);
  q->cond.wait(guard, [q] { return !q->items.empty() || q->finished; });
  // A push wakes one waiter: if it woke this one, which takes nothing, the wake-up goes on to
  // the next, so that no consumer sleeps beside a waiting item.
  if (!q->items.empty()) q->cond.notify_one();
}

void wq_finish(WorkQueue* q) {
  std::lock_guard<std::mutex> guard(q->lock);
  q->finished = true;
  q->cond.notify_all();
}

void wq_destroy(WorkQueue* q) { q->items.clear(); }

}  // namespace korrin
