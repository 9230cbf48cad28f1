#include "common/block_signature.h"

#include <emmintrin.h>
#include <errno.h>
#include <string.h>
#include <xxhash.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <thread>

#include "common/io.h"

namespace korrin {

namespace {

// Each thread reads this much of the copy at a time (at least one block): large enough that
// a read costs little against the hashing, small enough to stay in the cache.
constexpr uint64_t SIG_READ = uint64_t(1) << 20;
// A thread of its own pays only for this many blocks or more.
constexpr uint64_t SIG_BLOCKS_PER_THREAD = 512;

// Signatures of blocks [from, to) into sigs[from - base ...].
bool sign_run(int fd, uint64_t copy_size, uint32_t block_size, uint64_t from, uint64_t to,
              uint64_t base, BlockSig* sigs) {
  const uint64_t per_read = std::max<uint64_t>(1, SIG_READ / block_size);
  std::unique_ptr<char[]> buf(new (std::nothrow) char[per_read * block_size]);
  if (!buf) {
    errno = ENOMEM;
    return false;
  }
  for (uint64_t b = from; b < to; b += per_read) {
    const uint64_t n = std::min(per_read, to - b);
    const uint64_t at = b * block_size;
    const uint64_t want = std::min<uint64_t>(n * block_size, copy_size - at);
    const size_t got = pread_full(fd, buf.get(), want, at);
    if (got != want) {
      if (got < want && errno == 0) errno = EIO;
      return false;
    }
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t off = i * block_size;
      const size_t len = size_t(std::min<uint64_t>(block_size, want - off));
      sigs[b + i - base] = BlockSig{weak_sum(buf.get() + off, len), strong_sum(buf.get() + off, len)};
    }
  }
  return true;
}

}  // namespace

uint32_t delta_block_size(uint64_t copy_size) {
  if (copy_size == 0) return 0;
  uint64_t b = DELTA_BLOCK_MIN;
  while (b <= DELTA_BLOCK_MAX && delta_block_count(copy_size, uint32_t(b)) > DELTA_MAX_BLOCKS) {
    b <<= 1;
  }
  return b > DELTA_BLOCK_MAX ? 0 : uint32_t(b);
}

void RollingSum::init(const uint8_t* data, size_t n) {
  // b = n * sum(x) - sum(i * x), both sums modulo 2^32 (only 16 bits count), taken 16 bytes
  // at a time with SSE2 (every x86-64 has it): per chunk c of bytes x[16c + j], the sum S_c by
  // _mm_sad_epu8 and the weighted sum W_c = sum(j * x[16c + j]) by _mm_madd_epi16; then
  // sum(i * x) = 16 * sum(c * S_c) + sum(W_c), where sum(c * S_c) = (C - 1) * S - R and R
  // adds, before each chunk, the sums of the chunks before it (Adler's trick, reversed).
  const __m128i zero = _mm_setzero_si128();
  const __m128i w_lo = _mm_setr_epi16(0, 1, 2, 3, 4, 5, 6, 7);
  const __m128i w_hi = _mm_setr_epi16(8, 9, 10, 11, 12, 13, 14, 15);
  __m128i va = zero, vr = zero, vw = zero;
  const size_t chunks = n / 16;
  for (size_t c = 0; c < chunks; ++c) {
    __m128i v;
    memcpy(&v, data + 16 * c, sizeof v);
    vr = _mm_add_epi32(vr, va);
    va = _mm_add_epi32(va, _mm_sad_epu8(v, zero));
    vw = _mm_add_epi32(vw, _mm_madd_epi16(_mm_unpacklo_epi8(v, zero), w_lo));
    vw = _mm_add_epi32(vw, _mm_madd_epi16(_mm_unpackhi_epi8(v, zero), w_hi));
  }
  auto lanes = [](__m128i x) {
    uint32_t l[4];
    memcpy(l, &x, sizeof l);
    return l[0] + l[1] + l[2] + l[3];
  };
  uint32_t sum = lanes(va);
  const uint32_t r = lanes(vr);
  uint32_t weighted =
      chunks == 0 ? 0 : 16 * (uint32_t(chunks - 1) * sum - r) + lanes(vw);
  for (size_t i = chunks * 16; i < n; ++i) {
    sum += data[i];
    weighted += uint32_t(i) * data[i];
  }
  n_ = uint32_t(n);
  a_ = sum;
  b_ = n_ * sum - weighted;
}

uint32_t weak_sum(const void* data, size_t n) {
  RollingSum r;
  r.init(static_cast<const uint8_t*>(data), n);
  return r.value();
}

uint64_t strong_sum(const void* data, size_t n) { return XXH3_64bits(data, n); }

bool compute_signatures(int fd, uint64_t copy_size, uint32_t block_size, uint32_t first,
                        uint32_t count, int threads, std::vector<BlockSig>* out) {
  const uint64_t blocks = delta_block_count(copy_size, block_size);
  const uint64_t from = std::min<uint64_t>(first, blocks);
  const uint64_t to = std::min<uint64_t>(from + count, blocks);
  const size_t base = out->size();
  out->resize(base + (to - from));
  BlockSig* sigs = out->data() + base;
  const uint64_t n = to - from;
  const uint64_t workers =
      std::clamp<uint64_t>(n / SIG_BLOCKS_PER_THREAD, 1, uint64_t(std::max(threads, 1)));
  if (workers == 1) {
    errno = 0;
    if (sign_run(fd, copy_size, block_size, from, to, from, sigs)) return true;
    out->resize(base);
    return false;
  }
  const uint64_t step = (n + workers - 1) / workers;
  std::atomic<int> failed_errno{0};
  std::vector<std::thread> pool;
  pool.reserve(workers - 1);
  auto run = [&](uint64_t lo, uint64_t hi) {
    errno = 0;
    if (!sign_run(fd, copy_size, block_size, lo, hi, from, sigs)) {
      failed_errno.store(errno != 0 ? errno : EIO);
    }
  };
  for (uint64_t w = 1; w < workers; ++w) {
    const uint64_t lo = from + w * step;
    if (lo >= to) break;
    pool.emplace_back(run, lo, std::min(to, lo + step));
  }
  run(from, std::min(to, from + step));
  for (auto& t : pool) t.join();
  if (failed_errno.load() != 0) {
    out->resize(base);
    errno = failed_errno.load();
    return false;
  }
  return true;
}

}  // namespace korrin
