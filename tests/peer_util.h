// What a test peer sends, and the socket pair it talks over: the bytes of wire records and
// batches, and the worked example of the batch format. Header-only and free of GoogleTest, so
// that the unit tests (through test_util.h), the fuzz targets and their corpus generator share
// one copy. Stateless and thread-safe.
#pragma once

#include <lz4.h>
#include <string.h>
#include <sys/socket.h>
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/batch_format.h"
#include "common/content_hash.h"
#include "common/io.h"
#include "common/wire.h"

namespace korrin::test {

// The bytes of a wire record as they travel.
template <typename T>
std::string bytes_of(const T& rec) {
  std::string s(sizeof rec, '\0');
  memcpy(s.data(), &rec, sizeof rec);
  return s;
}

// The connection options that open every session: MAGIC_SYNC or MAGIC_RAW, and compression
// 1 (on) or 0 (off).
inline std::string conn_options(uint32_t mode = MAGIC_SYNC, uint32_t compress = 1) {
  return bytes_of(ConnOptions{mode, compress});
}

// The whole DONE record (40 bytes) that ends a session.
inline std::string done_record() { return bytes_of(DoneRecord{MAGIC_DONE, {}}); }

// A SYNC command: its magic, a file record without checksum, and the name. The content (or
// nothing, for a refused name) follows once the server has answered.
inline std::string sync_header(const std::string& name, uint64_t size, uint32_t mode = 0644) {
  return bytes_of(MAGIC_SYNC) + bytes_of(make_file_record(uint32_t(name.size()), size, mode, 0)) +
         name;
}

// A batch header with its magic. The totals are announced only; the receiver checks each
// file's own record.
inline std::string batch_header(uint32_t count, uint32_t total_name_len = 0,
                                uint64_t total_size = 0) {
  return bytes_of(make_batch_header(count, total_name_len, total_size));
}

// One file of a batch sent raw, without checksum: its record and name. `size` bytes of
// payload follow.
inline std::string file_header(const std::string& name, uint64_t size, uint32_t mode = 0100644) {
  return bytes_of(make_file_record(uint32_t(name.size()), size, mode, 0)) + name;
}

// A whole batch of one file sent raw, as the client sends it in raw mode.
inline std::string one_file_batch(const std::string& name, const std::string& content) {
  return batch_header(1, uint32_t(name.size()), content.size()) +
         file_header(name, content.size()) + content;
}

// `content` as one LZ4 block; empty when LZ4 fails.
inline std::string lz4_block(const std::string& content) {
  std::string out(size_t(LZ4_compressBound(int(content.size()))), '\0');
  int n = LZ4_compress_default(content.data(), out.data(), int(content.size()), int(out.size()));
  out.resize(size_t(n > 0 ? n : 0));
  return out;
}

// One zstd frame of `content` at level 1, as our client makes a large file's chunk.
inline std::string zstd_frame(const std::string& content) {
  std::string out(ZSTD_compressBound(content.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), content.data(), content.size(), 1);
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// Builds the bytes of a batch after MAGIC_BATCH (which the session reads before the batch
// receiver runs): header, then record, name and payload per file, with the header's totals
// kept in step with the files added.
class Batch {
 public:
  // A file sent raw, as the sender does in raw mode (checksum 0) unless one is given.
  Batch& raw(const std::string& name, const std::string& content, uint32_t mode = 0100644,
             uint64_t checksum = 0) {
    return file(make_file_record(uint32_t(name.size()), content.size(), mode, checksum), name,
                content);
  }
  // A file sent as one LZ4 block, as the sender does in raw mode (checksum 0) unless one is
  // given.
  Batch& lz4(const std::string& name, const std::string& content, uint32_t mode = 0100644,
             uint64_t checksum = 0) {
    std::string block = lz4_block(content);
    FileRecord rec = make_file_record(uint32_t(name.size()), content.size(), mode, checksum);
    rec.compressed = 1;
    rec.comp_size = block.size();
    return file(rec, name, block);
  }
  // Any record, name and payload as given.
  Batch& file(const FileRecord& rec, const std::string& name, const std::string& payload) {
    body_ += bytes_of(rec) + name + payload;
    ++count_;
    total_name_len_ += rec.name_len;
    total_size_ += rec.file_size;
    return *this;
  }
  // Announces `n` files in the header, whatever was added.
  Batch& count(uint32_t n) {
    count_override_ = n;
    return *this;
  }
  // Header (less the magic: 16 bytes) and files.
  std::string bytes() const {
    uint32_t n = count_override_ != UINT32_MAX ? count_override_ : count_;
    return bytes_of(n) + bytes_of(total_name_len_) + bytes_of(total_size_) + body_;
  }

 private:
  std::string body_;
  uint32_t count_ = 0;
  uint32_t count_override_ = UINT32_MAX;
  uint32_t total_name_len_ = 0;
  uint64_t total_size_ = 0;
};

// A large file sent alone (MAGIC_BIG_FILE, CAP_RESUME) from byte `offset` of `content`, as our
// client sends it: the header (with the hash of bytes [0, offset)) and the name, the content
// from `offset` in chunks of at most `chunk` bytes (each one LZ4 block where `lz4` is set and
// the block is shorter, else raw), and the trailer with the whole content's hash, the mode and
// the time. Or one range of it (range_len).
struct BigFileBytes {
  std::string name;
  std::string content;
  uint64_t offset = 0;
  int64_t mtime_sec = 1700000000;
  uint32_t mtime_nsec = 250;
  uint32_t mode = 0100640;
  uint32_t chunk = BIG_CHUNK_MAX;
  bool lz4 = false;   // chunks that LZ4 shortens go as LZ4 blocks
  bool zstd = false;  // ... as zstd frames (CAP_ZSTD)
  // Not 0: one range (BIG_FLAG_RANGE, CAP_RANGES) of `range_len` bytes from `offset`, of the
  // transfer `transfer_id`; its trailer hashes the range alone.
  uint64_t range_len = 0;
  uint64_t transfer_id = 0x1122334455667788;

  // The bytes the command carries: the rest of the file from `offset`, or the range.
  std::string carried() const {
    const size_t at = size_t(std::min<uint64_t>(offset, content.size()));
    return range_len > 0 ? content.substr(at, size_t(range_len)) : content.substr(at);
  }

  BigFileHeader header_record() const {
    BigFileHeader h{};
    h.magic = MAGIC_BIG_FILE;
    h.length = BIG_FILE_FIXED_LENGTH + uint32_t(name.size());
    h.file_size = content.size();
    h.offset = offset;
    h.mode = mode;
    h.mtime_sec = mtime_sec;
    h.mtime_nsec = mtime_nsec;
    if (offset > 0) content_hash_of(content.data(), size_t(offset), h.prefix_hash);
    h.name_len = uint32_t(name.size());
    if (range_len > 0) {
      h.flags = BIG_FLAG_RANGE;
      set_big_file_range(&h, BigFileRange{range_len, transfer_id});
    }
    return h;
  }
  std::string header() const { return bytes_of(header_record()) + name; }
  std::string chunks() const {
    std::string out;
    const std::string sent = carried();
    for (size_t at = 0; at < sent.size(); at += chunk) {
      const std::string raw = sent.substr(at, chunk);
      const std::string block = zstd ? zstd_frame(raw) : lz4 ? lz4_block(raw) : std::string();
      const bool packed = !block.empty() && block.size() < raw.size();
      const std::string& wire = packed ? block : raw;
      const uint32_t flag = packed && zstd ? BIG_CHUNK_ZSTD : 0;
      out += bytes_of(BigFileChunk{uint32_t(raw.size()), uint32_t(wire.size()) | flag}) + wire;
    }
    return out;
  }
  FileTrailer trailer_record() const {
    FileTrailer t{MAGIC_TRAILER, TRAILER_LENGTH, mode, mtime_nsec, mtime_sec, 0, 0, {}};
    const std::string hashed = range_len > 0 ? carried() : content;
    content_hash_of(hashed.data(), hashed.size(), t.hash);
    return t;
  }
  std::string bytes() const { return header() + chunks() + bytes_of(trailer_record()); }
};

// The worked example of the batch format (docs/protocol.md), written out byte for byte: a
// batch of one file "a.txt" holding "abc", mode 0100644, with its quick checksum
// 0x43E80E4A8DBCBF49, sent raw. 68 bytes, magic included.
inline std::string worked_example_batch() {
  static const unsigned char bytes[68] = {
      0x43, 0x54, 0x41, 0x42, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA4, 0x81, 0x00, 0x00, 0x49, 0xBF,
      0xBC, 0x8D, 0x4A, 0x0E, 0xE8, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x61, 0x2E, 0x74, 0x78, 0x74, 0x61, 0x62, 0x63};
  return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// A connected AF_UNIX stream socket pair. Throws std::runtime_error when the system refuses
// one (in a fuzz target that aborts, and libFuzzer reports it).
inline void socket_pair(UniqueFd* a, UniqueFd* b) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    throw std::runtime_error(std::string("socketpair failed: ") + strerror(errno));
  }
  a->reset(sv[0]);
  b->reset(sv[1]);
}

}  // namespace korrin::test
