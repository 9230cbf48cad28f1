// Exact-length I/O on descriptors, directory creation, descriptor ownership, the
// perror-style report used for every system failure, and the buffer sizes of the I/O path
// (they are not part of the wire format). Everything here is stateless and thread-safe unless
// a comment says otherwise.
#pragma once

#include <errno.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace korrin {

// Seconds and nanoseconds, as the kernel's clock, sleep, poll and file-time calls take them
// (the type of a file's modification time).
using KernelTime = decltype(stat::st_mtim);

// `ns` nanoseconds as a KernelTime.
inline KernelTime kernel_time(uint64_t ns) {
  KernelTime t{};
  t.tv_sec = time_t(ns / 1'000'000'000u);
  t.tv_nsec = long(ns % 1'000'000'000u);
  return t;
}

// Bytes of every buffer that holds a path: a destination and a name of up to 1023 bytes each
// (wire.h) joined by '/' fit, with the terminating NUL.
inline constexpr size_t PATH_BUF_SIZE = 2048;
// Unit of every copy between socket and file: large enough to amortise the system calls,
// small enough to live on any thread's stack or in one reused buffer.
inline constexpr size_t CHUNK_SIZE = 65536;
// 4 MiB socket buffers keep a fast link busy across scheduling gaps of either side.
inline constexpr int SOCKET_BUFFER_SIZE = 4 * 1024 * 1024;

// Reads exactly n bytes. Returns n on success; the bytes read so far (0..n-1) when the stream
// ends first; -1 on an error (errno set). Retries EINTR. n == 0 returns 0 without a call.
int64_t readn(int fd, void* buf, uint64_t n);

// Writes exactly n bytes. Returns n, or -1 on any error or a write that moved nothing; never a
// short count. Retries EINTR. Both programs ignore SIGPIPE, so a peer that closed the
// connection gives EPIPE instead of ending the process.
int64_t writen(int fd, const void* buf, uint64_t n);

// Writes exactly n bytes at `offset` of a file (pwrite), going on after a partial write and
// retrying EINTR; the file position does not move, so threads may write disjoint parts of one
// file at once. Returns n, or -1 with errno.
int64_t pwriten(int fd, const void* buf, uint64_t n, uint64_t offset);

// Reads up to n bytes of a file at `offset`, going on after a partial read and retrying EINTR.
// Returns how many arrived before the end of the file or an error (errno set only then); 0
// without a call for n == 0. The file position does not move.
size_t pread_full(int fd, void* buf, size_t n, uint64_t offset);

// Reads and throws away exactly n bytes through a CHUNK_SIZE stack buffer. Returns n, a short
// count at the end of the stream, or -1 on an error.
int64_t discardn(int fd, uint64_t n);

// Creates `path` and every missing parent with `mode` (less the umask). EEXIST counts as
// success at every step and existing components are not checked to be directories. The path
// is cut to 2047 bytes and one trailing '/' is dropped. Returns 0, or -1 with errno from the
// failing mkdir; an empty path returns -1 (ENOENT). A path whose parent exists costs one mkdir.
int make_path(const char* path, mode_t mode);

// Flushes the entries of directory `dir` (which may be an O_PATH descriptor) to stable
// storage: a name just made in it survives a crash. A directory the process may not read
// cannot be opened to be flushed: then, given a descriptor `same_fs` of a file on the same
// file system, the whole file system is flushed through it. Returns 0, or -1 with errno.
int sync_directory(int dir, int same_fs = -1);

// Log lines name files with whatever bytes a peer or a file system gave them, and a name
// holding a newline would otherwise end its line early and forge the next one, or one holding
// ESC drive the terminal. So every line either program writes shows the control characters of
// its text escaped: a newline as the two characters "\n", a tab as "\t", a carriage return as
// "\r", any other byte below 0x20, DEL (0x7F) and each byte of a UTF-8 encoded C1 control
// (U+0080 to U+009F, the bytes C2 80 to C2 9F) as "\xHH" (two lower-case hexadecimal digits),
// and a backslash doubled, so that the original bytes can always be told back. Every other
// byte, UTF-8 text included, is kept. Appends that form of `text` to *out.
void append_printable(std::string* out, std::string_view text);
// The same, as a new string.
std::string printable(std::string_view text);

// perror-style report: writes "<step>: <strerror(errno)>\n" to stderr, or
// "<step>: <what>: <strerror(errno)>\n" when `what` (the file or peer concerned) is given, as
// one call so that lines of concurrent threads never interleave. Keeps errno. The line is
// written as errorf writes it.
void report(const char* step, const std::string& what = {});

// Formats like printf and writes the line, whole however long, to stderr with one write(2).
// Everything but the newlines that begin the text and the one that ends it is shown as
// append_printable shows it: a format's arguments (names) cannot make more than one line.
void errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats like printf and writes the line to stdout with one write(2), bypassing stdio: the
// line reaches a pipe or a file at once, and threads that log at the same time neither wait
// for each other on the stdio lock nor interleave within a line. Escaped as errorf's.
void outf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Appends one line formatted as printf would to *out, whole however long and escaped as
// errorf's: log lines gathered to be written together by write_lines.
void appendf(std::string* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));

// Writes `lines` (whole lines, each ending in '\n') to `fd` in writes of at most PIPE_BUF bytes
// that each end at a line's end: a pipe takes every such write in one piece, so the lines of
// other threads never land inside one, and many lines cost a few writes rather than one each.
// A single line longer than PIPE_BUF goes out whole, alone. Write failures are ignored, as for
// any log line. Nothing is escaped here: whoever gathers the lines puts each name in with
// append_printable (or appendf).
void write_lines(int fd, std::string_view lines);

// Owns one descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes the held descriptor (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Nanoseconds of the monotonic clock: for measuring elapsed time, never for wall-clock time.
uint64_t monotonic_ns();

// Sets TCP_NODELAY and 4 MiB send and receive buffers, ignoring failures: the connection
// works with the system's defaults too.
void tune_tcp_socket(int fd);

// Sets the receive and send time-outs (SO_RCVTIMEO, SO_SNDTIMEO) of a blocking socket to
// `seconds`; 0 leaves them unset (wait for ever). A read or write that has moved nothing for
// that long then fails with EAGAIN, splice included. Returns 0, or -1 with errno.
int set_io_timeouts(int fd, int seconds);

// The socket's receive time-out in milliseconds, 0 when it has none (or for a descriptor that
// is no socket).
int receive_timeout_ms(int fd);

// True for the errno of a read or write that failed because the socket's time-out ran out.
inline bool is_timeout_error(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace korrin
