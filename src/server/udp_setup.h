// Opening the UDP data channel of a server session (MAGIC_UDP_REQUEST already read).
#pragma once

#include <chrono>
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
// the channel reply on `tcp`, waits up to `knock_wait` (at least 1 ms) for the knock and answers
// RESP_OK. Returns 0
// with *out filled, or -1 after reporting, with no socket left open (the caller then writes
// RESP_ERROR). Over TLS the channel's datagrams are sealed (udp_seal.h): the knock must open
// with the key exported for this session id, and out->seal opens the rest.
//
// The first valid knock is taken: one that is_knock() accepts, from the host of the control
// connection's peer (any port; any host when `tcp` is not an IP socket). Every other datagram
// is ignored, so that a stray one, or one that a third host sends to the new port, cannot end
// the setup; so are the copies of the knock that a client sends while it waits (the receive
// loop drops those that come later). The wait also ends, failing, when the peer closes the
// control connection.
int setup_udp_session(const Stream& tcp, UdpChannel* out, std::chrono::milliseconds knock_wait);

// Whether the `n` bytes at `d` (opened already on a sealed channel) are a knock for
// `session_id`: at least UDP_KNOCK_MIN_SIZE bytes, MAGIC_UDP_KNOCK and the session id; the
// reserved bytes are not looked at.
bool is_knock(const uint8_t* d, size_t n, uint64_t session_id);

// True when a datagram from `from` comes from `peer` (the knock's source): the same address and
// port, an IPv4-mapped IPv6 address counting as the IPv4 address it carries; IPv6 addresses
// must also agree in their scope (the interface of a link-local address). False for any other
// family.
bool same_source(const NetAddress& from, const NetAddress& peer);
// The same without the port: `from` is on the host `peer` names.
bool same_host(const NetAddress& from, const NetAddress& peer);

}  // namespace korrin
