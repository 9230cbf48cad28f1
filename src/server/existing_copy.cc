#include "server/existing_copy.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <new>

#include "common/checksum.h"

namespace korrin {

namespace {

// The length of the common prefix of a[0, n) and b[0, n). Equal buffers, the usual case, cost
// one memcmp; a difference is then narrowed down block by block.
size_t common_prefix(const char* a, const char* b, size_t n) {
  if (memcmp(a, b, n) == 0) return n;
  constexpr size_t BLOCK = 64;
  size_t i = 0;
  while (n - i >= BLOCK && memcmp(a + i, b + i, BLOCK) == 0) i += BLOCK;
  while (i < n && a[i] == b[i]) ++i;
  return i;
}

}  // namespace

char* CopyBuffer::get() {
  if (!buf_) buf_.reset(new (std::nothrow) char[COPY_CHUNK]);
  return buf_.get();
}

bool ExistingCopy::checksum_is(uint64_t checksum) {
  if (size_ > COPY_CHUNK) return quick_checksum_fd(fd_.get(), size_) == checksum;
  // One read serves the checksum and the comparison.
  whole_ = pread_full(fd_.get(), buf_, size_t(size_), 0) == size_;
  return whole_ &&
         quick_checksum_buffer(reinterpret_cast<const unsigned char*>(buf_), size_) == checksum;
}

uint64_t ExistingCopy::compare(uint64_t offset, const char* data, uint64_t n) {
  if (whole_) return common_prefix(buf_ + offset, data, size_t(n));
  uint64_t done = 0;
  while (done < n) {
    size_t want = size_t(std::min<uint64_t>(n - done, COPY_CHUNK));
    size_t got = pread_full(fd_.get(), buf_, want, offset + done);
    size_t same = common_prefix(buf_, data + done, got);
    done += same;
    if (same < want) break;
  }
  return done;
}

int ExistingCopy::copy_prefix(int out, uint64_t n) {
  if (whole_) return writen(out, buf_, n) == int64_t(n) ? 0 : -1;
  loff_t from = 0;
  // In the kernel while it takes the two files (on one file system it may share the blocks
  // instead of copying them); through the buffer once it refuses them or copies nothing.
  bool in_kernel = true;
  while (uint64_t(from) < n) {
    size_t want = size_t(std::min<uint64_t>(n - uint64_t(from), in_kernel ? SIZE_MAX : COPY_CHUNK));
    if (in_kernel) {
      ssize_t r = ::copy_file_range(fd_.get(), &from, out, nullptr, want, 0);
      if (r > 0) continue;  // `from` moved on
      // Nothing copied: the copy's end, or a file system that answers 0 for files it cannot
      // copy; a read tells which.
      if (r == 0 || errno != EINTR) in_kernel = false;
      continue;
    }
    errno = 0;
    size_t got = pread_full(fd_.get(), buf_, want, uint64_t(from));
    if (got == 0) {
      if (errno == 0) errno = ENODATA;  // the end of the file, not an error
      return -1;
    }
    if (writen(out, buf_, got) != int64_t(got)) return -1;
    from += loff_t(got);
  }
  return 0;
}

}  // namespace korrin
