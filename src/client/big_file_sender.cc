#include "client/big_file_sender.h"

#include <errno.h>
#include <fcntl.h>
#include <lz4.h>
#include <string.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>

#include "client/link_rate.h"
#include "client/results.h"
#include "common/file_map.h"
#include "common/io.h"

namespace korrin {

void ZstdContextFree::operator()(ZSTD_CCtx_s* c) const { ZSTD_freeCCtx(c); }

namespace {

// zstd's fastest regular level: on a link slow enough for zstd to pay at all, a higher one
// costs more time than the bytes it saves.
constexpr int ZSTD_LEVEL = 1;

// Opens the file to send as a regular file. Returns an invalid descriptor when it cannot be
// (reported).
UniqueFd open_source(const WorkItem& item, struct stat* st) {
  UniqueFd fd(::open(item.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    report("open", item.path);
    return fd;
  }
  if (::fstat(fd.get(), st) != 0) {
    report("stat", item.path);
    return UniqueFd();
  }
  if (!S_ISREG(st->st_mode)) {
    errorf("open: %s: no longer a regular file\n", item.path.c_str());
    return UniqueFd();
  }
  return fd;
}

BigFileHeader make_header(const WorkItem& item, const struct stat& st, uint64_t offset,
                          uint32_t caps) {
  BigFileHeader h{};
  h.magic = MAGIC_BIG_FILE;
  h.length = BIG_FILE_FIXED_LENGTH + uint32_t(item.name.size());
  h.file_size = uint64_t(st.st_size);
  h.offset = offset;
  if (item.split) {
    h.flags = BIG_FLAG_RANGE;
    set_big_file_range(&h, BigFileRange{item.range_len, item.split->transfer_id});
  }
  // The mode and time always (they name the receiver's partial file), the owner as agreed: what
  // a trailer with metadata carries.
  const FileTrailer meta = make_trailer(st, caps | CAP_META);
  h.mode = meta.mode;
  h.mtime_sec = meta.mtime_sec;
  h.mtime_nsec = meta.mtime_nsec;
  h.uid = meta.uid;
  h.gid = meta.gid;
  h.name_len = uint32_t(item.name.size());
  return h;
}

// Compresses `n` bytes at `data` with `codec` into buffers->block. Returns the compressed
// size, 0 when it failed.
uint32_t compress_chunk(Codec codec, const char* data, uint32_t n, BatchBuffers* buffers) {
  ByteBuffer& block = buffers->block;
  if (codec == Codec::kLz4) {
    const int bound = LZ4_compressBound(int(n));
    block.resize(size_t(bound));
    const int r = LZ4_compress_default(data, block.data(), int(n), bound);
    return r > 0 ? uint32_t(r) : 0;
  }
  if (!buffers->zstd) buffers->zstd.reset(ZSTD_createCCtx());
  if (!buffers->zstd) return 0;
  block.resize(ZSTD_compressBound(n));
  const size_t r =
      ZSTD_compressCCtx(buffers->zstd.get(), block.data(), block.size(), data, n, ZSTD_LEVEL);
  return ZSTD_isError(r) ? 0 : uint32_t(r);
}

// Puts one chunk of `n` bytes of content at `pos` into `out` after what it holds: its record
// and its bytes, compressed where the gauge's codec and a trial say it pays (see
// send_big_file), hashing the content.
// False when the file could not be read (reported).
bool add_chunk(Connection& conn, BatchBuffers* buffers, int fd, const std::string& path,
               uint64_t pos, uint32_t n, ContentHash* hash) {
  ByteBuffer& out = buffers->out;
  const size_t at = out.size();
  out.resize(at + sizeof(BigFileChunk) + n);
  char* data = out.data() + at + sizeof(BigFileChunk);
  if (!read_exact_at(fd, path, data, n, pos)) return false;
  hash->update(data, n);
  BigFileChunk chunk{n, pack_chunk(conn, buffers, data, n)};
  if (chunk.wire_len != n) {
    const uint32_t r = chunk.wire_len & ~BIG_CHUNK_ZSTD;
    memcpy(out.data() + at + sizeof chunk, buffers->block.data(), r);
    out.resize(at + sizeof chunk + r);
  }
  memcpy(out.data() + at, &chunk, sizeof chunk);
  return true;
}

// The end of the data that holds byte `pos` (below `end`) of `fd`: where its next hole starts,
// within `end`. One lseek; a file system without holes, or a failure, says `end`, and the
// rest is read as data.
uint64_t data_end(int fd, uint64_t pos, uint64_t end) {
  const off_t r = ::lseek(fd, off_t(pos), SEEK_HOLE);
  return r < 0 ? end : std::clamp<uint64_t>(uint64_t(r), pos, end);
}

// Where the data after the hole at `pos` (below `end`) resumes, within `end`; false when the
// file was cut short meanwhile, so that the hole would reach past its end (reported, errno
// EIO, as a read there would).
bool hole_end(int fd, const std::string& path, uint64_t pos, uint64_t end, uint64_t* out) {
  const off_t r = ::lseek(fd, off_t(pos), SEEK_DATA);
  if (r >= 0) {
    *out = std::clamp<uint64_t>(uint64_t(r), pos, end);
    return true;
  }
  // ENXIO: no data after pos, which is a hole to the file's end.
  struct stat st;
  if (errno == ENXIO && ::fstat(fd, &st) == 0 && uint64_t(st.st_size) >= end) {
    *out = end;
    return true;
  }
  errno = EIO;
  report("read", path);
  return false;
}

// Puts the chunk records of a hole of `n` bytes into `out` after what it holds, in pieces of
// at most BIG_HOLE_MAX, hashing its zero bytes.
void add_hole(ByteBuffer& out, uint64_t n, ContentHash* hash) {
  hash->update_zeros(n);
  for (; n > 0;) {
    const uint32_t piece = uint32_t(std::min<uint64_t>(n, BIG_HOLE_MAX));
    const BigFileChunk chunk{piece, BIG_CHUNK_HOLE};
    out.append(&chunk, sizeof chunk);
    n -= piece;
  }
}

// Writes what `out` holds and empties it. False when the connection failed (reported, naming
// the file it was carrying and the server).
bool flush(Connection& conn, ByteBuffer& out, const std::string& path) {
  const uint64_t t0 = monotonic_ns();
  if (conn.write_all(out.data(), out.size()) != int64_t(out.size())) {
    conn.report_failure(("write " + path).c_str());
    return false;
  }
  conn.gauge.written(out.size(), double(monotonic_ns() - t0));
  conn.gauge.link_sample(tcp_link_sample(conn.tcp.get()));
  out.clear();
  return true;
}

// Sends bytes [pos, pos + n) of `fd` straight from the file (sendfile). False when the
// connection failed or the file ended first (reported, naming the file).
bool send_from_file(Connection& conn, int fd, const std::string& path, uint64_t pos, uint32_t n) {
  const uint64_t t0 = monotonic_ns();
  const Stream stream = conn.stream();
  off_t at = off_t(pos);
  for (uint64_t sent = 0; sent < n;) {
    const int64_t r = stream.sendfile(fd, &at, size_t(n - sent));
    if (r < 0) {
      if (errno == EINTR) continue;
      conn.report_failure(("sendfile " + path).c_str());
      return false;
    }
    if (r == 0) {
      errorf("sendfile: %s: file shrank while being sent\n", path.c_str());
      return false;
    }
    sent += uint64_t(r);
  }
  conn.gauge.written(n, double(monotonic_ns() - t0));
  conn.gauge.link_sample(tcp_link_sample(conn.tcp.get()));
  return true;
}

// Puts one chunk of `n` bytes at `pos` on the wire after what buffers->out holds, read where
// it lies through `map`: hashed and, where that pays, compressed from the mapping; otherwise
// its record goes out and its bytes follow straight from the file (sendfile), without a copy
// through a buffer. A file changed between the two fails the receiver's check of the hash. A
// chunk that cannot be mapped goes through the buffer (add_chunk). False when the file could
// not be read or the connection failed (reported).
bool send_mapped_chunk(Connection& conn, BatchBuffers* buffers, FileMap& map, int fd,
                       const std::string& path, uint64_t pos, uint32_t n, ContentHash* hash) {
  ByteBuffer& out = buffers->out;
  const char* data = map.view(pos, n);
  if (data == nullptr) {
    return add_chunk(conn, buffers, fd, path, pos, n, hash) && flush(conn, out, path);
  }
  uint32_t wire = n;
  if (!guarded_read([&] {
        hash->update(data, n);
        wire = pack_chunk(conn, buffers, data, n);
      })) {
    // A compression the fault cut short leaves nothing of its context to reuse.
    buffers->zstd.reset();
    report("read", path);
    return false;
  }
  const BigFileChunk chunk{n, wire};
  out.append(&chunk, sizeof chunk);
  if (wire != n) {
    out.append(buffers->block.data(), wire & ~BIG_CHUNK_ZSTD);
    return flush(conn, out, path);
  }
  return flush(conn, out, path) && send_from_file(conn, fd, path, pos, n);
}

}  // namespace

uint32_t pack_chunk(Connection& conn, BatchBuffers* buffers, const char* data, uint32_t n) {
  const Codec codec = conn.compress ? conn.gauge.choose((conn.caps & CAP_ZSTD) != 0) : Codec::kNone;
  if (codec == Codec::kNone || !worth_compressing(data, n, &buffers->sample)) return n;
  const uint64_t t0 = monotonic_ns();
  const uint32_t r = compress_chunk(codec, data, n, buffers);
  conn.gauge.compressed(codec, n, r > 0 ? r : n, double(monotonic_ns() - t0));
  if (r == 0 || r >= n) return n;
  return r | (codec == Codec::kZstd ? BIG_CHUNK_ZSTD : 0);
}

uint64_t resume_offset(const WorkItem& item, const QueryVerdict& verdict, ContentHash* prefix) {
  if (verdict.verdict != VERDICT_PARTIAL || verdict.partial_size == 0) return 0;
  struct stat st;
  UniqueFd fd = open_source(item, &st);
  // The receiver named its partial file by the size and time the walk saw: a file changed
  // since is another source, whatever its first bytes.
  if (!fd.valid() || uint64_t(st.st_size) != item.facts.size ||
      int64_t(st.st_mtim.tv_sec) != item.facts.mtime_sec ||
      uint32_t(st.st_mtim.tv_nsec) != item.facts.mtime_nsec ||
      verdict.partial_size > item.facts.size) {
    return 0;
  }
  prefix->reset();
  if (!hash_file_head(fd.get(), verdict.partial_size, prefix)) {
    report("read", item.path);
    return 0;
  }
  uint8_t ours[CONTENT_HASH_SIZE];
  prefix->digest(ours);
  return memcmp(ours, verdict.partial_hash, sizeof ours) == 0 ? verdict.partial_size : 0;
}

Outcome send_big_file(Connection& conn, BatchBuffers* buffers, const WorkItem& item,
                      uint64_t offset, ContentHash* prefix) {
  if (item.name.empty() || item.name.size() > MAX_NAME_LEN) {
    errorf("open: %s: name of %zu bytes cannot be sent\n", item.path.c_str(), item.name.size());
    return Outcome::kFileFailed;
  }
  struct stat st;
  UniqueFd fd = open_source(item, &st);
  if (!fd.valid()) return Outcome::kFileFailed;
  const uint64_t size = uint64_t(st.st_size);
  if (offset > size) offset = 0;
  uint64_t end = size;
  if (item.split) {
    // Every range must name the file as the others do: one that changed size since it was cut
    // into ranges cannot be put together.
    if (size != item.facts.size) {
      errorf("read: %s: changed size while being sent in ranges\n", item.path.c_str());
      return Outcome::kFileFailed;
    }
    offset = item.range_offset;
    end = offset + item.range_len;
    prefix = nullptr;
  }
  if (!buffers->hasher) buffers->hasher = std::make_unique<ContentHash>();
  ContentHash* hash = prefix != nullptr && offset > 0 ? prefix : buffers->hasher.get();
  if (item.split) {
    hash->reset();  // a range's trailer hashes the range alone
  } else if (hash != prefix) {
    hash->reset();
    if (!hash_file_head(fd.get(), offset, hash)) {
      report("read", item.path);
      return Outcome::kFileFailed;
    }
  }
  BigFileHeader h = make_header(item, st, offset, conn.caps);
  if (offset > 0 && !item.split) hash->digest(h.prefix_hash);

  // From here on the file is announced: any failure leaves the stream out of step.
  if (conn.caps & CAP_RESULTS) conn.results.expect(conn.next_seq++, item.name, item.split);
  if (offset > 0 && !item.split) {
    // At once, so that the progress line's total drops by what will not travel.
    conn.run().resumed_files.fetch_add(1);
    conn.run().resumed_bytes.fetch_add(offset);
  }
  ByteBuffer& out = buffers->out;
  out.clear();
  out.append(&h, sizeof h);
  out.append(item.name.data(), item.name.size());
  // The header goes out with the first chunk. With CAP_SPARSE the holes of the file go as
  // holes: a file without any costs one lseek.
  const bool holes = (conn.caps & CAP_SPARSE) != 0;
  // Where the stream can send from a file (no TLS, or the kernel's), chunks are read through a
  // mapping; through user-space TLS every byte passes a buffer anyway.
  std::optional<FileMap> map;
  if (conn.stream().takes_sendfile()) map.emplace(fd.get(), end);
  uint64_t data_to = holes && offset < end ? data_end(fd.get(), offset, end) : end;
  for (uint64_t pos = offset; pos < end;) {
    if (pos >= data_to) {
      uint64_t data_at = end;
      if (!hole_end(fd.get(), item.path, pos, end, &data_at)) return Outcome::kEndConnection;
      add_hole(out, data_at - pos, hash);
      conn.run().hole_bytes.fetch_add(data_at - pos);
      pos = data_at;
      // Data where there was none a moment ago is read as data to the end: the walk of the
      // file's holes always moves on.
      if (pos < end && (data_to = data_end(fd.get(), pos, end)) == pos) data_to = end;
      continue;
    }
    const uint32_t n = uint32_t(std::min<uint64_t>(data_to - pos, BIG_CHUNK_MAX));
    const bool sent =
        map ? send_mapped_chunk(conn, buffers, *map, fd.get(), item.path, pos, n, hash)
            : add_chunk(conn, buffers, fd.get(), item.path, pos, n, hash) &&
                  flush(conn, out, item.path);
    if (!sent) return Outcome::kEndConnection;
    pos += n;
    conn.run().bytes_sent.fetch_add(n);
  }
  FileTrailer t = make_trailer(st, conn.caps);
  hash->digest(t.hash);
  out.append(&t, sizeof t);
  if (!flush(conn, out, item.path)) return Outcome::kEndConnection;

  if (item.split) {
    // The file counts once its last range is stored (settle_range).
    if (!conn.scope.quiet) {
      outf("[thread] Sent (range of %llu bytes at %llu): %s\n",
           static_cast<unsigned long long>(item.range_len),
           static_cast<unsigned long long>(offset), item.name.c_str());
    }
    return Outcome::kDone;
  }
  conn.run().files_sent.fetch_add(1);
  if (!conn.scope.quiet) {
    if (offset == 0) {
      outf("[thread] Sent (large file): %s\n", item.name.c_str());
    } else {
      outf("[thread] Sent (resumed from %llu bytes): %s\n",
           static_cast<unsigned long long>(offset), item.name.c_str());
    }
  }
  return Outcome::kDone;
}

}  // namespace korrin
