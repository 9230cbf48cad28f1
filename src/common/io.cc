/*
 * Wraps descriptor calls so that short transfers are continued and interrupted ones retried, while
 * other errors end the call. Discarding input and writing standard output build on those loops.
 * The rest makes directory paths, formats messages and sets socket options.
 */
#include "common/io.h"

#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace korrin {

// Returns less than n only when the stream ends first, so callers compare the result with n. A
// failure, which includes an expired receive timeout on a socket, gives -1 and loses the count of
// bytes already read.
int64_t readn(int fd, void* buf, uint64_t n) {
  uint64_t done = 0;
  auto* p = static_cast<char*>(buf);
  while (done < n) {
    ssize_t r = ::read(fd, p + done, n - done);
    if (r > 0) {
      done += uint64_t(r);
    } else if (r == 0) {
      return int64_t(done);
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return int64_t(n);
}

// Returns n or -1, never a partial count. After a failure part of the data may already be out, so
// a framed stream cannot simply be continued.
int64_t writen(int fd, const void* buf, uint64_t n) {
  uint64_t done = 0;
  const auto* p = static_cast<const char*>(buf);
  while (done < n) {
    ssize_t r = ::write(fd, p + done, n - done);
    if (r > 0) {
      done += uint64_t(r);
    } else if (r == 0) {
      return -1;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return int64_t(n);
}

int64_t pwriten(int fd, const void* buf, uint64_t n, uint64_t offset) {
  uint64_t done = 0;
  const auto* p = static_cast<const char*>(buf);
  while (done < n) {
    // Buffer and file position advance together: when 3 of 10 bytes went to offset 100, the next
    // call writes 7 at 103.
    ssize_t r = ::pwrite(fd, p + done, n - done, off_t(offset + done));
    if (r > 0) {
      done += uint64_t(r);
    } else if (r == 0) {
      errno = EIO;
      return -1;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return int64_t(n);
}

size_t pread_full(int fd, void* buf, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, static_cast<char*>(buf) + done, n - done, off_t(offset + done));
    if (r > 0) {
      // An error and the end of the file both just stop the loop; the caller sees only how many
      // bytes it got.
      done += size_t(r);
    } else if (r == 0 || errno != EINTR) {
      break;
    }
  }
  return done;
}

int64_t discardn(int fd, uint64_t n) {
  char buf[CHUNK_SIZE];
  uint64_t done = 0;
  while (done < n) {
    // Never asks for more than is left to discard, so whatever follows those n bytes stays in the
    // stream for the next reader.
    uint64_t want = n - done < CHUNK_SIZE ? n - done : CHUNK_SIZE;
    int64_t r = readn(fd, buf, want);
    if (r < 0) return -1;
    done += uint64_t(r);
    if (uint64_t(r) < want) break;
  }
  return int64_t(done);
}

namespace {

// mkdir that counts an existing entry as made.
bool made(const char* path, mode_t mode) { return ::mkdir(path, mode) == 0 || errno == EEXIST; }

// Makes buf[0, len) (NUL-terminated there) and its missing parents. The common case, a
// directory that exists already or whose parent does, costs one mkdir; only a missing parent
// makes it walk up, one component at a time.
int make_dirs(char* buf, size_t len, mode_t mode) {
  if (made(buf, mode)) return 0;
  if (errno != ENOENT) return -1;
  size_t slash = len;
  while (slash > 0 && buf[slash - 1] != '/') --slash;  // start of the last component
  while (slash > 0 && buf[slash - 1] == '/') --slash;  // back over the slashes before it
  if (slash == 0) return -1;  // nothing above it to make: errno stays ENOENT
  // The path is cut in place, so one buffer serves every level. For a/b/c where only a exists, the
  // tries are a/b/c, a/b (made), then a/b/c again. The saved character goes back even when the
  // parent failed.
  char saved = buf[slash];
  buf[slash] = '\0';
  int r = make_dirs(buf, slash, mode);
  buf[slash] = saved;
  if (r != 0) return -1;
  // The path may have been made by another thread in the meantime; that counts as success too.
  return made(buf, mode) ? 0 : -1;
}

}  // namespace

int make_path(const char* path, mode_t mode) {
  char buf[PATH_BUF_SIZE];
  size_t len = strnlen(path, sizeof buf - 1);
  memcpy(buf, path, len);
  buf[len] = '\0';
  if (len == 0) {
    errno = ENOENT;
    return -1;
  }
  if (buf[len - 1] == '/') buf[--len] = '\0';
  return make_dirs(buf, len, mode);
}

void report(const char* step, const std::string& what) {
  // Taken before anything else, as formatting and writing may change errno, and put back at the
  // end so that the caller can still act on it.
  int saved = errno;
  char line[PATH_BUF_SIZE + 512];
  if (what.empty()) {
    snprintf(line, sizeof line, "%s: %s\n", step, strerror(saved));
  } else {
    snprintf(line, sizeof line, "%s: %s: %s\n", step, what.c_str(), strerror(saved));
  }
  fputs(line, stderr);
  errno = saved;
}

void errorf(const char* fmt, ...) {
  // The line is composed first and handed over in one fputs, which locks the stream, so lines from
  // several threads do not mix.
  char line[PATH_BUF_SIZE + 512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  fputs(line, stderr);
}

void outf(const char* fmt, ...) {
  char line[PATH_BUF_SIZE + 512];
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  // The first vsnprintf uses up ap, so a second pass needs a copy taken beforehand.
  va_copy(again, ap);
  int n = vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  if (n >= 0 && size_t(n) < sizeof line) {
    // Goes straight to the descriptor, past stdio's buffer; text left in that buffer by printf
    // would come out later.
    writen(STDOUT_FILENO, line, size_t(n));
  } else if (n >= 0) {
    // A line longer than the stack buffer (a long path) is formatted whole on the heap rather
    // than cut, so that it keeps its end and its newline.
    std::string longer(size_t(n) + 1, '\0');
    vsnprintf(longer.data(), longer.size(), fmt, again);
    writen(STDOUT_FILENO, longer.data(), size_t(n));
  }
  va_end(again);
}

void appendf(std::string* out, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  va_list again;
  va_copy(again, ap);
  // Texts of up to 511 bytes take this path through the stack; longer ones are formatted a second
  // time.
  char text[512];
  const int n = vsnprintf(text, sizeof text, fmt, ap);
  va_end(ap);
  if (n >= 0 && size_t(n) < sizeof text) {
    out->append(text, size_t(n));
  } else if (n >= 0) {
    // Formatted again in place, with room for the terminating NUL, which is then dropped.
    const size_t at = out->size();
    out->resize(at + size_t(n) + 1);
    vsnprintf(out->data() + at, size_t(n) + 1, fmt, again);
    out->resize(at + size_t(n));
  }
  va_end(again);
}

// Splits the text into writes that end after a newline and, where lines allow, hold at most
// PIPE_BUF bytes: a pipe shared by several writers keeps such a write in one piece. A longer line
// is passed whole to writen and may be interleaved.
void write_lines(int fd, std::string_view lines) {
  size_t at = 0;
  while (at < lines.size()) {
    size_t end = lines.size();
    if (end - at > PIPE_BUF) {
      // With at = 0 and a PIPE_BUF of 4096 the search starts at index 4095, so a newline found
      // there makes a piece of exactly 4096 bytes. A match before `at` belongs to a piece already
      // written.
      size_t nl = lines.rfind('\n', at + PIPE_BUF - 1);
      if (nl == std::string_view::npos || nl < at) nl = lines.find('\n', at);  // one long line
      end = nl == std::string_view::npos ? lines.size() : nl + 1;
    }
    writen(fd, lines.data() + at, end - at);
    at = end;
  }
}

// The held descriptor is closed first, so `fd` must not be that same one. A negative value leaves
// the object empty.
void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// Meant for differences: the clock's starting point is arbitrary, but changes to the wall clock do
// not move it.
uint64_t monotonic_ns() {
  return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

// Results are ignored because these options only tune speed. TCP_NODELAY lets small records leave
// without waiting for earlier data to be acknowledged.
void tune_tcp_socket(int fd) {
  int one = 1;
  int size = SOCKET_BUFFER_SIZE;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
}

// Zero or less leaves the socket's timeouts as they are. Otherwise a read or write that stays
// blocked for that long fails, and readn or writen returns -1.
int set_io_timeouts(int fd, int seconds) {
  if (seconds <= 0) return 0;
  timeval tv{};
  tv.tv_sec = seconds;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return -1;
  return setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int receive_timeout_ms(int fd) {
  timeval tv{};
  socklen_t len = sizeof tv;
  if (getsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, &len) != 0) return 0;
  // A timeout of 2 s and 500,000 us gives 2500. The result 0 stands for no timeout as well as for
  // a failed query.
  return int(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

}  // namespace korrin
