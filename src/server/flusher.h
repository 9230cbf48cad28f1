// Making received files durable and putting them in place, in groups, off the sessions'
// threads. A session hands over each group of files whose content is complete and goes on
// reading while the group is flushed. One flusher thread serves every session: it takes all
// the groups that are waiting and makes them durable with one file-system flush (a group
// commit), so the cost of a flush is shared by every file of every session that it covers.
//
// A file is reported stored only once both its content and its name are on stable storage:
// its content is flushed before it is renamed over its target, and the rename is flushed by the
// flusher's next round, which also flushes the content of the groups queued meanwhile. While
// groups keep coming, each round's one flush per file system serves both; once none waits,
// one more round flushes the last names alone, at once.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/ring.h"
#include "common/temp_file.h"
#include "server/results.h"

namespace korrin {

// A file whose content is complete and waits to be flushed and renamed over its target.
struct PendingFile {
  TempFile tmp;
  std::string target;
  // File system of the temporary file: from its directory's lookup, or found once the group
  // is submitted (0 until then).
  dev_t dev = 0;
  // With CAP_RESULTS: told RESULT_STORED once the file is in place, or RESULT_FAILED, for
  // entry `seq`. The session's, which outlives its groups.
  ResultSink* results = nullptr;
  uint64_t seq = 0;
  // How it came, for the line that reports it saved.
  const char* how = "pipelined TCP";
  // The receiver's copy a delta was built from (CAP_DELTA), when the file replaces it: closed
  // by the flusher's thread once the session was told, as the close of the copy's last
  // reference frees its pages (some 0.15 s for 1 GiB on tmpfs).
  UniqueFd replaced{};
  // Once renamed over its target, until its name is on stable storage: its directory, and for
  // the first file of its group on its file system, its own descriptor, to flush the file
  // system through.
  SharedFd placed_in = nullptr;
  UniqueFd placed_fd{};
};

class SessionGroups;

// The flusher thread and its queue of groups. The server owns one for its whole life and
// lends it to every session; tests and fuzz targets make their own. Thread-safe.
class Flusher {
 public:
  // A queued group, and the session told once it is finished.
  struct Job {
    std::vector<PendingFile> group;
    SessionGroups* owner;
  };

  // How a file system is flushed, given a descriptor of a file on it: syncfs(2), or what a test
  // puts in its place. Returns 0, or -1 with errno.
  using SyncFs = std::function<int(int fd)>;

  Flusher() = default;
  explicit Flusher(SyncFs sync_fs) : sync_fs_(std::move(sync_fs)) {}
  // Finishes every group still queued (flushed, put in place, its session told), then joins
  // the thread. Destroy it only once no session will submit to it again.
  ~Flusher();
  Flusher(const Flusher&) = delete;
  Flusher& operator=(const Flusher&) = delete;

  // Starts the thread; call once, before the first group is submitted. Returns 0, or -1 with
  // errno when no thread can be had (the server then cannot run).
  int start();

 private:
  friend class SessionGroups;

  // Queues a prepared group; the thread finishes groups in the order they were queued.
  // `urgent`: its session has many groups outstanding, so the next round starts now.
  void enqueue(Job job, bool urgent);
  // A session waits for its groups: the next round starts now.
  void hurry();
  void run();

  std::mutex lock_;  // guards jobs_, oldest_, hurry_ and stopping_
  std::condition_variable work_;  // a job was queued, a round is due, or the flusher is stopping
  std::deque<Job> jobs_;
  std::chrono::steady_clock::time_point oldest_;  // when the oldest queued job was queued
  bool hurry_ = false;
  bool stopping_ = false;
  const SyncFs sync_fs_ = ::syncfs;
  std::thread thread_;
};

// One session's outstanding groups at the flusher: hands them over and waits for them, so that
// the session ends only once its files are in place. Groups are finished in the order they
// were submitted. Used by one session thread (the flusher's thread only marks groups done);
// the destructor waits like finish(). submit() needs the flusher; waiting does not, as the
// flusher finishes every queued group before it is destroyed.
class SessionGroups {
 public:
  explicit SessionGroups(Flusher& flusher) : flusher_(flusher) {}
  ~SessionGroups();
  SessionGroups(const SessionGroups&) = delete;
  SessionGroups& operator=(const SessionGroups&) = delete;

  // Closes the group's files but one per file system and queues the group; waits while 16
  // groups of this session are not finished yet, which bounds what a session holds. An empty
  // group is not queued.
  void submit(std::vector<PendingFile> group);

  // Waits until every group this session submitted is flushed and in place.
  void finish();

  // Has the flusher start a round now if any group of this session waits, without waiting for
  // it: for a session that will not submit more for a while.
  void hurry();

 private:
  friend class Flusher;
  // Called on the flusher's thread once one of this session's groups is finished.
  void group_done();

  Flusher& flusher_;
  // The session's ring for the closes of its groups, made at the first group that has more
  // than one file to close. Used by the session's thread alone.
  std::unique_ptr<Ring> ring_;
  std::mutex lock_;  // guards outstanding_
  std::condition_variable changed_;  // outstanding_ went down
  size_t outstanding_ = 0;
};

}  // namespace korrin
