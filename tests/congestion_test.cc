#include "common/congestion.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "client/connection.h"
#include "common/io.h"
#include "common/net_address.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::TempDir;

// Reno is built into every kernel, and is nobody's default these days: a name the kernel
// always takes, and one that shows when a socket kept its default.
constexpr char ALWAYS[] = "reno";
constexpr char MISSING[] = "nosuch_cc";

std::string kernel_default() {
  UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return congestion_of(fd.get());
}

TEST(Congestion, NamesThatCouldNameAnAlgorithm) {
  struct Case {
    std::string name;
    bool valid;
  } cases[] = {
      {"bbr", true},           {"cubic", true},     {"dctcp-reno", true}, {"bbr_2", true},
      {"CUBIC", true},         {"", false},         {"a b", false},       {"../bbr", false},
      {"bbr\n", false},        {"fifteen_chars_x", true},
      {"sixteen_chars_xx", false},  // longer than the kernel's names
  };
  for (const auto& c : cases) {
    EXPECT_EQ(congestion_name_valid(c.name), c.valid) << "'" << c.name << "'";
  }
}

TEST(Congestion, AsksTheKernelAndFallsBackSilently) {
  const std::string dflt = kernel_default();
  ASSERT_FALSE(dflt.empty());
  struct Case {
    const char* what;
    const char* before;  // asked for first, or nullptr
    std::string ask;
    std::string in_use;  // what getsockopt reads back afterwards
  } cases[] = {
      {"a name the kernel has", nullptr, ALWAYS, ALWAYS},
      {"a name it lacks: the default stays", nullptr, MISSING, dflt},
      {"a name it lacks: what was set stays", ALWAYS, MISSING, ALWAYS},
      {"not a name at all", nullptr, "a/b", dflt},
      {"too long for the kernel", nullptr, "sixteen_chars_xx", dflt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UniqueFd fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    ASSERT_TRUE(fd.valid());
    if (c.before != nullptr) {
      ASSERT_EQ(set_congestion(fd.get(), c.before), c.before);
    }
    testing::internal::CaptureStderr();
    EXPECT_EQ(set_congestion(fd.get(), c.ask), c.in_use);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "falls back without a word";
    EXPECT_EQ(congestion_of(fd.get()), c.in_use);
  }
  EXPECT_EQ(congestion_for(ALWAYS, AF_INET), ALWAYS);
  EXPECT_EQ(congestion_for(MISSING, AF_INET), dflt);
}

TEST(Congestion, TryTellsWhyTheKernelRefused) {
  EXPECT_EQ(try_congestion(ALWAYS, AF_INET), 0);
  errno = 0;
  EXPECT_EQ(try_congestion(MISSING, AF_INET), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_NE(congestion_refusal(ENOENT).find("tcp_available_congestion_control"),
            std::string::npos);
  EXPECT_EQ(try_congestion("a b", AF_INET), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST(Congestion, NoNameForWhatIsNoTcpSocket) {
  UniqueFd udp(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(congestion_of(udp.get()), "");
  EXPECT_EQ(set_congestion(udp.get(), ALWAYS), "");
  EXPECT_EQ(congestion_of(-1), "");
}

TEST(Congestion, ConnectFirstAsksForTheConnectionsName) {
  int port = 0;
  UniqueFd listener = test::listen_tcp("127.0.0.1", &port);
  NetAddress to;
  ASSERT_TRUE(parse_numeric_address("127.0.0.1", port, &to));
  for (const std::string& cc : {std::string(ALWAYS), std::string()}) {
    SCOPED_TRACE("cc '" + cc + "'");
    RunState run;
    Connection conn({&run, 0, false});
    conn.peer = "127.0.0.1:" + std::to_string(port);
    conn.cc = cc;
    ASSERT_TRUE(connect_first({to}, &conn));
    EXPECT_EQ(congestion_of(conn.tcp.get()), cc.empty() ? kernel_default() : cc);
    UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
}

// ---------------------------------------------------------------------------------------------
// What the programs' sockets use, seen from outside them

// The congestion control of every connected TCP socket of `family` in this network namespace
// whose local (by_local) or remote port is `port`, as the kernel's socket diagnostics report
// it, added to *names.
void congestion_by_port(int family, int port, bool by_local, std::vector<std::string>* names) {
  UniqueFd nl(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl.valid()) return;
  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  msg.req.sdiag_family = uint8_t(family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // Connected ones, also once a side has closed (the base sender shuts its writes down at the
  // end and waits): not the listener, nor what is gone but for its time-wait.
  msg.req.idiag_states = 1u << TCP_ESTABLISHED | 1u << TCP_FIN_WAIT1 | 1u << TCP_FIN_WAIT2 |
                         1u << TCP_CLOSE_WAIT | 1u << TCP_LAST_ACK | 1u << TCP_CLOSING;
  msg.req.idiag_ext = 1u << (INET_DIAG_CONG - 1);
  if (send(nl.get(), &msg, sizeof msg, 0) != ssize_t(sizeof msg)) return;
  std::vector<char> buf(1 << 16);
  for (int rounds = 0; rounds < 1000; ++rounds) {
    pollfd p{nl.get(), POLLIN, 0};
    if (poll(&p, 1, 5000) != 1) return;
    const ssize_t n = recv(nl.get(), buf.data(), buf.size(), 0);
    if (n <= 0) return;
    int left = int(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(h, left);
         h = NLMSG_NEXT(h, left)) {
      if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) return;
      const auto* d = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      const int at = ntohs(by_local ? d->id.idiag_sport : d->id.idiag_dport);
      if (at != port) continue;
      int attr_len = int(h->nlmsg_len - NLMSG_LENGTH(sizeof *d));
      for (auto* a = reinterpret_cast<rtattr*>(const_cast<inet_diag_msg*>(d) + 1);
           RTA_OK(a, attr_len); a = RTA_NEXT(a, attr_len)) {
        if (a->rta_type != INET_DIAG_CONG) continue;
        const char* s = static_cast<const char*>(RTA_DATA(a));
        names->emplace_back(s, strnlen(s, RTA_PAYLOAD(a)));
      }
    }
  }
}

// The same of both families: a socket of a dual-stack listener is an IPv6 one.
std::vector<std::string> congestion_by_port(int port, bool by_local) {
  std::vector<std::string> names;
  congestion_by_port(AF_INET, port, by_local, &names);
  congestion_by_port(AF_INET6, port, by_local, &names);
  return names;
}

// Runs `body` on a thread of its own in a new network namespace whose loopback is up and
// whose sockets get `dflt` unless they ask for another: the programs it starts live there
// too. False (nothing run) when this process may not make one (not root).
bool in_own_netns(const std::string& dflt, const std::function<void()>& body) {
  bool ran = false;
  std::thread t([&] {
    // Only this thread moves, and what it forks.
    if (unshare(CLONE_NEWNET) != 0) return;
    UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    ifreq ifr{};
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    if (ioctl(s.get(), SIOCGIFFLAGS, &ifr) != 0) return;
    ifr.ifr_flags = short(ifr.ifr_flags | IFF_UP);
    if (ioctl(s.get(), SIOCSIFFLAGS, &ifr) != 0) return;
    // /proc/sys/net shows the namespace of the thread that opens it.
    UniqueFd sysctl(open("/proc/sys/net/ipv4/tcp_congestion_control", O_WRONLY | O_CLOEXEC));
    if (!sysctl.valid() || write(sysctl.get(), dflt.data(), dflt.size()) != ssize_t(dflt.size())) {
      return;
    }
    ran = true;
    body();
  });
  t.join();
  return ran;
}

// Waits up to 10 s until `want` TCP connections to `listener` are accepted, keeping them open
// in *held.
bool accept_connections(int listener, size_t want, std::vector<UniqueFd>* held) {
  return test::wait_until(
      [&] {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
          held->emplace_back(accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        }
        return held->size() >= want;
      },
      10000);
}

// The client's sockets, read from the kernel while a listener of the test holds its
// connections unanswered; its start line names what they use. In a namespace whose default is
// reno, so that a socket left alone shows as one.
TEST(CongestionEndToEnd, ClientSocketsUseTheChosenAlgorithm) {
  TempDir src;
  test::write_file(src / "a", "some bytes");
  const bool ran = in_own_netns(ALWAYS, [&] {
    ASSERT_EQ(kernel_default(), ALWAYS);
    const std::string best = congestion_for(DEFAULT_CONGESTION, AF_INET);
    const std::string other = best == "cubic" ? "bbr" : "cubic";
    ASSERT_EQ(congestion_for(other, AF_INET), other) << "the kernel offers " << other;
    struct Case {
      const char* what;
      std::vector<std::string> flags;
      std::string in_use;  // what every connection uses
      std::string named;   // on the start line; empty: the line names none
    } cases[] = {
        {"default", {}, best, best},
        {"--plain: the kernel's default, as the base sender", {"--plain"}, ALWAYS, ""},
        {"--cc", {"--cc", other}, other, other},
        {"--plain with --cc", {"--plain", "--cc", other}, other, other},
        {"-u", {"-u"}, best, best},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      int port = 0;
      UniqueFd listener = test::listen_tcp("127.0.0.1", &port);
      std::vector<std::string> argv = {CLIENT_BIN, "-h", "127.0.0.1", "-p", std::to_string(port),
                                       "-s", src.path(), "-n", "2", "--timeout", "20"};
      argv.insert(argv.end(), c.flags.begin(), c.flags.end());
      test::Process client(argv);
      std::vector<UniqueFd> held;
      ASSERT_TRUE(accept_connections(listener.get(), 2, &held)) << client.err();
      EXPECT_EQ(congestion_by_port(port, false), std::vector<std::string>(2, c.in_use))
          << client.out() << client.err();
      const std::string start_end =
          c.named.empty() ? "compress=yes)\n" : "compress=yes, cc=" + c.named + ")\n";
      EXPECT_TRUE(client.wait_for_output(start_end)) << client.out();
    }
  });
  if (!ran) GTEST_SKIP() << "needs a network namespace of its own (root)";
}

TEST(CongestionEndToEnd, ServerAcceptsWithTheChosenAlgorithm) {
  TempDir dest;
  const bool ran = in_own_netns(ALWAYS, [&] {
    const std::string best = congestion_for(DEFAULT_CONGESTION, AF_INET);
    const std::string other = best == "cubic" ? "bbr" : "cubic";
    struct Case {
      std::vector<std::string> flags;
      std::string in_use;
    } cases[] = {{{}, best}, {{"--cc", other}, other}, {{"--cc", ALWAYS}, ALWAYS}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.in_use);
      test::ServerProcess server(dest.path(), c.flags);
      EXPECT_TRUE(server.process().wait_for_output("TCP congestion control: " + c.in_use + "\n"));
      UniqueFd peer = test::connect_loopback(server.port());
      ASSERT_TRUE(peer.valid());
      EXPECT_EQ(congestion_of(peer.get()), ALWAYS) << "ours is the namespace's default";
      // The server sets it right after accepting, so it may take a moment to show.
      std::vector<std::string> seen;
      EXPECT_TRUE(test::wait_until(
          [&] {
            seen = congestion_by_port(server.port(), true);
            return seen == std::vector<std::string>{c.in_use};
          },
          5000))
          << (seen.empty() ? "nothing" : seen.front());
    }
  });
  if (!ran) GTEST_SKIP() << "needs a network namespace of its own (root)";
}

// A name that is none is a usage error; a name the kernel refuses ends the program at start,
// saying why, before it connects or serves anything.
TEST(CongestionEndToEnd, BadNamesAreRefused) {
  TempDir src;
  test::write_file(src / "a", "x");
  struct Case {
    const char* what;
    std::vector<std::string> flags;
    std::string err_start;
  } cases[] = {
      {"not a name", {"--cc", "a b"},
       "client: --cc 'a b': not a congestion control name (such as bbr or cubic)\nUsage: "},
      {"too long", {"--cc", "sixteen_chars_xx"}, "client: --cc 'sixteen_chars_xx': not a"},
      {"no such algorithm", {"--cc", MISSING},
       std::string("Cannot use congestion control ") + MISSING +
           ": the kernel offers no such algorithm (see "
           "/proc/sys/net/ipv4/tcp_available_congestion_control)\n"},
      {"no such algorithm, with --plain", {"--plain", "--cc", MISSING},
       std::string("Cannot use congestion control ") + MISSING + ": "},
  };
  // A port nothing listens on: a client that went on would fail to connect, and say so.
  const int port = test::free_port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-s",
                                     src.path()};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = test::run_client(args);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind(c.err_start, 0), 0u) << run.err;
    EXPECT_EQ(run.err.find("Connection refused"), std::string::npos) << run.err;
  }

  TempDir dest;
  struct ServerCase {
    std::vector<std::string> flags;
    std::string err_start;
  } server_cases[] = {
      {{"--cc", "x/y"},
       "Invalid --cc name 'x/y': expected a congestion control such as bbr or cubic\nUsage: "},
      {{"--cc", MISSING},
       std::string("Cannot use congestion control ") + MISSING +
           ": the kernel offers no such algorithm"},
  };
  for (const auto& c : server_cases) {
    SCOPED_TRACE(c.err_start);
    std::vector<std::string> argv = {SERVER_BIN, "-p", std::to_string(port), "-d", dest.path()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    test::Process server(argv);
    EXPECT_EQ(server.wait(10000), 1);
    EXPECT_EQ(server.err().rfind(c.err_start, 0), 0u) << server.err();
    EXPECT_EQ(server.out().find("listening"), std::string::npos) << server.out();
  }
}

}  // namespace
}  // namespace korrin
