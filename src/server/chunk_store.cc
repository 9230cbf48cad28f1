/*
 * Checks a chunk's announced sizes, then moves its content from the stream into a file and a hash.
 * A chunk is framed first, and store() relies on those bounds for its fixed-size buffers. Content
 * sent as it is bypasses the buffers; compressed content is read whole, decoded, written and then
 * hashed.
 */
#include "server/chunk_store.h"

#include <errno.h>
#include <lz4.h>
#include <string.h>

#include <new>

#include "common/io.h"
#include "common/wire.h"

namespace korrin {

static_assert(BIG_CHUNK_MAX <= uint32_t(LZ4_MAX_INPUT_SIZE));
static_assert(BIG_CHUNK_MAX <= (uint32_t(1) << 20), "the zstd window below holds a chunk");

bool frame_chunk(uint32_t raw_len, uint64_t wire_field, bool zstd_ok, uint64_t room,
                 ChunkFrame* out) {
  // Without zstd agreed, a wire field with its bit set is above any raw_len and refused.
  const bool zstd = zstd_ok && (wire_field & BIG_CHUNK_ZSTD) != 0;
  const uint64_t wire_len = zstd ? wire_field & ~uint64_t(BIG_CHUNK_ZSTD) : wire_field;
  // Equal lengths mean plain bytes to store(), so a zstd frame of 100 bytes for 100 bytes of
  // content is refused, while 100 without the bit passes. Past this check wire_len is at most
  // raw_len, so narrowing it to 32 bits loses nothing.
  if (raw_len == 0 || raw_len > BIG_CHUNK_MAX || raw_len > room || wire_len == 0 ||
      wire_len > raw_len || (zstd && wire_len == raw_len)) {
    return false;
  }
  *out = ChunkFrame{raw_len, uint32_t(wire_len), zstd};
  return true;
}

bool ChunkStore::get_buffers() {
  // A buffer already held is kept, so a call after a failed one asks just for what is missing.
  if (!wire_) wire_.reset(new (std::nothrow) char[BIG_CHUNK_MAX]);
  if (!raw_) raw_.reset(new (std::nothrow) char[BIG_CHUNK_MAX]);
  return wire_ && raw_;
}

ZSTD_DCtx* ChunkStore::zstd_decoder() {
  if (!zstd_) {
    zstd_.reset(ZSTD_createDCtx());
    if (zstd_) ZSTD_DCtx_setParameter(zstd_.get(), ZSTD_d_windowLogMax, 20);
  }
  return zstd_.get();
}

Outcome ChunkStore::store(PayloadReader& in, const ChunkFrame& c, int fd, uint64_t at,
                          ContentHash* hash, const std::string& target, std::string* reason) {
  if (c.wire_len == c.raw_len) {
    int write_errno = 0;
    uint64_t pos = at;
    // A write failure is reported there, and the rest of the chunk dropped.
    const Outcome got = in.copy_to_file(fd, c.raw_len, target, &write_errno, hash, &pos);
    if (got == Outcome::kFileFailed) {
      *reason = std::string("File write error: ") + strerror(write_errno);
    }
    return got;
  }
  if (!get_buffers()) {
    errno = ENOMEM;
    report("malloc chunk buffer", target);
    *reason = std::string("malloc chunk buffer: ") + strerror(ENOMEM);
    // Drops wire_len bytes, not raw_len, since the chunk is still compressed in the stream; the
    // next read then starts right after it.
    if (in.discard(c.wire_len) != int64_t(c.wire_len)) {
      errorf("Failed to read %s: %s\n", what_, target.c_str());
      return Outcome::kEndConnection;
    }
    return Outcome::kFileFailed;
  }
  if (in.read(wire_.get(), c.wire_len) != int64_t(c.wire_len)) {
    errorf("Failed to read %s: %s\n", what_, target.c_str());
    return Outcome::kEndConnection;
  }
  // Stays -1 when no zstd context can be made or the frame is bad, so both fail the length check
  // below.
  int64_t got = -1;
  if (!c.zstd) {
    got = LZ4_decompress_safe(wire_.get(), raw_.get(), int(c.wire_len), int(c.raw_len));
  } else if (ZSTD_DCtx* d = zstd_decoder()) {
    const size_t r = ZSTD_decompressDCtx(d, raw_.get(), c.raw_len, wire_.get(), c.wire_len);
    if (!ZSTD_isError(r)) got = int64_t(r);
  }
  if (got != int64_t(c.raw_len)) {
    *reason = "Decompression failed";
    errorf("%s: %s\n", reason->c_str(), target.c_str());
    return Outcome::kFileFailed;
  }
  // The chunk's wire bytes are all consumed by now, so a failed write leaves the stream in step.
  if (pwriten(fd, raw_.get(), c.raw_len, at) != int64_t(c.raw_len)) {
    const int e = errno;
    report("File write error", target);
    *reason = std::string("File write error: ") + strerror(e);
    return Outcome::kFileFailed;
  }
  hash->update(raw_.get(), c.raw_len);
  return Outcome::kDone;
}

}  // namespace korrin
