// The server's UDP channel setup, driven by a scripted client.
#include "udp_test_util.h"

namespace korrin {
namespace {

using namespace std::chrono_literals;
using namespace udp_test;
using test::TempDir;

// A setup on its own thread over a real TCP connection from 127.0.0.1, so that the knock's
// host can be checked, waiting up to `knock_wait` for the knock; the test plays the client.
struct SetupRun {
  UniqueFd client_tcp, server_tcp;
  UdpChannel ch;
  ChannelReply reply{};
  std::future<int> result;

  explicit SetupRun(std::chrono::milliseconds knock_wait = 30s) {
    int port = 0;
    UniqueFd listener = test::listen_tcp("127.0.0.1", &port);
    client_tcp = test::connect_loopback(port);
    server_tcp.reset(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(server_tcp.valid());
    ch.session_id = 42;  // an existing channel that a failed setup must leave alone
    result = std::async(std::launch::async, [this, knock_wait] {
      return setup_udp_session(Stream(server_tcp.get()), &ch, knock_wait);
    });
    uint32_t code = 0;
    EXPECT_TRUE(read_within(client_tcp.get(), &code, sizeof code));
    EXPECT_EQ(code, RESP_USE_UDP);
    EXPECT_TRUE(read_within(client_tcp.get(), &reply, sizeof reply));
    EXPECT_GT(+reply.udp_port, 0u);
    EXPECT_LE(+reply.udp_port, 65535u);
  }
  NetAddress channel() const { return loopback(uint16_t(reply.udp_port)); }
  // A knock of `size` bytes (reserved bytes non-zero) with `magic` and the session id, or
  // another one when `right_id` is false.
  std::vector<uint8_t> knock(size_t size = sizeof(KnockDatagram), uint32_t magic = MAGIC_UDP_KNOCK,
                             bool right_id = true) const {
    KnockDatagram k{};
    k.magic = magic;
    k.session_id = right_id ? reply.session_id : reply.session_id ^ 1;
    memset(k.reserved, 0xAB, sizeof k.reserved);
    std::vector<uint8_t> d(sizeof k);
    memcpy(d.data(), &k, sizeof k);
    d.resize(size);
    return d;
  }
  // The setup's result within `ms`, and the ready code it wrote, if any.
  int finish(bool* got_ready, uint32_t* ready, int ms = WAIT_MS) {
    if (result.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) {
      ADD_FAILURE() << "setup did not return";
      client_tcp.reset();  // its end ends the wait
      *got_ready = false;
      return result.get();
    }
    const int rc = result.get();
    server_tcp.reset();  // the ready code, if any, is all that is left on the stream
    *got_ready = read_within(client_tcp.get(), ready, sizeof *ready);
    return rc;
  }
};

// The first valid knock opens the channel, whatever came before it: a datagram that is no
// knock, or one from a host other than the control connection's, is ignored, and the next
// knock (here from another port of the client's host) is taken.
TEST(UdpSetup, TakesTheFirstValidKnockAndIgnoresTheRest) {
  struct Case {
    const char* name;
    std::function<std::vector<uint8_t>(const SetupRun&)> first;
    const char* first_from;  // the host that sends it
    bool accepted;           // the first datagram is the knock
  };
  const Case cases[] = {
      {"full knock with non-zero reserved bytes", [](const SetupRun& r) { return r.knock(); },
       "127.0.0.1", true},
      {"12 bytes are enough", [](const SetupRun& r) { return r.knock(12); }, "127.0.0.1", true},
      {"8 bytes are not", [](const SetupRun& r) { return r.knock(8); }, "127.0.0.1", false},
      {"other session id",
       [](const SetupRun& r) { return r.knock(40, MAGIC_UDP_KNOCK, false); }, "127.0.0.1", false},
      {"data magic", [](const SetupRun& r) { return r.knock(40, MAGIC_UDP_DATA); }, "127.0.0.1",
       false},
      {"three random bytes", [](const SetupRun&) { return std::vector<uint8_t>{7, 0, 9}; },
       "127.0.0.1", false},
      {"empty datagram", [](const SetupRun&) { return std::vector<uint8_t>{}; }, "127.0.0.1",
       false},
      // The session id is only 64 bits on a path anyone may watch: the host must be right too.
      {"valid knock from another host", [](const SetupRun& r) { return r.knock(); }, "127.0.0.2",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run;
    UdpSock first(c.first_from), second;
    first.send_to(c.first(run), run.channel());
    second.send_to(run.knock(), run.channel());
    bool got_ready = false;
    uint32_t ready = 0;
    EXPECT_EQ(run.finish(&got_ready, &ready), 0);
    ASSERT_TRUE(got_ready);
    EXPECT_EQ(ready, RESP_OK);
    EXPECT_TRUE(run.ch.sock.valid());
    EXPECT_EQ(run.ch.session_id, +run.reply.session_id);
    // Later data only from the knock that was taken.
    EXPECT_TRUE(same_source(run.ch.peer, (c.accepted ? first : second).addr));
  }
}

// Without a valid knock the setup fails, leaving the session's channel as it was: after the
// wait, or as soon as the control connection ends.
TEST(UdpSetup, FailsWithoutAValidKnock) {
  enum Ends { kWait, kClientGone, kServerStops };
  struct Case {
    const char* name;
    std::chrono::milliseconds knock_wait;
    Ends ends;
  };
  const Case cases[] = {
      {"no valid knock in time", 300ms, kWait},
      // Both long before the 30 s wait is over.
      {"client gone", 30s, kClientGone},
      // As a stopping server shuts down the sockets of the sessions left after the grace.
      {"server stops", 30s, kServerStops},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetupRun run(c.knock_wait);
    if (c.ends == kClientGone) {
      shutdown(run.client_tcp.get(), SHUT_WR);
    } else if (c.ends == kServerStops) {
      shutdown(run.server_tcp.get(), SHUT_RDWR);
    } else {
      UdpSock client, stranger("127.0.0.2");
      client.send_to(run.knock(8), run.channel());
      stranger.send_to(run.knock(), run.channel());
    }
    bool got_ready = false;
    uint32_t ready = 0;
    EXPECT_EQ(run.finish(&got_ready, &ready), -1);
    EXPECT_FALSE(got_ready);  // the session writes RESP_ERROR itself
    EXPECT_FALSE(run.ch.sock.valid());
    EXPECT_EQ(run.ch.session_id, 42u);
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
                            [&] { return setup_udp_session(Stream(server_tcp.get()), &ch, 30s); });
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
                           [&] { return receive_file_udp_loop(Stream(server_tcp.get()), ch, &t); });
    if (loop.wait_for(std::chrono::milliseconds(WAIT_MS)) != std::future_status::ready) {
      ADD_FAILURE() << "receive loop did not return";
      client_tcp.reset();  // its end of stream ends the loop
    }
    EXPECT_EQ(loop.get(), 0);
    EXPECT_EQ(test::read_file(dir / "f"), "real!!");
  }
  if (skipped) GTEST_SKIP() << "no IPv6 loopback address ::1: only the IPv4 case ran";
}

}  // namespace
}  // namespace korrin
