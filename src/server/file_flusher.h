// Making received files durable and putting them in place, in groups, on a thread of its own.
// A session hands over each group of files whose content is complete and goes on reading the
// next files while the group is flushed: the disk's flush and the network overlap, and one
// file-system flush serves a whole group instead of one per file.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_file.h"

namespace korrin {

// A file whose content is complete and waits to be flushed and renamed over its target.
struct PendingFile {
  TempFile tmp;
  std::string target;
};

// Flushes `group`, then renames each file over its target and prints "Saved (pipelined TCP)".
// A file that cannot be flushed or renamed is reported and removed; its target stays as it was.
void finish_group(std::vector<PendingFile>* group);

// Runs finish_group for submitted groups in the order they were submitted, on one thread that
// starts with the first group. The destructor finishes every submitted group and joins the
// thread. Used by one session thread; not meant to be shared between sessions.
class FileFlusher {
 public:
  FileFlusher() = default;
  ~FileFlusher();
  FileFlusher(const FileFlusher&) = delete;
  FileFlusher& operator=(const FileFlusher&) = delete;

  // Queues the group; waits while MAX_QUEUED groups are already waiting, which bounds the
  // descriptors and memory a session holds.
  void submit(std::vector<PendingFile> group);

  // Finishes every submitted group and stops the thread; a later submit starts it again.
  void finish();

 private:
  void run();

  std::mutex lock_;  // guards groups_, done_
  std::condition_variable changed_;
  std::deque<std::vector<PendingFile>> groups_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace korrin
