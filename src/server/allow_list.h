// Which peers the server serves: a list of IPv4 and IPv6 prefixes given with --allow. An empty
// list admits everyone. An IPv4 peer seen on a dual-stack socket (an IPv4-mapped IPv6
// address) is matched against the IPv4 prefixes. Read-only once built: thread-safe.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>
#include <vector>

namespace korrin {

class AllowList {
 public:
  // Adds "ADDR/BITS" or a bare "ADDR" (one host), IPv4 or IPv6, numeric. An IPv4-mapped IPv6
  // prefix ("::ffff:10.0.0.0/104") is kept as the IPv4 prefix it names. Returns false, adding
  // nothing, for text that is not such a prefix (bits beyond the family's width included).
  bool add(const std::string& cidr);

  bool empty() const { return prefixes_.empty(); }
  // True when the list is empty or a prefix covers the peer's address.
  bool admits(const sockaddr* peer, socklen_t len) const;

 private:
  struct Prefix {
    bool v6;
    uint8_t addr[16];  // the first 4 bytes for IPv4
    unsigned bits;
  };
  std::vector<Prefix> prefixes_;
};

}  // namespace korrin
