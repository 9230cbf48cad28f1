#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/net_address.h"
#include "server/allow_list.h"
#include "test_util.h"

namespace korrin {
namespace {

NetAddress addr(const std::string& text, int port = 0) {
  NetAddress a;
  EXPECT_TRUE(parse_numeric_address(text, port, &a)) << text;
  return a;
}

// An IPv4 peer as a dual-stack socket reports it.
NetAddress mapped(const std::string& v4, int port = 0) { return addr("::ffff:" + v4, port); }

TEST(NetAddress, FormatsBothFamiliesAsLogLinesShowThem) {
  struct Case {
    NetAddress a;
    const char* with_port;
    const char* host;
  } cases[] = {
      {addr("192.0.2.7", 8082), "192.0.2.7:8082", "192.0.2.7"},
      {addr("2001:db8::7", 8082), "[2001:db8::7]:8082", "2001:db8::7"},
      {addr("::1", 1), "[::1]:1", "::1"},
      {mapped("127.0.0.1", 40000), "127.0.0.1:40000", "127.0.0.1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_address(c.a.get(), c.a.len), c.with_port);
    EXPECT_EQ(format_host(c.a.get(), c.a.len), c.host);
  }
}

TEST(NetAddress, ResolvesLiteralsAndRefusesNonsense) {
  auto v4 = resolve_host("127.0.0.1", 9);
  ASSERT_EQ(v4.size(), 1u);
  EXPECT_EQ(v4[0].family(), AF_INET);
  EXPECT_EQ(v4[0].port(), 9);
  auto v6 = resolve_host("::1", 10);
  ASSERT_EQ(v6.size(), 1u);
  EXPECT_EQ(v6[0].family(), AF_INET6);
  EXPECT_EQ(v6[0].port(), 10);
  std::string why;
  EXPECT_TRUE(resolve_host("no-such-host.invalid", 1, &why).empty());
  EXPECT_FALSE(why.empty());
  NetAddress unused;
  EXPECT_FALSE(parse_numeric_address("[::1]", 1, &unused));
  EXPECT_FALSE(parse_numeric_address("localhost", 1, &unused));
}

// A name gives every address the resolver has for it, of both families, in the resolver's
// order (the order the client tries them in), each with the port asked for.
TEST(NetAddress, NameResolvesToTheResolversListInItsOrder) {
  addrinfo hints{};  // ai_family 0: IPv4 and IPv6 addresses alike
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(getaddrinfo("localhost", nullptr, &hints, &res), 0);
  std::vector<std::string> expected;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    expected.push_back(format_host(ai->ai_addr, ai->ai_addrlen));
  }
  freeaddrinfo(res);
  std::vector<std::string> got;
  for (const NetAddress& a : resolve_host("localhost", 8082)) {
    got.push_back(format_host(a.get(), a.len));
    EXPECT_EQ(a.port(), 8082);
  }
  EXPECT_FALSE(got.empty());
  EXPECT_EQ(got, expected);
}

// A connection over loopback reaches its peer without a network; a socket that is not
// connected has no peer to judge.
TEST(NetAddress, APeerOnThisHost) {
  int port = 0;
  UniqueFd listener = test::listen_tcp("127.0.0.1", &port);
  ASSERT_TRUE(listener.valid());
  UniqueFd conn = test::connect_loopback(port);
  ASSERT_TRUE(conn.valid());
  EXPECT_TRUE(peer_on_this_host(conn.get()));
  UniqueFd alone(socket(AF_INET, SOCK_STREAM, 0));
  EXPECT_FALSE(peer_on_this_host(alone.get()));
}

TEST(AllowList, MatchesPrefixesOfBothFamilies) {
  AllowList list;
  for (const char* p :
       {"10.0.0.0/8", "192.168.1.5", "2001:db8::/32", "::1/128", "::ffff:172.16.0.0/108"}) {
    ASSERT_TRUE(list.add(p)) << p;
  }
  struct Case {
    NetAddress peer;
    bool admitted;
  } cases[] = {
      {addr("10.1.2.3"), true},
      {addr("11.0.0.1"), false},
      {addr("192.168.1.5"), true},
      {addr("192.168.1.6"), false},
      {mapped("10.200.0.1"), true},  // IPv4 seen on a dual-stack socket
      {mapped("192.168.1.6"), false},
      {addr("172.16.5.5"), true},  // from the mapped form of an IPv4 prefix
      {addr("172.32.0.1"), false},
      {addr("2001:db8:1::9"), true},
      {addr("2001:db9::1"), false},
      {addr("::1"), true},
      {addr("::2"), false},
      {addr("::a00:1"), false},  // IPv4-compatible, not mapped: an IPv6 address
  };
  for (const Case& c : cases) {
    EXPECT_EQ(list.admits(c.peer.get(), c.peer.len), c.admitted)
        << format_host(c.peer.get(), c.peer.len);
  }
}

TEST(AllowList, EmptyAdmitsEveryoneAndBadPrefixesAreRefused) {
  AllowList list;
  NetAddress a = addr("203.0.113.1");
  EXPECT_TRUE(list.admits(a.get(), a.len));
  for (const char* bad : {"", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/8x", "10.0.0/8",
                          "host.example/8", "10.0.0.0/-1", "/8"}) {
    EXPECT_FALSE(list.add(bad)) << bad;
  }
  EXPECT_TRUE(list.empty());
  ASSERT_TRUE(list.add("0.0.0.0/0"));
  EXPECT_TRUE(list.admits(a.get(), a.len));
  NetAddress v6 = addr("2001:db8::1");
  EXPECT_FALSE(list.admits(v6.get(), v6.len));  // an IPv4 prefix says nothing of IPv6 peers
}

}  // namespace
}  // namespace korrin
