// The client's UDP channel opening and block sender, driven by a scripted server.
#include <linux/sock_diag.h>

#include <atomic>
#include <thread>

#include "udp_test_util.h"

namespace korrin {
namespace {

using namespace std::chrono_literals;
using namespace udp_test;
using test::TempDir;

// A client connection whose control socket is one end of a socketpair (the scripted server
// holds the other) and whose channel points at the scripted server's UDP socket.
struct ScriptedServer {
  UniqueFd tcp;  // the server's end
  UdpSock udp;
  ClientOptions opts;  // what the worker would set the connection by
  RunState run;
  Connection conn{ConnectionScope{&run, 0, false}};
  TempDir dir;
  std::string why;  // the sender's reason for a failure

  // `host`: the numeric loopback address of the scripted server's UDP socket.
  explicit ScriptedServer(bool open_channel = true, const char* host = "127.0.0.1") : udp(host) {
    test::socket_pair(&conn.tcp, &tcp);
    if (open_channel) {
      conn.udp.reset(socket(udp.addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
      conn.udp_addr = udp.addr;
      conn.session_id = SESSION;
    }
  }

  WorkItem item(const std::string& name, const std::string& content, uint64_t checksum = 0,
               mode_t mode = 0644) {
    test::write_file(dir / name, content, mode);
    WorkItem w{dir / name, name, {.size = content.size()}, checksum};
    struct stat st;
    EXPECT_EQ(lstat(w.path.c_str(), &st), 0);
    w.facts.mode = uint32_t(st.st_mode);  // as the scan sees it
    return w;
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
    EXPECT_EQ(+rec.file_size, item.facts.size);
    // The file's permission bits, without its type.
    EXPECT_EQ(+rec.mode, item.facts.mode & 0777);
    // The quick checksum of the file as it is now (none in raw mode).
    EXPECT_EQ(+rec.checksum, opts.raw ? 0 : quick_checksum(item.path.c_str(), item.facts.size));
    EXPECT_EQ(+rec.compressed, 0u);
    EXPECT_EQ(+rec.comp_size, 0u);
    EXPECT_EQ(std::string(hdr.end() - long(item.name.size()), hdr.end()), item.name);
    write_record(tcp.get(), FileResponse{code, file_id, 0});
  }

  std::future<Outcome> send(const WorkItem& item) {
    return std::async(std::launch::async, [this, &item] {
      conn.raw = opts.raw;
      conn.compress = opts.compress;
      return send_file_over_udp(conn, item, opts.plain, &why);
    });
  }

  // Opens the channel towards the scripted server's address, given without a port: the port
  // must come from the channel reply.
  UdpOpen open() {
    NetAddress server = udp.addr;
    server.set_port(0);
    return open_udp_channel(conn, server);
  }

  // The sender's result within `ms`; a sender stuck on the control connection is released
  // by closing it and counts as a failure of the test.
  Outcome finish(std::future<Outcome>& f, int ms = WAIT_MS) {
    if (f.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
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
    EXPECT_EQ(std::vector<uint8_t>(knock->begin() + 12, knock->end()), std::vector<uint8_t>(28, 0));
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

// A knock that is lost costs its repetition: the client knocks again every 200 ms until the
// ready code comes, and then no more.
TEST(UdpOpenChannel, RepeatsTheKnockUntilTheReadyCode) {
  ScriptedServer s(false);
  auto f = std::async(std::launch::async, [&] { return s.open(); });
  uint32_t magic = 0;
  ASSERT_TRUE(read_within(s.tcp.get(), &magic, sizeof magic));
  write_record(s.tcp.get(), RESP_USE_UDP);
  write_record(s.tcp.get(), ChannelReply{s.udp.port(), SESSION});
  // The first two copies are taken as lost; the third is answered.
  std::vector<std::chrono::steady_clock::time_point> at;
  for (int k = 0; k < 3; ++k) {
    auto knock = s.udp.recv();
    if (!knock) break;
    at.push_back(std::chrono::steady_clock::now());
    EXPECT_EQ(knock->size(), sizeof(KnockDatagram));
    KnockDatagram kd{};
    memcpy(&kd, knock->data(), std::min(knock->size(), sizeof kd));
    EXPECT_EQ(+kd.magic, MAGIC_UDP_KNOCK);
    EXPECT_EQ(+kd.session_id, SESSION);
  }
  if (at.size() < 3) {
    ADD_FAILURE() << "the knock was not repeated: " << at.size() << " copies";
    s.tcp.reset();  // releases the client waiting for the ready code
    EXPECT_EQ(f.get(), UdpOpen::kFailed);
    return;
  }
  // Paced, not a flood (a busy machine can only make the gaps longer).
  EXPECT_GE(at[1] - at[0], 150ms);
  EXPECT_GE(at[2] - at[1], 150ms);
  write_record(s.tcp.get(), RESP_OK);
  EXPECT_EQ(f.get(), UdpOpen::kReady);
  // A copy may have crossed the ready code; none is sent after it.
  s.udp.recv(0);
  EXPECT_FALSE(s.udp.recv(500)) << "knocks after the ready code";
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
    const char* why;  // the reason the caller prints
  };
  const Case cases[] = {
      {"skip counts the file without bytes", RESP_SKIP, Outcome::kDone, 1, ""},
      {"server error fails the file", RESP_ERROR, Outcome::kFileFailed, 0,
       "refused by the server"},
      // The server would take whatever follows as the file's contents.
      {"TCP contents requested ends the connection", RESP_USE_TCP, Outcome::kEndConnection, 0,
       "the server answered 1, not RESP_USE_UDP"},
      {"unknown code ends the connection", 7, Outcome::kEndConnection, 0,
       "the server answered 7, not RESP_USE_UDP"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s;
    WorkItem item = s.item("a.txt", "abc", 0x1234567890ull);
    uint64_t files = s.run.files_sent, bytes = s.run.bytes_sent;
    auto f = s.send(item);
    s.answer_sync(item, c.code, 0);
    EXPECT_EQ(s.finish(f), c.result);
    EXPECT_EQ(s.why, c.why);
    EXPECT_EQ(s.run.files_sent - files, c.files_added);
    EXPECT_EQ(s.run.bytes_sent, bytes);
    EXPECT_FALSE(s.udp.recv(0));  // no datagram left
  }
}

// The SYNC header carries the file's permission bits, so that the server creates a private
// file private; type and set-id bits stay behind.
TEST(UdpSendFile, SyncHeaderCarriesPermissionBits) {
  for (mode_t mode : {0600, 0640, 0755, 04755, 0}) {
    SCOPED_TRACE(mode);
    ScriptedServer s;
    WorkItem item = s.item("f", "abc", 0, mode);
    ASSERT_EQ(item.facts.mode & 07777, mode);
    auto f = s.send(item);
    s.answer_sync(item, RESP_SKIP, 0);  // checks the mode against item.mode & 0777
    EXPECT_EQ(s.finish(f), Outcome::kDone);
  }
}

TEST(UdpSendFile, EmptyFileReadsFinalAckAtOnce) {
  ScriptedServer s;
  WorkItem item = s.item("empty", "");
  uint64_t files = s.run.files_sent;
  auto f = s.send(item);
  s.answer_sync(item, RESP_USE_UDP, 3);
  write_record(s.tcp.get(), RESP_OK);
  EXPECT_EQ(s.finish(f), Outcome::kDone);
  EXPECT_EQ(s.run.files_sent - files, 1u);
  EXPECT_FALSE(s.udp.recv(0));
}

// A file that fits the first window goes at once, in runs of ten highest block first and the
// last block last, each datagram with its header and its bytes; one ACK naming the whole file
// ends it.
TEST(UdpSendFile, FirstFlightInRunsHighestFirst) {
  ScriptedServer s;
  const uint32_t n = 20;
  const std::string content = test::make_content(n * UDP_BLOCK_SIZE - 1000, 3);
  WorkItem item = s.item("twenty", content);
  uint64_t bytes = s.run.bytes_sent;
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
  const std::vector<uint32_t> order = {9,  8,  7,  6,  5,  4,  3,  2,  1,  0,
                                       18, 17, 16, 15, 14, 13, 12, 11, 10, 19};
  for (uint32_t index : order) {
    auto d = s.udp.recv();
    ASSERT_TRUE(d);
    check(*d, index);
  }
  write_record(s.tcp.get(), make_ack(5, int32_t(n - 1)));
  write_record(s.tcp.get(), RESP_OK);
  EXPECT_EQ(s.finish(f), Outcome::kDone);
  EXPECT_EQ(s.run.bytes_sent - bytes, content.size());
  // Nothing is sent twice on time; a machine slow enough to pass the first time-out before
  // the ACK (a sanitizer build) sees blocks again, each marked as resent, none beyond the
  // transmissions a block may have.
  std::vector<uint32_t> again(n, 0);
  for (int k = 0; k < 1000; ++k) {
    auto d = s.udp.recv(0);
    if (!d) break;
    const DataHeader h = header_of(*d);
    ASSERT_LT(+h.block_index, n);
    EXPECT_NE(h.flags & UDP_DATA_FLAG_RETRANSMIT, 0u);
    EXPECT_LE(++again[h.block_index], UDP_MAX_RETRIES) << "block " << +h.block_index;
  }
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
  write_record(s.tcp.get(), make_ack(7, 1));                   // earlier file
  write_record(s.tcp.get(), make_ack(8, 1, {}, SESSION + 1));  // other session
  write_record(s.tcp.get(), make_ack(8, -1, {1}));             // block 1 only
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

// The sender against the server's own receive loop, through a relay that drops the first
// transmission of chosen blocks: each of them is sent again, found by the ACKs or by a verify
// query (whose reply comes on the control connection among the ACKs), and the file arrives
// whole. The relay carries the control connection too, and like a link that both share it
// passes on the datagrams that came before a query first. On a busy host a thread of the test
// may stall past a retransmission time-out, which then sends a block once more: no block goes
// much beyond what was dropped (SendWindow's tests show the exact count in simulated time; here
// the real clock of a busy machine may fire a time-out early).
TEST(UdpSendFile, SendsAgainTheBlocksTheReceiverMissed) {
  struct Case {
    const char* name;
    uint32_t blocks;
    std::set<uint32_t> dropped;
    bool lossy_path;  // the path lost blocks a moment ago: the last block waits for a query
  };
  const Case cases[] = {
      {"within the bitmap", 100, {0, 5, 6, 98}, false},
      {"past the bitmap, found by a verify query", 2000, {150, 700, 701, 1500, 1998}, true},
      {"past the bitmap, the last block lost", 600, {300, 599}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer s;  // its UDP socket is the relay
    if (c.lossy_path) s.conn.udp_path.last_loss_ns = monotonic_ns();
    const uint64_t size = uint64_t(c.blocks) * UDP_BLOCK_SIZE - 300;
    const std::string content = test::make_content(size, 11);
    WorkItem item = s.item("f", content);

    TempDir out;
    UniqueFd file(open((out / "f").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
    UdpSock channel;
    const NetAddress channel_addr = channel.addr;
    UdpChannel ch;
    ch.sock = std::move(channel.fd);
    ch.session_id = SESSION;
    ch.peer = s.udp.addr;
    UdpTransfer t;
    t.file_id = 5;
    t.fd = file.get();
    t.file_size = size;
    ASSERT_TRUE(t.received.reset(c.blocks));

    // Neither the relay nor the receiver should lose datagrams of their own: large buffers,
    // and the kernel's count of those they dropped anyway, with which the exact counts below
    // cannot be checked.
    const int big = 16 << 20;
    for (int fd : {s.udp.fd.get(), ch.sock.get()}) {
      if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
      }
    }
    auto drops = [](int fd) {
      uint32_t info[SK_MEMINFO_VARS] = {};
      socklen_t len = sizeof info;
      return getsockopt(fd, SOL_SOCKET, SO_MEMINFO, info, &len) == 0 ? info[SK_MEMINFO_DROPS]
                                                                     : UINT32_MAX;
    };
    UniqueFd relay_tcp, loop_tcp;  // the control connection from the relay on to the loop
    test::socket_pair(&relay_tcp, &loop_tcp);
    std::atomic<bool> stop{false};
    std::vector<uint32_t> sends(c.blocks, 0);
    std::thread relay([&] {
      std::vector<uint8_t> d(65536);
      // Passes on one datagram if there is one; false when there was none.
      auto datagram = [&] {
        const ssize_t len = recv(s.udp.fd.get(), d.data(), d.size(), MSG_DONTWAIT);
        if (len < 0) return false;
        DataHeader h;
        if (len < ssize_t(sizeof h)) return true;
        memcpy(&h, d.data(), sizeof h);
        if (h.block_index >= c.blocks) return true;
        if (++sends[h.block_index] == 1 && c.dropped.count(h.block_index) > 0) return true;
        sendto(s.udp.fd.get(), d.data(), size_t(len), 0, channel_addr.get(), channel_addr.len);
        return true;
      };
      // Passes on what one side of the control connection wrote; false at its end.
      auto control = [&](int from, int to) {
        char buf[65536];
        const ssize_t n = read(from, buf, sizeof buf);
        return n > 0 && writen(to, buf, uint64_t(n)) == n;
      };
      while (!stop) {
        pollfd p[3] = {
            {s.udp.fd.get(), POLLIN, 0}, {s.tcp.get(), POLLIN, 0}, {relay_tcp.get(), POLLIN, 0}};
        if (poll(p, 3, 20) <= 0) continue;
        if (p[0].revents) datagram();
        if (p[1].revents) {
          for (int k = 0; k < 100000 && datagram(); ++k) {
          }
          if (!control(s.tcp.get(), relay_tcp.get())) relay_tcp.reset();
        }
        if (p[2].revents && !control(relay_tcp.get(), s.tcp.get())) s.tcp.reset();
      }
    });
    auto f = s.send(item);
    auto loop = std::async(std::launch::async, [&] {
      std::vector<uint8_t> header(4 + sizeof(FileRecord) + item.name.size());
      if (!read_within(loop_tcp.get(), header.data(), header.size())) return -2;
      const FileResponse granted{RESP_USE_UDP, 5, 0};
      if (writen(loop_tcp.get(), &granted, sizeof granted) < 0) return -2;
      const int r = receive_file_udp_loop(Stream(loop_tcp.get()), ch, &t);
      if (r == 0) writen(loop_tcp.get(), &RESP_OK, sizeof RESP_OK);
      return r;
    });
    EXPECT_EQ(s.finish(f), Outcome::kDone);
    if (loop.wait_for(std::chrono::milliseconds(WAIT_MS)) != std::future_status::ready) {
      ADD_FAILURE() << "receive loop did not return";
      loop_tcp.reset();  // its end of stream ends the loop
    }
    EXPECT_EQ(loop.get(), 0);
    stop = true;
    relay.join();
    EXPECT_TRUE(test::read_file(out / "f") == content) << "the file differs";
    const bool none_dropped = drops(s.udp.fd.get()) == 0 && drops(ch.sock.get()) == 0;
    uint64_t extra = 0;
    for (uint32_t i = 0; i < c.blocks; ++i) {
      const uint32_t at_least = c.dropped.count(i) ? 2u : 1u;
      EXPECT_GE(sends[i], at_least) << "block " << i;
      EXPECT_LE(sends[i], UDP_MAX_RETRIES + 1) << "block " << i;
      if (sends[i] > at_least) extra += sends[i] - at_least;
    }
    // A time-out on a busy machine may send again the blocks an ACK would name (the bitmap's),
    // a second one those once more, but the sender never goes over the file again.
    if (none_dropped) {
      EXPECT_LE(extra, 2 * c.dropped.size() + 2 * UDP_ACK_BITMAP_BLOCKS)
          << "blocks sent needlessly";
    }
  }
}

TEST(UdpSendFile, GivesUpAfterFiveTransmissions) {
  ScriptedServer s;
  WorkItem item = s.item("one", test::make_content(1400, 2));
  uint64_t files = s.run.files_sent;
  auto f = s.send(item);
  s.answer_sync(item, RESP_USE_UDP, 2);
  // No final acknowledgement is written: a sender that waited for one would not return. The
  // server still waits for the block, so nothing more may follow on the connection. Five
  // transmissions with their backed-off time-outs take about 2 s: a loaded machine gets more.
  EXPECT_EQ(s.finish(f, 4 * WAIT_MS), Outcome::kEndConnection);
  std::vector<uint32_t> flags;
  while (auto d = s.udp.recv(0)) flags.push_back(+header_of(*d).flags);
  EXPECT_EQ(flags, (std::vector<uint32_t>{2, 3, 3, 3, 3}));
  EXPECT_EQ(s.why,
            "block 0 was sent 5 times without an acknowledgement (0 of 1 blocks acknowledged)");
  EXPECT_EQ(s.run.files_sent, files);
}

// --plain sends as the base sender does: the first 16 blocks in order, no block past the base
// + 16 whatever the time, one new block per block the base moves, every block sent again only
// after 100 ms.
TEST(UdpSendFilePlain, SendsTheBaseWindowInOrder) {
  ScriptedServer s;
  s.opts.plain = true;
  const uint32_t n = 20;
  const std::string content = test::make_content(n * UDP_BLOCK_SIZE - 1000, 3);
  WorkItem item = s.item("twenty", content);
  auto f = s.send(item);
  s.answer_sync(item, RESP_USE_UDP, 5);

  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> first_at(n), resent_at(n);
  std::vector<uint32_t> first_order;
  // Takes datagrams for `ms`, checking each; block indices are below `limit`.
  auto take = [&](int ms, uint32_t limit) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    while (Clock::now() < until) {
      auto d = s.udp.recv(10);
      if (!d) continue;
      const DataHeader h = header_of(*d);
      ASSERT_LT(+h.block_index, limit) << "past the window";
      EXPECT_EQ(+h.offset, uint64_t(h.block_index) * UDP_BLOCK_SIZE);
      EXPECT_EQ(std::string(d->begin() + UDP_HEADER_SIZE, d->end()),
                content.substr(h.offset, UDP_BLOCK_SIZE));
      const bool resent = (h.flags & UDP_DATA_FLAG_RETRANSMIT) != 0;
      EXPECT_EQ(h.flags & UDP_DATA_FLAG_LAST, h.block_index == n - 1 ? UDP_DATA_FLAG_LAST : 0u);
      if (!resent) {
        first_order.push_back(h.block_index);
        first_at[h.block_index] = Clock::now();
      } else if (resent_at[h.block_index] == Clock::time_point{}) {
        resent_at[h.block_index] = Clock::now();
      }
    }
  };
  take(300, 16);  // long enough for retransmissions, which must still stay in the window
  EXPECT_EQ(first_order, range(0, 16));
  write_record(s.tcp.get(), make_ack(5, 0));
  take(100, 17);
  write_record(s.tcp.get(), make_ack(5, 15));
  take(100, n);
  EXPECT_EQ(first_order, range(0, n));
  write_record(s.tcp.get(), make_ack(5, int32_t(n - 1)));
  write_record(s.tcp.get(), RESP_OK);
  EXPECT_EQ(s.finish(f), Outcome::kDone);
  // Not before the timeout of 100 ms (the sender may be late on a busy machine, never early).
  ASSERT_NE(resent_at[0], Clock::time_point{}) << "block 0 never sent again";
  EXPECT_GE(resent_at[0] - first_at[0], 100ms);
}

// --plain: a block goes five times, each after the timeout, then the file fails.
TEST(UdpSendFilePlain, GivesUpAfterFiveTransmissions) {
  ScriptedServer s;
  s.opts.plain = true;
  WorkItem item = s.item("one", test::make_content(1400, 2));
  auto f = s.send(item);
  s.answer_sync(item, RESP_USE_UDP, 2);
  std::vector<uint32_t> flags;
  std::vector<std::chrono::steady_clock::time_point> at;
  while (auto d = s.udp.recv(2000)) {
    flags.push_back(+header_of(*d).flags);
    at.push_back(std::chrono::steady_clock::now());
    if (flags.size() > 6) break;
  }
  EXPECT_EQ(s.finish(f), Outcome::kEndConnection);
  EXPECT_EQ(flags, (std::vector<uint32_t>{2, 3, 3, 3, 3}));
  for (size_t k = 1; k < at.size(); ++k) EXPECT_GE(at[k] - at[k - 1], 100ms) << k;
  EXPECT_EQ(s.why,
            "block 0 was sent 5 times without an acknowledgement (0 of 1 blocks acknowledged)");
}

TEST(UdpSendFile, TransferEndsOnBrokenControlStream) {
  struct Case {
    const char* name;
    std::function<void(int)> server_does;
    const char* why;
  };
  const Case cases[] = {
      {"record other than an ACK",
       [](int fd) {
         UdpAck a = make_ack(2, 0);
         a.magic = MAGIC_SYNC;
         write_record(fd, a);
       },
       "unexpected TCP magic 0x53594e43 during the transfer (0 of 1 blocks acknowledged)"},
      {"stream ends inside an ACK",
       [](int fd) {
         UdpAck a = make_ack(2, 0);
         writen(fd, &a, 20);
         shutdown(fd, SHUT_WR);
       },
       "the server closed the connection during the transfer (0 of 1 blocks acknowledged)"},
      {"server returns an error ack",
       [](int fd) {
         write_record(fd, make_ack(2, 0));
         write_record(fd, RESP_ERROR);
       },
       "the server's final code was 0, not RESP_OK"},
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
    EXPECT_EQ(s.why, c.why);
  }
}

TEST(UdpSendFile, FileThatShrankFails) {
  ScriptedServer s;
  WorkItem item = s.item("shrunk", test::make_content(5000, 4));
  item.facts.size = 9000;  // as scanned before the file was cut
  auto f = s.send(item);
  s.answer_sync(item, RESP_USE_UDP, 2);
  EXPECT_EQ(s.finish(f), Outcome::kEndConnection);
  std::set<uint32_t> sent;
  while (auto d = s.udp.recv(100)) sent.insert(+header_of(*d).block_index);
  EXPECT_EQ(sent.count(3), 0u);  // bytes 4200..5599 are not all there
}

}  // namespace
}  // namespace korrin
