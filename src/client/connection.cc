#include "client/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include "common/congestion.h"

namespace korrin {
namespace {

constexpr uint64_t NS_PER_S = 1000000000;
constexpr uint64_t NS_PER_MS = 1000000;

// Connects `fd` to `to`, waiting at most timeout_s seconds (0: as long as the system does).
// The socket is non-blocking only during the attempt: a blocking connect could not be
// bounded without also bounding every later write by SO_SNDTIMEO at the same time. Returns 0,
// or -1 with errno; ETIMEDOUT from the kernel and from our own bound are told apart by
// `*our_bound`.
int connect_within(int fd, const NetAddress& to, int timeout_s, bool* our_bound) {
  *our_bound = false;
  const int flags = fcntl(fd, F_GETFL);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  // EINTR leaves the attempt going on in the background, like EINPROGRESS.
  if (connect(fd, to.get(), to.len) != 0) {
    if (errno != EINPROGRESS && errno != EINTR) return -1;
    const uint64_t deadline = monotonic_ns() + uint64_t(timeout_s) * NS_PER_S;
    while (true) {
      int wait_ms = -1;
      if (timeout_s > 0) {
        const uint64_t now = monotonic_ns();
        if (now >= deadline) {
          *our_bound = true;
          errno = ETIMEDOUT;
          return -1;
        }
        wait_ms = int(std::min<uint64_t>((deadline - now + NS_PER_MS - 1) / NS_PER_MS, INT_MAX));
      }
      pollfd p{fd, POLLOUT, 0};
      const int ready = poll(&p, 1, wait_ms);
      if (ready > 0) break;
      if (ready < 0 && errno != EINTR) return -1;
    }
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return -1;
    if (err != 0) {
      errno = err;
      return -1;
    }
  }
  return fcntl(fd, F_SETFL, flags);
}

// One address that did not work, reported only when none does.
struct Failure {
  const char* step;
  std::string where;
  int error;
  bool timed_out;  // our own bound ran out
};

}  // namespace

bool Connection::note_failure() {
  if (!is_timeout_error(errno)) return false;
  timed_out = true;
  errno = ETIMEDOUT;
  return true;
}

int64_t Connection::write_all(const void* buf, uint64_t n) {
  const int64_t r = stream().writen(buf, n);
  if (r < 0) note_failure();
  return r;
}

int64_t Connection::read_all(void* buf, uint64_t n) {
  const int64_t r = stream().readn(buf, n);
  if (r < 0) note_failure();
  return r;
}

std::string peer_label(const std::string& host, int port) {
  // Only an IPv6 literal has a colon; "[::1]" comes with its brackets already.
  const bool bare_v6 = host.find(':') != std::string::npos && host.front() != '[';
  return (bare_v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::string host_to_resolve(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return host.substr(1, host.size() - 2);
  }
  return host;
}

bool connect_first(const std::vector<NetAddress>& addrs, Connection* conn) {
  std::vector<Failure> failures;
  for (const NetAddress& to : addrs) {
    std::string where = conn->peer;
    const std::string shown = format_address(to.get(), to.len);
    if (shown != where) where += " (" + shown + ")";
    bool our_bound = false;
    const char* step = "socket";
    UniqueFd fd(socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.valid()) {
      tune_tcp_socket(fd.get());
      if (!conn->cc.empty()) set_congestion(fd.get(), conn->cc);
      int one = 1;
      setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      step = "connect";
      if (connect_within(fd.get(), to, conn->timeout_s, &our_bound) == 0) {
        step = "set socket time-outs";
        if (set_io_timeouts(fd.get(), conn->timeout_s) == 0) {
          conn->tcp = std::move(fd);
          conn->server = to;
          return true;
        }
      }
    }
    failures.push_back(Failure{step, where, errno, our_bound});
  }
  if (failures.empty()) errorf("connect: %s: no address to connect to\n", conn->peer.c_str());
  for (const Failure& f : failures) {
    if (f.timed_out) {
      errorf("%s: %s: Connection timed out (no answer for %d s)\n", f.step, f.where.c_str(),
             conn->timeout_s);
    } else {
      errno = f.error;
      report(f.step, f.where);
    }
  }
  return false;
}

}  // namespace korrin
