#include "server/allow_list.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <string.h>

namespace korrin {

namespace {

// True when the first `bits` bits of a and b agree.
bool same_prefix(const uint8_t* a, const uint8_t* b, unsigned bits) {
  unsigned whole = bits / 8;
  if (memcmp(a, b, whole) != 0) return false;
  unsigned rest = bits % 8;
  // At /32 or /128 whole equals the address length, so a[whole] must not be read.
  if (rest == 0) return true;
  // For a /20, whole is 2 and rest is 4: the mask 0xF0 compares the third byte's upper half.
  uint8_t mask = uint8_t(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

}  // namespace

bool AllowList::add(const std::string& cidr) {
  std::string addr = cidr;
  long bits = -1;
  size_t slash = cidr.find('/');
  if (slash != std::string::npos) {
    addr = cidr.substr(0, slash);
    std::string count = cidr.substr(slash + 1);
    // With one to three digits only, strtol meets no sign and cannot overflow.
    if (count.empty() || count.size() > 3 ||
        count.find_first_not_of("0123456789") != std::string::npos) {
      return false;
    }
    bits = strtol(count.c_str(), nullptr, 10);
  }
  Prefix p{};
  in6_addr a6{};
  if (inet_pton(AF_INET, addr.c_str(), p.addr) == 1) {
    p.v6 = false;
    if (bits < 0) bits = 32;
    if (bits > 32) return false;
  } else if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) {
    if (bits < 0) bits = 128;
    if (bits > 128) return false;
    if (IN6_IS_ADDR_V4MAPPED(&a6) && bits >= 96) {
      p.v6 = false;
      memcpy(p.addr, &a6.s6_addr[12], 4);
      bits -= 96;
    } else {
      p.v6 = true;
      memcpy(p.addr, &a6, 16);
    }
  } else {
    return false;
  }
  p.bits = unsigned(bits);
  prefixes_.push_back(p);
  return true;
}

bool AllowList::admits(const sockaddr* peer, socklen_t len) const {
  if (prefixes_.empty()) return true;
  bool v6 = false;
  const uint8_t* addr = nullptr;
  if (peer->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    addr = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(peer)->sin_addr);
  } else if (peer->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    const in6_addr& a6 = reinterpret_cast<const sockaddr_in6*>(peer)->sin6_addr;
    v6 = !IN6_IS_ADDR_V4MAPPED(&a6);
    addr = v6 ? a6.s6_addr : &a6.s6_addr[12];
  } else {
    return false;
  }
  for (const Prefix& p : prefixes_) {
    if (p.v6 == v6 && same_prefix(p.addr, addr, p.bits)) return true;
  }
  return false;
}

}  // namespace korrin
