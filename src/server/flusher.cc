#include "server/flusher.h"

#include <assert.h>
#include <errno.h>
#include <fcntl.h>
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

// Groups of one session not finished yet (32): a group stays outstanding for two rounds (the
// one that flushes its content and puts it in place, and the one that flushes its names), and
// this is enough that a session reads on while the flusher is busy with both, few enough to
// bound what a session holds (a group keeps one descriptor per file system open, and its
// directories).
constexpr size_t MAX_OUTSTANDING = 32;

// A round starts at once when a session has this many groups outstanding (half of them), so
// that it rarely has to stop for the flusher; otherwise once the oldest group waited
// ROUND_DELAY (50 ms). The round that flushes the names of what a round put in place follows
// it at once. Together they bound how long a stored file waits for its result.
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

// Notes the file system of each file, so that the flusher knows what to flush, starts writing
// each file's content out, and closes every file but the first on each file system: that one
// is kept open to flush its file system through. A group then holds one descriptor per file
// system, whatever its size. Done by the session that submits the group, off the flusher's
// path. A file lives on the file system of its directory: known already when its directory was
// looked up (p.dev), else looked at once for all its files in the group.
void prepare_group(std::vector<PendingFile>* group, std::unique_ptr<Ring>* ring) {
  std::set<dev_t> seen;
  std::map<const UniqueFd*, dev_t> dir_dev;
  std::vector<int> fds(group->size(), -1);  // released, to be closed in the ring
  for (size_t i = 0; i < group->size(); ++i) {
    PendingFile& p = (*group)[i];
    // The content starts on its way to the disk now, while the session reads on: the round's
    // flush then mostly waits for writes under way, and the disk works while files arrive
    // rather than in bursts. A failure shows at the flush.
    ::sync_file_range(p.tmp.fd(), 0, 0, SYNC_FILE_RANGE_WRITE);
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

// Makes what a round covers durable: the content of the files of the groups that wait to be
// put in place, and the names of those the last round put in place. One syncfs per file system
// covers all of them; a file system that refuses it gets a flush per file for the content, and
// one per directory for the names. The first file of a file system met in a group is open
// (prepare_group), and stays open once in place until its name is durable.
class FlushRound {
 public:
  explicit FlushRound(const Flusher::SyncFs& sync_fs) : sync_fs_(sync_fs) {}

  void make_durable(std::vector<PendingFile>* group) {
    for (PendingFile& p : *group) {
      if (!p.tmp.is_pending()) continue;
      if (synced_.count(p.dev) == 0 && failed_.count(p.dev) == 0) {
        (sync_fs_(p.tmp.fd()) == 0 ? synced_ : failed_).insert(p.dev);
      }
      if (synced_.count(p.dev) == 0 && p.tmp.flush() != 0) fail_file(&p, "File write error");
    }
  }

  // Fails (reported, its client told) a file whose name could not be made durable; it stays in
  // place.
  void make_names_durable(std::vector<PendingFile>* group) {
    std::map<dev_t, int> through;  // a descriptor of the group's on each file system
    for (const PendingFile& p : *group) {
      if (p.placed_fd.valid()) through.emplace(p.dev, p.placed_fd.get());
    }
    for (PendingFile& p : *group) {
      if (!p.placed_in || synced_.count(p.dev) != 0) continue;
      const int dir = p.placed_in->get();
      if (failed_.count(p.dev) == 0) {
        // The group's file there failed since: through its directory.
        auto fd = through.find(p.dev);
        UniqueFd opened;
        if (fd == through.end())
          opened.reset(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        const int via = fd != through.end() ? fd->second : opened.get();
        (via >= 0 && sync_fs_(via) == 0 ? synced_ : failed_).insert(p.dev);
        if (synced_.count(p.dev) != 0) continue;
      }
      auto flushed = dirs_.find(dir);
      if (flushed == dirs_.end()) {
        flushed = dirs_.emplace(dir, sync_directory(dir) == 0 ? 0 : errno).first;
      }
      if (flushed->second == 0) continue;
      errno = flushed->second;
      fail_file(&p, "Failed to flush the directory");
      p.placed_in.reset();
    }
  }

 private:
  const Flusher::SyncFs& sync_fs_;
  std::set<dev_t> synced_;
  std::set<dev_t> failed_;
  std::map<int, int> dirs_;  // directories flushed one by one: errno of the flush, or 0
};

// Renames each flushed file of a round's groups over its target, many in one submission to
// the ring when there is one. The renames of one directory go one after another: side by side
// they would only wait for each other on the directory's lock, and two files for one target
// keep the order they came in. Directories go side by side. A file that fails is reported and
// removed; one in place keeps its directory until its name is durable too (report_stored).
void put_in_place(std::deque<Flusher::Job>* jobs, Ring* ring) {
  std::vector<PendingFile*> files;
  for (Flusher::Job& job : *jobs) {
    for (PendingFile& p : job.group) files.push_back(&p);
  }
  std::vector<int> res(files.size(), 0);
  std::vector<TempFile::Rename> names(files.size());
  std::vector<size_t> order;  // the files to rename, by directory, each one's in their order
  for (size_t i = 0; i < files.size(); ++i) {
    if (!files[i]->tmp.is_pending()) continue;
    if (files[i]->tmp.begin_commit(&names[i])) {
      order.push_back(i);
    } else {
      res[i] = -errno;
    }
  }
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return names[a].dir < names[b].dir; });
  auto renamed = [&](uint64_t i, int r) {
    if (r == Ring::NOT_DONE) {
      const TempFile::Rename& n = names[i];
      r = ::renameat(n.dir, n.from, n.dir, n.to) == 0 ? 0 : -errno;
    }
    res[i] = r;
  };
  for (size_t k = 0; k < order.size(); ++k) {
    const size_t i = order[k];
    const TempFile::Rename& n = names[i];
    // Without a ring, or once it gave up, one by one.
    if (ring == nullptr || !ring->ready()) {
      renamed(i, Ring::NOT_DONE);
      continue;
    }
    if (ring->space() == 0) ring->run(renamed);
    const bool then_next =
        k + 1 < order.size() && names[order[k + 1]].dir == n.dir && ring->space() > 1;
    if (!ring->rename(n.dir, n.from, n.to, i, then_next)) renamed(i, Ring::NOT_DONE);
  }
  if (ring != nullptr) ring->run(renamed);
  for (size_t i = 0; i < files.size(); ++i) {
    PendingFile& p = *files[i];
    if (!p.tmp.is_pending()) continue;
    if (res[i] != 0) {
      errno = -res[i];
      fail_file(&p, "Failed to replace target file");
      continue;
    }
    p.placed_in = p.tmp.dir();
    if (p.tmp.is_open()) p.placed_fd.reset(p.tmp.release_content());
    p.tmp.end_commit();
  }
}

// Reports saved each file of the groups whose names the round made durable. The lines of a
// group are written together, and so are its results (one session's group reports to one
// sink). The copies the files replaced go to `replaced`, to be closed once the sessions were
// told.
void report_stored(std::deque<Flusher::Job>* jobs, std::vector<UniqueFd>* replaced) {
  for (Flusher::Job& job : *jobs) {
    std::string lines;
    ResultSink* results = job.group.empty() ? nullptr : job.group.front().results;
    for (PendingFile& p : job.group) {
      if (!p.placed_in) continue;
      p.placed_in.reset();
      p.placed_fd.reset();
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
  // The renames of each round go to the kernel together, a chain per directory.
  Ring ring(RING_ENTRIES);
  // The groups the last round put in place: reported, and their sessions told, once the next
  // round has made their names durable.
  std::deque<Job> placed;
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    work_.wait(guard, [&] { return !jobs_.empty() || !placed.empty() || stopping_; });
    if (jobs_.empty() && placed.empty()) return;  // stopping, and every queued group is finished
    // More groups join the round until it is due; names waiting to be flushed make it due now.
    if (placed.empty()) {
      work_.wait_until(guard, oldest_ + ROUND_DELAY, [this] { return hurry_ || stopping_; });
    }
    hurry_ = false;
    // Everything that waits now is flushed together.
    std::deque<Job> jobs;
    jobs.swap(jobs_);
    guard.unlock();
    FlushRound round(sync_fs_);
    for (Job& job : jobs) round.make_durable(&job.group);
    for (Job& job : placed) round.make_names_durable(&job.group);
    std::vector<UniqueFd> replaced;
    report_stored(&placed, &replaced);
    for (Job& job : placed) job.owner->group_done();
    replaced.clear();  // the sessions go on meanwhile
    put_in_place(&jobs, &ring);
    placed.swap(jobs);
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
