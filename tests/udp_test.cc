// The UDP data channel: the ACK rules, the server's setup and receive loop driven by a scripted
// client, the client's channel opening and block sender driven by a scripted server, and the
// real programs end to end (also inside a private network namespace that drops datagrams).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <vector>

#include "client/udp_sender.h"
#include "client/worker.h"
#include "common/checksum.h"
#include "common/net_address.h"
#include "common/udp_ack.h"
#include "common/wire.h"
#include "server/received_blocks.h"
#include "server/udp_receiver.h"
#include "server/udp_setup.h"
#include "test_util.h"

namespace korrin {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

constexpr uint64_t SESSION = 0x8877665544332211ull;
constexpr int WAIT_MS = 5000;  // bound of every wait for the peer in the scripted tests

// ---------------------------------------------------------------------------------------------
// Helpers

// A UDP socket bound to a port of `host` (a numeric address) that the system chooses.
struct UdpSock {
  UniqueFd fd;
  NetAddress addr;
  explicit UdpSock(const char* host = "127.0.0.1") {
    EXPECT_TRUE(parse_numeric_address(host, 0, &addr)) << host;
    fd.reset(socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(bind(fd.get(), addr.get(), addr.len), 0) << host;
    addr.len = sizeof addr.storage;
    getsockname(fd.get(), addr.get(), &addr.len);
  }
  uint16_t port() const { return uint16_t(addr.port()); }
  void send_to(const std::vector<uint8_t>& bytes, const NetAddress& to) const {
    ASSERT_EQ(sendto(fd.get(), bytes.data(), bytes.size(), 0, to.get(), to.len),
              ssize_t(bytes.size()));
  }
  // Next datagram, or nothing within `ms`.
  std::optional<std::vector<uint8_t>> recv(int ms = WAIT_MS) const {
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return buf;
  }
};

NetAddress loopback(uint16_t port) {
  NetAddress a;
  parse_numeric_address("127.0.0.1", port, &a);
  return a;
}

// Reads exactly n bytes within WAIT_MS; false on time-out or end of stream.
bool read_within(int fd, void* buf, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  size_t got = 0;
  while (got < n) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

template <typename T>
void write_record(int fd, const T& rec) {
  ASSERT_EQ(writen(fd, &rec, sizeof rec), int64_t(sizeof rec));
}

std::vector<uint8_t> data_datagram(uint64_t session, uint32_t file_id, uint32_t index,
                                   const std::string& payload, uint64_t offset,
                                   uint32_t flags = 0) {
  DataHeader h{MAGIC_UDP_DATA, session, file_id, index, offset, uint32_t(payload.size()),
               index, flags};
  std::vector<uint8_t> d(sizeof h + payload.size());
  memcpy(d.data(), &h, sizeof h);
  memcpy(d.data() + sizeof h, payload.data(), payload.size());
  return d;
}

DataHeader header_of(const std::vector<uint8_t>& d) {
  DataHeader h{};
  EXPECT_GE(d.size(), sizeof h);
  if (d.size() >= sizeof h) memcpy(&h, d.data(), sizeof h);
  return h;
}

UdpAck make_ack(uint32_t file_id, int32_t cumulative, std::vector<uint32_t> bits = {},
                uint64_t session = SESSION) {
  UdpAck a{};
  a.magic = MAGIC_UDP_ACK;
  a.session_id = session;
  a.file_id = file_id;
  a.cumulative = cumulative;
  for (uint32_t b : bits) a.bitmap[b / 32] |= 1u << (b % 32);
  return a;
}

std::vector<uint32_t> range(uint32_t from, uint32_t to) {  // [from, to)
  std::vector<uint32_t> v;
  for (uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// The sender's record after ACKs named exactly `set`: its leading run as the base, the rest
// (all below 128, as only a bitmap can name them) as bits.
AckedBlocks acked_of(std::vector<uint32_t> set) {
  std::sort(set.begin(), set.end());
  AckedBlocks a;
  for (uint32_t i : set) {
    if (i == a.base) {
      ++a.base;
    } else {
      EXPECT_LT(i, UDP_ACK_BITMAP_BLOCKS);
      a.low[i / 32] |= 1u << (i % 32);
    }
  }
  return a;
}

// ---------------------------------------------------------------------------------------------
// Building and applying ACKs

TEST(UdpAckRules, BuildFromStoredBlocks) {
  struct Case {
    const char* name;
    uint32_t n;
    std::vector<uint32_t> stored;  // marked in this order
    int32_t cumulative;
    std::vector<uint32_t> bits;
    uint32_t window = ReceivedBlocks::WINDOW_BLOCKS;
  };
  const Case cases[] = {
      {"nothing stored", 5, {}, -1, {}},
      {"in order prefix", 10, range(0, 5), 4, range(0, 5)},
      {"1 to 10 before 0", 20, range(1, 11), -1, range(1, 11)},
      {"first gap at 3", 12, {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11}, 2,
       {0, 1, 2, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"complete file names n-1", 3, range(0, 3), 2, range(0, 3)},
      // Blocks 128 and above are acknowledged only through the cumulative index.
      {"bitmap stops at 128", 300, range(0, 200), 199, range(0, 128)},
      {"only high blocks", 300, range(128, 300), -1, {}},
      // A window of 64 blocks that has wrapped twice: the ring's bits of blocks 128 to 191
      // must not show as blocks 0 to 63 or 64 to 127.
      {"wrapped window", 300, range(0, 130), 129, range(0, 128), 64},
      {"wrapped window, gaps ahead", 300,
       [] { auto v = range(0, 100); v.insert(v.end(), {101, 163}); return v; }(), 99,
       [] { auto v = range(0, 100); v.push_back(101); return v; }(), 64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceivedBlocks stored;
    ASSERT_TRUE(stored.reset(c.n, c.window));
    for (uint32_t i : c.stored) ASSERT_TRUE(stored.mark(i)) << i;
    UdpAck want = make_ack(9, c.cumulative, c.bits);
    uint32_t bits[4];
    stored.ack_bitmap(bits);
    UdpAck got = build_udp_ack(SESSION, 9, stored.block_count(), stored.lowest_missing(), bits);
    EXPECT_EQ(memcmp(&got, &want, sizeof got), 0) << "cumulative " << got.cumulative;
  }
}

// The receiver's bits are taken as given, but never those of blocks past the end of the file.
TEST(UdpAckRules, BuildKeepsOnlyBitsOfTheFile) {
  struct Case {
    const char* name;
    uint32_t n;
    uint32_t bitmap[4];
  };
  const Case cases[] = {
      {"no blocks", 0, {0, 0, 0, 0}},
      {"5 blocks", 5, {0x1F, 0, 0, 0}},
      {"one whole word", 32, {~0u, 0, 0, 0}},
      {"40 blocks", 40, {~0u, 0xFF, 0, 0}},
      {"127 blocks", 127, {~0u, ~0u, ~0u, 0x7FFFFFFF}},
      {"beyond the bitmap", 300, {~0u, ~0u, ~0u, ~0u}},
  };
  const uint32_t every[4] = {~0u, ~0u, ~0u, ~0u};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UdpAck got = build_udp_ack(SESSION, 9, c.n, c.n, every);
    UdpAck want = make_ack(9, int32_t(c.n) - 1);
    memcpy(want.bitmap, c.bitmap, sizeof want.bitmap);
    EXPECT_EQ(memcmp(&got, &want, sizeof got), 0);
  }
}

TEST(UdpAckRules, ApplyToSenderTable) {
  struct Case {
    const char* name;
    uint32_t n;
    std::vector<uint32_t> before;  // already acknowledged
    UdpAck ack;
    std::vector<uint32_t> after;
    uint32_t newly;
  };
  const Case cases[] = {
      {"cumulative -1 with bits marks only the bits", 20, {}, make_ack(1, -1, range(1, 11)),
       range(1, 11), 10},
      {"cumulative prefix", 10, {}, make_ack(1, 5), range(0, 6), 6},
      {"cumulative beyond the file is capped", 10, {}, make_ack(1, 1000), range(0, 10), 10},
      {"acknowledgement is never withdrawn", 10, {0, 1, 7}, make_ack(1, -1), {0, 1, 7}, 0},
      {"already acknowledged blocks are not counted twice", 10, {0, 1, 7},
       make_ack(1, 2, {7, 8}), {0, 1, 2, 7, 8}, 2},
      {"bits of blocks past the end are ignored", 5, {}, make_ack(1, -1, {2, 7, 100}), {2}, 1},
      // The window base moves on over bits that continue the cumulative run, to block 4.
      {"bits continuing the prefix", 20, {}, make_ack(1, 1, {2, 3, 5}), {0, 1, 2, 3, 5}, 5},
      {"blocks from 128 on only by cumulative", 300, {}, make_ack(1, 129, {127}),
       range(0, 130), 130},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AckedBlocks acked = acked_of(c.before);
    EXPECT_EQ(apply_udp_ack(c.ack, c.n, &acked), c.newly);
    std::vector<uint32_t> now;
    for (uint32_t i = 0; i < c.n + 200; ++i) {
      if (acked.has(i)) now.push_back(i);
    }
    EXPECT_EQ(now, c.after);
    EXPECT_EQ(acked.count(c.n), uint32_t(c.after.size()));
    // The window base is the first block not acknowledged.
    uint32_t want_base = 0;
    while (want_base < c.after.size() && c.after[want_base] == want_base) ++want_base;
    EXPECT_EQ(acked.base, want_base);
  }
}

// ---------------------------------------------------------------------------------------------
// Server: receive loop driven by a scripted client

// Block `index` of a file of `size` bytes whose content is test::make_content(size, 7).
std::string block_payload(uint32_t index, uint32_t blocks, uint64_t size) {
  uint64_t len = index + 1 < blocks ? UDP_BLOCK_SIZE : size - uint64_t(index) * UDP_BLOCK_SIZE;
  return test::make_content(size, 7).substr(uint64_t(index) * UDP_BLOCK_SIZE, len);
}

// A receive loop on its own thread for a file of `size` bytes: a socketpair as the control
// connection, a UDP socket on loopback as the channel, and a scripted client socket as the
// knock's source.
class ReceiveLoop {
 public:
  ReceiveLoop(uint32_t file_id, uint64_t size, uint32_t window = ReceivedBlocks::WINDOW_BLOCKS)
      : size_(size), blocks_(uint32_t(udp_block_count(size))) {
    test::socket_pair(&tcp_, &server_tcp_);
    UdpSock server;
    server_addr_ = server.addr;
    ch_.sock = std::move(server.fd);
    ch_.session_id = SESSION;
    ch_.peer = client_.addr;
    path_ = dir_ / "target";
    file_.reset(open(path_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    t_.file_id = file_id;
    t_.fd = file_.get();
    t_.file_size = size;
    EXPECT_TRUE(t_.received.reset(blocks_, window));
  }
  ~ReceiveLoop() {
    if (result_.valid()) finish();
  }

  void start() {
    result_ = std::async(std::launch::async, [this] {
      return receive_file_udp_loop(server_tcp_.get(), ch_, &t_);
    });
  }
  void send(const std::vector<uint8_t>& d, const UdpSock* from = nullptr) {
    (from ? *from : client_).send_to(d, server_addr_);
  }
  void send_block(uint32_t index, const std::string& payload) {
    send(data_datagram(SESSION, t_.file_id, index, payload, uint64_t(index) * UDP_BLOCK_SIZE));
  }
  // Block `index` as a sender sends it.
  void send_block(uint32_t index) { send_block(index, block_payload(index, blocks_, size_)); }
  // The loop's result; a loop still running after WAIT_MS is stopped by closing the control
  // connection and counts as a failure of the test.
  int finish() {
    if (result_.wait_for(std::chrono::milliseconds(WAIT_MS)) != std::future_status::ready) {
      ADD_FAILURE() << "receive loop did not return";
      tcp_.reset();
    }
    return result_.get();
  }
  // Every ACK the loop has written, once it has returned.
  std::vector<UdpAck> acks() {
    std::vector<UdpAck> out;
    UdpAck a;
    pollfd p{tcp_.get(), POLLIN, 0};
    while (poll(&p, 1, 0) == 1 && readn(tcp_.get(), &a, sizeof a) == int64_t(sizeof a)) {
      out.push_back(a);
    }
    return out;
  }

  int tcp() const { return tcp_.get(); }
  const UdpTransfer& transfer() const { return t_; }
  std::string content() const { return test::read_file(path_); }
  // The file once every block sent by send_block(index) is stored.
  std::string expected() const { return test::make_content(size_, 7); }

 private:
  uint64_t size_;
  uint32_t blocks_;
  TempDir dir_;
  std::string path_;
  UdpSock client_;
  UniqueFd tcp_, server_tcp_, file_;
  NetAddress server_addr_;
  UdpChannel ch_;
  UdpTransfer t_;
  std::future<int> result_;
};

TEST(UdpReceiveLoop, AcksFollowArrivalOrder) {
  struct Ack {
    int32_t cumulative;
    std::vector<uint32_t> bits;
  };
  struct Case {
    const char* name;
    uint32_t blocks;
    std::vector<uint32_t> order;
    std::vector<Ack> acks;
  };
  std::vector<uint32_t> lost_then_filled = {0, 1};
  for (uint32_t i = 3; i < 18; ++i) lost_then_filled.push_back(i);
  lost_then_filled.push_back(2);
  std::vector<uint32_t> first_ten = {0, 1};
  for (uint32_t i = 3; i < 13; ++i) first_ten.push_back(i);
  const Case cases[] = {
      {"in order: one ACK per block", 3, {0, 1, 2},
       {{0, {0}}, {1, {0, 1}}, {2, {0, 1, 2}}}},
      {"1 to 10 before 0", 11, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0},
       {{-1, range(1, 11)}, {10, range(0, 11)}}},
      // Block 2 is lost: the tenth block after the last ACK triggers one, then the
      // retransmitted block 2 is acknowledged at once with everything behind it.
      {"late block fills the first gap", 18, lost_then_filled,
       {{0, {0}}, {1, {0, 1}}, {1, first_ten}, {17, range(0, 18)}}},
      {"duplicates are neither stored nor acknowledged", 3, {0, 0, 2, 2, 1},
       {{0, {0}}, {2, {0, 1, 2}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    uint64_t size = uint64_t(c.blocks) * UDP_BLOCK_SIZE - 600;
    ReceiveLoop loop(4, size);
    loop.start();
    for (uint32_t i : c.order) loop.send_block(i);
    ASSERT_EQ(loop.finish(), 0);
    auto got = loop.acks();
    ASSERT_EQ(got.size(), c.acks.size());
    for (size_t k = 0; k < got.size(); ++k) {
      UdpAck want = make_ack(4, c.acks[k].cumulative, c.acks[k].bits);
      EXPECT_EQ(memcmp(&got[k], &want, sizeof want), 0)
          << "ACK " << k << " cumulative " << +got[k].cumulative;
    }
    EXPECT_EQ(loop.content(), loop.expected());
  }
}

TEST(UdpReceiveLoop, IgnoresStrayAndMalformedDatagrams) {
  ReceiveLoop loop(4, UDP_BLOCK_SIZE + 2);
  UdpSock stranger;
  const std::string evil(UDP_BLOCK_SIZE, 'X');
  auto good0 = data_datagram(SESSION, 4, 0, std::string(UDP_BLOCK_SIZE, 'a'), 0);
  auto cut = good0;
  cut.resize(39);
  auto short_payload = data_datagram(SESSION, 4, 0, evil, 0);
  short_payload.resize(short_payload.size() - 1);  // length field claims one byte more
  auto oversized = data_datagram(SESSION, 4, 0, evil + "X", 0);
  auto wrong_magic = data_datagram(SESSION, 4, 0, evil, 0);
  wrong_magic[0] ^= 1;
  auto overflow = data_datagram(SESSION, 4, 0, evil, UINT64_MAX - 10);

  loop.start();
  for (const auto& d : {cut, short_payload, oversized, wrong_magic, overflow,
                        data_datagram(SESSION + 1, 4, 0, evil, 0),  // other session
                        data_datagram(SESSION, 3, 0, evil, 0),      // earlier file
                        data_datagram(SESSION, 4, 2, evil, 0)}) {   // index past the end
    loop.send(d);
  }
  loop.send(data_datagram(SESSION, 4, 0, evil, 0), &stranger);  // right ids, other port
  loop.send(good0);
  loop.send_block(1, "bb");
  ASSERT_EQ(loop.finish(), 0);
  auto acks = loop.acks();
  ASSERT_EQ(acks.size(), 2u);  // one per stored block: nothing before the good block 0
  EXPECT_EQ(+acks[0].cumulative, 0);
  EXPECT_EQ(+acks[1].cumulative, 1);
  EXPECT_EQ(loop.content(), std::string(UDP_BLOCK_SIZE, 'a') + "bb");
}

// A block is stored only at offset 1400 * block_index and with its own length: 1400 bytes, or
// the remainder of the file for the last one. Here the file has 1410 bytes, so block 1 has 10.
// One datagram of the case goes first, then blocks 0 and 1 as the sender sends them: a datagram
// wrongly taken would keep the good block from being stored (a duplicate), and so show in the
// content or the length of the file.
TEST(UdpReceiveLoop, BlocksOnlyAtTheirOwnPlace) {
  const uint64_t size = UDP_BLOCK_SIZE + 10;
  const std::string content = test::make_content(size, 7);
  const std::string block0 = content.substr(0, UDP_BLOCK_SIZE);
  const std::string block1 = content.substr(UDP_BLOCK_SIZE);
  struct Case {
    const char* name;
    uint32_t index;
    std::string payload;
    uint64_t offset;
    bool stored;
  };
  const Case cases[] = {
      {"block 0 one byte late", 0, block0, 1, false},
      {"block 0 at block 1's place", 0, block0, UDP_BLOCK_SIZE, false},
      {"block 1 at offset 0", 1, block1, 0, false},
      // The rest of block 0 would be left as zero bytes in a file reported complete.
      {"short block", 0, block0.substr(0, 10), 0, false},
      // Would make the file 2800 bytes long.
      {"last block of a whole block", 1, block1 + std::string(UDP_BLOCK_SIZE - 10, 'z'),
       UDP_BLOCK_SIZE, false},
      {"last block one byte long", 1, block1 + "z", UDP_BLOCK_SIZE, false},
      {"last block one byte short", 1, block1.substr(0, 9), UDP_BLOCK_SIZE, false},
      {"short last block in its place", 1, block1, UDP_BLOCK_SIZE, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveLoop loop(4, size);
    loop.start();
    loop.send(data_datagram(SESSION, 4, c.index, c.payload, c.offset));
    loop.send_block(0);
    loop.send_block(1);
    ASSERT_EQ(loop.finish(), 0);
    // Block 0 brings an ACK whenever it comes; block 1 after it brings the second one.
    std::vector<int32_t> cumulative;
    for (const UdpAck& a : loop.acks()) cumulative.push_back(+a.cumulative);
    EXPECT_EQ(cumulative, (c.stored ? std::vector<int32_t>{1} : std::vector<int32_t>{0, 1}));
    const std::string got = loop.content();
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(got == content) << "the content differs";
  }
}

TEST(UdpReceiveLoop, EmptyFileReturnsWithoutReading) {
  ReceiveLoop loop(1, 0);
  uint32_t magic = MAGIC_DONE;
  write_record(loop.tcp(), magic);  // must stay unread for the session
  loop.start();
  EXPECT_EQ(loop.finish(), 0);
}

TEST(UdpReceiveLoop, AnswersVerifyQueryAndGoesOn) {
  ReceiveLoop loop(6, 10 * UDP_BLOCK_SIZE - 1);
  loop.start();
  for (uint32_t i : {4, 5, 6, 8, 9, 0, 1, 2}) loop.send_block(i);
  // Blocks 0-2 are acknowledged one by one; the third ACK shows every datagram was handled.
  UdpAck a;
  for (int32_t want = 0; want <= 2; ++want) {
    ASSERT_TRUE(read_within(loop.tcp(), &a, sizeof a));
    EXPECT_EQ(+a.cumulative, want);
  }
  write_record(loop.tcp(), VerifyQuery{MAGIC_VERIFY, 6});
  uint32_t reply[3] = {};
  ASSERT_TRUE(read_within(loop.tcp(), reply, sizeof reply));
  EXPECT_EQ(reply[0], 2u);
  EXPECT_EQ(reply[1], 3u);
  EXPECT_EQ(reply[2], 7u);
  loop.send_block(7);
  loop.send_block(3);
  EXPECT_EQ(loop.finish(), 0);
  EXPECT_TRUE(loop.transfer().received.complete());
  EXPECT_EQ(loop.transfer().received.missing_count(), 0u);
}

// With a window of 64 blocks, a block 64 or more past the lowest missing one is dropped as if
// lost: it is neither acknowledged nor counted as stored, and must come again.
TEST(UdpReceiveLoop, BlocksBeyondTheWindowAreDropped) {
  const uint32_t n = 80;
  const uint64_t size = uint64_t(n) * UDP_BLOCK_SIZE - 9;
  ReceiveLoop loop(4, size, 64);
  auto block = [&](uint32_t i) { loop.send_block(i); };
  loop.start();
  block(64);  // dropped: had it been stored, block 9 would be the tenth and bring an ACK
  for (uint32_t i = 1; i < 10; ++i) block(i);
  block(0);
  UdpAck a;
  ASSERT_TRUE(read_within(loop.tcp(), &a, sizeof a));
  UdpAck want = make_ack(4, 9, range(0, 10));
  EXPECT_EQ(memcmp(&a, &want, sizeof a), 0) << "cumulative " << +a.cumulative;

  write_record(loop.tcp(), VerifyQuery{MAGIC_VERIFY, 4});
  uint32_t count = 0;
  ASSERT_TRUE(read_within(loop.tcp(), &count, sizeof count));
  ASSERT_EQ(count, n - 10);  // block 64 among them
  std::vector<uint32_t> missing(count);
  ASSERT_TRUE(read_within(loop.tcp(), missing.data(), count * sizeof(uint32_t)));
  EXPECT_EQ(missing, range(10, n));

  block(75);  // 65 past block 10: dropped as well
  // One block at a time, each acknowledged before the next goes: block 75 in its turn is
  // stored and acknowledged like any other.
  for (uint32_t i = 10; i < n; ++i) {
    block(i);
    ASSERT_TRUE(read_within(loop.tcp(), &a, sizeof a)) << "no ACK for block " << i;
    EXPECT_EQ(+a.cumulative, int32_t(i));
  }
  EXPECT_EQ(loop.finish(), 0);
  EXPECT_EQ(loop.content(), loop.expected());
}

TEST(UdpReceiveLoop, ControlRecordsThatEndTheTransfer) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool close_after;
  };
  auto bytes_of = [](auto rec) {
    std::vector<uint8_t> b(sizeof rec);
    memcpy(b.data(), &rec, sizeof rec);
    return b;
  };
  std::vector<uint8_t> cut_verify = bytes_of(VerifyQuery{MAGIC_VERIFY, 6});
  cut_verify.resize(6);
  const Case cases[] = {
      {"verify of another file", bytes_of(VerifyQuery{MAGIC_VERIFY, 5}), false},
      {"next SYNC header while blocks are missing", bytes_of(MAGIC_SYNC), false},
      {"verify cut short", cut_verify, true},
      {"connection closed", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveLoop loop(6, 3 * UDP_BLOCK_SIZE);
    loop.start();
    if (!c.bytes.empty()) {
      ASSERT_EQ(writen(loop.tcp(), c.bytes.data(), c.bytes.size()), int64_t(c.bytes.size()));
    }
    if (c.close_after) shutdown(loop.tcp(), SHUT_WR);
    EXPECT_EQ(loop.finish(), -1);
  }
}

// ---------------------------------------------------------------------------------------------
// Server: channel setup driven by a scripted client

TEST(UdpSetup, KnockChecks) {
  struct Case {
    const char* name;
    size_t size;  // bytes of the knock datagram sent
    uint32_t magic;
    bool right_id;
    bool accepted;
  };
  const Case cases[] = {
      {"full knock with non-zero reserved bytes", 40, MAGIC_UDP_KNOCK, true, true},
      {"12 bytes are enough", 12, MAGIC_UDP_KNOCK, true, true},
      {"8 bytes are not", 8, MAGIC_UDP_KNOCK, true, false},
      {"other session id", 40, MAGIC_UDP_KNOCK, false, false},
      {"data magic", 40, MAGIC_UDP_DATA, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd client_tcp, server_tcp;
    test::socket_pair(&client_tcp, &server_tcp);
    UdpChannel ch;
    ch.session_id = 42;  // an existing channel that a failed setup must leave alone
    auto result = std::async(std::launch::async,
                             [&] { return setup_udp_session(server_tcp.get(), &ch); });
    uint32_t code = 0;
    ChannelReply reply{};
    ASSERT_TRUE(read_within(client_tcp.get(), &code, sizeof code));
    EXPECT_EQ(code, RESP_USE_UDP);
    ASSERT_TRUE(read_within(client_tcp.get(), &reply, sizeof reply));
    ASSERT_GT(+reply.udp_port, 0u);
    ASSERT_LE(+reply.udp_port, 65535u);

    UdpSock client;
    KnockDatagram k{};
    k.magic = c.magic;
    k.session_id = c.right_id ? reply.session_id : reply.session_id ^ 1;
    memset(k.reserved, 0xAB, sizeof k.reserved);
    std::vector<uint8_t> d(sizeof k);
    memcpy(d.data(), &k, sizeof k);
    d.resize(c.size);
    client.send_to(d, loopback(uint16_t(reply.udp_port)));

    ASSERT_EQ(result.wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
    int rc = result.get();
    server_tcp.reset();  // the ready code, if any, is all that is left on the stream
    uint32_t ready = 0;
    bool got_ready = read_within(client_tcp.get(), &ready, sizeof ready);
    if (c.accepted) {
      EXPECT_EQ(rc, 0);
      ASSERT_TRUE(got_ready);
      EXPECT_EQ(ready, RESP_OK);
      EXPECT_TRUE(ch.sock.valid());
      EXPECT_EQ(ch.session_id, +reply.session_id);
      EXPECT_TRUE(same_source(ch.peer, client.addr));  // later data only from here
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_FALSE(got_ready);  // the session writes RESP_ERROR itself
      EXPECT_FALSE(ch.sock.valid());
      EXPECT_EQ(ch.session_id, 42u);
    }
  }
}

TEST(UdpSetup, DatagramSourcesCompareAcrossFamilies) {
  auto at = [](const char* text, int port) {
    NetAddress a;
    EXPECT_TRUE(parse_numeric_address(text, port, &a)) << text;
    return a;
  };
  NetAddress link1 = at("fe80::1", 5), link2 = at("fe80::1", 5);
  reinterpret_cast<sockaddr_in6*>(&link1.storage)->sin6_scope_id = 1;
  reinterpret_cast<sockaddr_in6*>(&link2.storage)->sin6_scope_id = 2;
  NetAddress local_socket;
  local_socket.storage.ss_family = AF_UNIX;
  local_socket.len = sizeof(sa_family_t);
  NetAddress cut = at("127.0.0.1", 5);
  cut.len = 4;
  struct Case {
    const char* name;
    NetAddress from, peer;
    bool same;
  } cases[] = {
      {"same IPv4", at("127.0.0.1", 5), at("127.0.0.1", 5), true},
      {"other port", at("127.0.0.1", 5), at("127.0.0.1", 6), false},
      {"other IPv4 address", at("127.0.0.2", 5), at("127.0.0.1", 5), false},
      // An IPv4 client as a dual-stack socket sees it, against the plain form, both ways.
      {"IPv4-mapped and plain IPv4", at("::ffff:127.0.0.1", 5), at("127.0.0.1", 5), true},
      {"plain IPv4 and IPv4-mapped", at("127.0.0.1", 5), at("::ffff:127.0.0.1", 5), true},
      {"IPv4-mapped, other port", at("::ffff:127.0.0.1", 6), at("127.0.0.1", 5), false},
      {"IPv4-mapped, other address", at("::ffff:10.0.0.1", 5), at("127.0.0.1", 5), false},
      {"same IPv6", at("::1", 5), at("::1", 5), true},
      {"IPv6 against IPv4 loopback", at("::1", 5), at("127.0.0.1", 5), false},
      {"IPv4-compatible is not IPv4-mapped", at("::127.0.0.1", 5), at("127.0.0.1", 5), false},
      {"link-local on two interfaces", link1, link2, false},
      {"link-local on one interface", link1, link1, true},
      {"not an IP address", local_socket, local_socket, false},
      {"address cut short", cut, cut, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(same_source(c.from, c.peer), c.same);
  }
}

// Over a real TCP connection the channel opens where the control connection arrived, in its
// family, and takes the knock and the blocks of its client, but not those of another port.
TEST(UdpSetup, ChannelFollowsTheFamilyOfTheControlConnection) {
  const bool v6 = test::have_ipv6_loopback();
  struct Case {
    const char* name;
    const char* listen_on;
    const char* client;   // the address the client connects to, and binds its own sockets to
    int channel_family;   // of the server's UDP socket
  } cases[] = {
      {"IPv4", "127.0.0.1", "127.0.0.1", AF_INET},
      {"IPv6", "::1", "::1", AF_INET6},
      // The control connection arrives as ::ffff:127.0.0.1, and so must the datagrams.
      {"IPv4 client of a dual-stack listener", "::", "127.0.0.1", AF_INET6},
      {"IPv6 client of a dual-stack listener", "::", "::1", AF_INET6},
  };
  bool skipped = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (std::string(c.name) != "IPv4" && !v6) {
      skipped = true;
      continue;
    }
    int port = 0;
    UniqueFd listener = test::listen_tcp(c.listen_on, &port);
    NetAddress server;
    ASSERT_TRUE(parse_numeric_address(c.client, port, &server));
    UniqueFd client_tcp(socket(server.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_EQ(connect(client_tcp.get(), server.get(), server.len), 0);
    UniqueFd server_tcp(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_TRUE(server_tcp.valid());

    UdpChannel ch;
    auto setup = std::async(std::launch::async,
                            [&] { return setup_udp_session(server_tcp.get(), &ch); });
    uint32_t code = 0;
    ChannelReply reply{};
    ASSERT_TRUE(read_within(client_tcp.get(), &code, sizeof code));
    ASSERT_EQ(code, RESP_USE_UDP);
    ASSERT_TRUE(read_within(client_tcp.get(), &reply, sizeof reply));
    NetAddress channel = server;
    channel.set_port(int(reply.udp_port));
    UdpSock client_udp(c.client), stranger(c.client);
    KnockDatagram k{};
    k.magic = MAGIC_UDP_KNOCK;
    k.session_id = reply.session_id;
    std::vector<uint8_t> knock(sizeof k);
    memcpy(knock.data(), &k, sizeof k);
    client_udp.send_to(knock, channel);
    ASSERT_EQ(setup.wait_for(std::chrono::milliseconds(WAIT_MS)), std::future_status::ready);
    ASSERT_EQ(setup.get(), 0);
    ASSERT_TRUE(read_within(client_tcp.get(), &code, sizeof code));
    EXPECT_EQ(code, RESP_OK);
    NetAddress bound;
    bound.len = sizeof bound.storage;
    ASSERT_EQ(getsockname(ch.sock.get(), bound.get(), &bound.len), 0);
    EXPECT_EQ(bound.family(), c.channel_family);
    EXPECT_TRUE(same_source(ch.peer, client_udp.addr));

    // One block from another port first, then the real one: only the real one is stored.
    TempDir dir;
    UniqueFd file(open((dir / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    UdpTransfer t;
    t.file_id = 1;
    t.fd = file.get();
    t.file_size = 6;
    ASSERT_TRUE(t.received.reset(1));
    stranger.send_to(data_datagram(reply.session_id, 1, 0, "forged", 0), channel);
    client_udp.send_to(data_datagram(reply.session_id, 1, 0, "real!!", 0), channel);
    auto loop = std::async(std::launch::async,
                           [&] { return receive_file_udp_loop(server_tcp.get(), ch, &t); });
    if (loop.wait_for(std::chrono::milliseconds(WAIT_MS)) != std::future_status::ready) {
      ADD_FAILURE() << "receive loop did not return";
      client_tcp.reset();  // its end of stream ends the loop
    }
    EXPECT_EQ(loop.get(), 0);
    EXPECT_EQ(test::read_file(dir / "f"), "real!!");
  }
  if (skipped) GTEST_SKIP() << "no IPv6 loopback address ::1: only the IPv4 case ran";
}

// ---------------------------------------------------------------------------------------------
// Client: channel opening and block sending against a scripted server

// A client connection whose control socket is one end of a socketpair (the scripted server
// holds the other) and whose channel points at the scripted server's UDP socket.
struct ScriptedServer {
  UniqueFd tcp;  // the server's end
  UdpSock udp;
  ClientOptions opts;
  Connection conn;
  TempDir dir;

  // `host`: the numeric loopback address of the scripted server's UDP socket.
  explicit ScriptedServer(bool open_channel = true, const char* host = "127.0.0.1") : udp(host) {
    test::socket_pair(&conn.tcp, &tcp);
    if (open_channel) {
      conn.udp.reset(socket(udp.addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
      conn.udp_addr = udp.addr;
      conn.session_id = SESSION;
    }
  }

  WorkItem item(const std::string& name, const std::string& content, uint64_t checksum = 0) {
    test::write_file(dir / name, content);
    return WorkItem{dir / name, name, content.size(), checksum};
  }

  // Reads the SYNC header of `item` and answers with `code`.
  void answer_sync(const WorkItem& item, uint32_t code, uint32_t file_id) {
    std::vector<uint8_t> hdr(4 + sizeof(FileRecord) + item.name.size());
    ASSERT_TRUE(read_within(tcp.get(), hdr.data(), hdr.size()));
    uint32_t magic;
    FileRecord rec;
    memcpy(&magic, hdr.data(), 4);
    memcpy(&rec, hdr.data() + 4, sizeof rec);
    EXPECT_EQ(magic, MAGIC_SYNC);
    EXPECT_EQ(+rec.name_len, item.name.size());
    EXPECT_EQ(+rec.file_size, item.size);
    EXPECT_EQ(+rec.mode, 0644u);
    // The quick checksum of the file as it is now (none in raw mode).
    EXPECT_EQ(+rec.checksum, opts.raw ? 0 : quick_checksum(item.path.c_str(), item.size));
    EXPECT_EQ(+rec.compressed, 0u);
    EXPECT_EQ(+rec.comp_size, 0u);
    EXPECT_EQ(std::string(hdr.end() - long(item.name.size()), hdr.end()), item.name);
    write_record(tcp.get(), FileResponse{code, file_id, 0});
  }

  std::future<Outcome> send(const WorkItem& item) {
    return std::async(std::launch::async,
                      [this, &item] { return send_file_over_udp(conn, opts, item); });
  }

  // Opens the channel towards the scripted server's address, given without a port: the port
  // must come from the channel reply.
  UdpOpen open() {
    NetAddress server = udp.addr;
    server.set_port(0);
    return open_udp_channel(conn, server);
  }

  // The sender's result within WAIT_MS; a sender stuck on the control connection is released
  // by closing it and counts as a failure of the test.
  Outcome finish(std::future<Outcome>& f) {
    if (f.wait_for(std::chrono::milliseconds(WAIT_MS)) != std::future_status::ready) {
      ADD_FAILURE() << "sender did not return";
      tcp.reset();
    }
    return f.get();
  }
};

TEST(UdpOpenChannel, RefusalFallsBack) {
  ScriptedServer s(false);
  auto f = std::async(std::launch::async, [&] { return s.open(); });
  uint32_t magic = 0;
  ASSERT_TRUE(read_within(s.tcp.get(), &magic, sizeof magic));
  EXPECT_EQ(magic, MAGIC_UDP_REQUEST);
  write_record(s.tcp.get(), RESP_ERROR);
  EXPECT_EQ(f.get(), UdpOpen::kRefused);
  EXPECT_FALSE(s.conn.udp_active);
}

TEST(UdpOpenChannel, KnocksAndWaitsForReadyCode) {
  struct Case {
    const char* host;  // where the server is, in the family the knock must use
    uint32_t ready;
  };
  std::vector<Case> cases = {{"127.0.0.1", RESP_OK}, {"127.0.0.1", RESP_ERROR}};
  if (test::have_ipv6_loopback()) cases.push_back({"::1", RESP_OK});
  for (const Case& c : cases) {
    const uint32_t ready = c.ready;
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(ready));
    ScriptedServer s(false, c.host);
    auto f = std::async(std::launch::async, [&] { return s.open(); });
    uint32_t magic = 0;
    ASSERT_TRUE(read_within(s.tcp.get(), &magic, sizeof magic));
    write_record(s.tcp.get(), RESP_USE_UDP);
    write_record(s.tcp.get(), ChannelReply{s.udp.port(), SESSION});
    auto knock = s.udp.recv();
    ASSERT_TRUE(knock);
    KnockDatagram k;
    ASSERT_EQ(knock->size(), sizeof k);
    memcpy(&k, knock->data(), sizeof k);
    EXPECT_EQ(+k.magic, MAGIC_UDP_KNOCK);
    EXPECT_EQ(+k.session_id, SESSION);
    EXPECT_EQ(std::vector<uint8_t>(knock->begin() + 12, knock->end()),
              std::vector<uint8_t>(28, 0));
    write_record(s.tcp.get(), ready);
    if (ready == RESP_OK) {
      EXPECT_EQ(f.get(), UdpOpen::kReady);
      EXPECT_TRUE(s.conn.udp_active);
      EXPECT_EQ(s.conn.session_id, SESSION);
      EXPECT_EQ(s.conn.udp_addr.port(), s.udp.port());
      EXPECT_EQ(s.conn.udp_addr.family(), s.udp.addr.family());
    } else {
      EXPECT_EQ(f.get(), UdpOpen::kFailed);
      EXPECT_FALSE(s.conn.udp.valid());
    }
  }
}

TEST(UdpOpenChannel, ConnectionLostFails) {
  ScriptedServer s(false);
  s.tcp.reset();
  EXPECT_EQ(s.open(), UdpOpen::kFailed);
}

TEST(UdpSendFile, FileResponsesWithoutBlocks) {
  struct Case {
    const char* name;
    uint32_t code;
    Outcome result;
    uint64_t files_added;
  };
  const Case cases[] = {
      {"skip counts the file without bytes", RESP_SKIP, Outcome::kDone, 1},
      {"server error fails the file", RESP_ERROR, Outcome::kFileFailed, 0},
      // The server would take whatever follows as the file's contents.
      {"TCP contents requested ends the connection", RESP_USE_TCP,
       Outcome::kEndConnection, 0},
      {"unknown code ends the connection", 7, Outcome::kEndConnection, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s;
    WorkItem item = s.item("a.txt", "abc", 0x1234567890ull);
    uint64_t files = g_files_sent, bytes = g_bytes_sent;
    auto f = s.send(item);
    s.answer_sync(item, c.code, 0);
    EXPECT_EQ(s.finish(f), c.result);
    EXPECT_EQ(g_files_sent - files, c.files_added);
    EXPECT_EQ(g_bytes_sent, bytes);
    EXPECT_FALSE(s.udp.recv(0));  // no datagram left
  }
}

TEST(UdpSendFile, EmptyFileReadsFinalAckAtOnce) {
  ScriptedServer s;
  WorkItem item = s.item("empty", "");
  uint64_t files = g_files_sent;
  auto f = s.send(item);
  s.answer_sync(item, RESP_USE_UDP, 3);
  write_record(s.tcp.get(), RESP_OK);
  EXPECT_EQ(s.finish(f), Outcome::kDone);
  EXPECT_EQ(g_files_sent - files, 1u);
  EXPECT_FALSE(s.udp.recv(0));
}

TEST(UdpSendFile, WindowRefillsOneBlockPerAck) {
  ScriptedServer s;
  const uint32_t n = 20;
  const std::string content = test::make_content(n * UDP_BLOCK_SIZE - 1000, 3);
  WorkItem item = s.item("twenty", content);
  uint64_t bytes = g_bytes_sent;
  auto f = s.send(item);
  s.answer_sync(item, RESP_USE_UDP, 5);

  auto check = [&](const std::vector<uint8_t>& d, uint32_t index) {
    DataHeader h = header_of(d);
    EXPECT_EQ(+h.magic, MAGIC_UDP_DATA);
    EXPECT_EQ(+h.session_id, SESSION);
    EXPECT_EQ(+h.file_id, 5u);
    EXPECT_EQ(+h.block_index, index);
    EXPECT_EQ(+h.sequence, index);
    EXPECT_EQ(+h.offset, uint64_t(index) * UDP_BLOCK_SIZE);
    EXPECT_EQ(+h.flags, index == n - 1 ? UDP_DATA_FLAG_LAST : 0u);
    EXPECT_EQ(d.size(), UDP_HEADER_SIZE + +h.length);
    EXPECT_EQ(std::string(d.begin() + UDP_HEADER_SIZE, d.end()),
              content.substr(h.offset, UDP_BLOCK_SIZE));
  };
  for (uint32_t i = 0; i < UDP_WINDOW; ++i) {
    auto d = s.udp.recv();
    ASSERT_TRUE(d);
    check(*d, i);
  }
  // Each in-order ACK lets exactly the next unsent block go.
  for (uint32_t i = 0; i < n; ++i) {
    write_record(s.tcp.get(), make_ack(5, int32_t(i)));
    if (i + UDP_WINDOW < n) {
      auto d = s.udp.recv();
      ASSERT_TRUE(d);
      check(*d, i + UDP_WINDOW);
    }
  }
  write_record(s.tcp.get(), RESP_OK);
  EXPECT_EQ(s.finish(f), Outcome::kDone);
  EXPECT_EQ(g_bytes_sent - bytes, content.size());
}

TEST(UdpSendFile, RetransmitsUnacknowledgedBlocksWithFlag) {
  ScriptedServer s;
  // 1401 bytes: block 1 is a 1-byte last block.
  WorkItem item = s.item("f1401", test::make_content(1401, 9));
  auto f = s.send(item);
  s.answer_sync(item, RESP_USE_UDP, 8);
  std::set<std::pair<uint32_t, uint32_t>> seen;  // (block, flags)
  while (seen.size() < 4) {
    auto d = s.udp.recv();
    ASSERT_TRUE(d) << "missing retransmission";
    DataHeader h = header_of(*d);
    EXPECT_EQ(d->size(), +h.block_index == 0 ? 1440u : 41u);
    seen.insert({+h.block_index, +h.flags});
  }
  EXPECT_EQ(seen, (std::set<std::pair<uint32_t, uint32_t>>{{0, 0}, {0, 1}, {1, 2}, {1, 3}}));
  write_record(s.tcp.get(), make_ack(8, 1));
  write_record(s.tcp.get(), RESP_OK);
  EXPECT_EQ(s.finish(f), Outcome::kDone);
}

TEST(UdpSendFile, IgnoresAcksOfOtherFilesAndSessions) {
  ScriptedServer s;
  WorkItem item = s.item("two", test::make_content(2000, 1));
  auto f = s.send(item);
  s.answer_sync(item, RESP_USE_UDP, 8);
  ASSERT_TRUE(s.udp.recv());
  ASSERT_TRUE(s.udp.recv());
  write_record(s.tcp.get(), make_ack(7, 1));                       // earlier file
  write_record(s.tcp.get(), make_ack(8, 1, {}, SESSION + 1));      // other session
  write_record(s.tcp.get(), make_ack(8, -1, {1}));                 // block 1 only
  // Had either stray ACK counted, the file would be complete and block 0 never resent.
  bool resent0 = false;
  while (!resent0) {
    auto d = s.udp.recv();
    if (!d) break;
    DataHeader h = header_of(*d);
    resent0 = h.block_index == 0 && h.flags == UDP_DATA_FLAG_RETRANSMIT;
  }
  EXPECT_TRUE(resent0);
  write_record(s.tcp.get(), make_ack(8, 1));
  write_record(s.tcp.get(), RESP_OK);
  EXPECT_EQ(s.finish(f), Outcome::kDone);
}

TEST(UdpSendFile, GivesUpAfterFiveTransmissions) {
  ScriptedServer s;
  WorkItem item = s.item("one", test::make_content(1400, 2));
  uint64_t files = g_files_sent;
  auto f = s.send(item);
  s.answer_sync(item, RESP_USE_UDP, 2);
  // No final acknowledgement is written: a sender that waited for one would not return. The
  // server still waits for the block, so nothing more may follow on the connection.
  EXPECT_EQ(s.finish(f), Outcome::kEndConnection);
  std::vector<uint32_t> flags;
  while (auto d = s.udp.recv(0)) flags.push_back(+header_of(*d).flags);
  EXPECT_EQ(flags, (std::vector<uint32_t>{2, 3, 3, 3, 3}));
  EXPECT_EQ(g_files_sent, files);
}

TEST(UdpSendFile, TransferEndsOnBrokenControlStream) {
  struct Case {
    const char* name;
    std::function<void(int)> server_does;
  };
  const Case cases[] = {
      {"record other than an ACK",
       [](int fd) {
         UdpAck a = make_ack(2, 0);
         a.magic = MAGIC_SYNC;
         write_record(fd, a);
       }},
      {"stream ends inside an ACK",
       [](int fd) {
         UdpAck a = make_ack(2, 0);
         writen(fd, &a, 20);
         shutdown(fd, SHUT_WR);
       }},
      {"server returns an error ack",
       [](int fd) {
         write_record(fd, make_ack(2, 0));
         write_record(fd, RESP_ERROR);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s;
    WorkItem item = s.item("one", "hello");
    auto f = s.send(item);
    s.answer_sync(item, RESP_USE_UDP, 2);
    ASSERT_TRUE(s.udp.recv());
    c.server_does(s.tcp.get());
    EXPECT_EQ(s.finish(f), Outcome::kEndConnection);
  }
}

TEST(UdpSendFile, FileThatShrankFails) {
  ScriptedServer s;
  WorkItem item = s.item("shrunk", test::make_content(5000, 4));
  item.size = 9000;  // as scanned before the file was cut
  auto f = s.send(item);
  s.answer_sync(item, RESP_USE_UDP, 2);
  EXPECT_EQ(s.finish(f), Outcome::kEndConnection);
  std::set<uint32_t> sent;
  while (auto d = s.udp.recv(100)) sent.insert(+header_of(*d).block_index);
  EXPECT_EQ(sent.count(3), 0u);  // bytes 4200..5599 are not all there
}

// ---------------------------------------------------------------------------------------------
// End to end with the real programs

// A tree whose sizes sit on the block boundaries: empty files, one block exactly, one byte
// more, a full window, and a file past the 128 blocks the ACK bitmap can name.
void make_tree(const std::string& root, uint32_t seed) {
  const uint64_t sizes[] = {0, 1, 1399, 1400, 1401, 2800, 22400, 22401, 60000, 250000};
  int k = 0;
  for (uint64_t size : sizes) {
    test::write_file(root + "/top" + std::to_string(k) + ".bin",
                     test::make_content(size, seed + k));
    test::write_file(root + "/sub/deeper/f" + std::to_string(k) + ".bin",
                     test::make_content(size, seed + 100 + k));
    ++k;
  }
  test::write_file(root + "/sub/empty", "");
}

void expect_same_tree(const std::string& src, const std::string& dst) {
  auto names = test::list_tree(src);
  ASSERT_EQ(test::list_tree(dst), names);
  for (const auto& name : names) {
    if (std::filesystem::is_directory(src + "/" + name)) continue;
    EXPECT_TRUE(test::read_file(src + "/" + name) == test::read_file(dst + "/" + name)) << name;
  }
}

TEST(UdpEndToEnd, CopiesTreeByteForByte) {
  TempDir src, dst;
  make_tree(src.path(), 1);
  test::ServerProcess server(dst.path());
  auto r = test::run_client({"-h", "127.0.0.1", "-p", std::to_string(server.port()), "-s",
                             src.path(), "-u"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("UDP session ready"), std::string::npos);
  expect_same_tree(src.path(), dst.path());
  EXPECT_NE(server.process().out().find("Saved (UDP)"), std::string::npos);
}

// A server that refuses the channel: the client sends its file in a batch instead.
TEST(UdpEndToEnd, RefusedChannelFallsBackToBatches) {
  TempDir src;
  const std::string content = test::make_content(3000, 5);
  test::write_file(src / "only.bin", content);
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  NetAddress addr = loopback(0);
  ASSERT_EQ(bind(listener.get(), addr.get(), addr.len), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  getsockname(listener.get(), addr.get(), &addr.len);

  // Raw mode without compression, so the batch carries the file's bytes as they are.
  test::Process client({CLIENT_BIN, "-h", "127.0.0.1", "-p", std::to_string(addr.port()),
                        "-s", src.path(), "-n", "1", "-r", "-c", "-u"});
  pollfd p{listener.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, WAIT_MS), 1);
  UniqueFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ConnOptions opts{};
  uint32_t magic = 0;
  ASSERT_TRUE(read_within(conn.get(), &opts, sizeof opts));
  ASSERT_TRUE(read_within(conn.get(), &magic, sizeof magic));
  EXPECT_EQ(magic, MAGIC_UDP_REQUEST);
  write_record(conn.get(), RESP_ERROR);

  BatchHeader batch{};
  FileRecord rec{};
  ASSERT_TRUE(read_within(conn.get(), &batch, sizeof batch));
  EXPECT_EQ(+batch.magic, MAGIC_BATCH);
  EXPECT_EQ(+batch.count, 1u);
  ASSERT_TRUE(read_within(conn.get(), &rec, sizeof rec));
  ASSERT_EQ(+rec.file_size, content.size());
  ASSERT_LE(+rec.name_len, MAX_NAME_LEN);
  std::string name(rec.name_len, '\0'), body(content.size(), '\0');
  ASSERT_TRUE(read_within(conn.get(), name.data(), name.size()));
  ASSERT_TRUE(read_within(conn.get(), body.data(), body.size()));
  EXPECT_EQ(name, "only.bin");
  EXPECT_TRUE(body == content);
  DoneRecord done{};
  ASSERT_TRUE(read_within(conn.get(), &done, sizeof done));
  EXPECT_EQ(+done.magic, MAGIC_DONE);
  conn.reset();

  EXPECT_EQ(client.wait(60000), 0) << client.err();
  EXPECT_NE(client.err().find("[thread] Server refused UDP, using TCP."), std::string::npos);
}

// Runs a command to completion (bounded); its exit status, or -1.
int run_cmd(const std::vector<std::string>& argv, std::string* out = nullptr) {
  test::Process p(argv);
  int rc = p.wait(30000);
  if (out) *out = p.out();
  return rc;
}

std::string find_tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// A network namespace of our own with its loopback up; deleted on destruction.
class NetNamespace {
 public:
  explicit NetNamespace(const std::string& ip) : ip_(ip) {
    static int counter = 0;
    name_ = "korrin-udp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (run_cmd({ip_, "netns", "add", name_}) != 0) {
      name_.clear();
      return;
    }
    ok_ = run_cmd({ip_, "netns", "exec", name_, ip_, "link", "set", "lo", "up"}) == 0;
  }
  ~NetNamespace() {
    if (!name_.empty()) run_cmd({ip_, "netns", "del", name_});
  }
  bool ok() const { return ok_; }
  // argv run inside the namespace.
  std::vector<std::string> exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ip_, "netns", "exec", name_});
    return argv;
  }

 private:
  std::string ip_;
  std::string name_;
  bool ok_ = false;
};

TEST(UdpEndToEnd, CompletesDespiteDatagramLoss) {
  std::string ip = find_tool("ip"), nft = find_tool("nft");
  if (ip.empty() || nft.empty()) {
    GTEST_SKIP() << "needs the ip (iproute2) and nft (nftables) tools";
  }
  NetNamespace ns(ip);
  if (!ns.ok()) GTEST_SKIP() << "cannot create a network namespace (needs root)";
  // About 5% of the data datagrams are dropped at random. Only datagrams longer than a knock
  // (UDP length above 8 + 40 bytes) are hit: the knock is never repeated, so losing it fails
  // the connection by design rather than testing recovery.
  const std::vector<std::vector<std::string>> rules = {
      {nft, "add", "table", "inet", "t"},
      {nft, "add", "chain", "inet", "t", "in", "{ type filter hook input priority 0; }"},
      {nft, "add", "rule", "inet", "t", "in", "meta", "l4proto", "udp", "udp", "length", ">",
       "48", "numgen", "random", "mod", "100", "<", "5", "counter", "drop"},
  };
  for (const auto& rule : rules) {
    if (run_cmd(ns.exec(rule)) != 0) GTEST_SKIP() << "nftables cannot filter in the namespace";
  }

  TempDir src, dst;
  make_tree(src.path(), 2);
  test::Process server(ns.exec({SERVER_BIN, "-p", "8082", "-d", dst.path()}));
  ASSERT_TRUE(server.wait_for_output("Server listening", 10000)) << server.err();
  test::Process client(ns.exec({CLIENT_BIN, "-h", "127.0.0.1", "-p", "8082", "-s", src.path(),
                                "-u"}));
  EXPECT_EQ(client.wait(120000), 0) << client.err();
  expect_same_tree(src.path(), dst.path());

  // The run only shows recovery if datagrams were really lost.
  std::string ruleset;
  ASSERT_EQ(run_cmd(ns.exec({nft, "list", "ruleset"}), &ruleset), 0);
  auto at = ruleset.find("packets ");
  ASSERT_NE(at, std::string::npos) << ruleset;
  EXPECT_GT(std::stoul(ruleset.substr(at + 8)), 0u) << ruleset;
  server.stop();
}

}  // namespace
}  // namespace korrin
