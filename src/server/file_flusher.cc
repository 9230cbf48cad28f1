#include "server/file_flusher.h"

#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <set>
#include <system_error>
#include <thread>

#include "common/io.h"

namespace korrin {

namespace {

// Groups of one session not finished yet (16): enough that a session reads on while the
// flusher is busy with the groups of others, few enough to bound the memory a session holds
// (a group keeps one descriptor per file system open).
constexpr size_t MAX_OUTSTANDING = 16;

struct Job {
  std::vector<PendingFile> group;
  FileFlusher* owner;
};

// The flusher shared by all sessions. Its thread runs while there is work and ends soon after
// the queue is empty, so an idle server holds no thread for it.
struct SharedFlusher {
  std::mutex lock;  // guards jobs and running
  std::condition_variable work;  // a job was queued
  std::deque<Job> jobs;
  bool running = false;
};

// How long the flusher thread waits for more work before it ends (50 ms): sessions that hand
// over groups one after another keep one thread instead of starting one per group.
constexpr auto FLUSHER_LINGER = std::chrono::milliseconds(50);

// Never destroyed: a lingering flusher thread may still wait on it when the process exits.
SharedFlusher& g_flusher = *new SharedFlusher;

// Notes the file system of each file, so that the flusher knows what to flush, and closes
// every file but the first on each file system: that one is kept open to flush its file
// system through. A group then holds one descriptor per file system, whatever its size.
// Done by the session that submits the group, off the flusher's path.
void prepare_group(std::vector<PendingFile>* group) {
  std::set<dev_t> seen;
  for (PendingFile& p : *group) {
    struct stat st;
    p.dev = fstat(p.tmp.fd(), &st) == 0 ? st.st_dev : 0;
    if (seen.insert(p.dev).second) continue;
    if (p.tmp.close_content() != 0) {
      report("File write error", p.target);
      p.tmp.discard();
    }
  }
}

// Makes the content of every file of `jobs` durable: one syncfs per file system covers all of
// them (a single journal commit); a file system that refuses it gets a flush per file. The
// first file of a file system met here is the first of its group there, so it is open.
void make_durable(std::deque<Job>* jobs) {
  std::set<dev_t> synced;
  std::set<dev_t> failed;
  for (Job& job : *jobs) {
    for (PendingFile& p : job.group) {
      if (!p.tmp.is_pending()) continue;
      if (synced.count(p.dev) == 0 && failed.count(p.dev) == 0) {
        (::syncfs(p.tmp.fd()) == 0 ? synced : failed).insert(p.dev);
      }
      if (synced.count(p.dev) == 0 && p.tmp.flush() != 0) {
        report("File write error", p.target);
        p.tmp.discard();
      }
    }
  }
}

// Log lines gathered into writes that never split a line, and never exceed what a pipe
// takes in one piece, so lines of other threads cannot land inside one of them.
class LineWriter {
 public:
  ~LineWriter() { flush(); }
  void add(const char* prefix, const std::string& what) {
    size_t len = strlen(prefix) + what.size() + 1;
    if (buf_.size() + len > PIPE_BUF) flush();
    buf_ += prefix;
    buf_ += what;
    buf_ += '\n';
  }
  void flush() {
    if (!buf_.empty()) writen(STDOUT_FILENO, buf_.data(), buf_.size());
    buf_.clear();
  }

 private:
  std::string buf_;
};

// Renames each flushed file over its target and reports it saved. The lines of a group are
// written together once its files are in place.
void put_in_place(std::vector<PendingFile>* group) {
  LineWriter lines;
  for (PendingFile& p : *group) {
    if (!p.tmp.is_pending()) continue;
    if (p.tmp.commit() != 0) {
      report("Failed to replace target file", p.target);
      continue;
    }
    lines.add("Saved (pipelined TCP): ", p.target);
  }
  group->clear();
}

void flusher_thread() {
  std::unique_lock<std::mutex> guard(g_flusher.lock);
  while (!g_flusher.jobs.empty() ||
         g_flusher.work.wait_for(guard, FLUSHER_LINGER, [] { return !g_flusher.jobs.empty(); })) {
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
  prepare_group(group);
  std::deque<Job> jobs;
  jobs.push_back(Job{std::move(*group), nullptr});
  make_durable(&jobs);
  put_in_place(&jobs.front().group);
  group->clear();
}

FileFlusher::~FileFlusher() { finish(); }

void FileFlusher::submit(std::vector<PendingFile> group) {
  if (group.empty()) return;
  prepare_group(&group);
  {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return outstanding_ < MAX_OUTSTANDING; });
    ++outstanding_;
  }
  std::lock_guard<std::mutex> guard(g_flusher.lock);
  g_flusher.jobs.push_back(Job{std::move(group), this});
  if (g_flusher.running) {
    g_flusher.work.notify_one();
    return;
  }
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
