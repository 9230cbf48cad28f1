// Making received files durable and putting them in place, in groups, off the sessions'
// threads. A session hands over each group of files whose content is complete and goes on
// reading while the group is flushed. One flusher thread serves every session: it takes all
// the groups that are waiting and makes them durable with one file-system flush (a group
// commit), so the cost of a flush is shared by every file of every session that it covers.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "common/temp_file.h"

namespace korrin {

// A file whose content is complete and waits to be flushed and renamed over its target.
struct PendingFile {
  TempFile tmp;
  std::string target;
  dev_t dev = 0;  // file system of the temporary file, once the group is submitted
};

// Flushes `group`, then renames each file over its target and prints "Saved (pipelined TCP)".
// A file that cannot be flushed or renamed is reported and removed; its target stays as it was.
void finish_group(std::vector<PendingFile>* group);

// One session's access to the shared flusher. Groups of one session are finished in the order
// they were submitted. Used by one session thread; the destructor waits like finish().
class FileFlusher {
 public:
  FileFlusher() = default;
  ~FileFlusher();
  FileFlusher(const FileFlusher&) = delete;
  FileFlusher& operator=(const FileFlusher&) = delete;

  // Closes the group's files but one per file system and queues the group; waits while 16
  // groups of this session are not finished yet, which bounds what a session holds.
  void submit(std::vector<PendingFile> group);

  // Waits until every group this session submitted is flushed and in place.
  void finish();

  // Called by the flusher once one of this session's groups is finished.
  void group_done();

 private:
  std::mutex lock_;  // guards outstanding_
  std::condition_variable changed_;
  size_t outstanding_ = 0;
};

}  // namespace korrin
