#include "common/checksum.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io.h"

namespace korrin {

namespace {

// Reads up to CHECKSUM_SAMPLE bytes at `offset`, not stopping at a partial read; returns how
// many bytes were delivered before the end of the file or an error.
size_t read_sample(int fd, uint64_t offset, unsigned char* buf) {
  size_t done = 0;
  while (done < CHECKSUM_SAMPLE) {
    ssize_t r = ::pread(fd, buf + done, CHECKSUM_SAMPLE - done, off_t(offset + done));
    if (r > 0) {
      done += size_t(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  return done;
}

uint64_t fold(uint64_t h, const unsigned char* p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = h * CHECKSUM_STEP_MULT + p[i];
  return h;
}

}  // namespace

uint64_t quick_checksum_fd(int fd, uint64_t size) {
  unsigned char buf[CHECKSUM_SAMPLE];
  uint64_t h = size * CHECKSUM_INIT_MULT;
  h = fold(h, buf, read_sample(fd, 0, buf));
  if (size > CHECKSUM_TAIL_THRESHOLD) {
    struct stat st;
    // The tail is the last 4096 bytes of the file as it is now; a file that has shrunk below
    // one sample has no tail, as a seek before its start would fail.
    if (::fstat(fd, &st) == 0 && uint64_t(st.st_size) >= CHECKSUM_SAMPLE) {
      h = fold(h, buf, read_sample(fd, uint64_t(st.st_size) - CHECKSUM_SAMPLE, buf));
    }
  }
  return h;
}

uint64_t quick_checksum_buffer(const unsigned char* data, uint64_t size) {
  uint64_t h = size * CHECKSUM_INIT_MULT;
  h = fold(h, data, size_t(size < CHECKSUM_SAMPLE ? size : CHECKSUM_SAMPLE));
  if (size > CHECKSUM_TAIL_THRESHOLD) {
    h = fold(h, data + size - CHECKSUM_SAMPLE, CHECKSUM_SAMPLE);
  }
  return h;
}

uint64_t quick_checksum(const char* path, uint64_t size) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return 0;
  return quick_checksum_fd(fd.get(), size);
}

}  // namespace korrin
