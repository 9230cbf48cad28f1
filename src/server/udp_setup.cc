#include "server/udp_setup.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <string>

#include "common/io.h"
#include "common/wire.h"

namespace korrin {
namespace {

constexpr uint64_t NS_PER_MS = 1000000;

// All 64 bits from the kernel's cryptographic source: the session id is the only thing that
// ties a datagram to this session, so it must not be guessable.
bool draw_session_id(uint64_t* id) {
  uint8_t buf[sizeof *id];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t r = getrandom(buf + got, sizeof buf - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    got += size_t(r);
  }
  memcpy(id, buf, sizeof buf);
  return true;
}

// Where the channel's socket binds: the control connection's own address with port 0. The
// client sends its knock and its blocks to the address it reached over TCP, so the channel
// waits there, in that family and on no other interface. A control connection that is not IP
// (a socket pair in tests) gets the IPv4 wildcard. False with errno when getsockname fails.
bool channel_address(int tcp_fd, NetAddress* out) {
  NetAddress local;
  local.len = sizeof local.storage;
  if (getsockname(tcp_fd, local.get(), &local.len) != 0) return false;
  if (local.family() != AF_INET && local.family() != AF_INET6) {
    parse_numeric_address("0.0.0.0", 0, &local);
  }
  local.set_port(0);
  *out = local;
  return true;
}

// An IP endpoint reduced to what tells two apart: address bytes (4 for IPv4, mapped or not;
// 16 for IPv6), port and IPv6 scope.
struct Endpoint {
  uint8_t addr[16];
  size_t addr_len;
  uint16_t port;  // network order
  uint32_t scope;
};

bool endpoint_of(const NetAddress& a, Endpoint* e) {
  if (a.family() == AF_INET && a.len >= socklen_t(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    memcpy(&v4, &a.storage, sizeof v4);
    memcpy(e->addr, &v4.sin_addr, 4);
    e->addr_len = 4;
    e->port = v4.sin_port;
    e->scope = 0;
    return true;
  }
  if (a.family() == AF_INET6 && a.len >= socklen_t(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    memcpy(&v6, &a.storage, sizeof v6);
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr);
    e->addr_len = mapped ? 4 : 16;
    memcpy(e->addr, v6.sin6_addr.s6_addr + (mapped ? 12 : 0), e->addr_len);
    e->port = v6.sin6_port;
    e->scope = mapped ? 0 : v6.sin6_scope_id;
    return true;
  }
  return false;
}

bool same_endpoint(const NetAddress& from, const NetAddress& peer, bool with_port) {
  Endpoint a, b;
  return endpoint_of(from, &a) && endpoint_of(peer, &b) && a.addr_len == b.addr_len &&
         (!with_port || a.port == b.port) && a.scope == b.scope &&
         memcmp(a.addr, b.addr, a.addr_len) == 0;
}

// What waiting for the knock came to.
enum class Knock {
  kTaken,     // *from holds the knock's source
  kTimedOut,  // none valid before the deadline
  kClosed,    // the peer closed the control connection
  kFailed,    // poll or recvfrom failed (errno set)
};

struct KnockWait {
  int sock;                     // the channel's socket
  int tcp;                      // the control connection
  uint64_t session_id;
  UdpSeal* seal;                // null on a plain channel
  const NetAddress* host;       // the knock must come from this host; null: from anywhere
  uint64_t deadline_ns;         // monotonic
  uint64_t ignored = 0;         // datagrams that were no valid knock
};

// Takes datagrams as they come until one is a valid knock from w->host, the deadline passes or
// the peer closes the control connection (seen only once the datagrams queued before are
// taken). A flood of other datagrams keeps it busy no longer than the deadline.
Knock wait_for_knock(KnockWait* w, NetAddress* from) {
  // Room for a sealed knock; what is longer is cut, and then fails to open or is still a knock
  // (bytes past the reserved ones are not read).
  uint8_t wire[sizeof(KnockDatagram) + UDP_SEAL_OVERHEAD];
  uint8_t plain[UDP_MAX_DATAGRAM];  // as much as open() may write
  while (true) {
    const uint64_t now = monotonic_ns();
    if (now >= w->deadline_ns) return Knock::kTimedOut;
    // Rounded up, so that the last wait does not spin at 0 ms.
    const int wait_ms = int((w->deadline_ns - now + NS_PER_MS - 1) / NS_PER_MS);
    // POLLRDHUP alone on the control connection: bytes a peer sends there too early are left
    // for the session, and only its end wakes the wait.
    pollfd p[2] = {{w->sock, POLLIN, 0}, {w->tcp, POLLRDHUP, 0}};
    if (poll(p, 2, wait_ms) < 0) {
      if (errno == EINTR) continue;
      return Knock::kFailed;
    }
    if (p[0].revents) {
      while (monotonic_ns() < w->deadline_ns) {
        from->len = sizeof from->storage;
        ssize_t n = recvfrom(w->sock, w->seal ? wire : plain,
                             w->seal ? sizeof wire : sizeof(KnockDatagram), MSG_DONTWAIT,
                             from->get(), &from->len);
        if (n < 0) {
          if (errno == EINTR) continue;
          if (errno == EAGAIN || errno == EWOULDBLOCK) break;
          return Knock::kFailed;
        }
        // -1 for a sealed datagram that is not genuine (forged, altered, replayed).
        if (w->seal) n = w->seal->open(wire, size_t(n), plain);
        if (n >= 0 && is_knock(plain, size_t(n), w->session_id) &&
            (w->host == nullptr || same_host(*from, *w->host))) {
          return Knock::kTaken;
        }
        ++w->ignored;
      }
    }
    if (p[1].revents & (POLLRDHUP | POLLHUP | POLLERR)) return Knock::kClosed;
  }
}

}  // namespace

bool is_knock(const uint8_t* d, size_t n, uint64_t session_id) {
  if (n < UDP_KNOCK_MIN_SIZE) return false;
  uint32_t magic;
  uint64_t id;
  memcpy(&magic, d, sizeof magic);
  memcpy(&id, d + sizeof magic, sizeof id);
  return magic == MAGIC_UDP_KNOCK && id == session_id;
}

bool same_source(const NetAddress& from, const NetAddress& peer) {
  return same_endpoint(from, peer, true);
}

bool same_host(const NetAddress& from, const NetAddress& peer) {
  return same_endpoint(from, peer, false);
}

int setup_udp_session(const Stream& tcp, UdpChannel* out, std::chrono::milliseconds knock_wait) {
  // Built aside and moved into *out only on success, so a failed second setup leaves the
  // session's existing channel as it was.
  NetAddress addr;
  if (!channel_address(tcp.fd(), &addr)) {
    report("getsockname of the control connection failed");
    return -1;
  }
  UniqueFd sock(socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    report("UDP socket creation failed");
    return -1;
  }
  // An IPv6 socket binds an IPv4-mapped address only when it is not IPv6-only, whatever the
  // system's default for new sockets.
  if (addr.family() == AF_INET6) {
    int zero = 0;
    setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  }
  if (bind(sock.get(), addr.get(), addr.len) != 0) {
    report("UDP bind failed", format_host(addr.get(), addr.len));
    return -1;
  }
  int size = SOCKET_BUFFER_SIZE;
  setsockopt(sock.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  setsockopt(sock.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  addr.len = sizeof addr.storage;
  if (getsockname(sock.get(), addr.get(), &addr.len) != 0) {
    report("getsockname failed");
    return -1;
  }
  uint32_t port = uint32_t(addr.port());

  uint64_t session_id = 0;
  if (!draw_session_id(&session_id)) {
    report("getrandom");
    return -1;
  }

  std::unique_ptr<UdpSeal> seal;
  if (tcp.tls() != nullptr) {
    seal = UdpSeal::from_tls(*tcp.tls(), session_id);
    if (!seal) {
      errorf("Cannot derive the UDP channel's key from the TLS session\n");
      return -1;
    }
  }

  uint32_t code = RESP_USE_UDP;
  ChannelReply reply{};
  reply.udp_port = port;
  reply.session_id = session_id;
  if (tcp.writen(&code, sizeof code) < 0 || tcp.writen(&reply, sizeof reply) < 0) {
    return -1;
  }
  outf("UDP port bound to %u. Waiting for knock with Session ID: %lu...\n", port,
         (unsigned long)session_id);

  // The knock comes from the host the control connection came from; a control connection
  // that is not IP (a socket pair in tests) names no host.
  NetAddress control_peer;
  control_peer.len = sizeof control_peer.storage;
  const bool known_host =
      getpeername(tcp.fd(), control_peer.get(), &control_peer.len) == 0 &&
      (control_peer.family() == AF_INET || control_peer.family() == AF_INET6);
  const int wait_ms = int(std::max<int64_t>(knock_wait.count(), 1));
  KnockWait wait{sock.get(), tcp.fd(), session_id, seal.get(),
                 known_host ? &control_peer : nullptr,
                 monotonic_ns() + uint64_t(wait_ms) * NS_PER_MS};
  NetAddress from;
  const Knock knock = wait_for_knock(&wait, &from);
  const std::string who = known_host ? format_host(control_peer.get(), control_peer.len)
                                     : std::string("the client");
  if (knock == Knock::kFailed) {
    report("UDP knock wait failed", who);
    return -1;
  }
  if (knock == Knock::kClosed) {
    errorf("UDP knock: %s closed the connection before knocking\n", who.c_str());
    return -1;
  }
  if (knock == Knock::kTimedOut) {
    errorf("UDP knock timeout: no knock from %s within %d ms (%lu other datagrams ignored)\n",
           who.c_str(), wait_ms, static_cast<unsigned long>(wait.ignored));
    return -1;
  }

  code = RESP_OK;
  if (tcp.writen(&code, sizeof code) < 0) return -1;
  outf("UDP Session established successfully.\n");
  out->sock = std::move(sock);
  out->session_id = session_id;
  out->peer = from;
  out->seal = std::move(seal);
  return 0;
}

}  // namespace korrin
