// Sealing the datagrams of the UDP data channel when the connection runs TLS: the control
// connection is private and authenticated, and so must be what travels beside it. Each datagram
// (knock or data, exactly as on a plain channel) travels as
//
//   counter (8 bytes, little-endian) | AES-128-GCM ciphertext of the datagram | tag (16 bytes)
//
// under a key and IV exported from the connection's TLS session for this channel's session id
// (docs/protocol.md, "The encrypted mode"). The nonce is the IV with the counter XORed into its
// last 8 bytes; the sender never uses a counter twice, and the receiver drops a datagram whose
// tag does not verify (forged or altered) or whose counter it has seen or that lies below its
// window (replayed). Datagrams flow from client to server only, so one key serves the channel.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "common/wire.h"

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace korrin {

class TlsSession;

inline constexpr size_t UDP_SEAL_COUNTER_SIZE = 8;
inline constexpr size_t UDP_SEAL_TAG_SIZE = 16;
inline constexpr size_t UDP_SEAL_OVERHEAD = UDP_SEAL_COUNTER_SIZE + UDP_SEAL_TAG_SIZE;
// The largest sealed datagram: 1464 bytes, within a 1500-byte MTU over IPv4 (over IPv6 the
// system fragments it).
inline constexpr size_t UDP_SEALED_MAX = UDP_MAX_DATAGRAM + UDP_SEAL_OVERHEAD;
// Counters the receiver remembers below the highest it has accepted (4096, a bit each: about
// 6 MB of datagrams, 48 ms at 1 Gbit/s): more than a path reorders, so nothing genuine is
// dropped as too old but for a datagram that late, which then counts as lost; a replay of
// anything older is refused without remembering it.
inline constexpr uint64_t UDP_REPLAY_WINDOW = 4096;
// Label under which the channel's key and IV are exported from the TLS session.
inline constexpr char UDP_SEAL_LABEL[] = "EXPORTER-korrin-udp-seal";

// The counters a receiver has accepted: the highest, and a bit for each of the
// UDP_REPLAY_WINDOW below it. Not thread-safe.
class ReplayWindow {
 public:
  // True when `counter` was not accepted yet and is not below the window.
  bool fresh(uint64_t counter) const;
  // Notes `counter` as accepted (only after its datagram was opened).
  void accept(uint64_t counter);

 private:
  bool any_ = false;
  uint64_t highest_ = 0;
  uint64_t seen_[UDP_REPLAY_WINDOW / 64] = {};  // bit c % UDP_REPLAY_WINDOW: counter c accepted
};

// One channel's key, IV, counter and replay window. An object either seals (the client) or
// opens (the server), never both. The key is wiped when it goes. Not thread-safe.
class UdpSeal {
 public:
  static constexpr size_t KEY_SIZE = 16;
  static constexpr size_t IV_SIZE = 12;

  // The channel's seal: key and IV exported from `tls` with UDP_SEAL_LABEL and the session id
  // (8 bytes, little-endian) as context, so that every channel of a connection has its own key
  // and a counter that starts again at 0 never meets a nonce used before. Null when OpenSSL
  // refuses.
  static std::unique_ptr<UdpSeal> from_tls(TlsSession& tls, uint64_t session_id);

  // From raw key material (copied). Check ok() before use.
  UdpSeal(const uint8_t key[KEY_SIZE], const uint8_t iv[IV_SIZE]);
  ~UdpSeal();
  UdpSeal(const UdpSeal&) = delete;
  UdpSeal& operator=(const UdpSeal&) = delete;
  bool ok() const { return ctx_ != nullptr; }

  // Seals plain[0, n) (n <= UDP_MAX_DATAGRAM) into out, which has room for
  // n + UDP_SEAL_OVERHEAD bytes, with the next counter. `plain` may be
  // out + UDP_SEAL_COUNTER_SIZE (sealed in place); otherwise the two must not overlap. Returns
  // the sealed size, or 0 when the cipher fails or the counters are used up.
  size_t seal(const uint8_t* plain, size_t n, uint8_t* out);

  // Opens sealed[0, n) into out (room for UDP_MAX_DATAGRAM bytes), which may be
  // sealed + UDP_SEAL_COUNTER_SIZE (opened in place); otherwise the two must not overlap.
  // Returns the datagram's size, or -1 when it must be dropped (out's bytes then mean nothing): shorter than UDP_SEAL_OVERHEAD or longer than
  // UDP_SEALED_MAX, a counter seen before or below the window, or a tag that does not verify.
  ssize_t open(const uint8_t* sealed, size_t n, uint8_t* out);

 private:
  // Runs AES-128-GCM over in[0, n) for `counter` into out, with the tag taken from or written
  // to `tag`. False when the cipher fails or, when opening, the tag does not verify.
  bool crypt(bool encrypt, uint64_t counter, const uint8_t* in, size_t n, uint8_t* out,
             uint8_t* tag);

  EVP_CIPHER_CTX* ctx_ = nullptr;
  uint8_t key_[KEY_SIZE];
  uint8_t iv_[IV_SIZE];
  uint64_t next_ = 0;  // the sender's next counter
  ReplayWindow window_;
};

}  // namespace korrin
