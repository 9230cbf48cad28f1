// The quick checksum: a 64-bit fingerprint of a file from its size and at most two 4096-byte
// samples (the head, and the tail for files above 8192 bytes). Cheap enough to compute for
// every file of a tree; not a digest of the whole content. Client and server must agree on it
// bit for bit. Thread-safe: no shared state.
#pragma once

#include <cstdint>

namespace korrin {

inline constexpr uint64_t CHECKSUM_INIT_MULT = 0x9E3779B97F4A7C15ull;
inline constexpr uint64_t CHECKSUM_STEP_MULT = 0x880355F21E15D8C5ull;
inline constexpr uint64_t CHECKSUM_SAMPLE = 4096;
// Files longer than this get a tail sample; shorter ones would overlap the head.
inline constexpr uint64_t CHECKSUM_TAIL_THRESHOLD = 8192;

// Checksum of the file at `path` with `size` as its size (taken from the caller, mixed into
// the initial value and used for the tail test). The tail is read from the file's real end.
// Returns 0 for a file that cannot be opened; short reads fold fewer bytes, never fail.
uint64_t quick_checksum(const char* path, uint64_t size);

// The same from an open descriptor, read with positioned reads (the file offset is kept).
uint64_t quick_checksum_fd(int fd, uint64_t size);

// The same for a file whose whole content of `size` bytes is already in memory.
uint64_t quick_checksum_buffer(const unsigned char* data, uint64_t size);

}  // namespace korrin
