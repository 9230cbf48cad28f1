#include "client/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <linux/sockios.h>
#include <poll.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>

#include "common/congestion.h"
#include "common/wire.h"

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

// True when the plain connection `fd`, whose end of stream was just read, took every byte we
// wrote: no error (a reset) is pending on it, and nothing is left unacknowledged but our own
// FIN, which counts one in the kernel's unacknowledged sequence space (SIOCOUTQ).
bool peer_took_everything(int fd) {
  int err = 0;
  socklen_t len = sizeof err;
  if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  int unacked = 0;
  return ioctl(fd, SIOCOUTQ, &unacked) == 0 && unacked <= 1;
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
  // Unlimited, the bytes go in one call: a batch is one write.
  const uint64_t piece = run().limit.limited() ? run().limit.piece() : n;
  const char* p = static_cast<const char*>(buf);
  uint64_t done = 0;
  do {
    const uint64_t len = std::min(piece, n - done);
    pace(len);
    if (stream().writen(p + done, len) < 0) {
      note_failure();
      return -1;
    }
    sent(len);
    done += len;
  } while (done < n);
  return int64_t(n);
}

int64_t Connection::read_all(void* buf, uint64_t n) {
  const int64_t r = stream().readn(buf, n);
  if (r < 0) note_failure();
  return r;
}

void Connection::report_failure(const char* step, bool ended) const {
  if (timed_out) return;
  const int err = errno;
  const bool closed = ended || err == EPIPE || err == ECONNRESET;
  if (closed && !answered) {
    errorf("%s: %s: %s\n", step, peer.c_str(), REFUSED_REASON);
  } else if (tls && !tls->failure().empty()) {
    errorf("%s: %s: TLS: %s\n", step, peer.c_str(), tls->failure().c_str());
  } else if (ended) {
    errorf("%s: %s: the receiver ended the connection\n", step, peer.c_str());
  } else {
    report(step, peer);
  }
  errno = err;
}

bool confirm_end_of_session(Connection& conn) {
  // Our side ends at the TCP level only, without a close_notify the server would not read.
  shutdown(conn.tcp.get(), SHUT_WR);
  char buf[256];
  const Stream stream = conn.stream();
  int64_t r;
  // What the receiver may still send (nothing, in either protocol) is read and dropped.
  while ((r = stream.read_some(buf, sizeof buf)) > 0) {
  }
  if (r < 0 && conn.note_failure()) return false;
  if (conn.tls) {
    // The server sends close_notify only after a session that ended with DONE. An alert (it
    // refused a record altered on the way), a reset or an end without one fails.
    if (r == 0 && conn.tls->closed_cleanly()) return true;
    std::string how = r == 0 ? "without close_notify" : strerror(errno);
    if (r < 0 && !conn.tls->failure().empty()) how = conn.tls->failure();
    errorf("TLS: %s ended the connection before the session was over: %s\n", conn.peer.c_str(),
           how.c_str());
    return false;
  }
  // Results confirm every file, link and directory of a connection that agreed them: its end
  // adds nothing to that.
  if (conn.caps & CAP_RESULTS) return true;
  if (r == 0 && peer_took_everything(conn.tcp.get())) return true;
  if (r == 0) errno = ECONNRESET;
  if (conn.answered) {
    errorf("end of session: %s: the receiver ended the connection before it had read the DONE "
           "record (%s)\n",
           conn.peer.c_str(), strerror(errno));
  } else {
    conn.report_failure("end of session");
  }
  return false;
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
