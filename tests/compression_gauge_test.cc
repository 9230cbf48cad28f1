// Whether and how a connection compresses: the gauge's choice of codec from measured costs and
// the link's rate, and what the large-file sender makes of it with text and random content.
#include <lz4.h>
#include <string.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "client/big_file_sender.h"
#include "client/compression_gauge.h"
#include "client/connection.h"
#include "client/link_rate.h"
#include "common/wire.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::TempDir;

constexpr uint64_t MiB = uint64_t(1) << 20;

// A gauge that has measured LZ4 at 2.4 ns per byte down to 51 %, and zstd at `zstd_ns` per
// byte (4.6 on an idle core) down to 30 % (about what the two do with the benchmark's text), on
// a link of `link_ns` nanoseconds per byte.
CompressionGauge measured(double link_ns, double zstd_ns = 4.6) {
  CompressionGauge g;
  g.compressed(Codec::kLz4, MiB, MiB * 51 / 100, 2.4 * MiB);
  g.compressed(Codec::kZstd, MiB, MiB * 30 / 100, zstd_ns * MiB);
  g.link_rate(uint64_t(1e9 / link_ns));
  return g;
}

TEST(CompressionGauge, ChoosesTheCodecThatSendsAByteSoonest) {
  struct Case {
    const char* name;
    double link_ns;
    bool zstd;
    Codec want;
    double zstd_ns = 4.6;
  } cases[] = {
      {"loopback", 0.25, true, Codec::kNone},
      {"10 Gbit/s", 0.8, true, Codec::kNone},
      {"4 Gbit/s: LZ4 alone would gain, but not enough", 2.0, true, Codec::kNone},
      {"1 Gbit/s: zstd, within a quarter of LZ4's time, for fewer bytes", 8, true,
       Codec::kZstd},
      {"1 Gbit/s, zstd slowed by a busy core", 8, true, Codec::kLz4, 9},
      {"a share of 1 Gbit/s: zstd, faster and smaller", 16, true, Codec::kZstd},
      {"the same, zstd not agreed", 16, false, Codec::kLz4},
      {"100 Mbit/s", 80, true, Codec::kZstd},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompressionGauge g = measured(c.link_ns, c.zstd_ns);
    // Where nothing pays, every 64th choice tries LZ4 again; between two codecs that pay,
    // every 16th tries the other; all others are the best one.
    int best = 0;
    for (int i = 0; i < 128; ++i) best += g.choose(c.zstd) == c.want;
    EXPECT_EQ(best, c.want == Codec::kNone ? 126 : !c.zstd ? 128 : 120);
    // Batch files know LZ4 only.
    EXPECT_EQ(g.should_compress(), c.link_ns > 5);
  }
}

TEST(CompressionGauge, TriesWhatItHasNotMeasured) {
  CompressionGauge g;
  EXPECT_EQ(g.choose(true), Codec::kLz4);  // nothing known: compress
  EXPECT_TRUE(g.should_compress());
  g.compressed(Codec::kLz4, MiB, MiB / 2, 2.0 * MiB);
  EXPECT_EQ(g.choose(true), Codec::kLz4);  // the link's cost still unknown
  // On a fast link LZ4 does not pay, and zstd, slower, is not even tried.
  g.link_rate(uint64_t(4e9));
  EXPECT_EQ(g.choose(true), Codec::kNone);
  // On a slow one LZ4 pays, and zstd is measured next.
  CompressionGauge slow;
  slow.compressed(Codec::kLz4, MiB, MiB / 2, 2.0 * MiB);
  slow.link_rate(uint64_t(1e8));
  EXPECT_EQ(slow.choose(true), Codec::kZstd);
  EXPECT_EQ(slow.choose(false), Codec::kLz4);
}

// While a chunk is being compressed, the socket's buffer drains and the next write returns at
// once: write times alone make a slow link look fast. The kernel's delivery rate does not.
TEST(CompressionGauge, DeliveryRateOutweighsWritesIntoAnEmptyBuffer) {
  CompressionGauge g;
  g.compressed(Codec::kLz4, MiB, MiB / 2, 2.4 * MiB);
  g.written(MiB / 2, 0.2 * MiB);  // 0.4 ns per byte: a memory copy into the buffer
  EXPECT_EQ(g.choose(false), Codec::kNone);
  g.link_rate(125000000);  // 1 Gbit/s
  EXPECT_EQ(g.choose(false), Codec::kLz4);
  EXPECT_TRUE(g.should_compress());
  g.link_rate(0);  // no sample: the estimate stands
  EXPECT_NEAR(g.link_ns_per_byte(), 8.0, 0.01);
  // A slow sample (the sender busy compressing) moves the estimate little at first; a link
  // that stays slow shows within some tens of samples.
  g.link_rate(25000000);
  EXPECT_LT(g.link_ns_per_byte(), 8.5);
  for (int i = 0; i < 60; ++i) g.link_rate(25000000);
  EXPECT_NEAR(g.link_ns_per_byte(), 40.0, 0.01);
}

// A disk on the far side slower than the link lowers the delivery rate as a slow link does,
// but only a slow link is helped by compressing: the kernel's window and limit times tell them
// apart. Every case's delivery rate alone (1 Gbit/s) would have zstd chosen.
TEST(CompressionGauge, ReceiverThatFallsBehindIsNotTakenForASlowLink) {
  // `count` samples after writes, 4 ms of sending each, `held_ms` of which the receiver's
  // window held back, with the receiver offering `window` bytes.
  struct Phase {
    int count;
    uint64_t held_ms;
    uint32_t window;
  };
  constexpr uint32_t kFull = 4 << 20, kShrunk = 600 << 10;
  struct Case {
    const char* name;
    std::vector<Phase> phases;
    bool limits_known;
    bool receiver_bound;
  } cases[] = {
      {"a slow link, the receiver keeping up", {{40, 0, kFull}}, true, false},
      {"a long link, its window too small for it", {{40, 3, kFull}}, true, false},
      {"a slow disk: the window shrunk and holding back", {{4, 0, kFull}, {40, 3, kShrunk}},
       true, true},
      {"a window shrunk, seldom holding back", {{4, 0, kFull}, {40, 1, kShrunk}}, true, false},
      {"a disk slow once, the receiver caught up since",
       {{4, 0, kFull}, {40, 3, kShrunk}, {40, 0, kFull}}, true, false},
      {"a kernel that gives no limits", {{4, 0, kFull}, {40, 3, kShrunk}}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CompressionGauge g = measured(8);
    LinkSample s;
    s.delivery_rate = 125000000;
    s.limits_known = c.limits_known;
    for (const Phase& p : c.phases) {
      for (int i = 0; i < p.count; ++i) {
        s.busy_us += 4000;
        s.rwnd_limited_us += p.held_ms * 1000;
        s.peer_window = p.window;
        g.link_sample(s);
      }
    }
    EXPECT_EQ(g.receiver_bound(), c.receiver_bound);
    // Held back by the receiver, only the probes that follow a change compress.
    int compressed = 0;
    for (int i = 0; i < 128; ++i) compressed += g.choose(true) != Codec::kNone;
    EXPECT_EQ(compressed, c.receiver_bound ? 2 : 128);
    EXPECT_EQ(g.should_compress(), !c.receiver_bound);
    EXPECT_NEAR(g.link_ns_per_byte(), 8.0, 0.01);
  }
}

// The chunks the sender wrote to `out`: their content, and how many of each kind.
struct Chunks {
  std::string content;
  int raw = 0, lz4 = 0, zstd = 0;
};
Chunks decode_chunks(const std::string& out, size_t at, uint64_t size) {
  Chunks got;
  while (got.content.size() < size) {
    BigFileChunk c;
    if (at + sizeof c > out.size()) break;
    memcpy(&c, out.data() + at, sizeof c);
    at += sizeof c;
    const bool zstd = (c.wire_len & BIG_CHUNK_ZSTD) != 0;
    const uint32_t len = c.wire_len & ~BIG_CHUNK_ZSTD;
    EXPECT_LE(at + len, out.size());
    if (at + len > out.size()) break;
    std::string raw(c.raw_len, '\0');
    if (len == c.raw_len && !zstd) {
      ++got.raw;
      raw.assign(out, at, len);
    } else if (zstd) {
      ++got.zstd;
      EXPECT_EQ(ZSTD_decompress(raw.data(), raw.size(), out.data() + at, len), c.raw_len);
    } else {
      ++got.lz4;
      EXPECT_EQ(LZ4_decompress_safe(out.data() + at, raw.data(), int(len), int(c.raw_len)),
                int(c.raw_len));
    }
    got.content += raw;
    at += len;
  }
  return got;
}

// Text is compressed when the link is slow, with zstd where it was agreed; random bytes never
// are; on a fast link nothing is, beyond the first chunk, which measures LZ4.
TEST(BigFileSender, CompressesTextOnASlowLinkAndNeverRandomBytes) {
  TempDir src;
  const std::string text = test::make_content(8 * MiB, 20, true);
  const std::string random = test::make_content(8 * MiB, 21);
  struct Case {
    const char* name;
    const std::string& content;
    uint64_t link_rate;  // bytes per second, as the kernel would report it
    uint32_t caps;
    int min_lz4, max_lz4, min_zstd, max_zstd;
  } cases[] = {
      {"text on a slow link, zstd agreed", text, 10000000, CAP_ZSTD, 0, 1, 6, 8},
      {"text on a slow link, LZ4 only", text, 10000000, 0, 8, 8, 0, 0},
      {"text on loopback", text, 4000000000, CAP_ZSTD, 0, 1, 0, 0},
      {"random bytes on a slow link", random, 10000000, CAP_ZSTD, 0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::write_file(src / "big", c.content);
    const WorkItem item{src / "big", "big", {.size = c.content.size()}};
    RunState run;
    Connection conn({&run, 0, /*quiet=*/true});
    UniqueFd peer;
    test::socket_pair(&conn.tcp, &peer);
    conn.caps = CAP_RESULTS | CAP_HASH | CAP_META | CAP_RESUME | c.caps;
    // A socket pair has no delivery rate: the test tells the gauge the link's.
    conn.gauge.link_rate(c.link_rate);
    std::string out;
    std::thread reader([&] {
      char buf[65536];
      for (ssize_t n; (n = read(peer.get(), buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    });
    BatchBuffers buffers;
    EXPECT_EQ(send_big_file(conn, &buffers, item, 0), Outcome::kDone);
    conn.tcp.reset();
    reader.join();
    const Chunks got =
        decode_chunks(out, sizeof(BigFileHeader) + item.name.size(), c.content.size());
    EXPECT_TRUE(got.content == c.content);
    EXPECT_EQ(got.raw + got.lz4 + got.zstd, 8);
    EXPECT_GE(got.lz4, c.min_lz4);
    EXPECT_LE(got.lz4, c.max_lz4);
    EXPECT_GE(got.zstd, c.min_zstd);
    EXPECT_LE(got.zstd, c.max_zstd);
  }
}

// The source is cut short while it is sent, under the mapping its chunks are read through: the
// file fails with the connection (its stream cannot be finished), and the process goes on.
TEST(BigFileSender, SourceCutShortWhileSentEndsTheConnection) {
  TempDir src;
  const std::string content = test::make_content(32 * MiB, 22);
  test::write_file(src / "big", content);
  const WorkItem item{src / "big", "big", {.size = content.size()}};
  RunState run;
  Connection conn({&run, 0, /*quiet=*/true});
  UniqueFd peer;
  test::socket_pair(&conn.tcp, &peer);
  conn.caps = CAP_RESULTS | CAP_HASH | CAP_META | CAP_RESUME;
  conn.compress = false;
  // The peer takes the first 2 MiB, then cuts the file to 8 MiB and reads on to the end: the
  // sender, at most a socket buffer ahead, meets the new end reading the next chunk to hash it.
  uint64_t taken = 0;
  std::thread reader([&] {
    char buf[65536];
    bool cut = false;
    for (ssize_t n; (n = read(peer.get(), buf, sizeof buf)) > 0;) {
      taken += uint64_t(n);
      if (!cut && taken >= 2 * MiB) {
        cut = true;
        EXPECT_EQ(::truncate((src / "big").c_str(), off_t(8 * MiB)), 0);
      }
    }
  });
  BatchBuffers buffers;
  EXPECT_EQ(send_big_file(conn, &buffers, item, 0), Outcome::kEndConnection);
  conn.tcp.reset();
  reader.join();
  EXPECT_GT(taken, 8 * MiB);
  EXPECT_LT(taken, 9 * MiB);
}

}  // namespace
}  // namespace korrin
