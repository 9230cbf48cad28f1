#include "common/udp_seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <string.h>

#include "common/tls.h"

namespace korrin {

namespace {

constexpr size_t WORDS = UDP_REPLAY_WINDOW / 64;

// Counter c has slot c % UDP_REPLAY_WINDOW: a slot is reused once its counter left the window.
uint64_t& word(uint64_t* seen, uint64_t c) { return seen[(c / 64) % WORDS]; }
uint64_t mask(uint64_t c) { return uint64_t(1) << (c % 64); }

}  // namespace

bool ReplayWindow::fresh(uint64_t counter) const {
  if (!any_ || counter > highest_) return true;
  if (highest_ - counter >= UDP_REPLAY_WINDOW) return false;  // too old to tell: dropped
  return (seen_[(counter / 64) % WORDS] & mask(counter)) == 0;
}

void ReplayWindow::accept(uint64_t counter) {
  if (!any_ || counter > highest_) {
    if (!any_ || counter - highest_ >= UDP_REPLAY_WINDOW) {
      memset(seen_, 0, sizeof seen_);
    } else {
      // The counters that slide out of the window give their slots to the new ones.
      for (uint64_t c = highest_ + 1; c <= counter; ++c) word(seen_, c) &= ~mask(c);
    }
    highest_ = counter;
    any_ = true;
  }
  word(seen_, counter) |= mask(counter);
}

std::unique_ptr<UdpSeal> UdpSeal::from_tls(TlsSession& tls, uint64_t session_id) {
  uint8_t material[KEY_SIZE + IV_SIZE];
  uint8_t context[sizeof session_id];
  memcpy(context, &session_id, sizeof context);  // little-endian, as on the wire
  std::unique_ptr<UdpSeal> seal;
  if (tls.export_key(UDP_SEAL_LABEL, context, sizeof context, material, sizeof material)) {
    seal = std::make_unique<UdpSeal>(material, material + KEY_SIZE);
  }
  OPENSSL_cleanse(material, sizeof material);
  if (seal && !seal->ok()) seal.reset();
  return seal;
}

UdpSeal::UdpSeal(const uint8_t key[KEY_SIZE], const uint8_t iv[IV_SIZE]) {
  memcpy(key_, key, KEY_SIZE);
  memcpy(iv_, iv, IV_SIZE);
  ctx_ = EVP_CIPHER_CTX_new();
}

UdpSeal::~UdpSeal() {
  EVP_CIPHER_CTX_free(ctx_);
  OPENSSL_cleanse(key_, sizeof key_);
  OPENSSL_cleanse(iv_, sizeof iv_);
}

bool UdpSeal::crypt(bool encrypt, uint64_t counter, const uint8_t* in, size_t n, uint8_t* out,
                    uint8_t* tag) {
  uint8_t nonce[IV_SIZE];
  memcpy(nonce, iv_, IV_SIZE);
  uint8_t aad[UDP_SEAL_COUNTER_SIZE];
  memcpy(aad, &counter, sizeof aad);
  for (size_t i = 0; i < sizeof aad; ++i) nonce[IV_SIZE - sizeof aad + i] ^= aad[i];
  int len = 0;
  int last = 0;
  const int enc = encrypt ? 1 : 0;
  bool ok = EVP_CipherInit_ex(ctx_, EVP_aes_128_gcm(), nullptr, key_, nonce, enc) == 1 &&
            EVP_CipherUpdate(ctx_, nullptr, &len, aad, sizeof aad) == 1 &&
            EVP_CipherUpdate(ctx_, out, &len, in, int(n)) == 1;
  if (ok && !encrypt) {
    ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_SET_TAG, int(UDP_SEAL_TAG_SIZE), tag) == 1;
  }
  // Opening: the final step is where the tag is checked.
  ok = ok && EVP_CipherFinal_ex(ctx_, out + len, &last) == 1;
  if (ok && encrypt) {
    ok = EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_GCM_GET_TAG, int(UDP_SEAL_TAG_SIZE), tag) == 1;
  }
  OPENSSL_cleanse(nonce, sizeof nonce);
  return ok;
}

size_t UdpSeal::seal(const uint8_t* plain, size_t n, uint8_t* out) {
  // A counter is never used twice: once they are all used (2^64 datagrams) nothing is sealed.
  if (n > UDP_MAX_DATAGRAM || next_ == UINT64_MAX) return 0;
  const uint64_t counter = next_++;
  memcpy(out, &counter, UDP_SEAL_COUNTER_SIZE);
  uint8_t* body = out + UDP_SEAL_COUNTER_SIZE;
  if (!crypt(true, counter, plain, n, body, body + n)) return 0;
  return n + UDP_SEAL_OVERHEAD;
}

ssize_t UdpSeal::open(const uint8_t* sealed, size_t n, uint8_t* out) {
  // Bounds what is decrypted to what `out` holds, before anything is done with it.
  if (n < UDP_SEAL_OVERHEAD || n > UDP_SEALED_MAX) return -1;
  uint64_t counter = 0;
  memcpy(&counter, sealed, UDP_SEAL_COUNTER_SIZE);
  // A replay is refused before the cipher runs; the counter counts as seen only once its
  // datagram is proven genuine, so a forged one cannot block the real one.
  if (!window_.fresh(counter)) return -1;
  const size_t body = n - UDP_SEAL_OVERHEAD;
  uint8_t tag[UDP_SEAL_TAG_SIZE];
  memcpy(tag, sealed + UDP_SEAL_COUNTER_SIZE + body, sizeof tag);
  if (!crypt(false, counter, sealed + UDP_SEAL_COUNTER_SIZE, body, out, tag)) return -1;
  window_.accept(counter);
  return ssize_t(body);
}

}  // namespace korrin
