#include "common/tls.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <openssl/bio.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/kdf.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "common/io.h"

namespace korrin {

namespace {

// The name the client gives its key in the ClientHello. There is one key per secret, so the
// name only tells our key from another program's; it reveals nothing of the secret.
constexpr char PSK_IDENTITY[] = "korrin-psk-1";
// HKDF-SHA256 from the secret to the key: the salt and the label keep this key apart from any
// other use the secret may ever be put to.
constexpr char PSK_SALT[] = "korrin";
constexpr char PSK_LABEL[] = "korrin tls13 external psk";
constexpr size_t PSK_SIZE = 32;
// AEAD suites whose hash is SHA-256, the hash the key is bound to: AES-GCM first (hardware
// support almost everywhere), ChaCha20-Poly1305 for machines without it.
constexpr char CIPHER_SUITES[] = "TLS_AES_128_GCM_SHA256:TLS_CHACHA20_POLY1305_SHA256";
constexpr unsigned char PSK_CIPHER_ID[2] = {0x13, 0x01};  // TLS_AES_128_GCM_SHA256
// The first byte of a TLS record that carries a handshake message.
constexpr unsigned char TLS_HANDSHAKE_RECORD = 0x16;

// OpenSSL reads ahead up to this much (64 KiB, four full records) per system call rather than
// a record header and a record at a time: large files arrive in 16 KiB records, and one
// connection on loopback took a 1 GiB file at about 650 MB/s with read-ahead against 490 MB/s
// without. Each record is decrypted in this buffer and then copied out of it, so it pays to
// keep it within the core's own cache: with 256 KiB the receiver of a 1 GiB file on two cores
// spent about 5 % more CPU time, and took 7 % longer, than with 64 KiB.
constexpr size_t READ_BUFFER = 64 << 10;

constexpr uint64_t NS_PER_S = 1000000000;
constexpr uint64_t NS_PER_MS = 1000000;

// OpenSSL's reason for the oldest error on this thread's queue, which is then cleared.
std::string openssl_reason(const char* fallback) {
  const unsigned long e = ERR_peek_error();
  const char* reason = e != 0 ? ERR_reason_error_string(e) : nullptr;
  ERR_clear_error();
  return reason != nullptr ? reason : fallback;
}

struct KdfCtxFree {
  void operator()(EVP_KDF_CTX* c) const { EVP_KDF_CTX_free(c); }
};

// The pre-shared key: HKDF-SHA256(salt PSK_SALT, key = secret, info PSK_LABEL), 32 bytes.
bool derive_psk(const Secret& secret, uint8_t* out) {
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  if (kdf == nullptr) return false;
  std::unique_ptr<EVP_KDF_CTX, KdfCtxFree> kctx(EVP_KDF_CTX_new(kdf));
  EVP_KDF_free(kdf);
  if (!kctx) return false;
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.bytes),
                                        sizeof secret.bytes),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<char*>(PSK_SALT),
                                        sizeof PSK_SALT - 1),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(PSK_LABEL),
                                        sizeof PSK_LABEL - 1),
      OSSL_PARAM_construct_end()};
  return EVP_KDF_derive(kctx.get(), out, PSK_SIZE, params) == 1;
}

// Puts a socket back into blocking mode, with its other flags as they were, on every way out of
// a handshake.
class NonBlocking {
 public:
  explicit NonBlocking(int fd) : fd_(fd), flags_(fcntl(fd, F_GETFL)) {
    ok_ = flags_ >= 0 && fcntl(fd, F_SETFL, flags_ | O_NONBLOCK) == 0;
  }
  ~NonBlocking() {
    if (ok_) fcntl(fd_, F_SETFL, flags_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_;
  int flags_;
  bool ok_ = false;
};

// Why a handshake that OpenSSL ended with `err` failed, in words for the log, with what it most
// likely means for our two programs.
std::string handshake_failure(int err, TlsRole role) {
  if (err == SSL_ERROR_SSL) {
    const int reason = ERR_GET_REASON(ERR_peek_error());
    std::string text = openssl_reason("TLS error");
    if (reason == SSL_R_BINDER_DOES_NOT_VERIFY) {
      return "the client did not prove this server's secret (" + text +
             "): it holds another one, or the handshake was altered on the way";
    }
    // A server refuses a key whose proof (the binder) fails with one of these alerts.
    if (role == TlsRole::kClient && (reason == SSL_R_SSLV3_ALERT_ILLEGAL_PARAMETER ||
                                     reason == SSL_R_TLSV1_ALERT_DECRYPT_ERROR)) {
      return "the server refused our key: it holds a different secret (" + text + ")";
    }
    if (role == TlsRole::kClient && reason == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
      return "the server closed the connection: is it running without --secret-file?";
    }
    return text;
  }
  // The connection broke or closed under the handshake.
  const int saved = errno;
  ERR_clear_error();
  if (role == TlsRole::kClient) {
    return std::string("the server closed the connection") +
           (saved != 0 ? std::string(" (") + strerror(saved) + ")" : "") +
           ": is it running without --secret-file?";
  }
  return saved != 0 ? strerror(saved) : "the client closed the connection";
}

}  // namespace

std::unique_ptr<TlsContext> TlsContext::create(const Secret& secret, TlsRole role,
                                               std::string* why) {
  ERR_clear_error();
  std::unique_ptr<TlsContext> tls(new TlsContext);
  tls->role_ = role;
  tls->ctx_ = SSL_CTX_new(role == TlsRole::kClient ? TLS_client_method() : TLS_server_method());
  if (tls->ctx_ == nullptr) {
    *why = openssl_reason("cannot make a TLS context");
    return nullptr;
  }
  SSL_CTX* ctx = tls->ctx_;
  uint8_t psk[PSK_SIZE];
  bool ok = SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) == 1 &&
            SSL_CTX_set_ciphersuites(ctx, CIPHER_SUITES) == 1 && derive_psk(secret, psk);
  if (ok) {
    // The kernel's TLS offload is taken where the system has it.
    SSL_CTX_set_options(ctx, SSL_OP_ENABLE_KTLS);
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, READ_BUFFER);
    SSL_CTX_set_app_data(ctx, tls.get());
    if (role == TlsRole::kClient) {
      SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
      SSL_CTX_set_psk_use_session_callback(ctx, use_psk);
    } else {
      // Every connection proves the secret afresh: no ticket to resume with.
      SSL_CTX_set_num_tickets(ctx, 0);
      SSL_CTX_set_psk_find_session_callback(ctx, find_psk);
    }
    // The key travels inside a session object, as OpenSSL takes external keys.
    SSL* probe = SSL_new(ctx);
    const SSL_CIPHER* cipher = probe != nullptr ? SSL_CIPHER_find(probe, PSK_CIPHER_ID) : nullptr;
    SSL_free(probe);
    tls->psk_ = SSL_SESSION_new();
    ok = cipher != nullptr && tls->psk_ != nullptr &&
         SSL_SESSION_set1_master_key(tls->psk_, psk, sizeof psk) == 1 &&
         SSL_SESSION_set_cipher(tls->psk_, cipher) == 1 &&
         SSL_SESSION_set_protocol_version(tls->psk_, TLS1_3_VERSION) == 1;
  }
  OPENSSL_cleanse(psk, sizeof psk);
  if (!ok) {
    *why = openssl_reason("cannot set up TLS 1.3 with a pre-shared key");
    return nullptr;
  }
  return tls;
}

TlsContext::~TlsContext() {
  SSL_SESSION_free(psk_);
  SSL_CTX_free(ctx_);
}

int TlsContext::use_psk(SSL* ssl, const EVP_MD* md, const unsigned char** id, size_t* idlen,
                        SSL_SESSION** sess) {
  const auto* tls = static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  *sess = nullptr;
  // A second call names the hash of the suite chosen meanwhile; ours is SHA-256 throughout.
  if (md != nullptr && md != SSL_CIPHER_get_handshake_digest(SSL_SESSION_get0_cipher(tls->psk_))) {
    return 1;
  }
  // Each connection gets a copy: OpenSSL takes the session over as the connection's own and
  // may change it, while other threads start their handshakes from the same key.
  *sess = SSL_SESSION_dup(tls->psk_);
  if (*sess == nullptr) return 0;
  *id = reinterpret_cast<const unsigned char*>(PSK_IDENTITY);
  *idlen = sizeof PSK_IDENTITY - 1;
  return 1;
}

int TlsContext::find_psk(SSL* ssl, const unsigned char* identity, size_t identity_len,
                         SSL_SESSION** sess) {
  const auto* tls = static_cast<const TlsContext*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
  *sess = nullptr;
  // Another name is not our key: the handshake goes on without one and fails.
  if (identity_len != sizeof PSK_IDENTITY - 1 ||
      memcmp(identity, PSK_IDENTITY, identity_len) != 0) {
    return 1;
  }
  *sess = SSL_SESSION_dup(tls->psk_);  // as in use_psk
  return *sess != nullptr ? 1 : 0;
}

std::unique_ptr<TlsSession> TlsContext::handshake(int fd, int timeout_s, std::string* why) const {
  const int limit_s = timeout_s > 0 ? timeout_s : TLS_HANDSHAKE_DEFAULT_S;
  const uint64_t deadline = monotonic_ns() + uint64_t(limit_s) * NS_PER_S;
  ERR_clear_error();
  SSL* ssl = SSL_new(ctx_);
  if (ssl == nullptr) {
    *why = openssl_reason("cannot make a TLS connection");
    return nullptr;
  }
  auto session = std::make_unique<TlsSession>(ssl);
  if (SSL_set_fd(ssl, fd) != 1) {
    *why = openssl_reason("cannot attach TLS to the socket");
    return nullptr;
  }
  NonBlocking nonblocking(fd);
  if (!nonblocking.ok()) {
    *why = std::string("fcntl: ") + strerror(errno);
    return nullptr;
  }
  // Waits for `events` on the socket until the deadline; false with *why set otherwise.
  auto wait = [&](short events) {
    for (;;) {
      const uint64_t now = monotonic_ns();
      if (now >= deadline) {
        *why = "no handshake within " + std::to_string(limit_s) + " s";
        return false;
      }
      pollfd p{fd, events, 0};
      int wait_ms = int(std::min<uint64_t>((deadline - now + NS_PER_MS - 1) / NS_PER_MS, INT_MAX));
      int r = poll(&p, 1, wait_ms);
      if (r > 0) return true;
      if (r < 0 && errno != EINTR) {
        *why = std::string("poll: ") + strerror(errno);
        return false;
      }
    }
  };
  if (role_ == TlsRole::kServer) {
    // A client without a secret starts with its connection options, not a TLS record.
    unsigned char first = 0;
    ssize_t n;
    do {
      if (!wait(POLLIN)) return nullptr;
      n = recv(fd, &first, 1, MSG_PEEK);
    } while (n < 0 && (errno == EINTR || errno == EAGAIN));
    if (n <= 0) {
      *why = n == 0 ? "the client closed the connection" : strerror(errno);
      return nullptr;
    }
    if (first != TLS_HANDSHAKE_RECORD) {
      *why = "the client sent no TLS handshake: is it running without --secret-file?";
      return nullptr;
    }
  }
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const int r = role_ == TlsRole::kClient ? SSL_connect(ssl) : SSL_accept(ssl);
    if (r == 1) return session;
    const int err = SSL_get_error(ssl, r);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
      if (!wait(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return nullptr;
      continue;
    }
    *why = handshake_failure(err, role_);
    return nullptr;
  }
}

TlsSession::TlsSession(SSL* ssl) : ssl_(ssl) {}

TlsSession::~TlsSession() { SSL_free(ssl_); }

int TlsSession::fail(int r) {
  const int saved = errno;
  const int err = SSL_get_error(ssl_, r);
  switch (err) {
    case SSL_ERROR_ZERO_RETURN:
      ERR_clear_error();
      closed_cleanly_ = true;
      return 0;
    case SSL_ERROR_WANT_READ:
    case SSL_ERROR_WANT_WRITE:
      // A blocking socket wants more only when a signal interrupted the call or the socket's
      // time-out ran out.
      ERR_clear_error();
      if (saved == EINTR) return 1;
      errno = EAGAIN;
      return -1;
    case SSL_ERROR_SYSCALL:
      ERR_clear_error();
      if (saved == EINTR) return 1;
      if (saved == 0) return 0;  // the connection ended without close_notify
      errno = saved;
      return -1;
    default:
      // A connection that ends without close_notify reads as its end, as on a plain socket:
      // a killed peer looks the same either way. Those who must know ask closed_cleanly().
      if (ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return 0;
      }
      failure_ = openssl_reason("TLS error");
      errno = EPROTO;
      return -1;
  }
}

int64_t TlsSession::read(void* buf, size_t n) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    size_t got = 0;
    const int r = SSL_read_ex(ssl_, buf, n, &got);
    if (r == 1) return int64_t(got);
    const int f = fail(r);
    if (f != 1) return f;
  }
}

int64_t TlsSession::write(const void* buf, uint64_t n) {
  const auto* p = static_cast<const char*>(buf);
  uint64_t done = 0;
  while (done < n) {
    ERR_clear_error();
    errno = 0;
    size_t wrote = 0;
    const int r = SSL_write_ex(ssl_, p + done, size_t(n - done), &wrote);
    if (r == 1) {
      done += wrote;
      continue;
    }
    const int f = fail(r);
    if (f == 1) continue;
    if (f == 0) errno = EPIPE;  // the peer ended the connection: nothing more can be written
    return -1;
  }
  return int64_t(n);
}

bool TlsSession::pending() const { return SSL_has_pending(ssl_) == 1; }

bool TlsSession::kernel_send() const { return BIO_get_ktls_send(SSL_get_wbio(ssl_)); }

bool TlsSession::kernel_recv() const { return BIO_get_ktls_recv(SSL_get_rbio(ssl_)); }

int64_t TlsSession::sendfile(int file_fd, off_t offset, size_t n) {
  for (;;) {
    ERR_clear_error();
    errno = 0;
    const ossl_ssize_t r = SSL_sendfile(ssl_, file_fd, offset, n, 0);
    if (r >= 0) return int64_t(r);
    const int f = fail(int(r));
    if (f == 1) continue;
    if (f == 0) errno = EPIPE;
    return -1;
  }
}

bool TlsSession::export_key(const char* label, const void* context, size_t context_len,
                            uint8_t* out, size_t n) {
  return SSL_export_keying_material(ssl_, out, n, label, strlen(label),
                                    static_cast<const unsigned char*>(context), context_len,
                                    1) == 1;
}

void TlsSession::close_notify() {
  if (!failure_.empty()) return;
  ERR_clear_error();
  SSL_shutdown(ssl_);
  ERR_clear_error();
}

int64_t Stream::read_some(void* buf, size_t n) const {
  if (tls_ != nullptr) return tls_->read(buf, n);
  for (;;) {
    const ssize_t r = ::read(fd_, buf, n);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int64_t Stream::read_available(void* buf, size_t n) const {
  if (tls_ != nullptr && !tls_->pending()) {
    pollfd p{fd_, POLLIN, 0};
    int r;
    do {
      r = poll(&p, 1, 0);
    } while (r < 0 && errno == EINTR);
    if (r == 0) errno = EAGAIN;
    if (r <= 0) return -1;
  }
  if (tls_ != nullptr) return tls_->read(buf, n);
  for (;;) {
    const ssize_t r = recv(fd_, buf, n, MSG_DONTWAIT);
    if (r >= 0 || errno != EINTR) return r;
  }
}

int64_t Stream::readn(void* buf, uint64_t n) const {
  if (tls_ == nullptr) return korrin::readn(fd_, buf, n);
  auto* p = static_cast<char*>(buf);
  uint64_t done = 0;
  while (done < n) {
    const int64_t r = tls_->read(p + done, size_t(std::min<uint64_t>(n - done, SIZE_MAX)));
    if (r < 0) return -1;
    if (r == 0) break;
    done += uint64_t(r);
  }
  return int64_t(done);
}

int64_t Stream::writen(const void* buf, uint64_t n) const {
  return tls_ == nullptr ? korrin::writen(fd_, buf, n) : tls_->write(buf, n);
}

int64_t Stream::discardn(uint64_t n) const {
  if (tls_ == nullptr) return korrin::discardn(fd_, n);
  char buf[CHUNK_SIZE];
  uint64_t done = 0;
  while (done < n) {
    const uint64_t want = std::min<uint64_t>(n - done, sizeof buf);
    const int64_t r = readn(buf, want);
    if (r < 0) return -1;
    done += uint64_t(r);
    if (uint64_t(r) < want) break;
  }
  return int64_t(done);
}

bool Stream::takes_splice() const {
  return tls_ == nullptr || (tls_->kernel_recv() && !tls_->pending());
}

int64_t Stream::sendfile(int file_fd, off_t* offset, size_t n) const {
  if (tls_ == nullptr) {
    return ::sendfile(fd_, file_fd, offset, n);
  }
  const int64_t r = tls_->sendfile(file_fd, *offset, n);
  if (r > 0) *offset += off_t(r);
  return r;
}

}  // namespace korrin
