// The server as a daemon: the address families it listens on, who it admits, how many sessions
// it serves at once, how long it waits for a silent peer, and how it stops. The real server is
// driven over 127.0.0.1 and ::1 by small raw peers; "Threaded" suites also run under
// ThreadSanitizer.
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/batch_format.h"
#include "common/wire.h"
#include "server/session_registry.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::batch_header;
using test::bytes_of;
using test::conn_options;
using test::count_of;
using test::done_record;
using test::file_header;
using test::one_file_batch;
using test::Process;
using test::ServerProcess;
using test::sync_header;
using test::temp_files;
using test::TempDir;
using test::wait_until;

// One raw connection to the server, and the name the server's log gives it.
struct Conn {
  Conn(const std::string& host, int port, int timeout_ms = 5000)
      : fd(test::connect_address(host, port, timeout_ms)) {
    int p = fd.valid() ? test::local_port(fd.get()) : -1;
    peer = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
           std::to_string(p);
  }
  bool send(const std::string& bytes) const { return test::send_all(fd.get(), bytes); }
  // Drops whatever the server still sends; true once it has closed the connection.
  bool closed_by_server(int timeout_ms = 30000) const {
    return test::wait_for_close(fd.get(), timeout_ms);
  }

  UniqueFd fd;
  std::string peer;
};

// ---------------------------------------------------------------------------------------------
// Where it listens

struct ListenCase {
  const char* name;
  std::vector<std::string> args;
  std::string listening;  // the "Listening on" line without the port
  const char* host;       // where the peer connects
  bool reachable;
};

// Starts the server of `c`, checks the listening line, connects to c.host, and either stores
// a file through the connection and finds the peer in the log, or finds nothing listening.
void check_listen_case(const ListenCase& c) {
  SCOPED_TRACE(c.name);
  TempDir dest;
  ServerProcess server(dest.path(), c.args);
  const std::string port = std::to_string(server.port());
  EXPECT_NE(server.process().out().find("Listening on " + c.listening + port), std::string::npos)
      << server.process().out();
  Conn conn(c.host, server.port(), 0);
  if (!c.reachable) {
    EXPECT_FALSE(conn.fd.valid());
    return;
  }
  ASSERT_TRUE(conn.fd.valid());
  ASSERT_TRUE(conn.send(conn_options() + one_file_batch("via/" + std::string(c.name), "hello") +
                        done_record()));
  EXPECT_TRUE(conn.closed_by_server());
  EXPECT_EQ(test::read_file(dest / "via/" + c.name), "hello");
  EXPECT_NE(server.process().out().find("\nConnection accepted from " + conn.peer + "\n"),
            std::string::npos)
      << server.process().out();
}

TEST(DaemonListen, IPv4PeersAsBefore) {
  const ListenCase cases[] = {
      // On the dual-stack socket an IPv4 peer arrives IPv4-mapped; the log shows it plainly.
      {"default", {}, "[::]:", "127.0.0.1", true},
      {"bound to 127.0.0.1", {"--bind", "127.0.0.1"}, "127.0.0.1:", "127.0.0.1", true},
  };
  for (const auto& c : cases) check_listen_case(c);
}

TEST(DaemonListen, IPv6PeersAndBoundAddresses) {
  if (!test::have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address (::1) here";
  const ListenCase cases[] = {
      {"default", {}, "[::]:", "::1", true},
      {"bound to 127.0.0.1, reached on ::1", {"--bind", "127.0.0.1"}, "127.0.0.1:", "::1", false},
      {"bound to ::1", {"--bind", "::1"}, "[::1]:", "::1", true},
      // A bound IPv6 address takes no IPv4 peers.
      {"bound to ::1, reached on 127.0.0.1", {"--bind", "::1"}, "[::1]:", "127.0.0.1", false},
  };
  for (const auto& c : cases) check_listen_case(c);
}

// With IPv6 refused by the system (played by a preloaded library), the default listener falls
// back to IPv4 and IPv4 peers are served as before; a bound IPv6 address cannot be had.
TEST(DaemonListen, WithoutIPv6TheDefaultFallsBackToIPv4) {
  const char* asan = getenv("ASAN_OPTIONS");
  // Preloading a library puts it before the sanitizer runtime in a sanitized build.
  const std::string asan_env =
      std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0";
  struct Case {
    const char* mode;
    const char* reason;
  } cases[] = {
      {"socket", "(IPv4 only: IPv6 is not supported here)"},
      {"bind", "(IPv4 only: no IPv6 address to listen on)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const std::vector<std::string> env = {std::string("LD_PRELOAD=") + NO_IPV6_PRELOAD,
                                          std::string("KORRIN_NO_IPV6=") + c.mode, asan_env};
    TempDir dest;
    ServerProcess server(dest.path(), {}, env);
    EXPECT_NE(server.process().out().find("Listening on 0.0.0.0:" +
                                          std::to_string(server.port()) + " " + c.reason),
              std::string::npos)
        << server.process().out();
    Conn conn("127.0.0.1", server.port());
    ASSERT_TRUE(conn.send(conn_options() + one_file_batch("v4.txt", "four") + done_record()));
    EXPECT_TRUE(conn.closed_by_server());
    EXPECT_EQ(test::read_file(dest / "v4.txt"), "four");
    EXPECT_NE(server.process().out().find("Connection accepted from " + conn.peer),
              std::string::npos);

    const int port = test::free_port();
    Process bound({SERVER_BIN, "-p", std::to_string(port), "-d", dest.path(), "--bind", "::1"},
                  env);
    EXPECT_EQ(bound.wait(10000), 1);
    EXPECT_NE(bound.err().find("[::1]:" + std::to_string(port) + ": "), std::string::npos)
        << bound.err();
  }
}

// ---------------------------------------------------------------------------------------------
// Who may connect

TEST(DaemonAllow, RefusesPeersOutsideTheListAtOnceAndServesTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* host;
    bool admitted;
    bool needs_ipv6;
  } cases[] = {
      {"outside 10/8", {"--allow", "10.0.0.0/8"}, "127.0.0.1", false, false},
      {"inside 127/8", {"--allow", "127.0.0.0/8"}, "127.0.0.1", true, false},
      {"second of two prefixes", {"--allow", "10.0.0.0/8", "--allow", "127.0.0.1"}, "127.0.0.1",
       true, false},
      {"IPv6 peer, IPv4 prefix", {"--allow", "127.0.0.0/8"}, "::1", false, true},
      {"IPv6 peer, its own address", {"--allow", "::1"}, "::1", true, true},
      // An IPv4 peer arrives IPv4-mapped on the dual-stack socket: ::1 does not cover it.
      {"IPv4 peer, IPv6 prefix", {"--allow", "::1/128"}, "127.0.0.1", false, false},
  };
  const bool have_ipv6 = test::have_ipv6_loopback();
  int skipped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_ipv6 && !have_ipv6) {
      ++skipped;
      continue;
    }
    TempDir dest;
    ServerProcess server(dest.path(), c.args);
    Conn conn(c.host, server.port());
    ASSERT_TRUE(conn.fd.valid());
    // Written before the server looks at the peer: a refused one gets its bytes dropped.
    conn.send(conn_options() + one_file_batch("allowed.txt", "in") + done_record());
    EXPECT_TRUE(conn.closed_by_server());
    const std::string out = server.process().out();
    if (c.admitted) {
      EXPECT_EQ(test::read_file(dest / "allowed.txt"), "in");
      EXPECT_NE(out.find("Connection accepted from " + conn.peer), std::string::npos) << out;
    } else {
      EXPECT_NE(out.find("Refused connection from " + conn.peer + ": not in --allow\n"),
                std::string::npos)
          << out;
      EXPECT_EQ(out.find("Client connected"), std::string::npos) << out;
      EXPECT_EQ(test::list_tree(dest.path()), std::vector<std::string>{});
    }
  }
  if (skipped > 0) GTEST_SKIP() << skipped << " IPv6 cases skipped: no ::1 here";
}

// ---------------------------------------------------------------------------------------------
// How many at once

// The registry in process: a stop wakes sessions blocked in a read, and the waits see them go.
TEST(ThreadedSessionRegistry, EndAllWakesBlockedSessionsAndWaitsSeeThemLeave) {
  SessionRegistry sessions;
  ASSERT_EQ(sessions.open(), 0);
  const int kSessions = 4;
  std::vector<UniqueFd> ours(kSessions), theirs(kSessions);
  std::vector<std::thread> threads;
  for (int i = 0; i < kSessions; ++i) {
    test::socket_pair(&ours[size_t(i)], &theirs[size_t(i)]);
    const int fd = ours[size_t(i)].get();
    sessions.add(fd, "peer " + std::to_string(i));
    threads.emplace_back([&sessions, fd] {
      char c;
      while (::read(fd, &c, 1) > 0) {
      }
      sessions.remove(fd);
    });
  }
  EXPECT_EQ(sessions.count(), size_t(kSessions));
  EXPECT_FALSE(sessions.wait_until_empty(std::chrono::steady_clock::now() +
                                         std::chrono::milliseconds(50)));
  // One leaves by itself: the accept loop's descriptor says so.
  theirs[0].reset();
  pollfd p{sessions.ended_fd(), POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 10000), 1);
  sessions.clear_ended();
  EXPECT_EQ(poll(&p, 1, 0), 0);
  ASSERT_TRUE(wait_until([&] { return sessions.count() == size_t(kSessions - 1); }, 10000));

  EXPECT_EQ(sessions.end_all(), size_t(kSessions - 1));
  EXPECT_TRUE(sessions.wait_until_empty(std::chrono::steady_clock::now() +
                                        std::chrono::seconds(10)));
  for (auto& t : threads) t.join();
  EXPECT_EQ(sessions.count(), 0u);
}

// 1,000 connections against --max-sessions 64: 64 sessions run, the others wait in the listen
// queue without a thread or a descriptor of the server, and each is served once others leave.
TEST(ThreadedDaemon, HeldConnectionsWaitInTheQueueForASessionSlot) {
  const int kConnections = 1000;
  const int kSlots = 64;
  rlimit nofile{};
  getrlimit(RLIMIT_NOFILE, &nofile);
  if (nofile.rlim_max < rlim_t(kConnections + 200)) {
    GTEST_SKIP() << "the descriptor limit (" << nofile.rlim_max << ") is below "
                 << kConnections + 200;
  }
  nofile.rlim_cur = nofile.rlim_max;
  setrlimit(RLIMIT_NOFILE, &nofile);

  TempDir dest;
  ServerProcess server(dest.path(), {"--max-sessions", std::to_string(kSlots)});
  const pid_t pid = server.process().pid();
  const long rss_idle = test::rss_kib(pid);
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i < kConnections; ++i) {
    conns.push_back(std::make_unique<Conn>("127.0.0.1", server.port()));
    ASSERT_TRUE(conns.back()->fd.valid()) << "connection " << i;
    // Each stores one file and then holds its session open.
    ASSERT_TRUE(
        conns.back()->send(conn_options() + one_file_batch("held/f" + std::to_string(i),
                                                           "content " + std::to_string(i))));
  }
  ASSERT_TRUE(wait_until(
      [&] { return count_of(server.process().out(), "Saved (pipelined TCP)") == size_t(kSlots); },
      60000))
      << count_of(server.process().out(), "Saved (pipelined TCP)");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(count_of(server.process().out(), "Connection accepted"), size_t(kSlots));
  const int threads_held = test::thread_count(pid);
  const int fds_held = test::fd_count(pid);
  const long rss_held = test::rss_kib(pid);

  for (const auto& c : conns) ASSERT_TRUE(c->send(done_record()));
  int unserved = 0;
  for (const auto& c : conns) unserved += !c->closed_by_server(60000);
  EXPECT_EQ(unserved, 0);
  EXPECT_EQ(count_of(server.process().out(), "Sync completed successfully."),
            size_t(kConnections));
  for (int i = 0; i < kConnections; i += 111) {
    EXPECT_EQ(test::read_file(dest / "held/f" + std::to_string(i)), "content " + std::to_string(i));
  }
  EXPECT_EQ(test::list_tree(dest / "held").size(), size_t(kConnections));

  // Held, the server had one thread and two descriptors per session (its socket, and the
  // directory its file went to, kept for its next batch), and nothing for the connections that
  // waited: both counts fall back by exactly that once they are gone.
  EXPECT_TRUE(wait_until([&] { return test::thread_count(pid) == threads_held - kSlots; }, 10000))
      << "threads: " << threads_held << " held, " << test::thread_count(pid) << " now";
  EXPECT_TRUE(wait_until([&] { return test::fd_count(pid) == fds_held - 2 * kSlots; }, 10000))
      << "descriptors: " << fds_held << " held, " << test::fd_count(pid) << " now";
  printf("server with %d sessions held and %d connections queued: %d threads, %d descriptors, "
         "RSS %ld KiB (idle %ld KiB, %ld KiB per session)\n",
         kSlots, kConnections - kSlots, threads_held, fds_held, rss_held, rss_idle,
         (rss_held - rss_idle) / kSlots);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // A session that waits holds its 64 KiB read-ahead buffer and the touched part of its stack.
  EXPECT_LT(rss_held - rss_idle, kSlots * 1024L) << "more than 1 MiB per held session";
#endif
  EXPECT_TRUE(server.running());
}

// Nine sessions at once, eight of them each sending a small LZ4 block (about 220 KB) that
// decodes to 56 MiB: with 64 MiB of decode memory they decode one after the other, so the
// server's peak stays near one content rather than eight, and every file is stored. The ninth
// block alone needs more than the budget: its file fails, and the batch goes on in step.
TEST(ThreadedDaemon, DecodingSessionsShareTheServersDecodeMemory) {
  const int kSessions = 8;
  const int kBudgetMib = 64;
  TempDir dest;
  ServerProcess server(dest.path(), {"--decode-memory", std::to_string(kBudgetMib)});
  const pid_t pid = server.process().pid();
  const long peak_idle = test::peak_rss_kib(pid);
  const std::string fits(56 << 20, '\0');
  const std::string too_large(kBudgetMib << 20, '\0');  // with its block, past the budget
  auto batch = [](const std::string& name, const std::string& content) {
    return bytes_of(MAGIC_BATCH) +
           test::Batch().lz4(name, content).raw(name + ".next", "in step").bytes();
  };
  std::vector<std::unique_ptr<Conn>> conns;
  for (int i = 0; i <= kSessions; ++i) {
    conns.push_back(std::make_unique<Conn>("127.0.0.1", server.port()));
    ASSERT_TRUE(conns.back()->fd.valid());
  }
  // Every session gets all of its block but the last byte first, and then the rest: they all
  // have their blocks at once, and would all decode at once without the budget.
  std::vector<std::string> streams;
  for (int i = 0; i < kSessions; ++i) {
    streams.push_back(conn_options(MAGIC_RAW) + batch("fits" + std::to_string(i), fits) +
                      done_record());
  }
  streams.push_back(conn_options(MAGIC_RAW) + batch("huge", too_large) + done_record());
  const size_t last_byte = sizeof(ConnOptions) + sizeof(uint32_t) + sizeof(BatchHeader) +
                           sizeof(FileRecord) + 5 + test::lz4_block(fits).size() - 1;
  for (size_t i = 0; i < conns.size(); ++i) {
    ASSERT_TRUE(conns[i]->send(streams[i].substr(0, last_byte)));
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    ASSERT_TRUE(conns[i]->send(streams[i].substr(last_byte)));
  }
  for (const auto& c : conns) EXPECT_TRUE(c->closed_by_server(60000));
  const long peak = test::peak_rss_kib(pid);
  for (int i = 0; i < kSessions; ++i) {
    const std::string name = "fits" + std::to_string(i);
    EXPECT_EQ(std::filesystem::file_size(dest / name), fits.size()) << name;
    EXPECT_EQ(test::read_file(dest / name + ".next"), "in step");
  }
  EXPECT_FALSE(test::exists(dest / "huge"));
  EXPECT_EQ(test::read_file(dest / "huge.next"), "in step");
  EXPECT_NE(server.process().err().find("more than the server's decode memory (67108864 bytes)"),
            std::string::npos)
      << server.process().err();
  printf("%d sessions decoding 56 MiB each within %d MiB: peak RSS %ld KiB (idle %ld KiB)\n",
         kSessions, kBudgetMib, peak, peak_idle);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // One content and its block at a time, and what every session holds besides (its buffers,
  // the touched part of its stack): far from eight contents at once.
  EXPECT_LT(peak - peak_idle, (kBudgetMib + 16) * 1024L);
#endif
}

// ---------------------------------------------------------------------------------------------
// How long

// Opens the UDP channel on a session (knocking as the client does) and announces a file of
// 5000 bytes over it. Returns the channel's UDP port, or 0 when an answer was not as expected.
uint32_t open_udp_transfer(const Conn& c) {
  uint32_t code = 0;
  ChannelReply reply{};
  if (!c.send(conn_options() + bytes_of(MAGIC_UDP_REQUEST)) ||
      readn(c.fd.get(), &code, sizeof code) != 4 || code != RESP_USE_UDP ||
      readn(c.fd.get(), &reply, sizeof reply) != int64_t(sizeof reply)) {
    return 0;
  }
  test::UdpSender(reply.udp_port).knock(reply.session_id);
  FileResponse resp{};
  bool granted = readn(c.fd.get(), &code, sizeof code) == 4 && code == RESP_OK &&
                 c.send(sync_header("udp", 5000)) &&
                 readn(c.fd.get(), &resp, sizeof resp) == int64_t(sizeof resp) &&
                 resp.code == RESP_USE_UDP;
  return granted ? reply.udp_port : 0;
}

// A peer that falls silent, between commands or inside one, is ended after --timeout: the
// sessions end with a line naming the peer, the file being received is dropped with its
// temporary file, and files already complete stay.
TEST(ThreadedDaemon, SilentPeersAreEndedAfterTheTimeout) {
  TempDir dest;
  ServerProcess server(dest.path(), {"--timeout", "2"});
  const int port = server.port();
  const std::string first = test::make_content(3000, 1);
  // Datagrams sent from a thread until the end of the test, however it ends.
  struct StrayDatagrams {
    ~StrayDatagrams() { stop_now(); }
    void stop_now() {
      stop = true;
      if (thread.joinable()) thread.join();
    }
    std::thread thread;
    std::atomic<bool> stop{false};
  } stray;
  struct Case {
    const char* name;
    std::function<bool(const Conn&)> stall;  // sends what comes before the silence
  } cases[] = {
      {"silent from the start", [](const Conn&) { return true; }},
      {"silent after the options", [](const Conn& c) { return c.send(conn_options()); }},
      {"inside a command's magic",
       [](const Conn& c) { return c.send(conn_options() + bytes_of(MAGIC_BATCH).substr(0, 2)); }},
      {"inside a batch's second file record",
       [&](const Conn& c) {
         return c.send(conn_options() + batch_header(2) + file_header("batch/first", first.size()) +
                       first + file_header("batch/second", 10).substr(0, 9));
       }},
      {"inside a small payload",
       [](const Conn& c) {
         return c.send(conn_options() + batch_header(1) + file_header("small", 5000) +
                       std::string(100, 's'));
       }},
      // Large payloads are spliced from the socket: the time-out holds there too.
      {"inside a large payload",
       [](const Conn& c) {
         return c.send(conn_options() + batch_header(1) + file_header("large", 8 << 20) +
                       std::string(2 << 20, 'l'));
       }},
      {"inside a SYNC payload",
       [](const Conn& c) {
         FileResponse resp{};
         return c.send(conn_options() + sync_header("synced", 300000)) &&
                readn(c.fd.get(), &resp, sizeof resp) == int64_t(sizeof resp) &&
                resp.code == RESP_USE_TCP && c.send(std::string(1000, 'y'));
       }},
      // The UDP receive loop waits on both sockets: silence on both ends it.
      {"UDP transfer without datagrams", [](const Conn& c) { return open_udp_transfer(c) != 0; }},
      // Datagrams that are dropped (not of this session) do not keep it alive: they go on for
      // longer than the wait for the end below.
      {"UDP transfer with stray datagrams only",
       [&](const Conn& c) {
         uint32_t udp_port = open_udp_transfer(c);
         if (udp_port == 0) return false;
         stray.thread = std::thread([&stray, udp_port] {
           test::UdpSender junk(udp_port);
           for (int i = 0; i < 800 && !stray.stop; ++i) {  // 40 s at most
             junk.send(std::string(100, 'j'));
             std::this_thread::sleep_for(std::chrono::milliseconds(50));
           }
         });
         return true;
       }},
  };
  std::vector<std::unique_ptr<Conn>> conns;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    conns.push_back(std::make_unique<Conn>("127.0.0.1", port));
    ASSERT_TRUE(conns.back()->fd.valid());
    ASSERT_TRUE(c.stall(*conns.back()));
  }
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_TRUE(conns[i]->closed_by_server());
    EXPECT_TRUE(wait_until(
        [&] {
          return server.process().err().find("Session with " + conns[i]->peer +
                                             " timed out after 2 s without data\n") !=
                 std::string::npos;
        },
        10000))
        << server.process().err();
  }
  stray.stop_now();
  EXPECT_EQ(count_of(server.process().err(), " without data\n"), conns.size());
  EXPECT_TRUE(wait_until([&] { return temp_files(dest.path()).empty(); }, 10000))
      << temp_files(dest.path()).front();
  EXPECT_EQ(test::read_file(dest / "batch/first"), first);
  EXPECT_EQ(test::list_tree(dest.path()),
            (std::vector<std::string>{"batch", "batch/first"}));
  EXPECT_TRUE(server.running());
}

// Peers that trickle a byte a second, at any step of a session, never meet their socket's
// time-out; they are ended about --timeout after the step began all the same, so more of them
// than --max-sessions hold no slot for long and a client queued behind them is served. A peer
// that sends a large payload slowly but steadily (64 KiB well within the time-out) is not cut,
// however much longer than the time-out the whole payload takes.
TEST(ThreadedDaemon, TricklingPeersAreEndedAndSteadyOnesServed) {
  TempDir dest, src;
  ServerProcess server(dest.path(), {"--timeout", "2", "--max-sessions", "6"});
  const int port = server.port();
  const std::string hello =
      bytes_of(HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION, CAP_RESULTS});
  struct Trickle {
    const char* name;
    std::string at_once;   // sent as the connection opens
    std::string trickled;  // then one byte a second
  } trickles[] = {
      {"the options", "", conn_options()},
      {"a command's magic", conn_options(), bytes_of(MAGIC_BATCH) + batch_header(0).substr(4)},
      {"the greeting", conn_options() + hello.substr(0, 4), hello.substr(4)},
      {"a batch file's record", conn_options() + batch_header(2) + file_header("first", 3) + "abc",
       file_header("second", 3) + "xyz"},
      {"a small payload", conn_options() + batch_header(1) + file_header("small", 5000),
       std::string(5000, 's')},
      // Spliced from the socket once 1 MiB is due.
      {"a large payload",
       conn_options() + batch_header(1) + file_header("large", 4 << 20) + std::string(2 << 20, 'l'),
       std::string(2 << 20, 'l')},
      {"a SYNC file's contents", conn_options() + sync_header("synced", 1000),
       std::string(1000, 'y')},
  };
  std::atomic<bool> stop{false};
  // First, so that it is served from the start: a peer that sends two large payloads (one raw
  // and spliced, one LZ4 block read whole), each longer than the time-out at 64 KiB every 50 ms.
  const std::string steady_raw = test::make_content(3 << 20, 11);
  const std::string steady_lz4 = test::make_content(3 << 20, 12);  // random: a block as long
  Conn steady("127.0.0.1", port);
  ASSERT_TRUE(steady.fd.valid());
  std::thread steady_sender([&] {
    const std::string stream =
        conn_options(MAGIC_RAW) + bytes_of(MAGIC_BATCH) +
        test::Batch().raw("steady/raw", steady_raw).lz4("steady/lz4", steady_lz4).bytes() +
        done_record();
    for (size_t at = 0; at < stream.size() && !stop; at += 64 << 10) {
      if (!steady.send(stream.substr(at, 64 << 10))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::thread> senders;
  for (const auto& t : trickles) {
    conns.push_back(std::make_unique<Conn>("127.0.0.1", port));
    ASSERT_TRUE(conns.back()->fd.valid()) << t.name;
    senders.emplace_back([&stop, &t, fd = conns.back()->fd.get()] {
      if (!test::send_all(fd, t.at_once)) return;
      // 30 bytes at most: the test would fail long before.
      for (size_t i = 0; i < t.trickled.size() && i < 30 && !stop; ++i) {
        if (::send(fd, &t.trickled[i], 1, MSG_NOSIGNAL) != 1) return;
        for (int ms = 0; ms < 1000 && !stop; ms += 50) {
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
      }
    });
  }
  // Behind them in the queue: our client.
  test::write_file(src / "served.txt", "served behind the tricklers");
  std::thread client([&] {
    test::RunResult r = test::run_client(
        {"-h", "127.0.0.1", "-p", std::to_string(port), "-s", src.path(), "-n", "1"}, 60000);
    EXPECT_EQ(r.status, 0) << r.err;
  });

  // Every trickler is ended: the first five within the time-out and two ticks, the others as
  // long after they got a slot.
  const auto started = std::chrono::steady_clock::now();
  for (size_t i = 0; i < conns.size(); ++i) {
    SCOPED_TRACE(trickles[i].name);
    EXPECT_TRUE(conns[i]->closed_by_server(15000));
    EXPECT_TRUE(wait_until(
        [&] {
          return server.process().err().find("Session with " + conns[i]->peer +
                                             " timed out: 2 s without a whole record") !=
                 std::string::npos;
        },
        5000))
        << server.process().err();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(12));
  EXPECT_TRUE(steady.closed_by_server(30000));
  stop = true;
  for (auto& t : senders) t.join();
  steady_sender.join();
  client.join();
  EXPECT_EQ(test::read_file(dest / "served.txt"), "served behind the tricklers");
  EXPECT_TRUE(test::read_file(dest / "steady/raw") == steady_raw) << "steady/raw not stored whole";
  EXPECT_TRUE(test::read_file(dest / "steady/lz4") == steady_lz4) << "steady/lz4 not stored whole";
  EXPECT_EQ(test::read_file(dest / "first"), "abc");  // complete before the trickle
  EXPECT_EQ(count_of(server.process().err(), "without a whole record"), conns.size());
  EXPECT_TRUE(wait_until([&] { return temp_files(dest.path()).empty(); }, 10000));
}

// ---------------------------------------------------------------------------------------------
// Stopping

// SIGTERM during transfers: new connections are refused at once, a session that completes
// within the grace period stores its file, the others are ended after it, leaving their
// targets as they were and no temporary file; the server exits 0 with a last line.
TEST(ThreadedDaemon, StopLetsSessionsFinishWithinTheGraceThenEndsTheRest) {
  TempDir dest;
  test::write_file(dest / "cut.bin", "old copy");
  ServerProcess server(dest.path(), {"--grace", "5"});
  const int port = server.port();
  const std::string whole = test::make_content(4 << 20, 9);
  Conn finishing("127.0.0.1", port);
  ASSERT_TRUE(finishing.send(conn_options() + batch_header(1) +
                             file_header("finishes.bin", whole.size()) + whole.substr(0, 1 << 20)));
  Conn stalled("127.0.0.1", port);
  ASSERT_TRUE(stalled.send(conn_options() + batch_header(1) + file_header("cut.bin", 64 << 20) +
                           std::string(1 << 20, 'x')));
  Conn idle("127.0.0.1", port);
  ASSERT_TRUE(idle.send(conn_options()));
  ASSERT_TRUE(wait_until(
      [&] {
        std::string out = server.process().out();
        return out.find("Receiving (pipelined): finishes.bin") != std::string::npos &&
               out.find("Receiving (pipelined): cut.bin") != std::string::npos &&
               count_of(out, "Mode: SYNC") == 3;
      },
      20000))
      << server.process().out();

  kill(server.process().pid(), SIGTERM);
  ASSERT_TRUE(server.process().wait_for_output(
      "Stopping on SIGTERM: no new connections; 3 sessions running get 5 s to finish\n"))
      << server.process().out();
  EXPECT_FALSE(test::connect_address("127.0.0.1", port, 0).valid());
  ASSERT_TRUE(finishing.send(whole.substr(1 << 20) + done_record()));
  EXPECT_TRUE(finishing.closed_by_server());

  EXPECT_EQ(server.process().wait(30000), 0) << server.process().err();
  const std::string out = server.process().out();
  EXPECT_NE(out.find("Saved (pipelined TCP): " + dest.path() + "/finishes.bin"),
            std::string::npos);
  EXPECT_NE(out.find("Grace period over"), std::string::npos) << out;
  EXPECT_NE(out.find("Ending session with " + stalled.peer + "\n"), std::string::npos) << out;
  EXPECT_NE(out.find("Ending session with " + idle.peer + "\n"), std::string::npos) << out;
  EXPECT_EQ(out.find("Ending session with " + finishing.peer + "\n"), std::string::npos) << out;
  EXPECT_GE(out.size(), strlen("Server stopped.\n"));
  EXPECT_EQ(out.substr(out.size() - strlen("Server stopped.\n")), "Server stopped.\n");
  EXPECT_EQ(test::read_file(dest / "finishes.bin"), whole);
  EXPECT_EQ(test::read_file(dest / "cut.bin"), "old copy");
  EXPECT_EQ(temp_files(dest.path()), std::vector<std::string>{});
  EXPECT_TRUE(stalled.closed_by_server());
  EXPECT_TRUE(idle.closed_by_server());
}

// Sessions that would never end by themselves (no time-out) are ended once the grace period
// is over; a server without sessions stops at once.
TEST(ThreadedDaemon, StopEndsIdleSessionsAfterTheGrace) {
  struct Case {
    const char* name;
    int sig;
    int sessions;
  } cases[] = {
      {"SIGTERM, two idle sessions", SIGTERM, 2},
      {"SIGINT, one idle session", SIGINT, 1},
      {"SIGTERM, no session", SIGTERM, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    ServerProcess server(dest.path(), {"--grace", "1", "--timeout", "0"});
    std::vector<std::unique_ptr<Conn>> conns;
    for (int i = 0; i < c.sessions; ++i) {
      conns.push_back(std::make_unique<Conn>("127.0.0.1", server.port()));
      ASSERT_TRUE(conns.back()->send(conn_options()));
    }
    ASSERT_TRUE(wait_until(
        [&] { return count_of(server.process().out(), "Mode: SYNC") == size_t(c.sessions); },
        10000));
    kill(server.process().pid(), c.sig);
    // Well within the wait below: one second of grace, then the sessions unwind at once.
    EXPECT_EQ(server.process().wait(10000), 0);
    const std::string out = server.process().out();
    EXPECT_NE(out.find(std::string("Stopping on ") + (c.sig == SIGINT ? "SIGINT" : "SIGTERM")),
              std::string::npos)
        << out;
    EXPECT_EQ(count_of(out, "Ending session with "), size_t(c.sessions));
    for (const auto& conn : conns) EXPECT_TRUE(conn->closed_by_server(1000));
    EXPECT_EQ(out.substr(out.size() - strlen("Server stopped.\n")), "Server stopped.\n");
  }
}

// A server that does not end its sessions (killed, or told twice to stop and so exiting at
// once) leaves the temporary file of the transfer it was in, never a half-written target; the
// next server on the destination removes it.
TEST(DaemonStop, LeftoversOfAServerThatDidNotFinishGoAtTheNextStart) {
  struct Case {
    const char* name;
    bool twice;  // SIGTERM twice; otherwise SIGKILL
    int status;
  } cases[] = {
      {"killed", false, 128 + SIGKILL},
      {"second SIGTERM", true, 128 + SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    test::write_file(dest / "big.bin", "old copy");
    {
      ServerProcess server(dest.path(), {"--grace", "60"});
      Conn conn("127.0.0.1", server.port());
      ASSERT_TRUE(conn.send(conn_options() + batch_header(1) + file_header("big.bin", 64 << 20) +
                            std::string(1 << 20, 'x')));
      ASSERT_TRUE(server.process().wait_for_output("Receiving (pipelined): big.bin"));
      ASSERT_EQ(temp_files(dest.path()).size(), 1u);
      if (c.twice) {
        kill(server.process().pid(), SIGTERM);
        ASSERT_TRUE(server.process().wait_for_output("Stopping on SIGTERM"));
        kill(server.process().pid(), SIGTERM);
        // At once: far less than the 60 s of grace.
        EXPECT_EQ(server.process().wait(10000), c.status);
        EXPECT_NE(server.process().out().find("Second signal: stopping at once.\n"),
                  std::string::npos);
      } else {
        kill(server.process().pid(), SIGKILL);
        EXPECT_EQ(server.process().wait(10000), c.status);
      }
    }
    EXPECT_EQ(test::read_file(dest / "big.bin"), "old copy");
    EXPECT_EQ(temp_files(dest.path()).size(), 1u);

    ServerProcess next(dest.path());
    EXPECT_TRUE(next.process().wait_for_output("Removed 1 stale temporary files"))
        << next.process().out() << next.process().err();
    EXPECT_EQ(temp_files(dest.path()), std::vector<std::string>{});
    EXPECT_EQ(test::read_file(dest / "big.bin"), "old copy");
  }
}

}  // namespace
}  // namespace korrin
