#include "server/batch_receiver.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <lz4.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "common/batch_format.h"
#include "common/checksum.h"
#include "common/io.h"
#include "common/temp_file.h"
#include "common/wire.h"
#include "server/file_flusher.h"
#include "server/target.h"

namespace korrin {

namespace {

// Longest name read into memory: no path the system can open is longer. A longer name is
// skipped over unread, so a hostile name_len cannot make us allocate.
constexpr uint32_t MAX_BATCH_NAME_LEN = PATH_MAX - 1;

// Files whose content is complete are flushed in groups of at most this many (a whole batch),
// which also bounds the descriptors a group holds open.
constexpr size_t PENDING_MAX = BATCH_MAX_FILES;

// Directory descriptors a group may hold (16): its files keep their directories open until
// they are renamed (target.h), and a group is handed over early rather than hold more. Files
// of a batch mostly come from a few directories; only a batch spread over more than 16 makes
// groups smaller. With 16 groups waiting per session and one being gathered, a session holds
// at most 17 * 16 = 272 directory descriptors (files directly in the destination use its own).
constexpr size_t GROUP_DIRS_MAX = 16;

// Size of the read-ahead buffer (64 KiB). A file whose name and payload fit is read together
// with the record of the next file in one call, never beyond what the batch announced.
constexpr size_t READ_AHEAD = CHUNK_SIZE;

// The batch's bytes on the connection, with a bounded read-ahead: reads are served from the
// buffer first, then from the socket. Only lengths the batch itself announced are read ahead,
// so nothing that belongs to the next command is ever taken from the connection.
class BatchStream {
 public:
  explicit BatchStream(int fd) : fd_(fd), buf_(new char[READ_AHEAD]) {}

  // Reads `n` more bytes of the batch into the buffer when it is empty and they fit, so that
  // the reads that follow cost no system call. A short read (end of stream) leaves what came.
  void read_ahead(uint64_t n) {
    if (pos_ < end_ || n > READ_AHEAD || n == 0) return;
    int64_t r = readn(fd_, buf_.get(), n);
    pos_ = 0;
    end_ = r > 0 ? size_t(r) : 0;
  }

  // The bytes read ahead, to be used in place, and their consumption.
  const char* buffered_data() const { return buf_.get() + pos_; }
  void consume(size_t n) { pos_ += std::min(n, end_ - pos_); }

  // Like readn: n, a short count at the end of the stream, or -1 on an error.
  int64_t read(void* dst, uint64_t n) {
    size_t from_buf = size_t(std::min<uint64_t>(n, end_ - pos_));
    memcpy(dst, buf_.get() + pos_, from_buf);
    pos_ += from_buf;
    if (from_buf == n) return int64_t(n);
    int64_t r = readn(fd_, static_cast<char*>(dst) + from_buf, n - from_buf);
    if (r < 0) return -1;
    return int64_t(from_buf) + r;
  }

  int fd() const { return fd_; }
  // Bytes read ahead and not yet consumed.
  size_t buffered() const { return end_ - pos_; }

  // Reads and drops n bytes: n, a short count at the end of the stream, or -1.
  int64_t discard(uint64_t n) {
    size_t from_buf = size_t(std::min<uint64_t>(n, end_ - pos_));
    pos_ += from_buf;
    if (from_buf == n) return int64_t(n);
    int64_t r = discardn(fd_, n - from_buf);
    if (r < 0) return -1;
    return int64_t(from_buf) + r;
  }

 private:
  int fd_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

// Raw payloads at least this long go from the socket to the file by splice, through a pipe
// of this size: the bytes are not copied through our buffer, and each call moves up to 1 MiB.
constexpr uint64_t SPLICE_MIN = 1 << 20;
constexpr int SPLICE_PIPE_SIZE = 1 << 20;

// A pipe made the first time a batch has a large payload, and kept for the rest of it.
class SplicePipe {
 public:
  // False when no pipe can be had for this batch (payloads then go through the buffer).
  bool open() {
    if (refused_) return false;
    if (read_end_.valid()) return true;
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) {
      refused_ = true;
      return false;
    }
    read_end_.reset(p[0]);
    write_end_.reset(p[1]);
    size_ = fcntl(p[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE);
    if (size_ <= 0) size_ = fcntl(p[1], F_GETPIPE_SZ);
    if (size_ <= 0) size_ = 65536;
    return true;
  }
  int read_end() const { return read_end_.get(); }
  int write_end() const { return write_end_.get(); }
  size_t size() const { return size_t(size_); }
  // The connection cannot be spliced from: the rest of the batch is copied.
  void refuse() { refused_ = true; }

 private:
  UniqueFd read_end_;
  UniqueFd write_end_;
  int size_ = 0;
  bool refused_ = false;
};

enum class FileStep {
  kNext,    // the file's bytes were consumed (or the connection failed): go on
  kBroken,  // its record or name could not be read: abandon the batch
};

struct BatchContext {
  BatchStream& in;
  const Destination& dest;
  TargetDirs* dirs;  // the directories of this batch's targets
  bool sync;   // skip files whose copy is current
  char* buf;   // CHUNK_SIZE bytes for payload traffic
  SplicePipe* pipe;  // moves large payloads from the socket to their files
  std::vector<PendingFile>* pending;
  FileFlusher* flusher;  // null: groups are finished on this thread
};

// Hands the files whose content is complete over to be flushed and put in place.
void finish_pending(const BatchContext& ctx) {
  ctx.dirs->new_group();
  if (ctx.pending->empty()) return;
  if (ctx.flusher != nullptr) {
    ctx.flusher->submit(std::move(*ctx.pending));
  } else {
    finish_group(ctx.pending);
  }
  ctx.pending->clear();
}

// One file of the batch once its record and name are in.
struct BatchFile {
  FileRecord rec;
  std::string name;
  std::string target;
};

// Reads past the payload so the next record is found. A cut connection shows at the next
// record read, so it is not reported here.
void discard_payload(const BatchContext& ctx, const FileRecord& rec) {
  ctx.in.discard(payload_length(rec));
}

// True when the file must not be stored: the name could leave the destination directory, or
// the joined path does not fit the path buffer (cutting it could land on another file).
bool refuse(const BatchFile& f) {
  if (!name_is_acceptable(f.name)) {
    errorf("Refused file name outside the destination: %s\n", f.name.c_str());
    return true;
  }
  if (f.target.size() >= PATH_BUF_SIZE) {
    errno = ENAMETOOLONG;
    report("Failed to open target file", f.target);
    return true;
  }
  return false;
}

// In a sync session, true when the existing copy is current: a regular file (a symbolic link
// never is) of the same size and quick checksum, read without following a link.
bool copy_is_current(const BatchContext& ctx, const BatchFile& f, const TargetPlace& place) {
  if (!ctx.sync || !place.exists || !S_ISREG(place.st.st_mode) ||
      uint64_t(place.st.st_size) != f.rec.file_size) {
    return false;
  }
  UniqueFd copy = open_file_beneath(place.dir->get(), place.base);
  return copy.valid() && quick_checksum_fd(copy.get(), f.rec.file_size) == f.rec.checksum;
}

// Empties the pipe's `n` bytes into the file (or drops them once a write has failed).
// `*copy` switches from splice to read and write when the file cannot take a splice.
// Returns false only when the pipe itself fails.
bool drain_pipe(const BatchContext& ctx, const BatchFile& f, TempFile* tmp, size_t n,
                bool* copy, bool* write_failed) {
  while (n > 0) {
    if (!*write_failed && !*copy) {
      ssize_t out = splice(ctx.pipe->read_end(), nullptr, tmp->fd(), nullptr, n, SPLICE_F_MOVE);
      if (out > 0) {
        n -= size_t(out);
        continue;
      }
      if (out < 0 && errno == EINTR) continue;
      if (out < 0 && (errno == EINVAL || errno == ENOSYS)) {
        *copy = true;
      } else {
        if (out == 0) errno = EIO;
        report("File write error", f.target);
        *write_failed = true;
      }
    }
    ssize_t got = ::read(ctx.pipe->read_end(), ctx.buf, std::min<size_t>(n, CHUNK_SIZE));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    if (!*write_failed && writen(tmp->fd(), ctx.buf, uint64_t(got)) != got) {
      report("File write error", f.target);
      *write_failed = true;
    }
    n -= size_t(got);
  }
  return true;
}

// Moves `*remaining` bytes from the connection to the file by splice. Returns 1 when all were
// moved (or dropped after a write failure), 0 when splicing from the socket is not possible
// before anything moved (the caller copies instead), -1 on a connection failure (reported).
int splice_raw(const BatchContext& ctx, const BatchFile& f, TempFile* tmp, uint64_t* remaining,
               bool* write_failed) {
  bool copy = false;
  bool moved_any = false;
  while (*remaining > 0) {
    size_t want = size_t(std::min<uint64_t>(*remaining, ctx.pipe->size()));
    ssize_t in = splice(ctx.in.fd(), nullptr, ctx.pipe->write_end(), nullptr, want,
                        SPLICE_F_MOVE);
    if (in < 0 && errno == EINTR) continue;
    if (in < 0 && !moved_any && (errno == EINVAL || errno == ENOSYS)) {
      ctx.pipe->refuse();
      return 0;
    }
    if (in < 0) {
      report("Socket read error", f.target);
      return -1;
    }
    if (in == 0) {
      errorf("Unexpected socket EOF\n");
      return -1;
    }
    moved_any = true;
    *remaining -= uint64_t(in);
    if (!drain_pipe(ctx, f, tmp, size_t(in), &copy, write_failed)) {
      report("Socket read error", f.target);
      return -1;
    }
  }
  return 1;
}

// Streams file_size raw bytes into `tmp`; after a write failure the rest is read and dropped.
// Returns true when every byte was stored.
bool receive_raw(const BatchContext& ctx, const BatchFile& f, TempFile* tmp) {
  uint64_t remaining = f.rec.file_size;
  bool write_failed = false;
  while (remaining > 0) {
    // What was read ahead goes first; a large rest is spliced.
    if (ctx.in.buffered() == 0 && remaining >= SPLICE_MIN && ctx.pipe->open()) {
      int r = splice_raw(ctx, f, tmp, &remaining, &write_failed);
      if (r < 0) return false;
      if (r > 0) break;
    }
    // Bytes read ahead are written from where they are.
    if (ctx.in.buffered() > 0) {
      size_t take = size_t(std::min<uint64_t>(remaining, ctx.in.buffered()));
      if (!write_failed && writen(tmp->fd(), ctx.in.buffered_data(), take) != int64_t(take)) {
        report("File write error", f.target);
        write_failed = true;
      }
      ctx.in.consume(take);
      remaining -= take;
      continue;
    }
    uint64_t want = remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE;
    int64_t n = ctx.in.read(ctx.buf, want);
    if (n < 0) {
      report("Socket read error", f.target);
      return false;
    }
    if (uint64_t(n) < want) {
      errorf("Unexpected socket EOF\n");
      return false;
    }
    if (!write_failed && writen(tmp->fd(), ctx.buf, uint64_t(n)) != n) {
      report("File write error", f.target);
      write_failed = true;
    }
    remaining -= uint64_t(n);
  }
  return !write_failed;
}

// Reads one LZ4 block of comp_size bytes and decodes it into exactly file_size bytes.
// Returns true when the decoded content was written to `tmp`.
bool receive_compressed(const BatchContext& ctx, const BatchFile& f, TempFile* tmp) {
  const uint64_t file_size = f.rec.file_size;
  const uint64_t comp_size = f.rec.comp_size;
  // No single block decodes to more than LZ4_MAX_INPUT_SIZE bytes, nor is a valid block
  // longer than the bound for its content: larger claims are refused before anything is
  // allocated for them.
  if (file_size > uint64_t(LZ4_MAX_INPUT_SIZE) ||
      comp_size > uint64_t(LZ4_compressBound(int(file_size)))) {
    errorf("Decompression failed: expected %lu, got %d\n", static_cast<unsigned long>(file_size),
           -1);
    ctx.in.discard(comp_size);
    return false;
  }
  // A block that was read ahead is decoded where it is; a larger one is read into a buffer of
  // its own, left uninitialised: pages are touched only as data arrives.
  std::unique_ptr<char[]> block;
  const char* block_data = ctx.in.buffered_data();
  if (ctx.in.buffered() < comp_size) {
    block.reset(new (std::nothrow) char[comp_size]);
    if (!block) {
      errno = ENOMEM;
      report("malloc comp_buf", f.target);
      ctx.in.discard(comp_size);
      return false;
    }
    int64_t n = ctx.in.read(block.get(), comp_size);
    if (n < 0) {
      report("Socket read error (compressed)", f.target);
      return false;
    }
    if (uint64_t(n) < comp_size) {
      errorf("Unexpected socket EOF (compressed)\n");
      return false;
    }
    block_data = block.get();
  } else {
    ctx.in.consume(comp_size);  // still valid until the next read
  }
  // One spare byte so an empty file still gets a real buffer.
  std::unique_ptr<char[]> out(new (std::nothrow) char[file_size + 1]);
  if (!out) {
    errno = ENOMEM;
    report("malloc decomp_buf", f.target);
    return false;
  }
  int got = LZ4_decompress_safe(block_data, out.get(), int(comp_size), int(file_size));
  if (got < 0 || uint64_t(got) != file_size) {
    errorf("Decompression failed: expected %lu, got %d\n", static_cast<unsigned long>(file_size),
           got);
    return false;
  }
  if (writen(tmp->fd(), out.get(), file_size) != int64_t(file_size)) {
    report("File write error (decompressed)", f.target);
    return false;
  }
  return true;
}

// Decides what becomes of a file whose record and name are in, and consumes its payload.
void store_file(const BatchContext& ctx, const BatchFile& f) {
  if (refuse(f)) {
    discard_payload(ctx, f.rec);
    return;
  }
  // This file may open one more directory: the group is handed over first if that would take
  // it past its cap.
  if (ctx.dirs->group_dirs() >= GROUP_DIRS_MAX) finish_pending(ctx);
  TargetPlace place;
  int opened = ctx.dirs->look_up(f.name, &place);
  if (opened == 0 && copy_is_current(ctx, f, place)) {
    outf("Skip (checksum match): %s\n", f.target.c_str());
    discard_payload(ctx, f.rec);
    return;
  }
  // The content goes to a temporary file beside the target: until it is complete an existing
  // copy stays as it was, and on failure the temporary file is removed.
  PendingFile p{TempFile(), f.target};
  if (opened == 0) opened = open_target(&p.tmp, ctx.dirs, &place, f.rec.mode & 0777);
  if (opened != 0) {
    report(opened == kParentFailed ? "Failed to create parent directory path"
                                   : "Failed to open target file",
           f.target);
    discard_payload(ctx, f.rec);
    return;
  }
  outf("Receiving (pipelined%s): %s (%lu bytes)\n", f.rec.compressed != 0 ? "+compress" : "",
         f.name.c_str(), static_cast<unsigned long>(f.rec.file_size));
  bool ok = payload_is_compressed(f.rec) ? receive_compressed(ctx, f, &p.tmp)
                                         : receive_raw(ctx, f, &p.tmp);
  if (!ok) return;
  ctx.pending->push_back(std::move(p));
  if (ctx.pending->size() >= PENDING_MAX) finish_pending(ctx);
}

FileStep receive_file(const BatchContext& ctx, uint32_t index, bool more) {
  BatchFile f;
  if (ctx.in.read(&f.rec, sizeof f.rec) != int64_t(sizeof f.rec)) {
    errorf("Failed to read pipelined file meta %u\n", index);
    return FileStep::kBroken;
  }
  if (f.rec.name_len > MAX_BATCH_NAME_LEN) {
    errorf("Filename too long: %u bytes\n", f.rec.name_len);
    if (ctx.in.discard(f.rec.name_len) == int64_t(f.rec.name_len)) discard_payload(ctx, f.rec);
    return FileStep::kNext;
  }
  // A small file arrives with the next file's record in one read.
  ctx.in.read_ahead(uint64_t(f.rec.name_len) + payload_length(f.rec) +
                    (more ? sizeof(FileRecord) : 0));
  char name[MAX_BATCH_NAME_LEN + 1];
  if (ctx.in.read(name, f.rec.name_len) != int64_t(f.rec.name_len)) {
    errorf("Failed to read pipelined filename %u\n", index);
    return FileStep::kBroken;
  }
  // The name ends at its first NUL, if any, as a C string would.
  f.name.assign(name, strnlen(name, f.rec.name_len));
  f.target = target_path(ctx.dest.path(), f.name);
  store_file(ctx, f);
  return FileStep::kNext;
}

}  // namespace

BatchResult receive_batch(int fd, const Destination& dest, uint32_t mode, uint32_t* count,
                          FileFlusher* flusher) {
  uint32_t n = 0;
  uint32_t total_name_len = 0;
  uint64_t total_size = 0;
  if (readn(fd, &n, sizeof n) != int64_t(sizeof n) ||
      readn(fd, &total_name_len, sizeof total_name_len) != int64_t(sizeof total_name_len) ||
      readn(fd, &total_size, sizeof total_size) != int64_t(sizeof total_size)) {
    errorf("Failed to read batch header\n");
    return BatchResult::kEndSession;
  }
  if (n > BATCH_MAX_FILES) {
    errorf("Batch count %u exceeds max %d\n", n, int(BATCH_MAX_FILES));
    return BatchResult::kEndSession;
  }
  *count = n;
  std::unique_ptr<char[]> buf(new char[CHUNK_SIZE]);
  BatchStream in(fd);
  std::vector<PendingFile> pending;
  pending.reserve(n);
  SplicePipe pipe;
  TargetDirs dirs(dest);
  BatchContext ctx{in, dest, &dirs, mode != MAGIC_RAW, buf.get(), &pipe, &pending, flusher};
  for (uint32_t i = 0; i < n; ++i) {
    if (receive_file(ctx, i, i + 1 < n) == FileStep::kBroken) break;
  }
  finish_pending(ctx);
  return BatchResult::kContinue;
}

}  // namespace korrin
