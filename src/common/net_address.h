// Socket addresses of either family: resolving a host for the client, and writing an address
// the way log lines show it. Stateless and thread-safe.
#pragma once

#include <sys/socket.h>

#include <string>
#include <vector>

namespace korrin {

// One IPv4 or IPv6 socket address with its length, as the socket calls take it.
struct NetAddress {
  sockaddr_storage storage{};
  socklen_t len = 0;

  const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
  sockaddr* get() { return reinterpret_cast<sockaddr*>(&storage); }
  int family() const { return storage.ss_family; }
  // The port in host order; 0 for a family without one.
  int port() const;
  // Changes the port (host order) of an IPv4 or IPv6 address.
  void set_port(int port);
};

// Every address `host` stands for on TCP port `port`, in the resolver's order: a literal of
// either family gives itself; a name gives what the resolver returns (IPv4 and IPv6). Returns
// an empty list when nothing resolves; `*error` (when given) then holds the resolver's reason.
std::vector<NetAddress> resolve_host(const std::string& host, int port,
                                     std::string* error = nullptr);

// Parses a numeric IPv4 or IPv6 address (no name lookup) with `port`. False when `text` is
// neither.
bool parse_numeric_address(const std::string& text, int port, NetAddress* out);

// "192.0.2.7:8082" for IPv4, "[2001:db8::7]:8082" for IPv6; an IPv4-mapped IPv6 address (an
// IPv4 peer on a dual-stack socket) is shown as the IPv4 address it carries.
std::string format_address(const sockaddr* addr, socklen_t len);
// The same without the port: "192.0.2.7", "2001:db8::7".
std::string format_host(const sockaddr* addr, socklen_t len);

// True when the connected socket `fd` reaches its peer without a network: the peer is a
// loopback address, or the same address as the socket's own end (a server on this host reached
// by one of its addresses). False when either address cannot be read.
bool peer_on_this_host(int fd);

}  // namespace korrin
