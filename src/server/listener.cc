#include "server/listener.h"

#include <errno.h>
#include <netinet/in.h>

#include "common/net_address.h"

namespace korrin {

namespace {

// Binds and listens on `addr`. `dual_stack` clears IPV6_V6ONLY on an IPv6 socket, otherwise it
// is set, so that a bound IPv6 address never takes IPv4 peers too. Returns the socket, or an
// invalid one with errno from the failing step in *step.
UniqueFd bind_and_listen(const NetAddress& addr, bool dual_stack, const char** step) {
  UniqueFd sock(::socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) {
    *step = "socket creation failed";
    return sock;
  }
  int one = 1;
  if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    *step = "setsockopt SO_REUSEADDR failed";
    return UniqueFd();
  }
  if (addr.family() == AF_INET6) {
    int v6only = dual_stack ? 0 : 1;
    if (setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only) != 0) {
      *step = "setsockopt IPV6_V6ONLY failed";
      return UniqueFd();
    }
  }
  if (::bind(sock.get(), addr.get(), addr.len) != 0) {
    *step = "bind failed";
    return UniqueFd();
  }
  if (::listen(sock.get(), LISTEN_BACKLOG) != 0) {
    *step = "listen failed";
    return UniqueFd();
  }
  return sock;
}

// The port the socket is bound to, or `fallback` when it cannot be read.
int bound_port(int sock, int fallback) {
  NetAddress a;
  a.len = sizeof a.storage;
  if (getsockname(sock, a.get(), &a.len) != 0) return fallback;
  return a.port();
}

}  // namespace

Listener open_listener(const std::string& bind_addr, int port) {
  Listener l;
  const char* step = "";
  NetAddress addr;
  const char* families = "";  // what the log line adds after the address
  if (!bind_addr.empty()) {
    // The command line checked it already; a failure here is reported like a bind failure.
    if (!parse_numeric_address(bind_addr, port, &addr)) {
      errno = EINVAL;
      report("bind failed", bind_addr);
      return l;
    }
    l.sock = bind_and_listen(addr, false, &step);
  } else {
    parse_numeric_address("::", port, &addr);
    l.sock = bind_and_listen(addr, true, &step);
    families = " (IPv4 and IPv6)";
    // A kernel without IPv6 refuses the socket; one with IPv6 switched off may refuse the
    // address. Anything else (the port taken, no permission) would fail for IPv4 as well.
    if (!l.sock.valid() && (errno == EAFNOSUPPORT || errno == EADDRNOTAVAIL)) {
      families = errno == EAFNOSUPPORT ? " (IPv4 only: IPv6 is not supported here)"
                                       : " (IPv4 only: no IPv6 address to listen on)";
      parse_numeric_address("0.0.0.0", port, &addr);
      l.sock = bind_and_listen(addr, false, &step);
    }
  }
  if (!l.sock.valid()) {
    report(step, format_address(addr.get(), addr.len));
    return l;
  }
  l.port = bound_port(l.sock.get(), port);
  addr.set_port(l.port);
  l.description = format_address(addr.get(), addr.len) + families;
  return l;
}

}  // namespace korrin
