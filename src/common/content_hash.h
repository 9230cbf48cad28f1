// The strong hash that verifies a file's content end to end (CAP_HASH): XXH3-128 of the
// content, in its canonical form (16 bytes, most significant first, as xxh128sum prints it).
// Each object is used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

namespace korrin {

inline constexpr size_t CONTENT_HASH_SIZE = 16;

// XXH3-128 of a whole buffer, written to `out` in canonical form.
void content_hash_of(const void* data, size_t n, uint8_t out[CONTENT_HASH_SIZE]);

// XXH3-128 of content that comes in pieces: the same digest as content_hash_of over the
// pieces joined. reset() starts a new content; the state is allocated once and reused.
class ContentHash {
 public:
  ContentHash();
  ~ContentHash();
  ContentHash(const ContentHash&) = delete;
  ContentHash& operator=(const ContentHash&) = delete;

  void reset();
  void update(const void* data, size_t n);
  // Adds `n` zero bytes (a hole of a sparse file), hashed from a static buffer in pieces.
  void update_zeros(uint64_t n);
  void digest(uint8_t out[CONTENT_HASH_SIZE]) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Adds bytes [0, n) of the file open as `fd` to `hash`, read with positioned reads of 1 MiB
// into a buffer of its own. Returns true when all n bytes were read; false with errno (EIO when
// the file ends first).
bool hash_file_head(int fd, uint64_t n, ContentHash* hash);

}  // namespace korrin
