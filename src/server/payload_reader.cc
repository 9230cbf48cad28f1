#include "server/payload_reader.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <new>

namespace korrin {

namespace {

// Size asked for the splice pipe (1 MiB): each splice call then moves up to that much. The
// system may grant less; the pipe is used at whatever size it has.
constexpr int SPLICE_PIPE_SIZE = 1 << 20;

}  // namespace

// The file side of a copy: writes until a write fails, reports that once, and then drops what
// follows, so that the copy goes on reading and the stream stays in step.
class PayloadReader::FileSink {
 public:
  FileSink(int fd, const std::string& what, ContentHash* hash, uint64_t* at)
      : fd_(fd), what_(what), hash_(hash), at_(at) {}
  int fd() const { return fd_; }
  const std::string& what() const { return what_; }
  // Where the next byte goes in the file, or null: at the file's position.
  uint64_t* at() const { return at_; }

  void write(const char* data, size_t n) {
    if (!failed_) {
      const int64_t r = at_ ? pwriten(fd_, data, n, *at_) : writen(fd_, data, n);
      if (r != int64_t(n)) fail();
      if (at_ && !failed_) *at_ += n;
    }
    if (hash_ && !failed_) hash_->update(data, n);
  }
  // A write failed (errno says why).
  void fail() {
    errno_ = errno;
    report("File write error", what_);
    failed_ = true;
  }
  int error() const { return errno_; }
  // True while the pipe may be spliced into the file; copy_instead() when the file cannot take
  // a splice.
  bool takes_splice() const { return !failed_ && !copy_; }
  void copy_instead() { copy_ = true; }
  Outcome outcome() const { return failed_ ? Outcome::kFileFailed : Outcome::kDone; }

 private:
  int fd_;
  const std::string& what_;
  bool failed_ = false;
  bool copy_ = false;
  int errno_ = 0;
  ContentHash* hash_;
  uint64_t* at_;
};

PayloadReader::PayloadReader(const Stream& stream, ProgressWatch* watch)
    : stream_(stream),
      buf_(new char[READ_AHEAD_SIZE]),
      seat_(watch, stream.fd()),
      limit_ns_(watch ? uint64_t(std::chrono::nanoseconds(watch->limit()).count()) : 0) {}

void PayloadReader::begin_step() {
  waited_ns_ = 0;
  step_bytes_ = 0;
}

void PayloadReader::arm() {
  if (!seat_.watched()) return;
  read_start_ns_ = monotonic_ns();
  // A step that has used up its time still gets one read armed to end at once.
  seat_.arm(read_start_ns_ + (waited_ns_ < limit_ns_ ? limit_ns_ - waited_ns_ : 1));
}

bool PayloadReader::disarm(int64_t got) {
  if (!seat_.watched()) return false;
  const bool expired = seat_.disarm();
  waited_ns_ += monotonic_ns() - read_start_ns_;
  if (got > 0) step_bytes_ += uint64_t(got);
  if (expired) {
    timed_out_ = true;
    stalled_ = step_bytes_ > 0;
    errno = ETIMEDOUT;
    return true;
  }
  if (step_bytes_ >= PROGRESS_BYTES) begin_step();
  return false;
}

int64_t PayloadReader::socket_readn(char* dst, uint64_t n) {
  uint64_t done = 0;
  while (done < n) {
    if (refuse_after_timeout()) return -1;
    // As readn, one call at a time, so that each is armed with what is left of the step.
    arm();
    const int64_t r = stream_.read_some(dst + done, size_t(std::min<uint64_t>(n - done, SIZE_MAX)));
    if (disarm(r)) return -1;
    if (r < 0) {
      note_read_failure();
      return -1;
    }
    if (r == 0) {
      ended_ = true;
      break;
    }
    done += uint64_t(r);
  }
  return int64_t(done);
}

void PayloadReader::note_read_failure() {
  if (!is_timeout_error(errno)) return;
  timed_out_ = true;
  errno = ETIMEDOUT;
}

bool PayloadReader::refuse_after_timeout() {
  if (!timed_out_) return false;
  errno = ETIMEDOUT;
  return true;
}

void PayloadReader::read_ahead(uint64_t n) {
  if (pos_ < end_ || n > READ_AHEAD_SIZE || n == 0 || timed_out_) return;
  // Not readn: what came before an error is kept as well, so that a file that arrived whole
  // is still stored when the connection fails or times out inside the next one's record.
  size_t got = 0;
  while (got < n) {
    arm();
    const int64_t r = stream_.read_some(buf_.get() + got, size_t(n) - got);
    const bool expired = disarm(r);
    if (r > 0) got += size_t(r);
    if (expired) break;
    if (r <= 0) {
      if (r < 0) note_read_failure();
      ended_ = r == 0;
      break;
    }
  }
  pos_ = 0;
  end_ = got;
}

const char* PayloadReader::buffered_data() const { return buf_.get() + pos_; }

void PayloadReader::consume(size_t n) { pos_ += std::min(n, end_ - pos_); }

int64_t PayloadReader::read(void* dst, uint64_t n) {
  size_t from_buf = size_t(std::min<uint64_t>(n, buffered()));
  memcpy(dst, buf_.get() + pos_, from_buf);
  pos_ += from_buf;
  if (from_buf == n) return int64_t(n);
  int64_t r = socket_readn(static_cast<char*>(dst) + from_buf, n - from_buf);
  return r < 0 ? -1 : int64_t(from_buf) + r;
}

int64_t PayloadReader::discard(uint64_t n) {
  size_t from_buf = size_t(std::min<uint64_t>(n, buffered()));
  pos_ += from_buf;
  if (from_buf == n) return int64_t(n);
  // The buffer is empty: it carries what is dropped.
  uint64_t done = from_buf;
  while (done < n) {
    const uint64_t want = std::min<uint64_t>(n - done, READ_AHEAD_SIZE);
    const int64_t r = socket_readn(buf_.get(), want);
    if (r < 0) return -1;
    done += uint64_t(r);
    if (uint64_t(r) < want) break;
  }
  return int64_t(done);
}

Outcome PayloadReader::copy_to_file(int file_fd, uint64_t n, const std::string& what,
                                    int* write_errno, ContentHash* hash, uint64_t* at) {
  FileSink out(file_fd, what, hash, at);
  // A large payload to be hashed is not spliced: it comes through a larger buffer, hashed
  // between the read and the write.
  char* chunk = buf_.get();
  size_t chunk_size = READ_AHEAD_SIZE;
  if (hash && n >= SPLICE_MIN && hash_buffer()) {
    chunk = hash_buf_.get();
    chunk_size = HASHED_CHUNK;
  }
  uint64_t remaining = n;
  while (remaining > 0) {
    // Bytes read ahead go first, written from where they are.
    if (buffered() > 0) {
      size_t take = size_t(std::min<uint64_t>(remaining, buffered()));
      out.write(buffered_data(), take);
      consume(take);
      remaining -= take;
      continue;
    }
    if (!hash && remaining >= SPLICE_MIN && !timed_out_ && stream_.takes_splice() &&
        open_pipe()) {
      std::optional<Outcome> spliced = splice_to(&out, &remaining);
      if (spliced == Outcome::kEndConnection) return Outcome::kEndConnection;
      if (spliced) continue;  // every byte moved
    }
    // The buffer is empty: it carries the chunk.
    uint64_t want = std::min<uint64_t>(remaining, chunk_size);
    if (!read_chunk(chunk, want, what)) return Outcome::kEndConnection;
    out.write(chunk, size_t(want));
    remaining -= want;
  }
  if (write_errno) *write_errno = out.error();
  return out.outcome();
}

Outcome PayloadReader::compare_with(ExistingCopy* copy, uint64_t n, uint64_t* equal,
                                    const std::string& what, ContentHash* hash) {
  *equal = 0;
  if (buffered() >= n) {
    if (copy->compare(0, buffered_data(), n) == n) {
      if (hash) hash->update(buffered_data(), size_t(n));
      consume(size_t(n));
      *equal = n;
    }
    return Outcome::kDone;
  }
  while (*equal < n) {
    if (buffered() == 0) {
      // The buffer is empty: it carries the chunk, and keeps what follows a difference.
      uint64_t want = std::min<uint64_t>(n - *equal, READ_AHEAD_SIZE);
      if (!read_chunk(buf_.get(), want, what)) return Outcome::kEndConnection;
      pos_ = 0;
      end_ = size_t(want);
    }
    size_t take = size_t(std::min<uint64_t>(n - *equal, buffered()));
    uint64_t same = copy->compare(*equal, buffered_data(), take);
    if (hash) hash->update(buffered_data(), size_t(same));
    consume(size_t(same));
    *equal += same;
    if (same < take) break;
  }
  return Outcome::kDone;
}

bool PayloadReader::read_chunk(char* into, uint64_t n, const std::string& what) {
  int64_t got = socket_readn(into, n);
  if (got < 0) {
    report("Socket read error", what);
    return false;
  }
  if (uint64_t(got) < n) {
    errorf("Unexpected socket EOF\n");
    return false;
  }
  return true;
}

bool PayloadReader::hash_buffer() {
  if (!hash_buf_) hash_buf_.reset(new (std::nothrow) char[HASHED_CHUNK]);
  return hash_buf_ != nullptr;
}

bool PayloadReader::open_pipe() {
  if (splice_refused_) return false;
  if (pipe_read_.valid()) return true;
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) {
    splice_refused_ = true;
    return false;
  }
  pipe_read_.reset(p[0]);
  pipe_write_.reset(p[1]);
  int size = fcntl(p[1], F_SETPIPE_SZ, SPLICE_PIPE_SIZE);
  if (size <= 0) size = fcntl(p[1], F_GETPIPE_SZ);
  if (size <= 0) size = 65536;
  pipe_size_ = size_t(size);
  return true;
}

std::optional<Outcome> PayloadReader::splice_to(FileSink* out, uint64_t* remaining) {
  bool moved_any = false;
  while (*remaining > 0) {
    size_t want = size_t(std::min<uint64_t>(*remaining, pipe_size_));
    arm();
    ssize_t in = splice(stream_.fd(), nullptr, pipe_write_.get(), nullptr, want, SPLICE_F_MOVE);
    if (disarm(in)) {
      report("Socket read error", out->what());
      return Outcome::kEndConnection;
    }
    if (in < 0 && errno == EINTR) continue;
    if (in < 0 && !moved_any && (errno == EINVAL || errno == ENOSYS)) {
      splice_refused_ = true;  // a property of the socket: later payloads are copied at once
      return std::nullopt;
    }
    if (in < 0) {
      note_read_failure();
      report("Socket read error", out->what());
      return Outcome::kEndConnection;
    }
    if (in == 0) {
      ended_ = true;
      errorf("Unexpected socket EOF\n");
      return Outcome::kEndConnection;
    }
    moved_any = true;
    *remaining -= uint64_t(in);
    if (!drain_pipe(out, size_t(in))) {
      report("Socket read error", out->what());
      // What is left in the pipe belongs to no later payload.
      pipe_read_.reset();
      pipe_write_.reset();
      return Outcome::kEndConnection;
    }
  }
  return Outcome::kDone;
}

bool PayloadReader::drain_pipe(FileSink* out, size_t n) {
  while (n > 0) {
    if (out->takes_splice()) {
      loff_t off = out->at() ? loff_t(*out->at()) : 0;
      ssize_t moved =
          splice(pipe_read_.get(), nullptr, out->fd(), out->at() ? &off : nullptr, n, SPLICE_F_MOVE);
      if (moved > 0) {
        if (out->at()) *out->at() += uint64_t(moved);
        n -= size_t(moved);
        continue;
      }
      if (moved < 0 && errno == EINTR) continue;
      if (moved < 0 && (errno == EINVAL || errno == ENOSYS)) {
        out->copy_instead();
      } else {
        if (moved == 0) errno = EIO;
        out->fail();
      }
    }
    // The buffer is empty while a payload is spliced: it carries what the file cannot take
    // by splice, or what is dropped after a write failure.
    ssize_t got = ::read(pipe_read_.get(), buf_.get(), std::min(n, READ_AHEAD_SIZE));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    out->write(buf_.get(), size_t(got));
    n -= size_t(got);
  }
  return true;
}

bool read_ext_record(PayloadReader& in, uint32_t min_length, uint32_t max_length, const char* what,
                     std::string* body) {
  uint32_t length = 0;
  if (in.read(&length, sizeof length) != int64_t(sizeof length)) {
    errorf("Failed to read %s record\n", what);
    return false;
  }
  // Bounds what one record may make us read into memory.
  if (length < min_length || length > max_length) {
    errorf("Refused %s record of %u bytes\n", what, length);
    return false;
  }
  body->assign(length, '\0');
  if (in.read(body->data(), length) != int64_t(length)) {
    errorf("Failed to read %s record\n", what);
    return false;
  }
  return true;
}

}  // namespace korrin
