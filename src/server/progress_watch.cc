#include "server/progress_watch.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>
#include <system_error>

#include "common/io.h"

namespace korrin {

ProgressWatch::~ProgressWatch() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

int ProgressWatch::start() {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return -1;
  }
  return 0;
}

std::chrono::milliseconds ProgressWatch::tick() const {
  return std::clamp(limit_ / 10, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
}

void ProgressWatch::run() {
  std::unique_lock<std::mutex> guard(lock_);
  while (!stopping_) {
    // No seat, no deadline: nothing to look at until one comes.
    if (seats_.empty()) {
      changed_.wait(guard, [this] { return stopping_ || !seats_.empty(); });
      continue;
    }
    changed_.wait_for(guard, tick(), [this] { return stopping_; });
    // One tick past the deadline: a peer that is merely silent meets its socket's receive
    // time-out (of the same length) first, and is ended with that one's words.
    const uint64_t now = monotonic_ns();
    const uint64_t late = uint64_t(std::chrono::nanoseconds(tick()).count());
    for (Seat* seat : seats_) {
      uint64_t deadline = seat->deadline_ns_.load();
      // Taken only if the session has not moved on meanwhile: a session that was given a new
      // deadline (it made progress) keeps its socket.
      if (deadline != 0 && now >= deadline + late &&
          seat->deadline_ns_.compare_exchange_strong(deadline, 0)) {
        ::shutdown(seat->fd_, SHUT_RDWR);
      }
    }
  }
}

ProgressWatch::Seat::Seat(ProgressWatch* watch, int fd) : watch_(watch), fd_(fd) {
  if (watch_ == nullptr) return;
  {
    std::lock_guard<std::mutex> guard(watch_->lock_);
    watch_->seats_.insert(this);
  }
  watch_->changed_.notify_all();
}

ProgressWatch::Seat::~Seat() {
  if (watch_ == nullptr) return;
  std::lock_guard<std::mutex> guard(watch_->lock_);
  watch_->seats_.erase(this);
}

void ProgressWatch::Seat::arm(uint64_t deadline_ns) {
  if (watch_ != nullptr) deadline_ns_.store(deadline_ns);
}

bool ProgressWatch::Seat::disarm() {
  // The watch takes an expired deadline to 0 before it shuts the socket down.
  return watch_ != nullptr && deadline_ns_.exchange(0) == 0;
}

}  // namespace korrin
