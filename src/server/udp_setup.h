// Opening the UDP data channel of a server session (MAGIC_UDP_REQUEST already read).
#pragma once

#include <cstdint>

#include "common/io.h"
#include "common/net_address.h"
#include "common/tls.h"
#include "common/udp_seal.h"

namespace korrin {

struct UdpChannel {
  UniqueFd sock;            // bound UDP socket; receives only
  uint64_t session_id = 0;  // from the system's cryptographic random source
  NetAddress peer;          // source of the knock; datagrams from elsewhere are ignored
  // Opens every datagram when the control connection runs TLS (its replay window moves on
  // with each one opened); null on a plain connection.
  std::unique_ptr<UdpSeal> seal;
};

// Binds a UDP socket on a port the system chooses, at the address the control connection `tcp`
// was reached at (in its family: IPv4, IPv6, or IPv4-mapped IPv6 for an IPv4 client of a
// dual-stack listener; the IPv4 wildcard when it is not an IP socket), answers RESP_USE_UDP and
// the channel reply on `tcp`, waits up to 30 s for the knock and answers RESP_OK. Returns 0
// with *out filled, or -1 after reporting, with no socket left open (the caller then writes
// RESP_ERROR). Over TLS the channel's datagrams are sealed (udp_seal.h): the knock must open
// with the key exported for this session id, and out->seal opens the rest.
int setup_udp_session(const Stream& tcp, UdpChannel* out);

// Changes how long setup_udp_session waits for the knock (30000 ms unless changed). For tests
// and fuzzing, which must not hold a session for 30 s; takes effect for setups started later.
void set_knock_wait_ms(int ms);

}  // namespace korrin
