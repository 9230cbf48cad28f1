/*
 * Computes 128-bit XXH3 digests, in one call or over pieces, and feeds the start of an open file
 * into a running hash. The one-shot and the streaming path both end in canonical(), so the same
 * content gives the same 16 bytes either way. hash_file_head only adds to the caller's object: it
 * neither resets it nor takes the digest.
 */
#include "common/content_hash.h"

#include <errno.h>
#include <unistd.h>
#include <xxhash.h>

#include <algorithm>
#include <memory>
#include <new>

namespace korrin {

namespace {

// Reads of hash_file_head (1 MiB).
constexpr size_t HEAD_READ = size_t(1) << 20;

void canonical(XXH128_hash_t h, uint8_t out[CONTENT_HASH_SIZE]) {
  XXH128_canonical_t c;
  XXH128_canonicalFromHash(&c, h);
  static_assert(sizeof c.digest == CONTENT_HASH_SIZE);
  for (size_t i = 0; i < CONTENT_HASH_SIZE; ++i) out[i] = c.digest[i];
}

}  // namespace

struct ContentHash::State {
  XXH3_state_t* xxh = XXH3_createState();
  ~State() { XXH3_freeState(xxh); }
};

void content_hash_of(const void* data, size_t n, uint8_t out[CONTENT_HASH_SIZE]) {
  canonical(XXH3_128bits(data, n), out);
}

ContentHash::ContentHash() : state_(new State) {
  if (state_->xxh == nullptr) throw std::bad_alloc();
  reset();
}

ContentHash::~ContentHash() = default;

void ContentHash::reset() { XXH3_128bits_reset(state_->xxh); }

void ContentHash::update(const void* data, size_t n) {
  XXH3_128bits_update(state_->xxh, data, n);
}

void ContentHash::digest(uint8_t out[CONTENT_HASH_SIZE]) const {
  canonical(XXH3_128bits_digest(state_->xxh), out);
}

void ContentHash::update_zeros(uint64_t n) {
  static const char kZeros[64 << 10] = {};
  while (n > 0) {
    // For n = 150000 the pieces are 65536, 65536 and 18928 bytes.
    const size_t piece = size_t(std::min<uint64_t>(n, sizeof kZeros));
    XXH3_128bits_update(state_->xxh, kZeros, piece);
    n -= piece;
  }
}

bool hash_file_head(int fd, uint64_t n, ContentHash* hash) {
  std::unique_ptr<char[]> buf(new (std::nothrow) char[HEAD_READ]);
  if (!buf) {
    errno = ENOMEM;
    return false;
  }
  uint64_t done = 0;
  while (done < n) {
    const size_t want = size_t(std::min<uint64_t>(n - done, HEAD_READ));
    ssize_t r = ::pread(fd, buf.get(), want, off_t(done));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // pread sets no errno at end of file.
      if (r == 0) errno = EIO;
      // The pieces read before the failure stay in `hash`, so it needs a reset() before new
      // content.
      return false;
    }
    hash->update(buf.get(), size_t(r));
    done += uint64_t(r);
  }
  return true;
}

}  // namespace korrin
