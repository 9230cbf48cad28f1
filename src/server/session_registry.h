// The sessions a server runs: how many there are, so that the accept loop stays below
// --max-sessions, and their sockets, so that a stop can end the ones that outlast its grace
// period. Owned by run_server; every member is thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>

#include "common/io.h"

namespace korrin {

class SessionRegistry {
 public:
  SessionRegistry() = default;
  SessionRegistry(const SessionRegistry&) = delete;
  SessionRegistry& operator=(const SessionRegistry&) = delete;

  // Makes the descriptor that ended_fd() returns. Returns 0, or -1 with errno.
  int open();
  // Readable once a session has ended since the last clear_ended(): the accept loop polls it
  // beside the listener and the signals while every session slot is taken.
  int ended_fd() const { return ended_.get(); }
  void clear_ended();

  // Records a session that is about to start on socket `fd` with `peer`. The socket must stay
  // open until remove(fd).
  void add(int fd, const std::string& peer);
  // The session on `fd` is over: its thread calls this as its last use of the registry, before
  // the socket is closed, so end_all() never touches a descriptor that has been reused.
  void remove(int fd);
  size_t count() const;

  // Waits until no session runs, or until `deadline`. True when none runs.
  bool wait_until_empty(std::chrono::steady_clock::time_point deadline);
  void wait_until_empty();

  // Shuts every session's socket down in both directions (naming each peer on stdout): their
  // reads meet the end of the stream and their writes fail, so they unwind as for a peer that
  // left, removing their temporary files. Returns how many there were.
  size_t end_all();

 private:
  mutable std::mutex lock_;  // guards sessions_
  std::condition_variable emptied_;  // sessions_ became empty
  std::map<int, std::string> sessions_;  // socket -> peer, for every running session
  UniqueFd ended_;  // eventfd, written under lock_ by remove()
};

}  // namespace korrin
