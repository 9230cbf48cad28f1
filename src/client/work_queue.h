// The client's queue of files to send: an unbounded FIFO from the scanner to the workers, with
// a finished flag. Once finished, an empty queue makes every consumer return at once instead
// of waiting. An item popped with a hold keeps the queue open for the ranges its consumer may
// push in its place (client/ranges.h). All operations are thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_facts.h"

namespace korrin {

// A file sent in ranges (client/ranges.h).
struct SplitFile;

// One file to send. The consumer that pops it owns it.
struct WorkItem {
  std::string path;  // local path to open
  std::string name;  // relative name sent to the receiver, '/'-separated, no leading '/'
  // What the walk saw of the file (lstat), its size as queued: what a query asks the receiver
  // about, and what the file's trailer carries.
  FileFacts facts = {};
  // As pushed, and 0 today: the quick checksum is computed by whoever sends the file, from the
  // content it reads, not when the file is queued.
  uint64_t checksum = 0;
  // The walk saw fewer blocks allocated than the size needs, by a chunk (BIG_CHUNK_MAX) or more:
  // the file has holes, which travel as such when it goes alone (CAP_SPARSE).
  bool holes = false;
  // For a range of a file (not null): the file's shared state, and the bytes
  // [range_offset, range_offset + range_len) this item carries.
  std::shared_ptr<SplitFile> split = nullptr;
  uint64_t range_offset = 0;
  uint64_t range_len = 0;
  // Popped with a hold on its queue (PopRules::hold_from): its consumer calls wq_release once
  // it has pushed what it makes of the item, or decided to push nothing.
  bool held = false;
};

// Items as they are made and handed over: each stays where it was made.
using WorkItems = std::vector<std::unique_ptr<WorkItem>>;

struct WorkQueue {
  std::mutex lock;  // guards items, finished and holds
  std::condition_variable cond;
  std::deque<std::unique_ptr<WorkItem>> items;
  bool finished = false;
  int holds = 0;  // items popped with a hold and not released yet
};

// How a consumer pops (wq_pop).
struct PopRules {
  // An item of at least this many bytes (a whole file, not a range) is popped with a hold:
  // until it is released, the queue does not count as finished for the consumers that wait,
  // so that the ranges its consumer may push in its place still find them there.
  uint64_t hold_from = UINT64_MAX;
  // False: ranges of files are left for other consumers (one whose connection cannot send
  // them).
  bool ranges = true;
  // The consumer holds items itself: it never waits for the holds of others, which may be
  // waiting for it, but gets nothing once the queue is finished and holds nothing it may take.
  bool holding = false;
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
void wq_push_all(WorkQueue* q, WorkItems* items);

// Takes the oldest item that `rules` let the consumer take; blocks while there is none and the
// queue is open, or finished while others hold items (unless rules.holding). Returns null
// once the queue is finished and nothing it may take is queued or may still come (every
// queued item is handed out first).
std::unique_ptr<WorkItem> wq_pop(WorkQueue* q, const PopRules& rules = {});

// Releases the hold of an item popped with one (WorkItem::held), waking every consumer.
void wq_release(WorkQueue* q);

// Puts `items` (in order) before every queued item, so that the next pops take them, and wakes
// every waiting consumer. Empties `items`.
void wq_push_front(WorkQueue* q, WorkItems* items);

// Blocks until the queue holds an item or is finished, without taking anything: for a
// consumer that prepares (connects) only once there is something to do or the producer is done.
void wq_wait_ready(WorkQueue* q);

// Marks the queue finished and wakes every waiting consumer.
void wq_finish(WorkQueue* q);

// Frees the items still queued. No other thread may use the queue any more.
void wq_destroy(WorkQueue* q);

}  // namespace korrin
