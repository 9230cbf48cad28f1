// The link emulator's packet surgery: the checksum against RFC 1071's worked example, cutting a
// large TCP packet (or an offloaded UDP packet of many datagrams) into wire packets and joining
// them back, the rules that keep segments of different flows or with a gap apart, and layouts
// refused at every cut length.
#include "netsim_packet.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace netsim {
namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t MSS = 1448;
constexpr uint8_t FIN = 0x01, SYN = 0x02, PSH = 0x08, ACK = 0x10, CWR = 0x80;

uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
uint32_t get32(const uint8_t* p) { return uint32_t(get16(p)) << 16 | get16(p + 2); }

// A TCP/IPv4 packet 10.77.0.1:40000 -> 10.77.0.2:8082 with a timestamp option (32-byte TCP
// header, as Linux sends), IP id 0x1234 and DF, sequence 0xFFFFF000 (so that the segments'
// numbers wrap), `payload` bytes of a counting pattern and the given flags.
Bytes make_packet(size_t payload, uint8_t flags) {
  Bytes p(20 + 32 + payload);
  const uint8_t ip[20] = {0x45, 0, 0, 0, 0x12, 0x34, 0x40, 0, 64, 6, 0, 0,
                          10, 77, 0, 1, 10, 77, 0, 2};
  std::copy(std::begin(ip), std::end(ip), p.begin());
  size_t total = p.size();
  p[2] = uint8_t(total >> 8);
  p[3] = uint8_t(total);
  uint8_t* t = p.data() + 20;
  const uint8_t tcp[32] = {0x9C, 0x40, 0x1F, 0x92, 0xFF, 0xFF, 0xF0, 0x00,  // ports, seq
                           0x00, 0x00, 0x10, 0x00, 0x80, 0x00, 0x01, 0xF5,  // ack, len, win
                           0x00, 0x00, 0x00, 0x00, 0x01, 0x01, 0x08, 0x0A,  // csum, urg, TS
                           0x00, 0x00, 0x00, 0x07, 0x00, 0x00, 0x00, 0x09};
  std::copy(std::begin(tcp), std::end(tcp), t);
  t[13] = flags;
  for (size_t i = 0; i < payload; ++i) p[52 + i] = uint8_t(i * 7 + i / 251);
  return p;
}

// The full TCP checksum of a packet, from a pseudo header built here byte by byte.
uint16_t full_tcp_checksum(const uint8_t* pkt, size_t len) {
  Bytes sum(pkt + 12, pkt + 20);  // addresses
  size_t tcp_len = len - 20;
  sum.insert(sum.end(), {0, 6, uint8_t(tcp_len >> 8), uint8_t(tcp_len)});
  sum.insert(sum.end(), pkt + 20, pkt + len);
  sum[12 + 16] = sum[12 + 17] = 0;  // the checksum field itself
  return internet_checksum(sum.data(), sum.size());
}

// What a device does with a partial checksum: sum from the TCP header on, the partial value in
// place, and store the complement. Returns the value it would store.
uint16_t complete_partial(const uint8_t* pkt, size_t len) {
  return internet_checksum(pkt + 20, len - 20);
}

TEST(NetsimPacket, ChecksumMatchesRfc1071Example) {
  // RFC 1071 section 3: the words 0001 f203 f4f5 f6f7 sum to ddf2, stored as its complement.
  const uint8_t words[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  EXPECT_EQ(internet_checksum(words, sizeof words), 0x220d);
  // An odd byte counts as the high half of a last word.
  const uint8_t odd[] = {0x00, 0x01, 0xf2};
  EXPECT_EQ(internet_checksum(odd, sizeof odd), uint16_t(~0xf201));
}

TEST(NetsimPacket, SegmentsCarryTheirPartOfTheLargePacket) {
  struct Case {
    const char* name;
    size_t payload;
    uint8_t flags;
    size_t segments;
  } cases[] = {
      {"one full segment", MSS, ACK, 1},
      {"short last segment, PSH only on it", 10000, ACK | PSH, 7},
      {"exact multiple, FIN only on the last", 4 * MSS, ACK | PSH | FIN, 4},
      {"CWR only on the first", 3 * MSS + 1, ACK | CWR, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes big = make_packet(c.payload, c.flags);
    Tcp4Layout l;
    ASSERT_TRUE(tcp4_layout(big.data(), big.size(), &l));
    EXPECT_EQ(l.ip_header, 20u);
    EXPECT_EQ(l.headers, 52u);
    EXPECT_EQ(l.payload, c.payload);
    ASSERT_EQ(segment_count(l, MSS), c.segments);
    Bytes payload;
    for (size_t i = 0; i < c.segments; ++i) {
      SCOPED_TRACE("segment " + std::to_string(i));
      Bytes seg(l.headers + MSS);
      size_t len = tcp4_segment(big.data(), l, MSS, i, seg.data());
      size_t want = std::min(MSS, c.payload - i * MSS);
      ASSERT_EQ(len, l.headers + want);
      EXPECT_EQ(get16(&seg[2]), len);
      EXPECT_EQ(get16(&seg[4]), 0x1234 + i);
      EXPECT_EQ(internet_checksum(seg.data(), 20), 0) << "IP header checksum";
      EXPECT_EQ(get32(&seg[24]), uint32_t(0xFFFFF000u + i * MSS));
      bool last = i + 1 == c.segments;
      uint8_t flags = c.flags;
      if (!last) flags &= uint8_t(~(PSH | FIN));
      if (i > 0) flags &= uint8_t(~CWR);
      EXPECT_EQ(seg[33], flags);
      // Everything else in the headers is the large packet's.
      EXPECT_TRUE(std::equal(seg.begin() + 6, seg.begin() + 10, big.begin() + 6));
      EXPECT_TRUE(std::equal(seg.begin() + 12, seg.begin() + 24, big.begin() + 12));
      EXPECT_TRUE(std::equal(seg.begin() + 28, seg.begin() + 33, big.begin() + 28));
      EXPECT_TRUE(std::equal(seg.begin() + 34, seg.begin() + 36, big.begin() + 34));
      EXPECT_TRUE(std::equal(seg.begin() + 38, seg.begin() + 52, big.begin() + 38));
      EXPECT_EQ(complete_partial(seg.data(), len), full_tcp_checksum(seg.data(), len));
      payload.insert(payload.end(), seg.begin() + 52, seg.begin() + long(len));
    }
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), big.begin() + 52, big.end()));
  }
}

// Cuts `big` into segments; each is a packet of its own.
std::vector<Bytes> cut(const Bytes& big) {
  Tcp4Layout l;
  EXPECT_TRUE(tcp4_layout(big.data(), big.size(), &l));
  std::vector<Bytes> out;
  for (size_t i = 0; i < segment_count(l, MSS); ++i) {
    Bytes seg(l.headers + MSS);
    seg.resize(tcp4_segment(big.data(), l, MSS, i, seg.data()));
    out.push_back(seg);
  }
  return out;
}

TEST(NetsimPacket, JoinedSegmentsRebuildTheLargePacket) {
  Bytes big = make_packet(10000, ACK | PSH);
  std::vector<Bytes> segs = cut(big);
  Tcp4Layout first;
  ASSERT_TRUE(tcp4_layout(segs[0].data(), segs[0].size(), &first));
  size_t joined = first.payload;
  Bytes rebuilt(first.headers);
  for (size_t i = 1; i < segs.size(); ++i) {
    Tcp4Layout l;
    ASSERT_TRUE(tcp4_layout(segs[i].data(), segs[i].size(), &l));
    ASSERT_TRUE(tcp4_can_join(segs[0].data(), first, joined, segs[i].data(), l)) << i;
    joined += l.payload;
  }
  tcp4_join_headers(segs[0].data(), first, joined, tcp4_flags(segs.back().data(), first),
                    rebuilt.data());
  for (const Bytes& s : segs) rebuilt.insert(rebuilt.end(), s.begin() + 52, s.end());
  ASSERT_EQ(rebuilt.size(), big.size());
  EXPECT_EQ(internet_checksum(rebuilt.data(), 20), 0);
  EXPECT_EQ(complete_partial(rebuilt.data(), rebuilt.size()),
            full_tcp_checksum(rebuilt.data(), rebuilt.size()));
  // Byte for byte the large packet, but for the checksums (IP's is set, TCP's partial).
  for (size_t at : {10, 11, 36, 37}) rebuilt[at] = big[at];
  EXPECT_EQ(rebuilt, big);
}

TEST(NetsimPacket, JoinsOnlyTheNextSegmentOfTheSameFlow) {
  Bytes big = make_packet(4 * MSS, ACK);
  std::vector<Bytes> segs = cut(big);
  // Each case changes one thing; the next segment's sequence number then follows the joined
  // bytes, unless the case is about that number.
  struct Case {
    const char* name;
    std::function<void(Bytes& first, Bytes& next, size_t& joined)> change;
    bool joins;
    bool keep_seq = false;
  } cases[] = {
      {"the next segment", [](Bytes&, Bytes&, size_t&) {}, true},
      {"PSH on the next ends the run with it", [](Bytes&, Bytes& n, size_t&) { n[33] |= PSH; },
       true},
      {"another IP id is no difference", [](Bytes&, Bytes& n, size_t&) { n[5] ^= 1; }, true},
      {"a gap: the segment after the next", [&](Bytes&, Bytes& n, size_t&) { n = segs[2]; },
       false, true},
      {"other source port", [](Bytes&, Bytes& n, size_t&) { n[21] ^= 1; }, false},
      {"other destination address", [](Bytes&, Bytes& n, size_t&) { n[19] ^= 1; }, false},
      {"other ack number", [](Bytes&, Bytes& n, size_t&) { n[31] ^= 1; }, false},
      {"other window", [](Bytes&, Bytes& n, size_t&) { n[35] ^= 1; }, false},
      {"other timestamp", [](Bytes&, Bytes& n, size_t&) { n[47] ^= 1; }, false},
      {"other TOS", [](Bytes&, Bytes& n, size_t&) { n[1] ^= 4; }, false},
      {"other TTL", [](Bytes&, Bytes& n, size_t&) { n[8] ^= 1; }, false},
      {"SYN on the next", [](Bytes&, Bytes& n, size_t&) { n[33] |= SYN; }, false},
      {"PSH on the first", [](Bytes& f, Bytes&, size_t&) { f[33] |= PSH; }, false},
      {"a short segment before", [](Bytes&, Bytes&, size_t& j) { j += MSS - 1; }, false},
      {"longer than the first", [](Bytes&, Bytes& n, size_t&) { n.push_back(0); }, false},
      {"no payload", [](Bytes&, Bytes& n, size_t&) { n.resize(52); }, false},
      {"past the largest IP packet",
       [](Bytes&, Bytes&, size_t& j) { j = (MAX_JOINED / MSS) * MSS; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes first = segs[0], next = segs[1];
    size_t joined = MSS;
    c.change(first, next, joined);
    if (!c.keep_seq) {
      uint32_t seq = get32(&first[24]) + uint32_t(joined);
      for (int i = 0; i < 4; ++i) next[24 + i] = uint8_t(seq >> (24 - 8 * i));
    }
    Tcp4Layout fl, nl;
    ASSERT_TRUE(tcp4_layout(first.data(), first.size(), &fl));
    ASSERT_TRUE(tcp4_layout(next.data(), next.size(), &nl));
    EXPECT_EQ(tcp4_can_join(first.data(), fl, joined, next.data(), nl), c.joins);
  }
}

// An offloaded UDP/IPv4 packet 10.77.0.1:40000 -> 10.77.0.2:8083 as the sending stack hands
// it over (IP id 0x1234, DF, the UDP length of the whole), `payload` bytes of a counting
// pattern: datagrams of DGRAM bytes each once cut.
constexpr size_t DGRAM = 1440;

Bytes make_udp_packet(size_t payload) {
  Bytes p(28 + payload);
  const uint8_t head[28] = {0x45, 0,    0,    0,    0x12, 0x34, 0x40, 0,    64, 17,
                            0,    0,    10,   77,   0,    1,    10,   77,   0,  2,
                            0x9C, 0x40, 0x1F, 0x93, 0,    0,    0,    0};
  std::copy(std::begin(head), std::end(head), p.begin());
  p[2] = uint8_t(p.size() >> 8);
  p[3] = uint8_t(p.size());
  p[24] = uint8_t((8 + payload) >> 8);
  p[25] = uint8_t(8 + payload);
  for (size_t i = 0; i < payload; ++i) p[28 + i] = uint8_t(i * 13 + i / 251);
  return p;
}

// The full UDP checksum of a datagram, from a pseudo header built here byte by byte.
uint16_t full_udp_checksum(const uint8_t* pkt, size_t len) {
  Bytes sum(pkt + 12, pkt + 20);
  size_t udp_len = len - 20;
  sum.insert(sum.end(), {0, 17, uint8_t(udp_len >> 8), uint8_t(udp_len)});
  sum.insert(sum.end(), pkt + 20, pkt + len);
  sum[12 + 6] = sum[12 + 7] = 0;
  return internet_checksum(sum.data(), sum.size());
}

std::vector<Bytes> cut_udp(const Bytes& big) {
  Udp4Layout l;
  EXPECT_TRUE(udp4_layout(big.data(), big.size(), &l));
  std::vector<Bytes> out;
  for (size_t i = 0; i < segment_count(l, DGRAM); ++i) {
    Bytes d(l.headers + DGRAM);
    d.resize(udp4_segment(big.data(), l, DGRAM, i, d.data()));
    out.push_back(d);
  }
  return out;
}

TEST(NetsimPacket, OffloadedUdpCutsIntoDatagramsAndJoinsBack) {
  struct Case {
    const char* name;
    size_t payload;
    size_t datagrams;
  } cases[] = {
      {"one datagram", DGRAM, 1},
      {"a short last datagram", 3 * DGRAM + 100, 4},
      {"45 full ones, as our sender offloads them", 45 * DGRAM, 45},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes big = make_udp_packet(c.payload);
    std::vector<Bytes> dgrams = cut_udp(big);
    ASSERT_EQ(dgrams.size(), c.datagrams);
    Bytes payload;
    for (size_t i = 0; i < dgrams.size(); ++i) {
      SCOPED_TRACE("datagram " + std::to_string(i));
      const Bytes& d = dgrams[i];
      const size_t want = std::min(DGRAM, c.payload - i * DGRAM);
      ASSERT_EQ(d.size(), 28 + want);
      EXPECT_EQ(get16(&d[2]), d.size());
      EXPECT_EQ(get16(&d[4]), 0x1234 + i);
      EXPECT_EQ(internet_checksum(d.data(), 20), 0) << "IP header checksum";
      EXPECT_EQ(get16(&d[24]), 8 + want) << "UDP length";
      EXPECT_TRUE(std::equal(d.begin() + 20, d.begin() + 24, big.begin() + 20)) << "ports";
      EXPECT_EQ(internet_checksum(d.data() + 20, d.size() - 20), full_udp_checksum(d.data(), d.size()))
          << "the partial checksum completes to the datagram's";
      payload.insert(payload.end(), d.begin() + 28, d.end());
    }
    EXPECT_TRUE(std::equal(payload.begin(), payload.end(), big.begin() + 28, big.end()));

    // Joined again, they are the offloaded packet but for the checksums.
    Udp4Layout first;
    ASSERT_TRUE(udp4_layout(dgrams[0].data(), dgrams[0].size(), &first));
    size_t joined = first.payload;
    for (size_t i = 1; i < dgrams.size(); ++i) {
      Udp4Layout l;
      ASSERT_TRUE(udp4_layout(dgrams[i].data(), dgrams[i].size(), &l));
      ASSERT_TRUE(udp4_can_join(dgrams[0].data(), first, joined, dgrams[i].data(), l)) << i;
      joined += l.payload;
    }
    Bytes rebuilt(first.headers);
    udp4_join_headers(dgrams[0].data(), first, joined, rebuilt.data());
    for (const Bytes& d : dgrams) rebuilt.insert(rebuilt.end(), d.begin() + 28, d.end());
    ASSERT_EQ(rebuilt.size(), big.size());
    EXPECT_EQ(internet_checksum(rebuilt.data(), 20), 0);
    EXPECT_EQ(internet_checksum(rebuilt.data() + 20, rebuilt.size() - 20),
              full_udp_checksum(rebuilt.data(), rebuilt.size()));
    for (size_t at : {10, 11, 26, 27}) rebuilt[at] = big[at];
    EXPECT_EQ(rebuilt, big);
  }
}

TEST(NetsimPacket, JoinsOnlyDatagramsOfTheSameFlowAndSize) {
  std::vector<Bytes> dgrams = cut_udp(make_udp_packet(4 * DGRAM));
  struct Case {
    const char* name;
    std::function<void(Bytes& first, Bytes& next, size_t& joined)> change;
    bool joins;
  } cases[] = {
      {"the next datagram", [](Bytes&, Bytes&, size_t&) {}, true},
      // Datagrams carry no sequence: any one of the flow may follow (a lost one leaves no gap).
      {"the one after the next", [&](Bytes&, Bytes& n, size_t&) { n = dgrams[2]; }, true},
      {"a shorter one ends the run",
       [](Bytes&, Bytes& n, size_t&) {
         n.erase(n.end() - 100, n.end());
         n[2] = uint8_t(n.size() >> 8), n[3] = uint8_t(n.size());
       },
       true},
      {"another IP id is no difference", [](Bytes&, Bytes& n, size_t&) { n[5] ^= 1; }, true},
      {"other source port", [](Bytes&, Bytes& n, size_t&) { n[21] ^= 1; }, false},
      {"other destination port", [](Bytes&, Bytes& n, size_t&) { n[23] ^= 1; }, false},
      {"other destination address", [](Bytes&, Bytes& n, size_t&) { n[19] ^= 1; }, false},
      {"other TOS", [](Bytes&, Bytes& n, size_t&) { n[1] ^= 4; }, false},
      {"other TTL", [](Bytes&, Bytes& n, size_t&) { n[8] ^= 1; }, false},
      {"longer than the first", [](Bytes&, Bytes& n, size_t&) { n.push_back(0); }, false},
      {"no payload", [](Bytes&, Bytes& n, size_t&) { n.resize(28); }, false},
      {"a short datagram before", [](Bytes&, Bytes&, size_t& j) { j += DGRAM - 1; }, false},
      {"past the largest IP packet",
       [](Bytes&, Bytes&, size_t& j) { j = (MAX_JOINED / DGRAM) * DGRAM; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes first = dgrams[0], next = dgrams[1];
    size_t joined = DGRAM;
    c.change(first, next, joined);
    Udp4Layout fl, nl;
    ASSERT_TRUE(udp4_layout(first.data(), first.size(), &fl));
    ASSERT_TRUE(udp4_layout(next.data(), next.size(), &nl));
    EXPECT_EQ(udp4_can_join(first.data(), fl, joined, next.data(), nl), c.joins);
  }
}

TEST(NetsimPacket, LayoutsRefuseWhatIsNotWholeTcp4OrUdp4) {
  struct Bad {
    const char* name;
    size_t at;
    uint8_t value;
  };
  const std::vector<Bad> ip_cases = {
      {"IPv6", 0, 0x65},
      {"IP header shorter than 20 bytes", 0, 0x44},
      {"IP options past the end", 0, 0x4F},
      {"a first fragment (more fragments follow)", 6, 0x20},
      {"a later fragment (offset)", 7, 0xB9},
  };
  struct Protocol {
    const char* name;
    Bytes good;
    std::function<bool(const uint8_t*, size_t, Tcp4Layout*)> layout;
    size_t headers;
    std::vector<Bad> cases;  // besides ip_cases
  } protocols[] = {
      {"TCP", make_packet(0, ACK), tcp4_layout, 52,
       {{"UDP", 9, 17},
        {"TCP header shorter than 20 bytes", 32, 0x40},
        {"TCP options past the end", 32, 0xF0}}},
      {"UDP", make_udp_packet(0), udp4_layout, 28, {{"TCP", 9, 6}}},
  };
  for (const Protocol& p : protocols) {
    SCOPED_TRACE(p.name);
    Tcp4Layout l;
    ASSERT_TRUE(p.layout(p.good.data(), p.good.size(), &l));
    EXPECT_EQ(l.headers, p.headers);
    EXPECT_EQ(l.payload, 0u);
    for (size_t len = 0; len < p.good.size(); ++len) {
      EXPECT_FALSE(p.layout(p.good.data(), len, &l)) << "cut to " << len;
    }
    std::vector<Bad> cases = ip_cases;
    cases.insert(cases.end(), p.cases.begin(), p.cases.end());
    for (const Bad& c : cases) {
      SCOPED_TRACE(c.name);
      Bytes bad = p.good;
      bad[c.at] = c.value;
      EXPECT_FALSE(p.layout(bad.data(), bad.size(), &l));
    }
  }
}

}  // namespace
}  // namespace netsim
