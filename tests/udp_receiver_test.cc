// The server's UDP receive loop, driven by a scripted client.
#include <netinet/udp.h>
#include <sys/uio.h>

#include "udp_test_util.h"

namespace korrin {
namespace {

using namespace std::chrono_literals;
using namespace udp_test;
using test::TempDir;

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
    t_.name = path_;
    EXPECT_TRUE(t_.received.reset(blocks_, window));
  }
  ~ReceiveLoop() {
    if (result_.valid()) finish();
  }

  // Makes every write to the file fail (before start()).
  void make_unwritable() {
    file_.reset(open(path_.c_str(), O_RDONLY | O_CLOEXEC));
    t_.fd = file_.get();
  }
  // Makes the channel a sealed one, opened with `seal` (before start()).
  void seal_channel(std::unique_ptr<UdpSeal> seal) { ch_.seal = std::move(seal); }

  void start() {
    result_ = std::async(std::launch::async, [this] {
      return receive_file_udp_loop(Stream(server_tcp_.get()), ch_, &t_);
    });
  }
  void send(const std::vector<uint8_t>& d, const UdpSock* from = nullptr) {
    (from ? *from : client_).send_to(d, server_addr_);
  }
  // Sends the datagrams as one message that the kernel cuts every `segment` bytes (UDP
  // segmentation offload), with the channel's socket joining them again on receipt; false when
  // the kernel has no such offload.
  bool send_offloaded(const std::vector<std::vector<uint8_t>>& datagrams, uint16_t segment) {
    int one = 1;
    if (setsockopt(ch_.sock.get(), SOL_UDP, UDP_GRO, &one, sizeof one) != 0) return false;
    std::vector<uint8_t> all;
    for (const auto& d : datagrams) all.insert(all.end(), d.begin(), d.end());
    iovec iov{all.data(), all.size()};
    alignas(cmsghdr) uint8_t control[CMSG_SPACE(sizeof segment)] = {};
    msghdr m{};
    m.msg_name = server_addr_.get();
    m.msg_namelen = server_addr_.len;
    m.msg_iov = &iov;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&m);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof segment);
    memcpy(CMSG_DATA(c), &segment, sizeof segment);
    return sendmsg(client_.fd.get(), &m, 0) == ssize_t(all.size());
  }
  std::vector<uint8_t> block_datagram(uint32_t index) const {
    return data_datagram(SESSION, t_.file_id, index, block_payload(index, blocks_, size_),
                         uint64_t(index) * UDP_BLOCK_SIZE);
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

TEST(UdpReceiveLoop, SealedChannelStoresOnlyDatagramsThatOpen) {
  const uint8_t key[UdpSeal::KEY_SIZE] = {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 1, 2, 3, 4, 5, 6};
  const uint8_t iv[UdpSeal::IV_SIZE] = {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144};
  UdpSeal sender(key, iv);
  auto sealed = [&](const std::vector<uint8_t>& d) {
    std::vector<uint8_t> out(d.size() + UDP_SEAL_OVERHEAD);
    EXPECT_EQ(sender.seal(d.data(), d.size(), out.data()), out.size());
    return out;
  };
  const uint64_t size = 3 * UDP_BLOCK_SIZE - 100;
  ReceiveLoop loop(2, size);
  loop.seal_channel(std::make_unique<UdpSeal>(key, iv));
  loop.start();
  auto block = [&](uint32_t i, const std::string& payload) {
    return data_datagram(SESSION, 2, i, payload, uint64_t(i) * UDP_BLOCK_SIZE);
  };
  const std::string wrong(UDP_BLOCK_SIZE, 'X');
  loop.send(sealed(block(0, block_payload(0, 3, size))));
  // Each of these would store block 1 with the wrong bytes, were it taken.
  loop.send(block(1, wrong));  // not sealed
  std::vector<uint8_t> altered = sealed(block(1, wrong));
  altered[UDP_SEAL_COUNTER_SIZE + 50] ^= 0x04;
  loop.send(altered);
  loop.send(sealed(block(1, block_payload(1, 3, size))));
  loop.send(sealed(block(2, block_payload(2, 3, size))));
  ASSERT_EQ(loop.finish(), 0);
  EXPECT_TRUE(loop.content() == loop.expected());
}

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

// Blocks that cannot be written stay missing; the first failure is reported with the file's
// name and cause, the rest in one more line when the loop ends: one line per file, not one
// per datagram.
TEST(UdpReceiveLoop, FailedWritesAreReportedOncePerFile) {
  ReceiveLoop loop(4, 10 * UDP_BLOCK_SIZE);
  loop.make_unwritable();
  testing::internal::CaptureStderr();
  loop.start();
  for (int round = 0; round < 3; ++round) {  // as a sender retransmits them
    for (uint32_t i = 0; i < 10; ++i) loop.send_block(i);
  }
  // The loop takes the datagrams queued before it reads the control connection's end.
  shutdown(loop.tcp(), SHUT_WR);
  EXPECT_EQ(loop.finish(), -1);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(loop.acks().empty());
  EXPECT_EQ(test::count_of(err, "\n"), 2u) << err;
  EXPECT_EQ(test::count_of(err, "pwrite file block failed: " + loop.transfer().name +
                                    ": Bad file descriptor\n"),
            1u)
      << err;
  EXPECT_EQ(test::count_of(err, ": 29 more writes of its blocks failed\n"), 1u) << err;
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
// the remainder of the file for the last one; bytes after the payload are ignored, in a
// datagram of at most 1440 bytes (the rules of docs/protocol.md, section 9). Here the file has
// 1410 bytes, so block 1 has 10.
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
    size_t trailing = 0;  // bytes after the payload, not counted in its length field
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
      {"bytes after the payload are not written", 1, block1, UDP_BLOCK_SIZE, true, 30},
      {"a full block with bytes after it", 0, block0, 0, false, 1},  // 1441 bytes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReceiveLoop loop(4, size);
    loop.start();
    std::vector<uint8_t> d = data_datagram(SESSION, 4, c.index, c.payload, c.offset);
    d.insert(d.end(), c.trailing, 'z');
    loop.send(d);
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

// Datagrams joined by receive offload are cut apart again and each taken on its own: blocks of
// a message in any order, the last one short, are stored and acknowledged as if they had come
// one by one; a message cut at the wrong size makes datagrams of the wrong length, all dropped.
TEST(UdpReceiveLoop, TakesDatagramsJoinedByReceiveOffload) {
  const uint32_t n = 12;
  ReceiveLoop loop(4, uint64_t(n) * UDP_BLOCK_SIZE - 700);
  std::vector<std::vector<uint8_t>> wrong;  // blocks 0 to 2, cut every 1000 bytes
  for (uint32_t i : {0, 1, 2}) wrong.push_back(loop.block_datagram(i));
  if (!loop.send_offloaded(wrong, 1000)) GTEST_SKIP() << "no UDP segmentation offload";
  std::vector<std::vector<uint8_t>> first, second;  // a run highest first, then the rest
  for (uint32_t i = 9; i != UINT32_MAX; --i) first.push_back(loop.block_datagram(i));
  for (uint32_t i = 10; i < n; ++i) second.push_back(loop.block_datagram(i));
  loop.start();
  ASSERT_TRUE(loop.send_offloaded(first, UDP_MAX_DATAGRAM));
  ASSERT_TRUE(loop.send_offloaded(second, UDP_MAX_DATAGRAM));
  ASSERT_EQ(loop.finish(), 0);
  std::vector<int32_t> cumulative;
  for (const UdpAck& a : loop.acks()) cumulative.push_back(+a.cumulative);
  // Blocks 9 to 1 stored without an ACK (nine, not ten), block 0 the lowest, then 10 and 11.
  EXPECT_EQ(cumulative, (std::vector<int32_t>{9, 10, 11}));
  EXPECT_EQ(loop.content(), loop.expected());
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

}  // namespace
}  // namespace korrin
