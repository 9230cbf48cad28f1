#include "server/delta_builder.h"

#include <errno.h>

#include <algorithm>
#include <new>
#include <system_error>

#include "common/block_signature.h"
#include "common/io.h"

namespace korrin {

namespace {

// Referenced blocks go in pieces of this size (1 MiB): read from the copy, hashed while in the
// cache, written. Eight pieces on their way at once let the threads run ahead of the hash; two
// threads read and write them (beside the caller's, which hashes): on tmpfs each moves some
// 1.5 GB/s, the hash several times that.
constexpr uint64_t COPY_BUF = uint64_t(1) << 20;
constexpr size_t COPY_PIECES = 8;
constexpr int COPY_THREADS = 2;

}  // namespace

int64_t DeltaBuilder::copy_len(uint64_t first, uint64_t count) const {
  const uint64_t blocks = delta_block_count(copy_size_, block_size_);
  // Stops references outside the copy, and counts that would overflow the arithmetic below.
  if (count == 0 || first >= blocks || count > blocks - first) return -1;
  const uint64_t from = first * block_size_;
  const uint64_t to = std::min(copy_size_, (first + count) * block_size_);
  if (to - from > remaining()) return -1;
  return int64_t(to - from);
}

DeltaBuilder::~DeltaBuilder() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (auto& t : threads_) t.join();
}

bool DeltaBuilder::start() {
  pool_.reset(new (std::nothrow) char[COPY_PIECES * COPY_BUF]);
  if (!pool_) {
    errno = ENOMEM;
    return false;
  }
  for (size_t i = 0; i < COPY_PIECES; ++i) free_.push_back(pool_.get() + i * COPY_BUF);
  for (int i = 0; i < COPY_THREADS; ++i) {
    try {
      threads_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      break;  // fewer threads, or none: copy() then reads and writes itself
    }
  }
  return true;
}

void DeltaBuilder::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return stop_ || next_job_ < pieces_.size(); });
    if (stop_) return;
    // Deque elements stay where they are while others are added or removed at the ends.
    Piece& p = pieces_[next_job_++];
    const bool skip = failed_errno_ != 0;
    lock.unlock();
    int failed = 0;
    if (!skip) {
      errno = 0;
      if (pread_full(copy_fd_, p.data, p.n, p.from) != p.n) failed = errno != 0 ? errno : EIO;
    }
    lock.lock();
    p.read = true;
    if (failed != 0 && failed_errno_ == 0) failed_errno_ = failed;
    cv_.notify_all();
    if (failed == 0 && !skip && failed_errno_ == 0) {
      lock.unlock();
      if (pwriten(out_fd_, p.data, p.n, p.at) != int64_t(p.n)) failed = errno != 0 ? errno : EIO;
      lock.lock();
      if (failed != 0 && failed_errno_ == 0) failed_errno_ = failed;
    }
    p.written = true;
    cv_.notify_all();
  }
}

bool DeltaBuilder::hash_ready(std::unique_lock<std::mutex>& lock, bool all) {
  while (true) {
    // Pieces done with go back to the free buffers, oldest first.
    while (!pieces_.empty() && pieces_.front().hashed && pieces_.front().written) {
      free_.push_back(pieces_.front().data);
      pieces_.pop_front();
      --next_job_;
    }
    if (failed_errno_ != 0) {
      errno = failed_errno_;
      return false;
    }
    size_t i = 0;
    while (i < pieces_.size() && pieces_[i].hashed) ++i;
    if (i == pieces_.size()) return true;
    if (!pieces_[i].read) {
      if (!all) return true;
      cv_.wait(lock);
      continue;
    }
    // A piece read stays as it is until it is hashed: the lock is not needed to hash it.
    Piece& p = pieces_[i];
    lock.unlock();
    hash_->update(p.data, p.n);
    lock.lock();
    p.hashed = true;
  }
}

bool DeltaBuilder::settle() {
  if (threads_.empty()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  return hash_ready(lock, true);
}

bool DeltaBuilder::finish() {
  if (threads_.empty()) return true;
  std::unique_lock<std::mutex> lock(mu_);
  if (!hash_ready(lock, true)) return false;
  cv_.wait(lock, [this] {
    return failed_errno_ != 0 ||
           std::all_of(pieces_.begin(), pieces_.end(), [](const Piece& p) { return p.written; });
  });
  return hash_ready(lock, false);
}

bool DeltaBuilder::copy(uint64_t first, uint64_t count) {
  const int64_t len = copy_len(first, count);
  if (len < 0) {
    errno = EINVAL;
    return false;
  }
  if (!pool_ && !start()) return false;
  uint64_t from = first * block_size_;
  uint64_t left = uint64_t(len);
  while (left > 0) {
    const size_t n = size_t(std::min(left, COPY_BUF));
    if (threads_.empty()) {
      // Read and written here, through the first buffer.
      errno = 0;
      if (pread_full(copy_fd_, pool_.get(), n, from) != n) {
        if (errno == 0) errno = EIO;
        return false;
      }
      if (!literal(pool_.get(), n)) return false;
    } else {
      std::unique_lock<std::mutex> lock(mu_);
      // Hashes what is read meanwhile, until a buffer is free.
      while (true) {
        if (!hash_ready(lock, false)) return false;
        if (!free_.empty()) break;
        cv_.wait(lock);
      }
      Piece p;
      p.data = free_.back();
      free_.pop_back();
      p.n = n;
      p.from = from;
      p.at = pos_;
      pieces_.push_back(p);
      lock.unlock();
      cv_.notify_all();
      pos_ += n;
    }
    from += n;
    left -= n;
  }
  return true;
}

bool DeltaBuilder::literal(const void* data, uint64_t n) {
  if (!settle()) return false;
  if (n > remaining()) {
    errno = EFBIG;
    return false;
  }
  if (pwriten(out_fd_, data, n, pos_) != int64_t(n)) return false;
  hash_->update(data, size_t(n));
  pos_ += n;
  return true;
}

}  // namespace korrin
