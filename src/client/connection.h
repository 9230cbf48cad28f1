// One client connection: its state (sockets, UDP channel, compression gauge), opening it on the
// first of the server's addresses that answers, and its reads and writes under the time-out.
// The worker that owns a Connection passes it to the batch and UDP senders; nothing in it is
// shared with other workers but the run's state it counts in (run_state.h), and nothing here
// is thread-safe beyond that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/compression_gauge.h"
#include "client/results.h"
#include "client/run_state.h"
#include "client/send_window.h"
#include "common/io.h"
#include "common/net_address.h"
#include "common/tls.h"
#include "common/udp_seal.h"

namespace korrin {

struct Connection {
  explicit Connection(const ConnectionScope& s) : scope(s), results(s) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // The run it counts in, its index in "[thread N]" lines, whether the run is quiet.
  const ConnectionScope scope;
  RunState& run() const { return *scope.run; }
  // What the connection's options record told the receiver: raw mode (-r: every file sent,
  // no quick checksums) and whether payloads may be compressed.
  bool raw = false;
  bool compress = true;
  UniqueFd tcp;             // control connection to the server
  std::unique_ptr<TlsSession> tls;  // TLS over tcp once the handshake is done; null: plain
  NetAddress server;        // the address tcp is connected to
  std::string peer;         // the server as log lines name it: "host:port", "[v6]:port"
  int timeout_s = 0;        // seconds a read or write on tcp may wait; 0: for ever
  std::string cc;           // TCP congestion control connect_first asks for; empty: the
                            // kernel's default
  bool timed_out = false;   // a read or write gave up after timeout_s; set by note_failure
  bool udp_active = false;  // file contents go over the UDP data channel; set only by
                            // open_udp_channel
  UniqueFd udp;             // the channel's socket once opened
  NetAddress udp_addr;      // server address with the channel's UDP port
  uint64_t session_id = 0;  // from the channel reply
  std::unique_ptr<UdpSeal> udp_seal;  // seals every datagram when there is TLS; else null
  bool udp_gso = true;      // the UDP socket may send several datagrams per call (UDP GSO);
                            // cleared when the kernel or the device refuses it
  PathState udp_path;       // the channel's window and RTT, carried from file to file
  CompressionGauge gauge;   // whether LZ4 pays on this connection
  uint32_t caps = 0;        // extensions agreed by the greeting (CAP_*); 0: base protocol
  bool on_this_host = false;  // the server is reached without a network (peer_on_this_host)
  uint64_t next_seq = 0;    // with CAP_RESULTS: the number of the next entry sent
  ResultReader results;     // with CAP_RESULTS: entries waiting for their result
  // The receiver has shown that it serves this connection: the TLS handshake succeeded, or it
  // answered the greeting or a UDP request. In the base protocol with batches it never says a
  // word, so a connection it ends is then one it may have refused at accept.
  bool answered = false;
  // Without CAP_RESULTS nothing confirms a batch file: the files (and their content bytes)
  // sent in batches on this connection count as stored only once the receiver has confirmed
  // the end of the session (see confirm_end_of_session).
  uint64_t unconfirmed_files = 0;
  uint64_t unconfirmed_bytes = 0;

  // Called right after a read, write or sendfile on tcp failed, with errno as the call left
  // it. A blocking socket fails with EAGAIN only when SO_SNDTIMEO or SO_RCVTIMEO ran out:
  // then sets timed_out and turns errno into ETIMEDOUT, so that the failing step's report
  // says "Connection timed out". Returns whether it was the time-out.
  bool note_failure();

  // What every read and write of the connection goes through: tcp, over tls when there is.
  Stream stream() const { return Stream(tcp.get(), tls.get()); }

  // writen / readn on stream() (same results), with a failure passed through note_failure.
  // Under the run's rate limit the bytes go in pieces of RateLimit::piece(), each once the
  // limit lets it (pace); all of them count in RunState::wire_bytes.
  int64_t write_all(const void* buf, uint64_t n);
  int64_t read_all(void* buf, uint64_t n);

  // Before `n` bytes go on any socket of the connection: waits for as long as the run's rate
  // limit says (--bwlimit). After they went, sent() counts them in RunState::wire_bytes.
  void pace(uint64_t n) { korrin::pace(run().limit, n); }
  void sent(uint64_t n) { run().wire_bytes.fetch_add(n, std::memory_order_relaxed); }

  // Writes "STEP: PEER: REASON" on stderr for a read or write on tcp that failed (`ended`: the
  // stream ended where bytes were due; else errno as the call left it, after note_failure).
  // Nothing for a time-out: the worker says that once. A connection that the receiver closed
  // or reset before it ever answered gets REFUSED_REASON, its most likely cause; a TLS record
  // that failed, OpenSSL's reason.
  void report_failure(const char* step, bool ended = false) const;
};

// Why a connection that the receiver ended before answering anything most likely ended: a
// server refuses a peer outside its --allow, or one without its secret, by closing the
// connection at once, which a base-protocol sender cannot tell from any other end.
inline constexpr char REFUSED_REASON[] =
    "closed by the receiver before the greeting: not allowed, or it requires a secret?";

// After DONE: half-closes conn's write side and reads until the receiver ends the connection,
// which it does once the session is over. True when that end confirms that every byte sent
// (DONE included) was taken by the session: over TLS, the server's close_notify; on a plain
// connection, an orderly close (end of stream) that acknowledged all of them with no reset
// after it. A receiver that closes with bytes of ours unread, or before they arrived (one that
// refused us, or reads only the magic of DONE), resets the connection instead. Otherwise false
// (reported, as report_failure does; a time-out is noted on conn, not reported).
bool confirm_end_of_session(Connection& conn);

// The server as the client's lines name it: the host as given on the command line and the
// port, an IPv6 literal in brackets ("10.0.0.1:8082", "[::1]:8082", "localhost:8082").
std::string peer_label(const std::string& host, int port);

// The host to resolve from -h: "[::1]" names the address ::1; anything else is itself.
std::string host_to_resolve(const std::string& host);

// Opens conn->tcp to the first of `addrs` (in their order) that accepts a connection, each
// attempt waiting at most conn->timeout_s seconds (0: as long as the system does), and sets
// the socket's send and receive time-outs to conn->timeout_s; each socket asks for the
// congestion control conn->cc before it connects (set_congestion). On success sets conn->server
// and returns true. When no address works, reports every attempt's failure on stderr, one
// line each naming conn->peer (and the address when that differs from it), e.g.
// "connect: localhost:8082 ([::1]:8082): Connection refused", and returns false. Failures of
// addresses before the one that works are not reported.
bool connect_first(const std::vector<NetAddress>& addrs, Connection* conn);

}  // namespace korrin
