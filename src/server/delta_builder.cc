#include "server/delta_builder.h"

#include <errno.h>

#include <algorithm>
#include <new>

#include "common/block_signature.h"
#include "common/io.h"

namespace korrin {

namespace {

// Referenced blocks go in pieces of at most this size (1 MiB): read from the copy, written,
// hashed while the buffer is still in the cache.
constexpr uint64_t COPY_PIECE = uint64_t(1) << 20;

}  // namespace

DeltaBuilder::DeltaBuilder(int copy_fd, uint64_t copy_size, uint32_t block_size, int out_fd,
                           uint64_t file_size, ContentHash* hash, int threads)
    : copy_fd_(copy_fd), copy_size_(copy_size), block_size_(block_size), out_fd_(out_fd),
      file_size_(file_size), hash_(hash),
      threads_(std::clamp(std::min(threads, int(std::thread::hardware_concurrency()) - 1), 0,
                          BUILD_THREADS * 4)) {
  // Two pieces per thread keep each busy while the caller hashes; one for the caller alone.
  ring_.resize(size_t(std::max(1, threads_ * 2)));
}

DeltaBuilder::~DeltaBuilder() {
  if (pool_.empty()) return;
  {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return next_ == tail_; });  // nothing left to take
    stop_ = true;
  }
  work_cv_.notify_all();
  for (std::thread& t : pool_) t.join();
}

int64_t DeltaBuilder::copy_len(uint64_t first, uint64_t count) const {
  const uint64_t blocks = delta_block_count(copy_size_, block_size_);
  // Stops references outside the copy, and counts that would overflow the arithmetic below.
  if (count == 0 || first >= blocks || count > blocks - first) return -1;
  const uint64_t from = first * block_size_;
  const uint64_t to = std::min(copy_size_, (first + count) * block_size_);
  if (to - from > remaining()) return -1;
  return int64_t(to - from);
}

void DeltaBuilder::move_piece(Piece* p) const {
  errno = 0;
  if (pread_full(copy_fd_, p->buf.get(), p->len, p->from) != p->len) {
    p->error = errno == 0 ? EIO : errno;
  } else if (pwriten(out_fd_, p->buf.get(), p->len, p->to) != int64_t(p->len)) {
    p->error = errno == 0 ? EIO : errno;
  } else {
    p->error = 0;
  }
}

void DeltaBuilder::work() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    work_cv_.wait(lock, [&] { return stop_ || next_ < tail_; });
    if (next_ == tail_) return;  // stop_, and nothing left
    Piece* p = &ring_[next_++ % ring_.size()];
    lock.unlock();
    move_piece(p);
    lock.lock();
    p->done = true;
    done_cv_.notify_all();
  }
}

bool DeltaBuilder::finish_oldest() {
  Piece* p = &ring_[head_ % ring_.size()];
  if (threads_ > 0) {
    std::unique_lock<std::mutex> lock(mu_);
    done_cv_.wait(lock, [&] { return p->done; });
  }
  ++head_;
  if (p->error != 0 && error_ == 0) error_ = p->error;
  if (error_ == 0) hash_->update(p->buf.get(), p->len);
  if (error_ != 0) {
    errno = error_;
    return false;
  }
  return true;
}

bool DeltaBuilder::settle() {
  while (head_ < tail_) {
    if (!finish_oldest()) {
      while (head_ < tail_) finish_oldest();  // the rest waited for, unhashed
      return false;
    }
  }
  if (error_ != 0) {
    errno = error_;
    return false;
  }
  return true;
}

bool DeltaBuilder::copy(uint64_t first, uint64_t count) {
  const int64_t len = copy_len(first, count);
  if (len < 0) {
    errno = EINVAL;
    return false;
  }
  if (error_ != 0) {
    errno = error_;
    return false;
  }
  if (threads_ > 0 && pool_.empty()) {
    for (int i = 0; i < threads_; ++i) pool_.emplace_back([this] { work(); });
  }
  uint64_t from = first * block_size_;
  uint64_t left = uint64_t(len);
  while (left > 0) {
    // A free piece: the oldest one waited for and hashed when all are in use.
    if (tail_ - head_ == ring_.size() && !finish_oldest()) return false;
    Piece* p = &ring_[tail_ % ring_.size()];
    if (!p->buf) p->buf.reset(new (std::nothrow) char[COPY_PIECE]);
    if (!p->buf) {
      errno = ENOMEM;
      return false;
    }
    p->from = from;
    p->to = pos_;
    p->len = size_t(std::min(left, COPY_PIECE));
    from += p->len;
    pos_ += p->len;
    left -= p->len;
    if (threads_ == 0) {
      move_piece(p);
      ++tail_;
      if (!finish_oldest()) return false;
      continue;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      p->done = false;
      ++tail_;
    }
    work_cv_.notify_one();
  }
  return true;
}

bool DeltaBuilder::literal(const void* data, uint64_t n) {
  if (n > remaining()) {
    errno = EFBIG;
    return false;
  }
  if (!settle()) return false;
  if (pwriten(out_fd_, data, n, pos_) != int64_t(n)) return false;
  hash_->update(data, size_t(n));
  pos_ += n;
  return true;
}

}  // namespace korrin
