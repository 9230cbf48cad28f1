// Encrypted, authenticated connections: TLS 1.3 with an external pre-shared key derived from
// the shared secret (secret.h), and no certificates. A TlsContext is made once per process from
// the secret; each connection runs the handshake and gets a TlsSession. A Stream is what a
// connection is read and written through: the socket itself when no secret is in use, else
// the TLS session over it, with the same results as the plain calls, so that the code above it
// has one path for both.
#pragma once

#include <openssl/types.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "common/secret.h"

// <openssl/ssl.h> declares it the same way; repeated here to keep that header out of ours.
typedef struct ssl_session_st SSL_SESSION;

namespace korrin {

enum class TlsRole { kClient, kServer };

// How long a handshake may take when the connection has no time-out of its own (60 s): a
// stranger who never completes one must not hold a session for ever.
inline constexpr int TLS_HANDSHAKE_DEFAULT_S = 60;

class TlsSession;

// The settings every connection of the process shares: TLS 1.3 only, AEAD cipher suites with
// SHA-256 (TLS_AES_128_GCM_SHA256, TLS_CHACHA20_POLY1305_SHA256), the pre-shared key with an
// ephemeral (EC)DHE exchange, no session tickets. Immutable once made; thread-safe to use.
class TlsContext {
 public:
  // Derives the pre-shared key from `secret` (HKDF-SHA256, see docs/protocol.md) and builds the
  // context for `role`; the secret itself is not kept. Returns null with *why set (OpenSSL's
  // reason) when OpenSSL refuses.
  static std::unique_ptr<TlsContext> create(const Secret& secret, TlsRole role,
                                            std::string* why);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Runs the handshake on the connected, blocking socket `fd` (not owned; left blocking, its
  // time-outs as they were) and returns its session, or null with *why set to a sentence for
  // the log: the handshake must end within `timeout_s` seconds (0: TLS_HANDSHAKE_DEFAULT_S).
  // A server first looks at the peer's first byte without taking it, so that a client without
  // a secret (its connection options in the clear) is told apart from a wrong secret.
  std::unique_ptr<TlsSession> handshake(int fd, int timeout_s, std::string* why) const;

 private:
  TlsContext() = default;
  static int use_psk(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idlen,
                     SSL_SESSION** sess);
  static int find_psk(SSL* ssl, const unsigned char* identity, size_t identity_len,
                      SSL_SESSION** sess);

  SSL_CTX* ctx_ = nullptr;
  // Carries the key; never handed to a connection (each gets a copy), so never changed once
  // made. OpenSSL wipes the key when a session is freed.
  SSL_SESSION* psk_ = nullptr;
  TlsRole role_ = TlsRole::kClient;
};

// One connection's TLS state after a successful handshake. Owns its SSL object, not the socket,
// which must outlive it. Used by one thread at a time.
class TlsSession {
 public:
  explicit TlsSession(SSL* ssl);
  ~TlsSession();
  TlsSession(const TlsSession&) = delete;
  TlsSession& operator=(const TlsSession&) = delete;

  // Like read(2): the bytes read (at most n, n > 0), 0 at the end of the stream (the peer's
  // close_notify, or the connection closed without one: closed_cleanly() tells), or -1 with
  // errno: EAGAIN when the socket's
  // receive time-out ran out, EPROTO when a record failed (altered, forged, an alert), with
  // failure() saying how, else the socket's error. Retries EINTR.
  int64_t read(void* buf, size_t n);
  // Writes all n bytes in records of the largest size; n, or -1 with errno as for read.
  int64_t write(const void* buf, uint64_t n);
  // True when bytes were taken from the socket but not yet returned by read(): poll(2) on the
  // socket cannot see them.
  bool pending() const;

  // Whether the kernel encrypts what is written (decrypts what is read) on the socket itself,
  // so that sendfile / splice on the socket stay zero-copy. False without the kernel's TLS
  // module.
  bool kernel_send() const;
  bool kernel_recv() const;
  // SSL_sendfile: `n` bytes of `file_fd` from `offset`, only when kernel_send(). Returns the
  // bytes sent, or -1 with errno.
  int64_t sendfile(int file_fd, off_t offset, size_t n);

  // Derives `n` bytes of key material bound to this session, `label` and `context`
  // (SSL_export_keying_material). False when OpenSSL refuses.
  bool export_key(const char* label, const void* context, size_t context_len, uint8_t* out,
                  size_t n);

  // Tells the peer that nothing more follows (close_notify), unless a record failed. One
  // attempt, bounded by the socket's send time-out; failures are ignored.
  void close_notify();

  // Set once a record failed (EPROTO): OpenSSL's reason, e.g. "decryption failed or bad record
  // mac". Empty otherwise.
  const std::string& failure() const { return failure_; }
  // True once read() met the peer's close_notify: the peer ended the stream on purpose, and
  // nothing of it was cut off.
  bool closed_cleanly() const { return closed_cleanly_; }

 private:
  // Maps the result `r` of an SSL call that failed to errno; returns -1, or 0 for the end of
  // the stream, or 1 when the call should be retried (EINTR).
  int fail(int r);

  SSL* ssl_;
  std::string failure_;
  bool closed_cleanly_ = false;
};

// A connection as the programs read and write it: the socket `fd`, through `tls` when that is
// given. Does not own either; cheap to copy. The results follow the plain calls of io.h.
class Stream {
 public:
  explicit Stream(int fd, TlsSession* tls = nullptr) : fd_(fd), tls_(tls) {}

  int fd() const { return fd_; }
  TlsSession* tls() const { return tls_; }

  // Like read(2), retrying EINTR: >0, 0 at the end of the stream, -1 with errno.
  int64_t read_some(void* buf, size_t n) const;
  // Like recv(2) with MSG_DONTWAIT: what has arrived, up to n (0 at the end of the stream), or
  // -1 with errno, EAGAIN when nothing has. Over TLS a record that has begun to arrive is
  // waited for whole, under the socket's time-out: its sender writes it at once.
  int64_t read_available(void* buf, size_t n) const;
  // readn, writen and discardn of io.h on the stream.
  int64_t readn(void* buf, uint64_t n) const;
  int64_t writen(const void* buf, uint64_t n) const;
  int64_t discardn(uint64_t n) const;

  // True when bytes are waiting that poll(2) on fd() cannot show: read before polling.
  bool has_buffered() const { return tls_ != nullptr && tls_->pending(); }
  // Whether splice(2) from fd() gives the stream's bytes: on a plain socket, or on kernel TLS
  // with nothing taken ahead in user space.
  bool takes_splice() const;
  // Whether sendfile() moves a file's bytes without a copy through user space.
  bool takes_sendfile() const { return tls_ == nullptr || tls_->kernel_send(); }
  // sendfile(2), or SSL_sendfile on kernel TLS; only when takes_sendfile(). Advances *offset
  // by the bytes sent. Returns them, or -1 with errno.
  int64_t sendfile(int file_fd, off_t* offset, size_t n) const;

 private:
  int fd_;
  TlsSession* tls_;
};

}  // namespace korrin
