// The server's listening socket: one address given with --bind, or every interface of both
// families through one dual-stack IPv6 socket, falling back to IPv4 alone on a host without
// IPv6.
#pragma once

#include <sys/socket.h>

#include <string>

#include "common/io.h"

namespace korrin {

// Pending connections the kernel may hold while every session slot is taken (the system caps
// it at net.core.somaxconn): the accept loop leaves connections there rather than accepting
// them into threads it may not start yet.
inline constexpr int LISTEN_BACKLOG = SOMAXCONN;

struct Listener {
  UniqueFd sock;
  // What it listens on, for the log: "[::]:8082 (IPv4 and IPv6)", "0.0.0.0:8082 (IPv4 only:
  // ...)", "127.0.0.1:8082". The port is the one bound, also when 0 asked the system for one.
  std::string description;
  int port = 0;
};

// Listens on `bind_addr` (a numeric IPv4 or IPv6 address; an IPv6 one serves IPv6 alone) or,
// when it is empty, on [::] with IPV6_V6ONLY off, so that IPv4 peers arrive as IPv4-mapped
// addresses; where IPv6 cannot be had (socket() fails with EAFNOSUPPORT, or bind with
// EADDRNOTAVAIL) on 0.0.0.0 instead. Returns the listener, or one whose socket is invalid
// after reporting the failing step.
Listener open_listener(const std::string& bind_addr, int port);

}  // namespace korrin
