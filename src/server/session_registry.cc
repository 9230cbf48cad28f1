#include "server/session_registry.h"

#include <errno.h>
#include <stdint.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace korrin {

int SessionRegistry::open() {
  // Non-blocking, so that clearing never waits and a write never blocks (the counter cannot
  // reach its limit of 2^64 - 2 ends between two clears).
  ended_.reset(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  return ended_.valid() ? 0 : -1;
}

void SessionRegistry::clear_ended() {
  uint64_t ends;
  while (::read(ended_.get(), &ends, sizeof ends) < 0 && errno == EINTR) {
  }
}

void SessionRegistry::add(int fd, const std::string& peer) {
  std::lock_guard<std::mutex> guard(lock_);
  sessions_[fd] = peer;
}

void SessionRegistry::remove(int fd) {
  std::lock_guard<std::mutex> guard(lock_);
  sessions_.erase(fd);
  // Both under the lock: once it is released, the owner may see the registry empty and
  // destroy it while this thread is still on its way out.
  const uint64_t one = 1;
  while (::write(ended_.get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  if (sessions_.empty()) emptied_.notify_all();
}

size_t SessionRegistry::count() const {
  std::lock_guard<std::mutex> guard(lock_);
  return sessions_.size();
}

bool SessionRegistry::wait_until_empty(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock<std::mutex> guard(lock_);
  return emptied_.wait_until(guard, deadline, [this] { return sessions_.empty(); });
}

void SessionRegistry::wait_until_empty() {
  std::unique_lock<std::mutex> guard(lock_);
  emptied_.wait(guard, [this] { return sessions_.empty(); });
}

size_t SessionRegistry::end_all() {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [fd, peer] : sessions_) {
    outf("Ending session with %s\n", peer.c_str());
    ::shutdown(fd, SHUT_RDWR);
  }
  return sessions_.size();
}

}  // namespace korrin
