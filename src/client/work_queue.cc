/*
 * Passes items between threads through one deque, under one mutex and one condition variable.
 * Pushes append at the back or go in ahead of everything, and a pop scans from the front, sleeping
 * while it finds nothing it may take. The finished flag and the count of holds together decide
 * when a pop gives up, so finishing and releasing both wake every waiter.
 */
#include "client/work_queue.h"

#include <utility>

namespace korrin {

void wq_init(WorkQueue* q) {
  q->items.clear();
  q->finished = false;
}

void wq_push(WorkQueue* q, const std::string& path, const std::string& name, uint64_t size,
             uint64_t checksum) {
  WorkItem item;
  item.path = path;
  item.name = name;
  item.facts.size = size;
  item.checksum = checksum;
  wq_push(q, std::move(item));
}

void wq_push(WorkQueue* q, WorkItem w) {
  // Allocated before the lock is taken, so that other threads wait only for a pointer to be
  // appended.
  auto item = std::make_unique<WorkItem>(std::move(w));
  std::lock_guard<std::mutex> guard(q->lock);
  q->items.push_back(std::move(item));
  q->cond.notify_one();
}

void wq_push_all(WorkQueue* q, WorkItems* items) {
  if (items->empty()) return;
  std::deque<std::unique_ptr<WorkItem>> made(std::make_move_iterator(items->begin()),
                                             std::make_move_iterator(items->end()));
  items->clear();
  {
    std::lock_guard<std::mutex> guard(q->lock);
    if (q->items.empty()) {
      // Constant time under the lock, however many items came.
      q->items.swap(made);
    } else {
      for (auto& item : made) q->items.push_back(std::move(item));
    }
  }
  q->cond.notify_all();
}

std::unique_ptr<WorkItem> wq_pop(WorkQueue* q, const PopRules& rules) {
  std::unique_lock<std::mutex> guard(q->lock);
  for (;;) {
    auto it = q->items.begin();
    if (!rules.ranges) {
      while (it != q->items.end() && (*it)->split) ++it;
    }
    if (it != q->items.end()) {
      auto item = std::move(*it);
      q->items.erase(it);
      // With hold_from at 100, a whole file of 100 bytes is held and one of 99 is not; a range
      // never is, whatever its size.
      if (!item->split && item->facts.size >= rules.hold_from) {
        item->held = true;
        ++q->holds;
      }
      return item;
    }
    // Tested only after the scan found nothing, so queued items still go out after the finish.
    if (q->finished && (q->holds == 0 || rules.holding)) return nullptr;
    q->cond.wait(guard);
  }
}

void wq_release(WorkQueue* q) {
  std::lock_guard<std::mutex> guard(q->lock);
  --q->holds;
  q->cond.notify_all();
}

void wq_push_front(WorkQueue* q, WorkItems* items) {
  {
    std::lock_guard<std::mutex> guard(q->lock);
    // Walked backwards because each push lands in front: A, B before a queued C goes in as B, then
    // A, giving A, B, C.
    for (auto it = items->rbegin(); it != items->rend(); ++it) q->items.push_front(std::move(*it));
  }
  items->clear();
  q->cond.notify_all();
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
