#include "common/io.h"

#include <errno.h>
#include <fcntl.h>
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

int sync_directory(int dir, int same_fs) {
  // fsync refuses an O_PATH descriptor: the directory itself, opened from it.
  UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.valid()) return ::fsync(fd.get());
  if (errno == EACCES && same_fs >= 0) return ::syncfs(same_fs);
  return -1;
}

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

namespace {

// True for a byte that append_printable shows escaped; `next` is the byte after it (0 at the
// end of the text), which tells a UTF-8 encoded C1 control.
bool needs_escape(unsigned char c, unsigned char next) {
  return c < 0x20 || c == 0x7F || c == '\\' || (c == 0xC2 && next >= 0x80 && next <= 0x9F);
}

bool any_to_escape(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (needs_escape(static_cast<unsigned char>(text[i]), next)) return true;
  }
  return false;
}

void append_hex(std::string* out, unsigned char c) {
  static const char digits[] = "0123456789abcdef";
  const char esc[4] = {'\\', 'x', digits[c >> 4], digits[c & 0xF]};
  out->append(esc, sizeof esc);
}

// The newlines a line begins with (a blank line before it, as the summary has) and the one it
// ends with belong to the format; the text between them is escaped.
struct LineParts {
  size_t lead;  // newlines at the start
  std::string_view body;
  bool ends;  // with a newline
};
LineParts split_line(std::string_view line) {
  size_t lead = 0;
  while (lead < line.size() && line[lead] == '\n') ++lead;
  const bool ends = line.size() > lead && line.back() == '\n';
  return {lead, line.substr(lead, line.size() - lead - (ends ? 1 : 0)), ends};
}

void append_line(std::string* out, std::string_view line) {
  const LineParts parts = split_line(line);
  out->append(parts.lead, '\n');
  append_printable(out, parts.body);
  if (parts.ends) out->push_back('\n');
}

// Appends printf's text for `fmt` and `ap` to *out, whole however long.
void vappendf(std::string* out, const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  char text[512];
  const int n = vsnprintf(text, sizeof text, fmt, ap);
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

// Formats one line and writes it, escaped, to `fd` with one write(2). Most lines fit the stack
// buffer and hold nothing to escape: they go out as formatted, without a copy.
void write_line(int fd, const char* fmt, va_list ap) {
  va_list again;
  va_copy(again, ap);
  char text[PATH_BUF_SIZE + 512];
  const int n = vsnprintf(text, sizeof text, fmt, ap);
  if (n >= 0 && size_t(n) < sizeof text &&
      !any_to_escape(split_line(std::string_view(text, size_t(n))).body)) {
    writen(fd, text, size_t(n));
  } else if (n >= 0) {
    std::string formatted;
    vappendf(&formatted, fmt, again);
    std::string line;
    append_line(&line, formatted);
    writen(fd, line.data(), line.size());
  }
  va_end(again);
}

void write_line_to(int fd, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void write_line_to(int fd, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_line(fd, fmt, ap);
  va_end(ap);
}

}  // namespace

void append_printable(std::string* out, std::string_view text) {
  size_t plain = 0;  // the first byte not appended yet
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const unsigned char next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    if (!needs_escape(c, next)) continue;
    out->append(text.data() + plain, i - plain);
    switch (c) {
      case '\n':
        out->append("\\n");
        break;
      case '\t':
        out->append("\\t");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case 0xC2:  // a C1 control: both of its bytes
        append_hex(out, c);
        append_hex(out, next);
        ++i;
        break;
      default:
        append_hex(out, c);
    }
    plain = i + 1;
  }
  out->append(text.data() + plain, text.size() - plain);
}

std::string printable(std::string_view text) {
  std::string out;
  append_printable(&out, text);
  return out;
}

void report(const char* step, const std::string& what) {
  const int saved = errno;
  if (what.empty()) {
    write_line_to(STDERR_FILENO, "%s: %s\n", step, strerror(saved));
  } else {
    write_line_to(STDERR_FILENO, "%s: %s: %s\n", step, what.c_str(), strerror(saved));
  }
  errno = saved;
}

void errorf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_line(STDERR_FILENO, fmt, ap);
  va_end(ap);
}

void outf(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  write_line(STDOUT_FILENO, fmt, ap);
  va_end(ap);
}

void appendf(std::string* out, const char* fmt, ...) {
  const size_t at = out->size();
  va_list ap;
  va_start(ap, fmt);
  vappendf(out, fmt, ap);
  va_end(ap);
  // Formatted in place; only a line with something to escape is put in again.
  if (!any_to_escape(split_line(std::string_view(*out).substr(at)).body)) return;
  const std::string line = out->substr(at);
  out->resize(at);
  append_line(out, line);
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
