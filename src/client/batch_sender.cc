#include "client/batch_sender.h"

#include <errno.h>
#include <fcntl.h>
#include <lz4.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/batch_format.h"
#include "common/checksum.h"
#include "common/io.h"
#include "common/wire.h"

namespace korrin {

namespace {

// Files up to this size (4 MiB) are read whole with one positioned read, checksummed and
// compressed in memory, and leave in the output buffer together with the records around them.
// Larger files go raw from the file to the socket by sendfile: on a fast link LZ4 on one core
// is slower than the link, and memory stays bounded by this size per worker whatever the files.
constexpr uint64_t INLINE_MAX = uint64_t(4) << 20;

// Output is gathered up to this many bytes (1 MiB) before it is written: a batch of small files
// then costs a few system calls rather than several per file.
constexpr size_t FLUSH_AT = size_t(1) << 20;

// Files above this size (256 KiB) get a trial compression of their first SAMPLE bytes; when
// that gains less than 1/32, the whole file is sent raw without spending a full compression.
constexpr uint64_t SAMPLE_ABOVE = uint64_t(256) << 10;
constexpr int SAMPLE = 64 << 10;

// Largest single sendfile request; the kernel moves at most about 2 GiB per call anyway.
constexpr size_t SENDFILE_MAX = size_t(1) << 30;

// With CAP_HASH a file too large to be read whole is read in pieces of this size (1 MiB) into the
// output buffer, hashed there while the piece is still in the CPU's cache, and written from it (so
// is one that goes through TLS in user space, which cuts each piece into records of the largest
// size). The hash must touch every byte, and reading it into our buffer is the cheapest touch
// (mapping the file costs a page fault every few pages); once the bytes are there, writing them
// costs less than sendfile and a second read for the hash: measured on loopback with a 1 GiB file,
// it saves the sender about a third of its time, and the receiver some too.
constexpr size_t HASHED_PIECE = size_t(1) << 20;

// Files of at most this size (64 KiB) have their contents read through the ring, together,
// before the batch is written, up to PREFETCH_MAX bytes (1 MiB, a flush's worth) per batch; the
// others are read as they are sent. Small enough that the extra copy costs less than the calls
// it saves.
constexpr uint64_t PREFETCH_FILE_MAX = uint64_t(64) << 10;
constexpr size_t PREFETCH_MAX = FLUSH_AT;

// Submission slots of a worker's ring (64): a whole batch's opens, reads or closes at once.
constexpr unsigned RING_ENTRIES = BATCH_MAX_FILES;

// One file of the batch, opened before the header goes out.
struct OpenFile {
  const WorkItem* item;
  UniqueFd fd;
  uint64_t size;
  uint32_t mode;
  struct stat st;  // as opened: the trailer's metadata
  // The first bytes of its content, read ahead (prefetch_contents): `got` of them at `pre`.
  const char* pre = nullptr;
  uint64_t got = 0;
};

// The output of one batch: bytes gathered in the worker's buffer, and the progress lines and
// byte counts of the files in it, which count only once the bytes are written.
class BatchOutput {
 public:
  BatchOutput(Connection* conn, ByteBuffer* buf, bool quiet)
      : conn_(*conn), buf_(*buf), quiet_(quiet) {
    buf_.clear();
  }

  void append(const void* data, size_t n) { buf_.append(data, n); }
  size_t size() const { return buf_.size(); }
  // Grows the buffer by n bytes and returns where they start.
  char* extend(size_t n) {
    size_t at = buf_.size();
    buf_.resize(at + n);
    return buf_.data() + at;
  }
  void shrink_to(size_t n) { buf_.resize(n); }

  // Notes a file whose payload is in the buffer, or (after flush) already on the wire.
  void file_done(const std::string& name, uint64_t size, bool compressed) {
    pending_bytes_ += size;
    if (!quiet_) {
      lines_ += compressed ? "[thread] Sent (pipelined+compress): "
                           : "[thread] Sent (pipelined+sendfile): ";
      append_printable(&lines_, name);
      lines_ += '\n';
    }
  }

  // Writes what is gathered; then counts and reports the files it completed.
  bool flush() {
    if (buf_.size() > 0) {
      const uint64_t t0 = monotonic_ns();
      if (conn_.write_all(buf_.data(), buf_.size()) != int64_t(buf_.size())) {
        conn_.report_failure("write batch");
        return false;
      }
      conn_.gauge.written(buf_.size(), double(monotonic_ns() - t0));
    }
    buf_.clear();
    conn_.run().bytes_sent.fetch_add(pending_bytes_);
    if (!(conn_.caps & CAP_RESULTS)) conn_.unconfirmed_bytes += pending_bytes_;
    pending_bytes_ = 0;
    write_lines(STDOUT_FILENO, lines_);
    lines_.clear();
    return true;
  }

 private:
  Connection& conn_;
  ByteBuffer& buf_;
  const bool quiet_;
  uint64_t pending_bytes_ = 0;
  std::string lines_;
};

bool read_exact(const OpenFile& f, char* dst, uint64_t n, uint64_t offset = 0) {
  return read_exact_at(f.fd.get(), f.item->path, dst, n, offset);
}

// Puts record, name and payload of a file of at most INLINE_MAX bytes into the output: one LZ4
// block when compression is on and the block is strictly shorter, else the content itself.
bool add_inline(BatchOutput& out, const OpenFile& f, FileRecord rec, const Connection& conn,
                BatchBuffers* buffers, CompressionGauge* gauge, uint32_t caps) {
  const std::string& name = f.item->name;
  const size_t head = sizeof rec + name.size();
  // The content is read straight into its place in the output, after its record and name.
  const size_t start = out.size();
  char* at = out.extend(head + size_t(f.size));
  char* content = at + head;
  // What was read ahead, and the rest (all of it, a short or failed read ahead included) now.
  if (f.got > 0) memcpy(content, f.pre, size_t(f.got));
  if (f.got < f.size && !read_exact(f, content + f.got, f.size - f.got, f.got)) return false;
  if (!conn.raw) {
    rec.checksum = quick_checksum_buffer(reinterpret_cast<unsigned char*>(content), f.size);
  }
  memcpy(at + sizeof rec, name.data(), name.size());
  FileTrailer trailer = make_trailer(f.st, caps);
  // From the bytes read to be sent, before a block may replace them.
  if (caps & CAP_HASH) content_hash_of(content, size_t(f.size), trailer.hash);

  bool compressed = false;
  if (conn.compress && f.size > 0 && gauge->should_compress() &&
      worth_compressing(content, f.size, &buffers->sample)) {
    ByteBuffer& block = buffers->block;
    const int bound = LZ4_compressBound(int(f.size));
    block.resize(size_t(bound));
    const uint64_t t0 = monotonic_ns();
    int r = LZ4_compress_default(content, block.data(), int(f.size), bound);
    gauge->compressed(f.size, r > 0 ? uint64_t(r) : f.size, double(monotonic_ns() - t0));
    if (r > 0 && uint64_t(r) < f.size) {
      // The block replaces the content it is shorter than.
      rec.compressed = 1;
      rec.comp_size = uint64_t(r);
      memcpy(content, block.data(), size_t(r));
      out.shrink_to(start + head + size_t(r));
      compressed = true;
    }
  }
  memcpy(at, &rec, sizeof rec);
  if (caps & CAPS_WITH_TRAILER) out.append(&trailer, sizeof trailer);
  out.file_done(name, f.size, compressed);
  return true;
}

// Sends exactly f.size bytes of content straight from the file to the socket (through kernel
// TLS, where the connection has it).
bool send_content_by_sendfile(Connection& conn, const OpenFile& f) {
  off_t offset = 0;
  uint64_t sent = 0;
  const uint64_t t0 = monotonic_ns();
  const Stream stream = conn.stream();
  while (sent < f.size) {
    size_t want = size_t(std::min<uint64_t>(f.size - sent, SENDFILE_MAX));
    // Under a rate limit the file goes a piece at a time, each once the limit lets it.
    if (conn.run().limit.limited()) {
      want = std::min(want, conn.run().limit.piece());
      conn.pace(want);
    }
    int64_t r = stream.sendfile(f.fd.get(), &offset, want);
    if (r > 0) conn.sent(uint64_t(r));
    if (r < 0) {
      if (errno == EINTR) continue;
      conn.note_failure();
      conn.report_failure(("sendfile " + f.item->path).c_str());
      return false;
    }
    if (r == 0) {
      errorf("sendfile: %s: file shrank while being sent\n", f.item->path.c_str());
      return false;
    }
    sent += uint64_t(r);
  }
  conn.gauge.written(f.size, double(monotonic_ns() - t0));
  return true;
}

// Sends exactly f.size bytes of content through the output buffer, HASHED_PIECE at a time,
// each piece hashed into `hasher` (when given) as it is read; whatever the buffer held before
// goes out with the first piece.
bool send_content_in_pieces(BatchOutput& out, const OpenFile& f, ContentHash* hasher) {
  if (hasher != nullptr) hasher->reset();
  uint64_t sent = 0;
  while (sent < f.size) {
    const size_t want = size_t(std::min<uint64_t>(f.size - sent, HASHED_PIECE));
    char* piece = out.extend(want);
    if (!read_exact(f, piece, want, sent)) return false;
    if (hasher != nullptr) hasher->update(piece, want);
    // The connection is lost (reported); the file is the one it was carrying.
    if (!out.flush()) return false;
    sent += want;
  }
  return true;
}

// Sends record, name and exactly f.size bytes of content of a file too large to be read whole,
// then its trailer when one was agreed. A file that has shrunk since it was opened cannot fill
// the payload the record announced. Without CAP_HASH the content goes by sendfile, as in the
// base protocol; with it, through the output buffer to be hashed on the way, and so it does
// over TLS in user space, where sendfile cannot go.
bool send_large(BatchOutput& out, Connection& conn, const OpenFile& f, FileRecord rec, bool raw,
                BatchBuffers* buffers) {
  const uint32_t caps = conn.caps;
  if (!raw) rec.checksum = quick_checksum_fd(f.fd.get(), f.size);
  out.append(&rec, sizeof rec);
  out.append(f.item->name.data(), f.item->name.size());
  FileTrailer trailer = make_trailer(f.st, caps);
  if (caps & CAP_HASH) {
    if (!buffers->hasher) buffers->hasher = std::make_unique<ContentHash>();
    if (!send_content_in_pieces(out, f, buffers->hasher.get())) return false;
    buffers->hasher->digest(trailer.hash);
  } else if (!conn.stream().takes_sendfile()) {
    if (!send_content_in_pieces(out, f, nullptr)) return false;
  } else if (!out.flush() || !send_content_by_sendfile(conn, f)) {
    return false;
  }
  out.file_done(f.item->name, f.size, false);
  if (!(caps & CAPS_WITH_TRAILER)) return out.flush();
  // The trailer goes with what follows.
  out.append(&trailer, sizeof trailer);
  return true;
}

// Queues one operation in `ring` when it has one and room, running what is queued first when
// it is full. False when the caller must make the plain call.
template <typename Queue>
bool queue_in(Ring* ring, const std::function<void(uint64_t, int)>& done, Queue queue) {
  if (ring == nullptr) return false;
  if (ring->space() == 0) ring->run(done);
  return queue();
}

// Opens every item whose name can be sent, relative to the source directory when there is one:
// all in one call through the ring, else one by one. Per item: its descriptor, or -errno
// (-ENAMETOOLONG for a name that cannot be sent, which is not opened).
std::vector<int> open_items(int source_dir, const std::vector<std::unique_ptr<WorkItem>>& items,
                            Ring* ring) {
  std::vector<int> fds(items.size(), -ENAMETOOLONG);
  const int dir = source_dir >= 0 ? source_dir : AT_FDCWD;
  auto path_of = [&](size_t i) {
    return source_dir >= 0 ? items[i]->name.c_str() : items[i]->path.c_str();
  };
  auto opened = [&](uint64_t i, int res) {
    if (res == Ring::NOT_DONE) {
      res = openat(dir, path_of(i), O_RDONLY | O_CLOEXEC);
      if (res < 0) res = -errno;
    }
    fds[i] = res;
  };
  for (size_t i = 0; i < items.size(); ++i) {
    if (items[i]->name.empty() || items[i]->name.size() > MAX_NAME_LEN) continue;
    if (!queue_in(ring, opened,
                  [&] { return ring->open(dir, path_of(i), O_RDONLY | O_CLOEXEC, i); })) {
      opened(i, Ring::NOT_DONE);
    }
  }
  if (ring) ring->run(opened);
  return fds;
}

// Reads the contents of the batch's small files ahead into `buf`, in one call through the
// ring. A file whose read fails or comes short keeps what it got; the rest is read as it is
// sent, by the same calls as without a ring, which then report what goes wrong.
void prefetch_contents(std::vector<OpenFile>* files, ByteBuffer* buf, Ring* ring) {
  if (ring == nullptr || !ring->ready()) return;
  size_t total = 0;
  for (const OpenFile& f : *files) {
    if (f.size <= PREFETCH_FILE_MAX && total + f.size <= PREFETCH_MAX) total += size_t(f.size);
  }
  if (total == 0) return;
  buf->resize(total);
  auto read = [&](uint64_t i, int res) { (*files)[i].got = res > 0 ? uint64_t(res) : 0; };
  size_t at = 0;
  for (size_t i = 0; i < files->size(); ++i) {
    OpenFile& f = (*files)[i];
    if (f.size == 0 || f.size > PREFETCH_FILE_MAX || at + f.size > total) continue;
    f.pre = buf->data() + at;
    if (!queue_in(ring, read, [&] {
          return ring->read(f.fd.get(), buf->data() + at, unsigned(f.size), 0, i);
        })) {
      break;
    }
    at += size_t(f.size);
  }
  ring->run(read);
}

// Closes the batch's files, in one call through the ring when there is one. Their contents
// were read: a close has nothing left to report.
void close_files(std::vector<OpenFile>* files, Ring* ring) {
  std::vector<int> fds;
  fds.reserve(files->size());
  auto closed = [&](uint64_t i, int res) {
    if (res == Ring::NOT_DONE) ::close(fds[i]);
  };
  for (OpenFile& f : *files) {
    if (!f.fd.valid()) continue;
    fds.push_back(f.fd.release());
    if (!queue_in(ring, closed, [&] { return ring->close(fds.back(), fds.size() - 1); })) {
      closed(fds.size() - 1, Ring::NOT_DONE);
    }
  }
  if (ring) ring->run(closed);
}

}  // namespace

FileTrailer make_trailer(const struct stat& st, uint32_t caps) {
  FileTrailer t{};
  t.magic = MAGIC_TRAILER;
  t.length = TRAILER_LENGTH;
  if (caps & CAP_META) {
    t.mode = uint32_t(st.st_mode);
    t.mtime_sec = int64_t(st.st_mtim.tv_sec);
    t.mtime_nsec = uint32_t(st.st_mtim.tv_nsec);
  }
  if (caps & CAP_OWNER) {
    t.uid = uint32_t(st.st_uid);
    t.gid = uint32_t(st.st_gid);
  }
  return t;
}

bool read_exact_at(int fd, const std::string& path, char* dst, uint64_t n, uint64_t offset) {
  uint64_t done = 0;
  while (done < n) {
    ssize_t r = pread(fd, dst + done, n - done, off_t(offset + done));
    if (r > 0) {
      done += uint64_t(r);
    } else if (r == 0) {
      errorf("read: %s: file shrank while being sent\n", path.c_str());
      return false;
    } else if (errno != EINTR) {
      report("read", path);
      return false;
    }
  }
  return true;
}

bool worth_compressing(const char* data, uint64_t size, ByteBuffer* sample) {
  if (size <= SAMPLE_ABOVE) return true;
  sample->resize(size_t(LZ4_compressBound(SAMPLE)));
  int r = LZ4_compress_default(data, sample->data(), SAMPLE, int(sample->size()));
  return r > 0 && r < SAMPLE - SAMPLE / 32;
}

void ByteBuffer::resize(size_t n) {
  // The most a batch can need: a flush's worth of output and the largest file read whole.
  static constexpr size_t FIRST_CAPACITY = FLUSH_AT + INLINE_MAX + (64 << 10);
  if (n > cap_) {
    size_t cap = std::max({n, cap_ * 2, FIRST_CAPACITY});
    std::unique_ptr<char[]> bigger(new char[cap]);
    if (size_ > 0) memcpy(bigger.get(), data_.get(), size_);
    data_ = std::move(bigger);
    cap_ = cap;
  }
  size_ = n;
}

void ByteBuffer::append(const void* p, size_t n) {
  size_t at = size_;
  resize(size_ + n);
  if (n > 0) memcpy(data_.get() + at, p, n);
}

Outcome send_batch_files(Connection& conn, BatchBuffers* buffers,
                         const std::vector<std::unique_ptr<WorkItem>>& items) {
  std::vector<OpenFile> files;
  files.reserve(items.size());
  bool left_out = false;
  uint32_t total_name_len = 0;
  uint64_t total_size = 0;
  if (!buffers->ring) buffers->ring = std::make_unique<Ring>(RING_ENTRIES);
  Ring* ring = buffers->ring->ready() ? buffers->ring.get() : nullptr;
  std::vector<int> fds = open_items(conn.run().source_dir, items, ring);
  // Everything that can fail without breaking the stream happens before the header: a file
  // that cannot be opened now is left out, and the header counts only the others.
  for (size_t i = 0; i < items.size(); ++i) {
    const auto& item = items[i];
    FailureList& failures = conn.run().failures;
    if (item->name.empty() || item->name.size() > MAX_NAME_LEN) {
      errorf("open: %s: name of %zu bytes cannot be sent\n", item->path.c_str(), item->name.size());
      failures.add(item->name,
                   "a name of " + std::to_string(item->name.size()) + " bytes cannot be sent");
      left_out = true;
      continue;
    }
    UniqueFd fd(fds[i] >= 0 ? fds[i] : -1);
    if (!fd.valid()) {
      errno = -fds[i];
      report("open", item->path);
      failures.add_errno(item->name, "open");
      left_out = true;
      continue;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
      report("stat", item->path);
      failures.add_errno(item->name, "stat");
      left_out = true;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      errorf("open: %s: no longer a regular file\n", item->path.c_str());
      failures.add(item->name, "no longer a regular file");
      left_out = true;
      continue;
    }
    uint64_t size = uint64_t(st.st_size);
    total_name_len += uint32_t(item->name.size());
    total_size += size;
    files.push_back(OpenFile{item.get(), std::move(fd), size, uint32_t(st.st_mode), st});
  }
  const Outcome in_step = left_out ? Outcome::kFileFailed : Outcome::kDone;
  if (files.empty()) return in_step;

  prefetch_contents(&files, &buffers->prefetch, ring);
  BatchOutput out(&conn, &buffers->out, conn.scope.quiet);
  BatchHeader header = make_batch_header(uint32_t(files.size()), total_name_len, total_size);
  out.append(&header, sizeof header);

  // From here on the header is announced: any failure leaves the stream out of step.
  for (OpenFile& f : files) {
    if (conn.caps & CAP_RESULTS) conn.results.expect(conn.next_seq++, f.item->name);
    FileRecord rec = make_file_record(uint32_t(f.item->name.size()), f.size, f.mode, 0);
    bool ok = f.size <= INLINE_MAX ? add_inline(out, f, rec, conn, buffers, &conn.gauge, conn.caps)
                                   : send_large(out, conn, f, rec, conn.raw, buffers);
    if (!ok) return Outcome::kEndConnection;
    if (out.size() >= FLUSH_AT && !out.flush()) return Outcome::kEndConnection;
  }
  close_files(&files, ring);
  if (!out.flush()) return Outcome::kEndConnection;
  conn.run().files_sent.fetch_add(files.size());
  if (!(conn.caps & CAP_RESULTS)) conn.unconfirmed_files += files.size();
  return in_step;
}

}  // namespace korrin
