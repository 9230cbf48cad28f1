#include "server/flusher.h"

#include <assert.h>
#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
#include <system_error>
#include <utility>

#include "common/io.h"
#include "common/wire.h"

namespace korrin {

namespace {

// Groups of one session not finished yet (16): enough that a session reads on while the
// flusher is busy with the groups of others, few enough to bound the memory a session holds
// (a group keeps one descriptor per file system open).
constexpr size_t MAX_OUTSTANDING = 16;

// A round starts at once when a session has this many groups outstanding (half of them), so
// that it rarely has to stop for the flusher; otherwise once the oldest group waited
// ROUND_DELAY (50 ms), which bounds how long a stored file waits for its result.
constexpr size_t URGENT_OUTSTANDING = MAX_OUTSTANDING / 2;
constexpr std::chrono::milliseconds ROUND_DELAY{50};

// Submission slots of a ring (256): the renames of a round, and the closes of a group (at
// most a batch of 64 files), go to the kernel in a few calls at most.
constexpr unsigned RING_ENTRIES = 256;

// Reports a file that failed on its way into place (errno says why), tells its client, and
// removes the temporary file.
void fail_file(PendingFile* p, const char* step) {
  report(step, p->target);
  if (p->results)
    p->results->post(p->seq, RESULT_FAILED, std::string(step) + ": " + strerror(errno));
  p->tmp.discard();
}

// Notes the file system of each file, so that the flusher knows what to flush, and closes
// every file but the first on each file system: that one is kept open to flush its file
// system through. A group then holds one descriptor per file system, whatever its size.
// Done by the session that submits the group, off the flusher's path. A file lives on the file
// system of its directory: known already when its directory was looked up (p.dev), else
// looked at once for all its files in the group.
void prepare_group(std::vector<PendingFile>* group, std::unique_ptr<Ring>* ring) {
  std::set<dev_t> seen;
  std::map<const UniqueFd*, dev_t> dir_dev;
  std::vector<int> fds(group->size(), -1);  // released, to be closed in the ring
  for (size_t i = 0; i < group->size(); ++i) {
    PendingFile& p = (*group)[i];
    const UniqueFd* dir = p.tmp.dir().get();
    auto known = p.dev != 0 || !dir ? dir_dev.end() : dir_dev.find(dir);
    if (p.dev != 0) {
      // Known from the lookup.
    } else if (known != dir_dev.end()) {
      p.dev = known->second;
    } else {
      struct stat st;
      p.dev = fstat(dir ? dir->get() : p.tmp.fd(), &st) == 0 ? st.st_dev : 0;
      if (dir) dir_dev.emplace(dir, p.dev);
    }
    if (seen.insert(p.dev).second) continue;
    fds[i] = p.tmp.release_content();
  }
  // The closes go to the kernel together (a ring is made at the first group that has more
  // than one to close); without a ring, one by one.
  const size_t closes = group->size() - std::count(fds.begin(), fds.end(), -1);
  if (closes > 1 && !*ring) *ring = std::make_unique<Ring>(RING_ENTRIES);
  auto closed = [&](uint64_t i, int res) {
    if (res == Ring::NOT_DONE) res = ::close(fds[i]) == 0 ? 0 : -errno;
    if (res == 0) return;
    errno = -res;
    fail_file(&(*group)[i], "File write error");
  };
  for (size_t i = 0; i < fds.size(); ++i) {
    if (fds[i] < 0) continue;
    if (!*ring || !(*ring)->ready()) {
      closed(i, Ring::NOT_DONE);
      continue;
    }
    if ((*ring)->space() == 0) (*ring)->run(closed);
    (*ring)->close(fds[i], i);
  }
  if (*ring && (*ring)->ready()) (*ring)->run(closed);
}

// Makes the content of every file of the groups that wait together durable: one syncfs per
// file system covers all of them (a single journal commit); a file system that refuses it
// gets a flush per file. The first file of a file system met in a round is the first of its
// group there, so it is open.
class FlushRound {
 public:
  void make_durable(std::vector<PendingFile>* group) {
    for (PendingFile& p : *group) {
      if (!p.tmp.is_pending()) continue;
      if (synced_.count(p.dev) == 0 && failed_.count(p.dev) == 0) {
        (::syncfs(p.tmp.fd()) == 0 ? synced_ : failed_).insert(p.dev);
      }
      if (synced_.count(p.dev) == 0 && p.tmp.flush() != 0) fail_file(&p, "File write error");
    }
  }

 private:
  std::set<dev_t> synced_;
  std::set<dev_t> failed_;
};

// Renames each flushed file of a round's groups over its target, many in one submission to
// the ring when there is one, and reports it saved. The lines of a group are written together
// once its files are in place, and so are its results (one session's group reports to one
// sink); the files that failed are removed. Two files for one target are renamed in the order
// they came (a submission's renames may run in any order): the second waits for the next one.
void put_in_place(std::deque<Flusher::Job>* jobs, Ring* ring, std::vector<UniqueFd>* replaced) {
  std::vector<PendingFile*> files;
  for (Flusher::Job& job : *jobs) {
    for (PendingFile& p : job.group) files.push_back(&p);
  }
  std::vector<int> res(files.size(), 0);
  auto renamed = [&](uint64_t i, int r) {
    if (r == Ring::NOT_DONE) {
      TempFile::Rename n;
      files[i]->tmp.begin_commit(&n);
      r = ::renameat(n.dir, n.from, n.dir, n.to) == 0 ? 0 : -errno;
    }
    res[i] = r;
  };
  const bool batched = ring != nullptr && ring->ready();
  std::set<std::pair<int, std::string_view>> queued;  // targets of the submission
  for (size_t i = 0; i < files.size(); ++i) {
    TempFile::Rename n;
    if (!files[i]->tmp.is_pending()) continue;
    if (!files[i]->tmp.begin_commit(&n)) {
      res[i] = -errno;
      continue;
    }
    if (!batched) {
      renamed(i, Ring::NOT_DONE);
      continue;
    }
    if (ring->space() == 0 || !queued.emplace(n.dir, n.to).second) {
      ring->run(renamed);
      queued.clear();
      queued.emplace(n.dir, n.to);
    }
    ring->rename(n.dir, n.from, n.to, i);
  }
  if (batched) ring->run(renamed);
  size_t i = 0;
  for (Flusher::Job& job : *jobs) {
    std::string lines;
    ResultSink* results = job.group.empty() ? nullptr : job.group.front().results;
    for (PendingFile& p : job.group) {
      const int r = res[i++];
      if (!p.tmp.is_pending()) continue;
      if (r != 0) {
        errno = -r;
        fail_file(&p, "Failed to replace target file");
        continue;
      }
      p.tmp.end_commit();
      lines += "Saved (";
      lines += p.how;
      lines += "): ";
      append_printable(&lines, p.target);
      lines += '\n';
      if (p.results) p.results->post(p.seq, RESULT_STORED);
    }
    for (PendingFile& p : job.group) {
      if (p.replaced.valid()) replaced->push_back(std::move(p.replaced));
    }
    job.group.clear();
    write_lines(STDOUT_FILENO, lines);
    if (results) results->send_queued();
  }
}

}  // namespace

Flusher::~Flusher() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  work_.notify_one();
  thread_.join();
}

int Flusher::start() {
  assert(!thread_.joinable());
  try {
    thread_ = std::thread(&Flusher::run, this);
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return -1;
  }
  return 0;
}

void Flusher::enqueue(Job job, bool urgent) {
  assert(thread_.joinable());  // a group queued with no thread would never finish
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (jobs_.empty()) oldest_ = std::chrono::steady_clock::now();
    jobs_.push_back(std::move(job));
    hurry_ = hurry_ || urgent;
  }
  work_.notify_one();
}

void Flusher::hurry() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    hurry_ = true;
  }
  work_.notify_one();
}

void Flusher::run() {
  // The renames of each round go to the kernel together.
  Ring ring(RING_ENTRIES);
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    work_.wait(guard, [this] { return !jobs_.empty() || stopping_; });
    if (jobs_.empty()) return;  // stopping, and every queued group is finished
    // More groups join the round until it is due.
    work_.wait_until(guard, oldest_ + ROUND_DELAY, [this] { return hurry_ || stopping_; });
    hurry_ = false;
    // Everything that waits now is flushed together.
    std::deque<Job> jobs;
    jobs.swap(jobs_);
    guard.unlock();
    FlushRound round;
    for (Job& job : jobs) round.make_durable(&job.group);
    std::vector<UniqueFd> replaced;
    put_in_place(&jobs, &ring, &replaced);
    for (Job& job : jobs) job.owner->group_done();
    replaced.clear();  // the sessions go on meanwhile
    guard.lock();
  }
}

SessionGroups::~SessionGroups() { finish(); }

void SessionGroups::submit(std::vector<PendingFile> group) {
  if (group.empty()) return;
  prepare_group(&group, &ring_);
  bool urgent = false;
  {
    std::unique_lock<std::mutex> guard(lock_);
    changed_.wait(guard, [this] { return outstanding_ < MAX_OUTSTANDING; });
    urgent = ++outstanding_ >= URGENT_OUTSTANDING;
  }
  flusher_.enqueue(Flusher::Job{std::move(group), this}, urgent);
}

void SessionGroups::finish() {
  hurry();
  std::unique_lock<std::mutex> guard(lock_);
  changed_.wait(guard, [this] { return outstanding_ == 0; });
}

void SessionGroups::hurry() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    if (outstanding_ == 0) return;
  }
  flusher_.hurry();
}

void SessionGroups::group_done() {
  std::lock_guard<std::mutex> guard(lock_);
  --outstanding_;
  changed_.notify_all();
}

}  // namespace korrin
