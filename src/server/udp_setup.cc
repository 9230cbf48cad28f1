#include "server/udp_setup.h"

#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <atomic>

#include "common/io.h"
#include "common/wire.h"

namespace korrin {
namespace {

// How long the server waits for the client's knock. The knock is sent once, right after the
// channel reply, so a client that is alive knocks within a round trip; 30 s leaves room for a
// stalled peer without holding the session for ever.
std::atomic<int> g_knock_wait_ms{30000};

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

}  // namespace

void set_knock_wait_ms(int ms) { g_knock_wait_ms.store(ms > 0 ? ms : 1); }

int setup_udp_session(int tcp_fd, UdpChannel* out) {
  // Built aside and moved into *out only on success, so a failed second setup leaves the
  // session's existing channel as it was.
  NetAddress addr;
  if (!channel_address(tcp_fd, &addr)) {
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

  uint32_t code = RESP_USE_UDP;
  ChannelReply reply{};
  reply.udp_port = port;
  reply.session_id = session_id;
  if (writen(tcp_fd, &code, sizeof code) < 0 || writen(tcp_fd, &reply, sizeof reply) < 0) {
    return -1;
  }
  outf("UDP port bound to %u. Waiting for knock with Session ID: %lu...\n", port,
         (unsigned long)session_id);

  int wait_ms = g_knock_wait_ms.load();
  timeval tv{};
  tv.tv_sec = wait_ms / 1000;
  tv.tv_usec = (wait_ms % 1000) * 1000;
  setsockopt(sock.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  uint8_t buf[sizeof(KnockDatagram)];
  NetAddress from;
  ssize_t n;
  do {
    from.len = sizeof from.storage;
    n = recvfrom(sock.get(), buf, sizeof buf, 0, from.get(), &from.len);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    report("UDP knock timeout or recvfrom failed");
    return -1;
  }
  // Exactly one datagram is looked at: anything but our knock ends the setup.
  uint32_t magic = 0;
  uint64_t knock_id = 0;
  if (size_t(n) >= UDP_KNOCK_MIN_SIZE) {
    memcpy(&magic, buf, sizeof magic);
    memcpy(&knock_id, buf + sizeof magic, sizeof knock_id);
  }
  if (size_t(n) < UDP_KNOCK_MIN_SIZE || magic != MAGIC_UDP_KNOCK || knock_id != session_id) {
    errorf("Invalid UDP knock magic or session ID\n");
    return -1;
  }

  code = RESP_OK;
  if (writen(tcp_fd, &code, sizeof code) < 0) return -1;
  outf("UDP Session established successfully.\n");
  out->sock = std::move(sock);
  out->session_id = session_id;
  out->peer = from;
  return 0;
}

}  // namespace korrin
