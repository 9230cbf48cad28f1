#include "common/checksum.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "common/io.h"

namespace korrin {

namespace {

// Powers of the step multiplier: kPow[j] = CHECKSUM_STEP_MULT^j (mod 2^64).
constexpr auto kPow = [] {
  std::array<uint64_t, 9> p{};
  p[0] = 1;
  for (size_t j = 1; j < p.size(); ++j) p[j] = p[j - 1] * CHECKSUM_STEP_MULT;
  return p;
}();

// Folds each byte b in turn as h = h * CHECKSUM_STEP_MULT + b. Eight steps at once are
// h * M^8 + b0 * M^7 + ... + b7 (mod 2^64): the same value, with one long dependency chain per
// eight bytes instead of per byte, which makes the fold several times faster.
uint64_t fold(uint64_t h, const unsigned char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    h = h * kPow[8] + p[i] * kPow[7] + p[i + 1] * kPow[6] + p[i + 2] * kPow[5] +
        p[i + 3] * kPow[4] + p[i + 4] * kPow[3] + p[i + 5] * kPow[2] + p[i + 6] * kPow[1] +
        p[i + 7];
  }
  for (; i < n; ++i) h = h * CHECKSUM_STEP_MULT + p[i];
  return h;
}

}  // namespace

uint64_t quick_checksum_fd(int fd, uint64_t size) {
  unsigned char buf[CHECKSUM_SAMPLE];
  uint64_t h = size * CHECKSUM_INIT_MULT;
  h = fold(h, buf, pread_full(fd, buf, CHECKSUM_SAMPLE, 0));
  if (size > CHECKSUM_TAIL_THRESHOLD) {
    struct stat st;
    // The tail is the last 4096 bytes of the file as it is now; a file that has shrunk below
    // one sample has no tail, as a seek before its start would fail.
    if (::fstat(fd, &st) == 0 && uint64_t(st.st_size) >= CHECKSUM_SAMPLE) {
      h = fold(h, buf,
               pread_full(fd, buf, CHECKSUM_SAMPLE, uint64_t(st.st_size) - CHECKSUM_SAMPLE));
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
