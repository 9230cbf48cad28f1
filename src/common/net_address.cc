/*
 * Converts between text, host names and the binary socket addresses the system calls take. Both
 * ways of building an address, from a numeric literal or from a resolver entry, fill in the family
 * first and then go through set_port, which picks the field to write by family. Formatting works
 * on a raw sockaddr and its length, so it also serves addresses filled in by the kernel. The check
 * for a local peer compares formatted text rather than bytes.
 */
#include "common/net_address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <string.h>

namespace korrin {

int NetAddress::port() const {
  if (family() == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&storage)->sin_port);
  if (family() == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage)->sin6_port);
  }
  return 0;
}

// Port 70000 is stored as 4464 (70000 - 65536). An address of another family, or one whose family
// is not set yet, is left unchanged.
void NetAddress::set_port(int port) {
  // Only the low 16 bits name a port, as with the command line's -p.
  const uint16_t p = htons(uint16_t(port));
  if (family() == AF_INET) reinterpret_cast<sockaddr_in*>(&storage)->sin_port = p;
  if (family() == AF_INET6) reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port = p;
}

bool parse_numeric_address(const std::string& text, int port, NetAddress* out) {
  // Built in a local, so *out keeps its old value when the text is neither kind of address.
  NetAddress a;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&a.storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&a.storage);
  if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    a.len = sizeof *v4;
  } else if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    a.len = sizeof *v6;
  } else {
    return false;
  }
  a.set_port(port);
  *out = a;
  return true;
}

std::vector<NetAddress> resolve_host(const std::string& host, int port, std::string* error) {
  std::vector<NetAddress> found;
  NetAddress literal;
  if (parse_numeric_address(host, port, &literal)) {
    found.push_back(literal);
    return found;
  }
  addrinfo hints{};  // ai_family 0: IPv4 and IPv6 addresses alike
  // Without a socket type the resolver would list the same address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) {
    if (error != nullptr) *error = gai_strerror(rc);
    return found;
  }
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // The length check keeps the memcpy below within `storage`.
    if ((ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ||
        ai->ai_addrlen > sizeof(sockaddr_storage)) {
      continue;
    }
    NetAddress a;
    memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
    a.len = ai->ai_addrlen;
    // getaddrinfo was given no service, so its entries carry no port until this call.
    a.set_port(port);
    found.push_back(a);
  }
  freeaddrinfo(res);
  if (found.empty() && error != nullptr) *error = "no IPv4 or IPv6 address";
  return found;
}

std::string format_host(const sockaddr* addr, socklen_t len) {
  // "?" stays as the result for another family or a length too short for the family claimed.
  char text[INET6_ADDRSTRLEN] = "?";
  if (addr->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
  } else if (addr->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      inet_ntop(AF_INET, &a6.s6_addr[12], text, sizeof text);
    } else {
      inet_ntop(AF_INET6, &a6, text, sizeof text);
    }
  }
  return text;
}

std::string format_address(const sockaddr* addr, socklen_t len) {
  std::string host = format_host(addr, len);
  int port = 0;
  bool bracket = false;
  if (addr->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    port = ntohs(reinterpret_cast<const sockaddr_in*>(addr)->sin_port);
  } else if (addr->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(addr);
    port = ntohs(v6->sin6_port);
    // Brackets keep the colons of an IPv6 address apart from the one before the port; a mapped
    // address is printed as IPv4 and needs none.
    bracket = !IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr);
  }
  return (bracket ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

bool peer_on_this_host(int fd) {
  NetAddress self, peer;
  // The calls below read `len` as the room available and overwrite it with the address's real
  // length.
  self.len = peer.len = sizeof(sockaddr_storage);
  if (getsockname(fd, self.get(), &self.len) != 0 || getpeername(fd, peer.get(), &peer.len) != 0) {
    return false;
  }
  const std::string peer_host = format_host(peer.get(), peer.len);
  // Two ends of some other family would both format as "?" and wrongly compare equal further down.
  if (peer_host == "?") return false;
  // format_host shows an IPv4-mapped address as the IPv4 one, so both families compare alike.
  if (peer_host == "::1" || peer_host.rfind("127.", 0) == 0) return true;
  return peer_host == format_host(self.get(), self.len);
}

}  // namespace korrin
