#include "server/delta_builder.h"

#include <errno.h>

#include <algorithm>
#include <new>

#include "common/block_signature.h"
#include "common/io.h"

namespace korrin {

namespace {

// Referenced blocks go through a buffer of this size (1 MiB): read from the copy, hashed while
// in the cache, written.
constexpr uint64_t COPY_BUF = uint64_t(1) << 20;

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

bool DeltaBuilder::copy(uint64_t first, uint64_t count) {
  const int64_t len = copy_len(first, count);
  if (len < 0) {
    errno = EINVAL;
    return false;
  }
  if (!buf_) buf_.reset(new (std::nothrow) char[COPY_BUF]);
  if (!buf_) {
    errno = ENOMEM;
    return false;
  }
  uint64_t from = first * block_size_;
  uint64_t left = uint64_t(len);
  while (left > 0) {
    const size_t n = size_t(std::min(left, COPY_BUF));
    errno = 0;
    if (pread_full(copy_fd_, buf_.get(), n, from) != n) {
      if (errno == 0) errno = EIO;
      return false;
    }
    if (!literal(buf_.get(), n)) return false;
    from += n;
    left -= n;
  }
  return true;
}

bool DeltaBuilder::literal(const void* data, uint64_t n) {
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
