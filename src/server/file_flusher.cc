#include "server/file_flusher.h"

#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <set>
#include <system_error>
#include <thread>

#include "common/io.h"

namespace korrin {

namespace {

// Groups of one session not finished yet (4): enough to keep the disk busy while the session
// reads on, few enough to bound what a session holds open.
constexpr size_t MAX_OUTSTANDING = 4;

struct Job {
  std::vector<PendingFile> group;
  FileFlusher* owner;
};

// The flusher shared by all sessions. Its thread runs while there is work and ends when the
// queue is empty, so an idle server holds no thread for it.
struct SharedFlusher {
  std::mutex lock;  // guards jobs and running
  std::deque<Job> jobs;
  bool running = false;
};
SharedFlusher g_flusher;

// Makes the content of every file of `jobs` durable: one syncfs per file system covers all of
// them (a single journal commit); a file system that refuses it gets a flush per file.
void make_durable(std::deque<Job>* jobs) {
  std::set<dev_t> synced;
  std::set<dev_t> failed;
  for (Job& job : *jobs) {
    for (PendingFile& p : job.group) {
      struct stat st;
      if (fstat(p.tmp.fd(), &st) != 0) st.st_dev = 0;
      if (synced.count(st.st_dev) == 0 && failed.count(st.st_dev) == 0) {
        (::syncfs(p.tmp.fd()) == 0 ? synced : failed).insert(st.st_dev);
      }
      if (synced.count(st.st_dev) == 0 && p.tmp.flush() != 0) {
        report("File write error", p.target);
        p.tmp.discard();
      }
    }
  }
}

// Renames each flushed file over its target and reports it saved.
void put_in_place(std::vector<PendingFile>* group) {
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

void flusher_thread() {
  std::unique_lock<std::mutex> guard(g_flusher.lock);
  while (!g_flusher.jobs.empty()) {
    // Everything that waits now is flushed together.
    std::deque<Job> jobs;
    jobs.swap(g_flusher.jobs);
    guard.unlock();
    make_durable(&jobs);
    for (Job& job : jobs) {
      put_in_place(&job.group);
      job.owner->group_done();
    }
    guard.lock();
  }
  g_flusher.running = false;
}

}  // namespace

void finish_group(std::vector<PendingFile>* group) {
  std::deque<Job> jobs;
  jobs.push_back(Job{std::move(*group), nullptr});
  make_durable(&jobs);
  put_in_place(&jobs.front().group);
  group->clear();
}

FileFlusher::~FileFlusher() { finish(); }

void FileFlusher::submit(std::vector<PendingFile> group) {
  if (group.empty()) return;
  {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return outstanding_ < MAX_OUTSTANDING; });
    ++outstanding_;
  }
  std::lock_guard<std::mutex> guard(g_flusher.lock);
  g_flusher.jobs.push_back(Job{std::move(group), this});
  if (g_flusher.running) return;
  try {
    std::thread(flusher_thread).detach();
    g_flusher.running = true;
  } catch (const std::system_error&) {
    // No thread to be had: this session finishes what waits itself.
    Job job = std::move(g_flusher.jobs.back());
    g_flusher.jobs.pop_back();
    finish_group(&job.group);
    group_done();
  }
}

void FileFlusher::finish() {
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return outstanding_ == 0; });
}

void FileFlusher::group_done() {
  std::lock_guard<std::mutex> guard(lock_);
  --outstanding_;
  changed_.notify_all();
}

}  // namespace korrin
