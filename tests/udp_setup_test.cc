// The server's UDP channel setup, driven by a scripted client.
#include "udp_test_util.h"

namespace korrin {
namespace {

using namespace std::chrono_literals;
using namespace udp_test;
using test::TempDir;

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

}  // namespace
}  // namespace korrin
