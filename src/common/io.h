// Exact-length I/O on descriptors, directory creation, descriptor ownership, the
// perror-style report used for every system failure, and the buffer sizes of the I/O path
// (they are not part of the wire format). Everything here is stateless and thread-safe unless
// a comment says otherwise.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace korrin {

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

// Reads and throws away exactly n bytes through a CHUNK_SIZE stack buffer. Returns n, a short
// count at the end of the stream, or -1 on an error.
int64_t discardn(int fd, uint64_t n);

// Creates `path` and every missing parent with `mode` (less the umask). EEXIST counts as
// success at every step and existing components are not checked to be directories. The path
// is cut to 2047 bytes and one trailing '/' is dropped. Returns 0, or -1 with errno from the
// failing mkdir; an empty path returns -1 (ENOENT). A path whose parent exists costs one mkdir.
int make_path(const char* path, mode_t mode);

// perror-style report: writes "<step>: <strerror(errno)>\n" to stderr, or
// "<step>: <what>: <strerror(errno)>\n" when `what` (the file or peer concerned) is given, as
// one call so that lines of concurrent threads never interleave. Keeps errno.
void report(const char* step, const std::string& what = {});

// Formats like printf and writes the line to stderr in one call.
void errorf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Formats like printf and writes the line to stdout with one write(2), bypassing stdio: the
// line reaches a pipe or a file at once, and threads that log at the same time neither wait
// for each other on the stdio lock nor interleave within a line.
void outf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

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

}  // namespace korrin
