// Opening the UDP data channel of a server session (MAGIC_UDP_REQUEST already read).
#pragma once

#include <cstdint>

#include "common/io.h"
#include "common/net_address.h"

namespace korrin {

struct UdpChannel {
  UniqueFd sock;            // bound UDP socket; receives only
  uint64_t session_id = 0;  // from the system's cryptographic random source
  NetAddress peer;          // source of the knock; datagrams from elsewhere are ignored
};

// Binds a UDP socket on a port the system chooses, at the address `tcp_fd` was reached at (in
// its family: IPv4, IPv6, or IPv4-mapped IPv6 for an IPv4 client of a dual-stack listener; the
// IPv4 wildcard when `tcp_fd` is not an IP socket), answers RESP_USE_UDP and the channel reply
// on `tcp_fd`, waits up to 30 s for the knock and answers RESP_OK. Returns 0 with *out filled,
// or -1 after reporting, with no socket left open (the caller then writes RESP_ERROR).
int setup_udp_session(int tcp_fd, UdpChannel* out);

// Changes how long setup_udp_session waits for the knock (30000 ms unless changed). For tests
// and fuzzing, which must not hold a session for 30 s; takes effect for setups started later.
void set_knock_wait_ms(int ms);

}  // namespace korrin
