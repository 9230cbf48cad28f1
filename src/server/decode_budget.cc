/*
 * Shares one byte limit among threads through a first-come queue. take() queues the lease's
 * address and sleeps until it is first and fits; shrinking or destroying a lease returns bytes and
 * wakes the waiters.
 */
#include "server/decode_budget.h"

#include <iterator>
#include <utility>

namespace korrin {

DecodeBudget::Lease::Lease(Lease&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

DecodeBudget::Lease& DecodeBudget::Lease::operator=(Lease&& other) noexcept {
  if (this != &other) {
    // Bytes already held go back first, or they would stay counted with no lease to return them.
    release();
    budget_ = std::exchange(other.budget_, nullptr);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

void DecodeBudget::Lease::shrink(uint64_t keep) {
  if (budget_ == nullptr || bytes_ <= keep) return;
  budget_->give_back(bytes_ - keep);
  bytes_ = keep;
  if (bytes_ == 0) budget_ = nullptr;
}

DecodeBudget::Take DecodeBudget::take(uint64_t bytes, Lease* lease) {
  // Refused before queueing, as it could never fit and would hold up those behind it.
  if (bytes > limit_) return Take::kTooLarge;
  std::unique_lock<std::mutex> guard(lock_);
  waiters_.push_back(lease);
  const auto me = std::prev(waiters_.end());
  // With a limit of 100 and 70 used, a first waiter for 40 also holds back a later one for 10.
  auto turn = [&] { return waiters_.front() == lease && limit_ - used_ >= bytes; };
  bool got;
  if (wait_.count() == 0) {
    changed_.wait(guard, turn);
    got = true;
  } else {
    got = changed_.wait_for(guard, wait_, turn);
  }
  waiters_.erase(me);
  // The next waiter may fit beside this lease, or is now first after one that gave up.
  changed_.notify_all();
  if (!got) return Take::kNoRoom;
  used_ += bytes;
  lease->budget_ = this;
  lease->bytes_ = bytes;
  return Take::kTaken;
}

uint64_t DecodeBudget::used() const {
  std::lock_guard<std::mutex> guard(lock_);
  return used_;
}

size_t DecodeBudget::waiting() const {
  std::lock_guard<std::mutex> guard(lock_);
  return waiters_.size();
}

void DecodeBudget::give_back(uint64_t bytes) {
  std::lock_guard<std::mutex> guard(lock_);
  used_ -= bytes;
  changed_.notify_all();
}

}  // namespace korrin
