// Storing the content of one chunk: a large file's chunk (15.7) or a delta's literal bytes
// (15.10), which travel alike: raw_len bytes as they are, as an LZ4 block, or (with CAP_ZSTD)
// as a zstd frame. Its framing is checked before anything is read into memory; compressed
// chunks decode through two buffers of one chunk each, made at the first one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <zstd.h>

#include "common/content_hash.h"
#include "common/outcome.h"
#include "server/payload_reader.h"

namespace korrin {

// A chunk as announced: raw_len bytes of content carried in wire_len bytes, a zstd frame when
// `zstd`, an LZ4 block when fewer than raw_len otherwise, the bytes as they are when as many.
struct ChunkFrame {
  uint32_t raw_len = 0;
  uint32_t wire_len = 0;
  bool zstd = false;
};

// Frames a chunk from its raw length and its wire field (a chunk's wire_len, a literal's arg),
// whose BIG_CHUNK_ZSTD bit marks a zstd frame only when `zstd_ok`. False when it cannot be
// used: raw_len 0, above BIG_CHUNK_MAX or above `room` (what is left of the file), wire bytes
// 0 or above raw_len, or a zstd frame no shorter than its content. Bounds what is read into
// memory, and what a chunk can claim of its file.
bool frame_chunk(uint32_t raw_len, uint64_t wire_field, bool zstd_ok, uint64_t room,
                 ChunkFrame* out);

// Stores the chunks of one file, one at a time. Not thread-safe; one per file being received.
class ChunkStore {
 public:
  // `what` names the chunks in the line of a connection lost inside one ("large file chunk").
  explicit ChunkStore(const char* what) : what_(what) {}

  // Reads the wire bytes of `c` from `in` and writes its raw_len bytes of content at `at` of
  // `fd`, adding them to `hash`. Returns kDone once stored; kFileFailed, the stream in step,
  // with the reason in *reason (logged with `target`) when the buffers cannot be had, the
  // chunk does not decode to exactly raw_len bytes, or the write fails (the rest of the chunk
  // is then read and dropped); kEndConnection (reported) when the connection is lost first.
  Outcome store(PayloadReader& in, const ChunkFrame& c, int fd, uint64_t at, ContentHash* hash,
                const std::string& target, std::string* reason);

 private:
  struct ZstdFree {
    void operator()(ZSTD_DCtx* c) const { ZSTD_freeDCtx(c); }
  };
  // Made at the first compressed chunk.
  bool get_buffers();
  // Made at the first zstd chunk. A frame decodes into a buffer of one chunk (at most 2^20
  // bytes), so its window never needs more.
  ZSTD_DCtx* zstd_decoder();

  const char* const what_;
  std::unique_ptr<char[]> wire_;
  std::unique_ptr<char[]> raw_;
  std::unique_ptr<ZSTD_DCtx, ZstdFree> zstd_;
};

}  // namespace korrin
