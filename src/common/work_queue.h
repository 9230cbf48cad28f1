// An unbounded FIFO of files to send, from a producer thread to consumer threads, with a
// finished flag. Once finished, an empty queue makes every consumer return at once instead of
// waiting. All operations are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace korrin {

// One file to send. The consumer that pops it owns it.
struct WorkItem {
  std::string path;   // local path to open
  std::string name;   // relative name sent to the receiver, '/'-separated, no leading '/'
  uint64_t size = 0;  // size when queued
  // As pushed, and 0 today: the quick checksum is computed by whoever sends the file, from the
  // content it reads, not when the file is queued.
  uint64_t checksum = 0;
  // What the walk saw of the file (lstat): what a query asks the receiver about.
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
};

struct WorkQueue {
  std::mutex lock;  // guards items and finished
  std::condition_variable cond;
  std::deque<std::unique_ptr<WorkItem>> items;
  bool finished = false;
};

// Empties `q` and clears its finished flag. Call before any other thread sees the queue.
void wq_init(WorkQueue* q);

// Appends a copy of the arguments and wakes one waiting consumer. `checksum` is carried as
// given (callers pass 0, see WorkItem).
void wq_push(WorkQueue* q, const std::string& path, const std::string& name, uint64_t size,
             uint64_t checksum);

// Appends `item` and wakes one waiting consumer.
void wq_push(WorkQueue* q, WorkItem item);

// Appends every one of `items`, in order, under one lock, and wakes every waiting consumer:
// a whole walk's files cost one hand-over, not one per file.
void wq_push_all(WorkQueue* q, std::vector<WorkItem>* items);

// Takes the oldest item; blocks while the queue is empty and open. Returns null once the
// queue is finished and empty (every queued item is handed out first).
std::unique_ptr<WorkItem> wq_pop(WorkQueue* q);

// Blocks until the queue holds an item or is finished, without taking anything: for a
// consumer that prepares (connects) only once there is something to do or the producer is done.
void wq_wait_ready(WorkQueue* q);

// Marks the queue finished and wakes every waiting consumer.
void wq_finish(WorkQueue* q);

// Frees the items still queued. No other thread may use the queue any more.
void wq_destroy(WorkQueue* q);

}  // namespace korrin
