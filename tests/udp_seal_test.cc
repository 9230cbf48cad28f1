// Sealed datagrams of the UDP data channel: what a sealed datagram looks like, which ones the
// receiver drops (altered, forged, cut, replayed, too old), and the replay window's sliding.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/udp_seal.h"
#include "test_util.h"

namespace korrin {
namespace {

const uint8_t KEY[UdpSeal::KEY_SIZE] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const uint8_t IV[UdpSeal::IV_SIZE] = {0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5,
                                      0xA6, 0xA7, 0xA8, 0xA9, 0xAA, 0xAB};

using Bytes = std::vector<uint8_t>;

Bytes seal(UdpSeal& s, const std::string& plain) {
  Bytes out(plain.size() + UDP_SEAL_OVERHEAD);
  const size_t n = s.seal(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(), out.data());
  EXPECT_EQ(n, out.size());
  return out;
}

// What the receiver makes of `sealed`: the datagram, or "dropped".
std::string open(UdpSeal& s, const Bytes& sealed) {
  uint8_t out[UDP_MAX_DATAGRAM];
  const ssize_t n = s.open(sealed.data(), sealed.size(), out);
  return n < 0 ? "dropped" : std::string(reinterpret_cast<char*>(out), size_t(n));
}

uint64_t counter_of(const Bytes& sealed) {
  uint64_t c = 0;
  memcpy(&c, sealed.data(), sizeof c);
  return c;
}

TEST(UdpSeal, SealedDatagramsCarryACounterHideTheContentAndOpenOnce) {
  UdpSeal sender(KEY, IV), receiver(KEY, IV);
  ASSERT_TRUE(sender.ok() && receiver.ok());
  const std::string datagram = "UDPD" + test::make_content(UDP_MAX_DATAGRAM - 4, 3);
  const Bytes first = seal(sender, datagram);
  const Bytes second = seal(sender, datagram);
  EXPECT_EQ(counter_of(first), 0u);
  EXPECT_EQ(counter_of(second), 1u);
  EXPECT_EQ(first.size(), UDP_SEALED_MAX);
  // The same datagram under another counter is another ciphertext; the magic does not show.
  EXPECT_NE(Bytes(first.begin() + 8, first.end()), Bytes(second.begin() + 8, second.end()));
  EXPECT_EQ(std::string(first.begin() + 8, first.begin() + 12).find("UDPD"), std::string::npos);

  EXPECT_EQ(open(receiver, second), datagram);  // out of order within the window
  EXPECT_EQ(open(receiver, first), datagram);
  EXPECT_EQ(open(receiver, first), "dropped");  // replayed
  EXPECT_EQ(open(receiver, second), "dropped");
  // An empty datagram still has its counter and tag.
  EXPECT_EQ(open(receiver, seal(sender, "")), "");
}

TEST(UdpSeal, AlteredForgedOrCutDatagramsAreDropped) {
  UdpSeal sender(KEY, IV);
  const Bytes good = seal(sender, "UDPK and the rest of a knock");
  uint8_t other_key[UdpSeal::KEY_SIZE];
  memcpy(other_key, KEY, sizeof other_key);
  other_key[0] ^= 1;
  UdpSeal stranger(other_key, IV);
  const Bytes forged = seal(stranger, "UDPK and the rest of a knock");
  struct Case {
    const char* name;
    Bytes sealed;
  };
  auto flipped = [&](size_t at) {
    Bytes b = good;
    b[at] ^= 0x01;
    return b;
  };
  const Case cases[] = {
      {"counter altered", flipped(0)},
      {"content altered", flipped(10)},
      {"tag altered", flipped(good.size() - 1)},
      {"sealed with another key", forged},
      {"last byte cut", Bytes(good.begin(), good.end() - 1)},
      {"shorter than counter and tag", Bytes(good.begin(), good.begin() + UDP_SEAL_OVERHEAD - 1)},
      {"longer than any datagram", Bytes(UDP_SEALED_MAX + 1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpSeal receiver(KEY, IV);
    EXPECT_EQ(open(receiver, c.sealed), "dropped");
    // A datagram that failed does not use up its counter: the genuine one still opens.
    EXPECT_EQ(open(receiver, good), "UDPK and the rest of a knock");
  }
}

TEST(UdpSeal, ReplayWindowRefusesWhatItHasSeenAndWhatIsTooOld) {
  const uint64_t W = UDP_REPLAY_WINDOW;
  ReplayWindow w;
  EXPECT_TRUE(w.fresh(0));
  w.accept(0);
  w.accept(5);
  EXPECT_FALSE(w.fresh(0));
  EXPECT_FALSE(w.fresh(5));
  EXPECT_TRUE(w.fresh(3));  // skipped, may still come

  // A jump shorter than the window keeps what is still inside it.
  w.accept(W - 24);
  EXPECT_FALSE(w.fresh(5));
  EXPECT_TRUE(w.fresh(3));
  EXPECT_TRUE(w.fresh(W - 25));
  // Sliding on: 3 and 4 fall below the window, 5 is its oldest counter and stays remembered,
  // and the slots that old counters free are clean for the new ones (W + 5 takes 5's slot).
  w.accept(W + 4);
  EXPECT_FALSE(w.fresh(3));  // (W + 4) - 3 >= W: too old to tell
  EXPECT_FALSE(w.fresh(4));
  EXPECT_FALSE(w.fresh(5));
  EXPECT_TRUE(w.fresh(6));
  EXPECT_FALSE(w.fresh(W - 24));
  EXPECT_TRUE(w.fresh(W + 5));
  w.accept(W + 5);
  EXPECT_FALSE(w.fresh(5));  // now below the window
  EXPECT_FALSE(w.fresh(W + 5));
  // A jump past the whole window forgets everything below it.
  w.accept(100 * W);
  EXPECT_FALSE(w.fresh(W + 5));
  EXPECT_TRUE(w.fresh(100 * W - 1));
  EXPECT_FALSE(w.fresh(100 * W));
}

}  // namespace
}  // namespace korrin
