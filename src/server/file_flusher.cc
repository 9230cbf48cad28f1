#include "server/file_flusher.h"

#include <stdio.h>
#include <unistd.h>

#include "common/io.h"

namespace korrin {

namespace {

// Groups waiting behind the one being flushed (2): enough to keep the disk busy while the
// session reads on, few enough to bound what a session holds open.
constexpr size_t MAX_QUEUED = 2;

// Below this many files (4) each file is flushed on its own; from there one flush of the whole
// file system commits the group in one journal transaction, far cheaper than one per file.
constexpr size_t SYNCFS_FROM = 4;

}  // namespace

void finish_group(std::vector<PendingFile>* group) {
  bool synced = false;
  if (group->size() >= SYNCFS_FROM) synced = ::syncfs(group->front().tmp.fd()) == 0;
  for (PendingFile& p : *group) {
    if (!synced && p.tmp.flush() != 0) {
      report("File write error", p.target);
      p.tmp.discard();
    }
  }
  for (PendingFile& p : *group) {
    if (!p.tmp.is_open()) continue;
    if (p.tmp.commit() != 0) {
      report("Failed to replace target file", p.target);
      continue;
    }
    outf("Saved (pipelined TCP): %s\n", p.target.c_str());
  }
  group->clear();
}

FileFlusher::~FileFlusher() { finish(); }

void FileFlusher::finish() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    done_ = true;
    changed_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  std::lock_guard<std::mutex> guard(lock_);
  done_ = false;
}

void FileFlusher::submit(std::vector<PendingFile> group) {
  if (group.empty()) return;
  std::unique_lock<std::mutex> guard(lock_);
  if (!thread_.joinable()) {
    try {
      thread_ = std::thread(&FileFlusher::run, this);
    } catch (const std::system_error&) {
      guard.unlock();
      finish_group(&group);  // no thread: flush in the caller's
      return;
    }
  }
  changed_.wait(guard, [this] { return groups_.size() < MAX_QUEUED; });
  groups_.push_back(std::move(group));
  changed_.notify_all();
}

void FileFlusher::run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (true) {
    changed_.wait(guard, [this] { return !groups_.empty() || done_; });
    if (groups_.empty()) return;
    std::vector<PendingFile> group = std::move(groups_.front());
    groups_.pop_front();
    changed_.notify_all();
    guard.unlock();
    finish_group(&group);
    guard.lock();
  }
}

}  // namespace korrin
