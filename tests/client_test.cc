// The client's command line, one connection worker against a recording peer, and whole
// transfers between the real client and server programs over loopback.
#include "client/client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <regex>
#include <thread>

#include "client/connection.h"
#include "common/congestion.h"
#include "client/worker.h"
#include "common/checksum.h"
#include "common/net_address.h"
#include "common/wire.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::count_of;

using test::ServerProcess;
using test::TempDir;
using test::write_file;

// ---------------------------------------------------------------------------------------------
// Command line

const std::string kUsage = std::string("Usage: client") + test::CLIENT_USAGE_TAIL;

// Runs the parser as main would and returns its result, with what it wrote to stderr in `err`. The
// program name goes in first, because inserting can move the strings that argv then points into.
// The closing null pointer is not counted in argc.
int parse(std::vector<std::string> args, ClientOptions* out, std::string* err) {
  args.insert(args.begin(), "client");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  testing::internal::CaptureStderr();
  int r = parse_client_options(int(args.size()), argv.data(), out);
  *err = testing::internal::GetCapturedStderr();
  return r;
}

// The connection count ends up in 1 to 16: 0, -3 and a word all give 1, while 40 and a number too
// large for an int give 16. None of these is an error, so stderr must stay empty. The port has no
// such cases here.
TEST(ClientOptions, ParsesAndClampsTheCommandLine) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int connections;
    int port;
    bool raw, compress, udp;
  } cases[] = {
      {"defaults", {"-h", "10.0.0.1", "-s", "src"}, 4, 8082, false, true, false},
      {"all flags",
       {"-h", "h", "-s", "s", "-p", "9000", "-n", "7", "-r", "-c", "-u"},
       7,
       9000,
       true,
       false,
       true},
      {"zero", {"-h", "h", "-s", "s", "-n", "0"}, 1, 8082, false, true, false},
      {"negative", {"-h", "h", "-s", "s", "-n", "-3"}, 1, 8082, false, true, false},
      {"not a number", {"-h", "h", "-s", "s", "-n", "many"}, 1, 8082, false, true, false},
      {"above the limit", {"-h", "h", "-s", "s", "-n", "40"}, 16, 8082, false, true, false},
      {"huge", {"-h", "h", "-s", "s", "-n", "99999999999999"}, 16, 8082, false, true, false},
      {"later wins",
       {"-h", "h", "-s", "s", "-n", "2", "-n", "3", "-p", "1", "-p", "2"},
       3,
       2,
       false,
       true,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh options for each case, so that a value set by an earlier one cannot pass for a
    // default.
    ClientOptions o;
    std::string err;
    ASSERT_EQ(parse(c.args, &o, &err), 0) << err;
    EXPECT_EQ(o.connections, c.connections);
    EXPECT_EQ(o.port, c.port);
    EXPECT_EQ(o.raw, c.raw);
    EXPECT_EQ(o.compress, c.compress);
    EXPECT_EQ(o.udp, c.udp);
    EXPECT_EQ(err, "");
  }
  ClientOptions o;
  std::string err;
  ASSERT_EQ(parse({"-s", "/data/x", "-h", "example.org"}, &o, &err), 0);
  EXPECT_EQ(o.host, "example.org");
  EXPECT_EQ(o.source, "/data/x");
}

// A result of 1 stands for a refused command line. Both -h and -s are required, and an option that
// lacks its argument is refused like an unknown one.
TEST(ClientOptions, UsageForMissingOrUnknownOptions) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"no host", {"-s", "src"}},
      {"no source", {"-h", "127.0.0.1"}},
      {"nothing", {}},
      {"unknown option", {"-h", "h", "-s", "s", "-x"}},
      {"missing argument", {"-h", "h", "-s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientOptions o;
    std::string err;
    EXPECT_EQ(parse(c.args, &o, &err), 1);
    // getopt may add its own line about the bad option before the usage text.
    ASSERT_GE(err.size(), kUsage.size());
    EXPECT_EQ(err.substr(err.size() - kUsage.size()), kUsage);
  }
}

// --plain sends every file over the UDP channel, as a base sender does: a --udp-min that would
// keep some of them in TCP batches is refused; 0, which keeps none, is not.
TEST(ClientOptions, UdpMinIsRefusedWithPlain) {
  struct Case {
    std::vector<std::string> extra;
    bool accepted;
  } cases[] = {
      {{"--plain", "-u"}, true},
      {{"--plain", "-u", "--udp-min", "0"}, true},
      {{"--plain", "-u", "--udp-min", "100"}, false},
      {{"--udp-min", "5", "--plain"}, false},
      {{"-u", "--udp-min", "100"}, true},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"-h", "h", "-s", "s"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    SCOPED_TRACE(testing::PrintToString(args));
    ClientOptions o;
    std::string err;
    const int r = parse(args, &o, &err);
    if (c.accepted) {
      EXPECT_EQ(r, 0) << err;
      EXPECT_EQ(err, "");
      continue;
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(err.rfind("client: --udp-min cannot be used with --plain: every file goes over the "
                        "UDP channel\n",
                        0),
              0u)
        << err;
    ASSERT_GE(err.size(), kUsage.size());
    EXPECT_EQ(err.substr(err.size() - kUsage.size()), kUsage);
  }
}

// Unlike -n, which turns bad input into a usable count, --timeout refuses whatever is not plain
// digits: a sign, a leading space, a unit or a fraction. A number of digits too large for an int
// is still accepted and becomes INT32_MAX.
TEST(ClientOptions, TimeoutTakesWholeSecondsAndRefusesTheRest) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int timeout_s;  // -1: refused with the usage text
  } cases[] = {
      {"default", {}, 300},
      {"seconds", {"--timeout", "2"}, 2},
      {"zero waits for ever", {"--timeout=0"}, 0},
      {"leading zeros", {"--timeout", "007"}, 7},
      {"beyond int range is clamped", {"--timeout", "99999999999999999999"}, INT32_MAX},
      {"later wins", {"--timeout", "5", "--timeout", "6"}, 6},
      {"negative", {"--timeout", "-1"}, -1},
      {"not a number", {"--timeout", "soon"}, -1},
      {"empty", {"--timeout="}, -1},
      {"unit after the number", {"--timeout", "2s"}, -1},
      {"fraction", {"--timeout", "1.5"}, -1},
      {"sign", {"--timeout", "+3"}, -1},
      {"space first", {"--timeout", " 3"}, -1},
      {"no value", {"--timeout"}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-h", "h", "-s", "s"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    ClientOptions o;
    std::string err;
    const int r = parse(args, &o, &err);
    if (c.timeout_s < 0) {
      EXPECT_EQ(r, 1);
      // Stops here on a shorter text, for which the unsigned subtraction below would wrap round
      // and substr would throw.
      ASSERT_GE(err.size(), kUsage.size());
      EXPECT_EQ(err.substr(err.size() - kUsage.size()), kUsage);
    } else {
      ASSERT_EQ(r, 0) << err;
      EXPECT_EQ(o.timeout_s, c.timeout_s);
      EXPECT_EQ(err, "");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// The server's name in log lines, and opening a connection on the first address that answers

TEST(ClientConnect, NamesTheHostAsGivenWithIpv6LiteralsInBrackets) {
  // The label puts brackets round an IPv6 literal so that its colons stay apart from the one
  // before the port, and does not double brackets already given. The name to look up goes the
  // other way and loses them.
  struct Case {
    const char* host;
    const char* label;     // with port 8082
    const char* resolved;  // what is looked up
  } cases[] = {
      {"192.0.2.7", "192.0.2.7:8082", "192.0.2.7"},
      {"localhost", "localhost:8082", "localhost"},
      {"::1", "[::1]:8082", "::1"},
      {"[::1]", "[::1]:8082", "::1"},
      {"2001:db8::7", "[2001:db8::7]:8082", "2001:db8::7"},
      {"[2001:db8::7]", "[2001:db8::7]:8082", "2001:db8::7"},
      {"[", "[:8082", "["},  // not a bracketed host: looked up as it is, and fails there
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(peer_label(c.host, 8082), c.label);
    EXPECT_EQ(host_to_resolve(c.host), c.resolved);
  }
  // Ties the two halves together: what is left of a bracketed literal must be something the
  // numeric parser accepts.
  NetAddress a;
  EXPECT_TRUE(parse_numeric_address(host_to_resolve("[::1]"), 1, &a));
}

// Turns a literal address into a NetAddress without a name lookup. A failed parse marks the test
// as failed but does not stop it, so the caller still gets an address back.
NetAddress numeric(const std::string& host, int port) {
  NetAddress a;
  EXPECT_TRUE(parse_numeric_address(host, port, &a)) << host;
  return a;
}

// A loopback port whose listener's accept queue is full: the system drops further connection
// requests without an answer, as for a host that has gone away.
class UnansweredPort {
 public:
  // The listener's initializer fills in port_, which is declared before it; in the other order the
  // `= 0` of port_ would run later and wipe the number out.
  UnansweredPort() : listener_(test::listen_tcp("127.0.0.1", &port_, 0)) {
    const NetAddress to = numeric("127.0.0.1", port_);
    // With a backlog of 0 one waiting connection fills the queue; a second makes sure.
    for (int i = 0; i < 2; ++i) {
      // Non-blocking, so that connect returns at once even for the request that gets no answer.
      // The sockets are kept in fillers_, as closing them would end the connections that are meant
      // to fill the queue.
      fillers_.emplace_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
      connect(fillers_.back().get(), to.get(), to.len);
    }
    pollfd p{listener_.get(), POLLIN, 0};
    // A readable listener proves that at least one connection is waiting in the queue. This throws
    // because a constructor cannot use the ASSERT macros, which return from the function they
    // stand in.
    if (poll(&p, 1, 5000) != 1) throw std::runtime_error("accept queue did not fill");
  }
  int port() const { return port_; }

 private:
  int port_ = 0;
  UniqueFd listener_;
  std::vector<UniqueFd> fillers_;
};

TEST(ClientConnect, TriesEachAddressInTurnAndReportsThemOnlyWhenNoneAnswers) {
  int open_port = 0;
  UniqueFd listener = test::listen_tcp("127.0.0.1", &open_port);
  const int closed_port = test::free_port();
  UnansweredPort silent;
  const NetAddress works = numeric("127.0.0.1", open_port);
  const NetAddress refused = numeric("127.0.0.1", closed_port);
  const NetAddress unanswered = numeric("127.0.0.1", silent.port());
  const std::string refused_text = "127.0.0.1:" + std::to_string(closed_port);
  const std::string unanswered_text = "127.0.0.1:" + std::to_string(silent.port());
  struct Case {
    const char* name;
    std::vector<NetAddress> addrs;
    std::string label;
    bool connects;    // to `works`
    std::string err;  // all of stderr
  };
  std::vector<Case> cases = {
      {"first answers", {works, refused}, "example:1", true, ""},
      // Failures before the address that works are not worth a line.
      {"refused, then one that answers", {refused, works}, "example:1", true, ""},
      {"no answer within the time-out, then one that answers",
       {unanswered, works},
       "example:1",
       true,
       ""},
      {"none answers: every attempt reported, in order",
       {refused, unanswered},
       "example:1",
       false,
       "connect: example:1 (" + refused_text +
           "): Connection refused\n"
           "connect: example:1 (" +
           unanswered_text + "): Connection timed out (no answer for 1 s)\n"},
      // An address that is what the label says is not repeated.
      {"literal host",
       {refused},
       refused_text,
       false,
       "connect: " + refused_text + ": Connection refused\n"},
  };
  if (test::have_ipv6_loopback()) {
    int v6_port = 0;
    test::listen_tcp("::1", &v6_port);  // closed again at once: a port nothing listens on
    const NetAddress v6_refused = numeric("::1", v6_port);
    cases.push_back(
        {"IPv6 refused, then IPv4 answers", {v6_refused, works}, "localhost:1", true, ""});
    cases.push_back({"IPv6 literal",
                     {v6_refused},
                     "[::1]:" + std::to_string(v6_port),
                     false,
                     "connect: [::1]:" + std::to_string(v6_port) + ": Connection refused\n"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunState run;
    Connection conn({&run, 0, false});
    conn.peer = c.label;
    conn.timeout_s = 1;
    testing::internal::CaptureStderr();
    const bool connected = connect_first(c.addrs, &conn);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    ASSERT_EQ(connected, c.connects);
    EXPECT_EQ(conn.tcp.valid(), c.connects);
    if (!c.connects) continue;
    EXPECT_EQ(format_address(conn.server.get(), conn.server.len),
              format_address(works.get(), works.len));
    pollfd p{listener.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    UniqueFd accepted(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    EXPECT_TRUE(accepted.valid());
    // Every later read and write is bounded by the same time-out.
    for (int opt : {SO_SNDTIMEO, SO_RCVTIMEO}) {
      timeval tv{};
      socklen_t len = sizeof tv;
      ASSERT_EQ(getsockopt(conn.tcp.get(), SOL_SOCKET, opt, &tv, &len), 0);
      EXPECT_EQ(tv.tv_sec, 1);
      EXPECT_EQ(tv.tv_usec, 0);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// One worker against a peer that records the whole stream

class RecordingPeer {
 public:
  // The system completes the handshake from the backlog, so a client can connect as soon as this
  // object exists, even before record() is called.
  RecordingPeer() : listener_(test::listen_tcp("127.0.0.1", &port_, 4)) {}
  int port() const { return port_; }

  // Accepts one connection (waiting up to 10 s) and reads it to its end; every read is bounded.
  std::string record() {
    pollfd p{listener_.get(), POLLIN, 0};
    // With no connection in time the stream is empty, which parse_conversation reports as not well
    // formed, since even the options are lacking.
    if (poll(&p, 1, 10000) != 1) return "";
    UniqueFd conn(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    timeval tv{10, 0};
    setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(conn.get(), buf, sizeof buf)) > 0) data.append(buf, size_t(n));
    // The end of the stream, a read error and the 10 s time-out all end the loop alike. A stream
    // cut short in this way is noticed only when it is parsed.
    return data;
  }

 private:
  int port_ = 0;  // set by the listener's initializer, so declared first
  UniqueFd listener_;
};

// Reads the stream of one connection: options, batches (their file counts), DONE record.
struct Conversation {
  ConnOptions options{};
  std::vector<uint32_t> batch_counts;
  // Set once a DONE record with nothing but zeros after its magic was read in full.
  bool done = false;
  // True when the stream ended exactly at a record boundary. It does not imply `done`: a stream
  // that stops cleanly after a batch is well formed too, so callers check both.
  bool well_formed = false;
};

// Walks the stream by the lengths its own records announce and returns what was read up to the
// first error, leaving well_formed false. File contents are skipped, not checked.
Conversation parse_conversation(const std::string& s) {
  Conversation c;
  size_t pos = 0;
  // Copies the next n bytes and moves on, or returns false and leaves the position alone when
  // fewer are left. A stray one to three bytes at the end thus stop the loop below with the
  // position short of the end.
  auto take = [&](void* out, size_t n) {
    if (pos + n > s.size()) return false;
    memcpy(out, s.data() + pos, n);
    pos += n;
    return true;
  };
  if (!take(&c.options, sizeof c.options)) return c;
  uint32_t magic;
  while (take(&magic, sizeof magic)) {
    if (magic == MAGIC_DONE) {
      // Together with the four bytes of the magic already taken, the DONE record is 40 bytes long.
      char rest[36];
      c.done =
          take(rest, sizeof rest) && std::all_of(rest, rest + 36, [](char b) { return b == 0; });
      // DONE must be the last thing sent; a further byte after it makes the stream malformed.
      c.well_formed = c.done && pos == s.size();
      return c;
    }
    if (magic != MAGIC_BATCH) return c;
    BatchHeader h;
    // The magic just read is also the first field of the batch header, so step back and read the
    // header whole.
    pos -= 4;
    if (!take(&h, sizeof h)) return c;
    c.batch_counts.push_back(uint32_t(h.count));
    for (uint32_t i = 0; i < h.count; ++i) {
      FileRecord rec;
      if (!take(&rec, sizeof rec)) return c;
      // Skips the name and the payload, which is comp_size bytes for a compressed file and
      // file_size otherwise. A raw file with a 2-byte name and 5 bytes of content moves 7 ahead. A
      // length that runs past the end needs no check here: the next take fails, and the position
      // no longer equals the size.
      pos += rec.name_len + (rec.compressed == 1 && rec.comp_size ? rec.comp_size : rec.file_size);
    }
  }
  c.well_formed = pos == s.size();
  return c;
}

TEST(Worker, FormsBatchesOfSixtyFourAndEndsWithDone) {
  struct Case {
    const char* name;
    int files;
    int vanished;  // index of a file deleted before sending, or -1
    std::vector<uint32_t> batches;
    const char* failure_line;  // expected on stderr, or null
  } cases[] = {
      {"130 files", 130, -1, {64, 64, 2}, nullptr},
      {"exactly 64", 64, -1, {64}, nullptr},
      {"none", 0, -1, {}, nullptr},
      // A file that vanished is left out; the worker goes on and still ends with DONE.
      {"vanished in a full batch", 70, 3, {63, 6}, "[thread 2] Batch send failed\n"},
      {"vanished in the last batch", 70, 66, {64, 5}, "[thread 2] Final batch send failed\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WorkQueue q;
    wq_init(&q);
    for (int i = 0; i < c.files; ++i) {
      std::string name = "f" + std::to_string(i);
      if (i != c.vanished) write_file(dir / name, std::string(size_t(i), 'x'));
      wq_push(&q, dir / name, name, uint64_t(i), 0);
    }
    wq_finish(&q);
    RecordingPeer peer;
    ClientOptions opts;
    opts.host = "127.0.0.1";
    opts.port = peer.port();
    opts.raw = true;
    opts.compress = false;
    opts.plain = true;  // the recording peer answers no greeting
    const std::vector<NetAddress> server = resolve_host("127.0.0.1", peer.port());
    RunState run;
    Worker worker(WorkerContext{opts, &run, "", &q, server}, 2);
    testing::internal::CaptureStderr();
    std::thread thread(&Worker::run, &worker);
    std::string stream = peer.record();
    thread.join();
    std::string err = testing::internal::GetCapturedStderr();

    Conversation conv = parse_conversation(stream);
    EXPECT_TRUE(conv.well_formed);
    EXPECT_EQ(uint32_t(conv.options.mode), MAGIC_RAW);
    EXPECT_EQ(uint32_t(conv.options.compress), 0u);
    EXPECT_EQ(conv.batch_counts, c.batches);
    EXPECT_TRUE(conv.done);
    EXPECT_EQ(worker.ok(), c.failure_line == nullptr);
    if (c.failure_line) {
      EXPECT_NE(err.find(c.failure_line), std::string::npos) << err;
    }
    wq_destroy(&q);
  }
}

// ---------------------------------------------------------------------------------------------
// Whole transfers with the real programs

struct Summary {
  // Stays false when the output has no summary. The numbers are then all zero, which a test that
  // expects zeros could mistake for a real result, so the parser also marks the test as failed.
  bool found = false;
  uint64_t files = 0, bytes = 0;
  double ms = 0, mbs = 0;
  int bench_connections = 0;
  uint64_t bench_bytes = 0;
  double bench_ms = 0, bench_mbs = 0;
};

// Parses the summary and BENCH lines; fails the test when they are missing or disagree.
Summary parse_summary(const std::string& out) {
  Summary s;
  std::smatch m;
  static const std::regex summary(
      R"(\n=== Sync complete: (\d+) files, (\d+) bytes, (\d+\.\d) ms, (\d+\.\d\d) MB/s)"
      R"((?:; \d+ stored, \d+ already current, \d+ failed on the receiver)?)"
      R"((?:; directories and links: \d+ stored, \d+ already current, \d+ failed)?)"
      R"((?:; \d+ failed: not confirmed by the receiver)? ===\n)"
      R"((?:Files: \d+ sent \(\d+ bytes\), \d+ already current \(\d+ bytes not sent\), )"
      R"(\d+ resumed \(\d+ bytes not sent\), \d+ deleted\n)?)"
      R"(BENCH: connections=(\d+) bytes=(\d+) ms=(\d+\.\d) throughput_mbs=(\d+\.\d\d)\n)");
  if (!std::regex_search(out, m, summary)) {
    ADD_FAILURE() << "no summary in:\n" << out;
    return s;
  }
  s.found = true;
  s.files = std::stoull(m[1]);
  s.bytes = std::stoull(m[2]);
  s.ms = std::stod(m[3]);
  s.mbs = std::stod(m[4]);
  s.bench_connections = std::stoi(m[5]);
  s.bench_bytes = std::stoull(m[6]);
  s.bench_ms = std::stod(m[7]);
  s.bench_mbs = std::stod(m[8]);
  EXPECT_EQ(s.bench_bytes, s.bytes);
  EXPECT_EQ(s.bench_ms, s.ms);
  EXPECT_EQ(s.bench_mbs, s.mbs);
  if (s.ms > 0.1) {
    // A megabyte is 1048576 bytes: the printed rate must follow from the printed bytes and
    // milliseconds, allowing for their rounding.
    double lo = double(s.bytes) / 1048576.0 / ((s.ms + 0.05) / 1000.0) - 0.005;
    double hi = double(s.bytes) / 1048576.0 / ((s.ms - 0.05) / 1000.0) + 0.005;
    EXPECT_GE(s.mbs, lo);
    EXPECT_LE(s.mbs, hi);
  }
  return s;
}

// Waits up to 30 s until the server has ended `n` sessions in all: the client is done once its
// data is sent, the server may still be storing it.
void wait_for_sessions(ServerProcess& server, size_t n) {
  // The count covers the server's whole life, so n has to include the sessions of earlier runs:
  // after two runs with two connections each, it is 4.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (count_of(server.process().out(), "Sync completed successfully.") < n &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // On failure this returns from the helper only. The caller carries on, and its later checks may
  // then look at a destination that is still incomplete.
  ASSERT_GE(count_of(server.process().out(), "Sync completed successfully."), n)
      << server.process().out() << server.process().err();
}

struct SourceFile {
  std::string content;
  mode_t mode;
};

// Several levels deep, empty files, sizes around the interesting edges, a few MiB of random and
// of compressible content, names with spaces and UTF-8, assorted permission bits.
std::map<std::string, SourceFile> make_tree(const std::string& src) {
  // Keyed by the path below the source, which is also the path expected below the destination, so
  // one map serves for writing the tree and for checking the copy.
  std::map<std::string, SourceFile> files = {
      {"empty", {"", 0644}},
      {"a/also empty", {"", 0600}},
      {"one", {"x", 0644}},
      {"a/b/1400.bin", {test::make_content(1400, 1), 0644}},
      {"a/b/1401.bin", {test::make_content(1401, 2), 0640}},
      {"a/b/c/4096.txt", {test::make_content(4096, 3, true), 0644}},
      {"a/b/c/d/8193.bin", {test::make_content(8193, 4), 0755}},
      {"a/b/c/d/e/big random.bin", {test::make_content(3 << 20, 5), 0644}},
      {"a/b/c/d/e/big text.txt", {test::make_content((2 << 20) + 77, 6, true), 0644}},
      {"ünïcødé dir/naïve file ✓.txt", {test::make_content(5000, 7, true), 0644}},
      {"x y z/run me.sh", {"#!/bin/sh\necho hi\n", 0755}},
  };
  // Enough small files for several batches of 64, so that every connection of a run has work.
  for (int i = 0; i < 300; ++i) {
    char name[32];
    // For i = 7 this gives "many/odd/f007" with 259 bytes. The sizes wrap at 3000, so number 100
    // has 700 bytes, and number 0 is one more empty file. The seed depends on i as well, so files
    // mixed up on the way would show.
    snprintf(name, sizeof name, "many/%s/f%03d", i % 2 ? "odd" : "even", i);
    files[name] = {test::make_content(size_t(i * 37 % 3000), uint32_t(100 + i), i % 3 == 0), 0644};
  }
  for (const auto& [name, f] : files) write_file(src + "/" + name, f.content, f.mode);
  return files;
}

// The number the summary must print: content only, at its uncompressed size, without names or
// records.
uint64_t total_bytes(const std::map<std::string, SourceFile>& files) {
  uint64_t n = 0;
  for (const auto& [name, f] : files) n += f.content.size();
  return n;
}

// Every file arrived with its content and permission bits, and nothing else is there.
void expect_copy(const std::map<std::string, SourceFile>& files, const std::string& dest) {
  std::vector<std::string> got;
  for (const auto& rel : test::list_tree(dest)) {
    struct stat st;
    // lstat does not follow links, so a symbolic link counts as an entry of its own and shows up
    // as unexpected. Directories are passed over, which means that a stray empty one goes
    // unnoticed.
    if (lstat((dest + "/" + rel).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) got.push_back(rel);
  }
  std::vector<std::string> want;
  for (const auto& [name, f] : files) want.push_back(name);
  std::sort(want.begin(), want.end());
  // Compares the complete lists, so that a leftover temporary file fails the test just as a
  // missing file does.
  EXPECT_EQ(got, want);
  for (const auto& [name, f] : files) {
    SCOPED_TRACE(name);
    std::string path = dest + "/" + name;
    // Compared inside EXPECT_TRUE, because EXPECT_EQ would print megabytes of binary content on a
    // mismatch.
    EXPECT_TRUE(test::read_file(path) == f.content) << "content differs";
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0);
    // Masks off the file type, which st_mode also holds, to leave the nine permission bits.
    EXPECT_EQ(st.st_mode & 0777, f.mode);
  }
}

TEST(ClientEndToEnd, CopiesATreeByteForByteInEveryMode) {
  TempDir src_dir;
  const std::string src = src_dir / "src";
  const auto files = make_tree(src);
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    int connections;
    const char* start_tail;  // the start line after the connection count, up to the
                             // congestion control
    bool compressed_lines;   // some file travels as an LZ4 block
  } cases[] = {
      {"default", {}, 4, "udp=no, mode=sync, compress=yes", true},
      {"raw", {"-r"}, 4, "udp=no, mode=raw, compress=yes", true},
      {"no compression", {"-c"}, 4, "udp=no, mode=sync, compress=no", false},
      {"one connection", {"-n", "1"}, 1, "udp=no, mode=sync, compress=yes", true},
      {"sixteen connections", {"-n", "16"}, 16, "udp=no, mode=sync, compress=yes", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    ServerProcess server(dest.path());
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                     "-s", src};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = test::run_client(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "") << "a clean run reports nothing";

    const bool raw = c.flags == std::vector<std::string>{"-r"};
    std::string start = std::string("Starting ") + (raw ? "raw send" : "sync") + ": " + src +
                        " \u2192 127.0.0.1:" + std::to_string(server.port()) +
                        "  (connections=" + std::to_string(c.connections) + ", " + c.start_tail +
                        ", cc=" + congestion_for(DEFAULT_CONGESTION, AF_INET) + ")\n";
    EXPECT_EQ(run.out.rfind(start, 0), 0u) << run.out;
    EXPECT_EQ(count_of(run.out, "] TCP connected to 127.0.0.1:"), size_t(c.connections));
    EXPECT_EQ(count_of(run.out, "] Done.\n"), size_t(c.connections));
    EXPECT_EQ(count_of(run.out, "[thread] Sent (pipelined+"), files.size());
    EXPECT_EQ(count_of(run.out, "[thread] Sent (pipelined+compress): ") > 0, c.compressed_lines);

    Summary s = parse_summary(run.out);
    EXPECT_EQ(s.files, files.size());
    EXPECT_EQ(s.bytes, total_bytes(files));
    EXPECT_EQ(s.bench_connections, c.connections);

    wait_for_sessions(server, size_t(c.connections));
    expect_copy(files, dest.path());
  }
}

// Tells a file left alone from one that was stored anew: the first keeps its inode and the second
// gets another. If stat fails the result is 0 from the cleared struct, not an error.
ino_t inode_of(const std::string& path) {
  struct stat st {};
  stat(path.c_str(), &st);
  return st.st_ino;
}

// Three runs go to the same server with two connections each, so the session totals to wait for
// are 2, 4 and 6. The order matters: the first run fills the destination that the second must skip
// and the third must replace.
TEST(ClientEndToEnd, SecondSyncRunSkipsEverythingAndRawRunRewrites) {
  TempDir src_dir;
  const std::string src = src_dir / "src";
  const auto files = make_tree(src);
  TempDir dest;
  ServerProcess server(dest.path());
  const std::vector<std::string> base = {"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                         "-s", src,         "-n", "2"};
  auto first = test::run_client(base);
  ASSERT_EQ(first.status, 0) << first.err;
  wait_for_sessions(server, 2);
  EXPECT_EQ(count_of(server.process().out(), "Skip (checksum match): "), 0u);
  std::map<std::string, ino_t> inodes;
  for (const auto& [name, f] : files) inodes[name] = inode_of(dest / name);

  // Same sizes and times: the receiver says so before anything is sent.
  auto second = test::run_client(base);
  EXPECT_EQ(second.status, 0) << second.err;
  wait_for_sessions(server, 4);
  // One line for each file, over all the server's output so far. The raw run below is expected to
  // leave this total as it is.
  EXPECT_EQ(count_of(server.process().out(), "Skip (up to date): "), files.size());
  EXPECT_EQ(parse_summary(second.out).bytes, 0u);
  for (const auto& [name, f] : files) {
    EXPECT_EQ(inode_of(dest / name), inodes[name]) << name << " was rewritten";
  }
  expect_copy(files, dest.path());

  std::vector<std::string> raw_args = base;
  raw_args.push_back("-r");
  auto raw = test::run_client(raw_args);
  EXPECT_EQ(raw.status, 0) << raw.err;
  wait_for_sessions(server, 6);
  EXPECT_EQ(count_of(server.process().out(), "Skip (up to date): "), files.size())
      << "raw mode must not skip";
  // The numbers noted after the first run still hold at this point, as the second run was shown to
  // leave them unchanged.
  for (const auto& [name, f] : files) {
    EXPECT_NE(inode_of(dest / name), inodes[name]) << name << " was not rewritten";
  }
  expect_copy(files, dest.path());
}

// Seven bytes changed in the middle of 1 MiB files, between the quick checksum's samples: the
// next sync stores them (sent raw and as an LZ4 block) and skips only the file that did not
// change. In the base protocol every file travels, and the receiver compares each with its copy.
TEST(ClientEndToEnd, SyncStoresAChangeTheChecksumDoesNotSee) {
  TempDir src_dir;
  const std::string src = src_dir / "src";
  std::map<std::string, SourceFile> files = {
      {"random.bin", {test::make_content(1 << 20, 21), 0644}},
      {"text.txt", {test::make_content(1 << 20, 22, true), 0644}},
      {"same.txt", {test::make_content(30000, 23, true), 0644}},
  };
  for (const auto& [name, f] : files) write_file(src + "/" + name, f.content, f.mode);
  TempDir dest;
  ServerProcess server(dest.path());
  const std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                         "-s", src,         "-n", "1", "--plain"};
  auto first = test::run_client(args);
  ASSERT_EQ(first.status, 0) << first.err;
  wait_for_sessions(server, 1);
  expect_copy(files, dest.path());

  for (const char* name : {"random.bin", "text.txt"}) {
    // A reference into the map, so that the change also alters what expect_copy looks for at the
    // end.
    std::string& content = files[name].content;
    const uint64_t before = quick_checksum((src + "/" + name).c_str(), content.size());
    // Puts 7 bytes in place of 7, so the size stays the same. For 1 MiB the change is at offset
    // 524288, far from the first and last 4096 bytes that the checksum samples.
    content.replace(content.size() / 2, 7, "CHANGED");
    write_file(src + "/" + name, content);
    // The condition the test rests on: if the checksum moved, storing the file would prove nothing
    // about changes it cannot see.
    ASSERT_EQ(quick_checksum((src + "/" + name).c_str(), content.size()), before);
  }
  auto second = test::run_client(args);
  EXPECT_EQ(second.status, 0) << second.err;
  wait_for_sessions(server, 2);
  expect_copy(files, dest.path());
  const std::string out = server.process().out();
  // The first run skipped nothing, as the destination was empty. One skip in all, which the next
  // check ties to same.txt, means that both changed files were stored. The newline ends the name,
  // so a longer one starting the same way would not match.
  EXPECT_EQ(count_of(out, "Skip (checksum match): "), 1u) << out;
  EXPECT_EQ(count_of(out, "Skip (checksum match): " + dest / "same.txt\n"), 1u) << out;
}

TEST(ClientEndToEnd, SingleFileSourceIsStoredUnderItsBaseName) {
  TempDir src_dir;
  const std::string content = test::make_content(100000, 9, true);
  write_file(src_dir / "dir/report.txt", content, 0640);
  TempDir dest;
  ServerProcess server(dest.path());
  auto run = test::run_client(
      {"-h", "127.0.0.1", "-p", std::to_string(server.port()), "-s", src_dir / "dir/report.txt"});
  EXPECT_EQ(run.status, 0) << run.err;
  Summary s = parse_summary(run.out);
  EXPECT_EQ(s.files, 1u);
  EXPECT_EQ(s.bytes, content.size());
  // Without -n there are 4 connections, and the server ends a session for each of them, though a
  // single file was sent.
  wait_for_sessions(server, 4);
  expect_copy({{"report.txt", {content, 0640}}}, dest.path());
}

// With nothing to send, the three connections are still opened and closed in the regular way, so
// each prints its "Done." and counts as a session on the server.
TEST(ClientEndToEnd, EmptySourceSendsNothingAndSucceeds) {
  TempDir src;
  TempDir dest;
  ServerProcess server(dest.path());
  auto run = test::run_client(
      {"-h", "127.0.0.1", "-p", std::to_string(server.port()), "-s", src.path(), "-n", "3"});
  EXPECT_EQ(run.status, 0) << run.err;
  Summary s = parse_summary(run.out);
  EXPECT_EQ(s.files, 0u);
  EXPECT_EQ(s.bytes, 0u);
  EXPECT_EQ(s.bench_connections, 3);
  EXPECT_EQ(count_of(run.out, "] Done.\n"), 3u);
  wait_for_sessions(server, 3);
  EXPECT_TRUE(test::list_tree(dest.path()).empty());
}

// Each of the three connections reports its own refusal, hence three identical lines. The file was
// found but not sent, so the summary must show zero files.
TEST(ClientEndToEnd, RefusedConnectionStillPrintsTheSummaryAndFails) {
  TempDir src;
  write_file(src / "f", "data");
  int port = test::free_port();  // nothing listens there
  auto run = test::run_client(
      {"-h", "127.0.0.1", "-p", std::to_string(port), "-s", src.path(), "-n", "3"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(
      count_of(run.err, "connect: 127.0.0.1:" + std::to_string(port) + ": Connection refused\n"),
      3u)
      << run.err;
  EXPECT_EQ(count_of(run.out, "Done."), 0u);
  Summary s = parse_summary(run.out);
  EXPECT_EQ(s.files, 0u);
  EXPECT_EQ(s.bytes, 0u);
}

// A server that refuses a client at accept (not in --allow, or without the secret it requires)
// closes the connection before it reads anything. In the base protocol the receiver never
// answers, so that close looks like the end of a session, and depending on the race between it
// and the client's writes the run used to succeed with nothing stored. None may: each run
// fails, names the likely cause, and counts no file as sent. Every case runs kRuns times
// (bounded), so that the close meets the client before, among and after its writes.
TEST(ClientEndToEnd, AClientRefusedAtAcceptNeverSucceeds) {
  constexpr int kRuns = 12;
  TempDir keys, src, dest;
  const std::string secret = keys / "secret";
  test::Process gen({SERVER_BIN, "--gen-secret", secret});
  ASSERT_EQ(gen.wait(10000), 0) << gen.err();
  for (int i = 0; i < 40; ++i) {
    write_file(src / ("d" + std::to_string(i % 3) + "/f" + std::to_string(i)),
               test::make_content(size_t(i) * 500, uint32_t(i)));
  }
  struct Case {
    const char* name;
    std::vector<std::string> server_extra;
    std::vector<std::string> client_extra;
  } cases[] = {
      {"not in --allow, --plain", {"--allow", "192.0.2.0/24"}, {"--plain"}},
      {"not in --allow, the extensions offered", {"--allow", "192.0.2.0/24"}, {}},
      {"without the secret, --plain", {"--secret-file", secret}, {"--plain"}},
      {"without the secret, the extensions offered", {"--secret-file", secret}, {}},
      {"without the secret, --plain, one connection", {"--secret-file", secret},
       {"--plain", "-n", "1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerProcess server(dest.path(), c.server_extra);
    const std::string refused = "127.0.0.1:" + std::to_string(server.port()) +
                                ": closed by the receiver before the greeting: not allowed, or "
                                "it requires a secret?\n";
    for (int i = 0; i < kRuns; ++i) {
      SCOPED_TRACE(i);
      std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                       "-s", src.path(), "-q"};
      args.insert(args.end(), c.client_extra.begin(), c.client_extra.end());
      const test::RunResult run = test::run_client(args);
      EXPECT_EQ(run.status, 1) << run.out << run.err;
      EXPECT_NE(run.err.find(refused), std::string::npos) << run.err;
      // Nothing counts as sent: whatever went into the socket was never taken.
      Summary s = parse_summary(run.out);
      EXPECT_EQ(s.files, 0u) << run.out;
      EXPECT_EQ(s.bytes, 0u) << run.out;
      if (::testing::Test::HasFailure()) break;  // one run's story is enough
    }
    EXPECT_EQ(test::list_tree(dest.path()), std::vector<std::string>{});
  }
}

// A batch whose write fails says why, naming the server, before the line that gives it up: a
// receiver that agreed to serve the connection (it answered the greeting, agreeing nothing) and
// then closed it while the client still wrote.
TEST(ClientEndToEnd, ABatchThatCannotBeWrittenSaysWhy) {
  TempDir src;
  for (int i = 0; i < 8; ++i) {
    write_file(src / ("f" + std::to_string(i)), test::make_content(3 << 20, uint32_t(i)));
  }
  int port = 0;
  UniqueFd listener = test::listen_tcp("127.0.0.1", &port);
  std::thread receiver([&] {
    pollfd p{listener.get(), POLLIN, 0};
    if (poll(&p, 1, 30000) != 1) return;
    UniqueFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char head[sizeof(ConnOptions) + sizeof(HelloRecord)];
    if (readn(conn.get(), head, sizeof head) != int64_t(sizeof head)) return;
    const HelloRecord reply{MAGIC_HELLO_REPLY, HELLO_LENGTH, EXT_VERSION, 0};
    writen(conn.get(), &reply, sizeof reply);
    // Closes with the batch unread: a reset.
  });
  const test::RunResult run = test::run_client(
      {"-h", "127.0.0.1", "-p", std::to_string(port), "-s", src.path(), "-n", "1", "-c"});
  receiver.join();
  EXPECT_EQ(run.status, 1);
  const std::regex why("write batch: 127\\.0\\.0\\.1:" + std::to_string(port) +
                       ": (Broken pipe|Connection reset by peer)\n\\[thread 0\\] (Final batch|Batch) "
                       "send failed\n");
  EXPECT_TRUE(std::regex_search(run.err, why)) << run.err;
}

// These cases need no server, as each is expected to fail before a connection is made.
TEST(ClientEndToEnd, StartUpErrorsExitWithStatusOneBeforeTheStartLine) {
  TempDir src;
  // A label longer than 63 bytes fails to resolve without any query leaving the machine.
  const std::string unresolvable = std::string(64, 'a') + ".invalid";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::string err;  // expected in stderr
  } cases[] = {
      {"no host", {"-s", src.path()}, "Usage: "},
      {"no source", {"-h", "127.0.0.1"}, "Usage: "},
      {"unknown option", {"-h", "127.0.0.1", "-s", src.path(), "-x"}, "Usage: "},
      {"missing source",
       {"-h", "127.0.0.1", "-s", src / "missing"},
       "stat source: " + (src / "missing") + ": No such file or directory\n"},
      {"unresolvable host", {"-h", unresolvable, "-s", src.path()}, unresolvable},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = test::run_client(c.args);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    // An empty standard output means that neither the start line nor a summary was printed, unlike
    // a run whose connections are refused.
    EXPECT_EQ(run.out, "");
  }
}

// The scan runs as an unprivileged uid, for which one directory of the tree is unreadable (as
// root it would be read anyway): the rest of the tree is sent and the run fails.
TEST(ClientEndToEnd, UnreadableDirectoryFailsTheRunButTheRestArrives) {
  TempDir src_dir;
  const std::string src = src_dir / "src";
  write_file(src + "/ok.txt", "fine", 0644);
  write_file(src + "/sub/also ok", "fine too", 0644);
  write_file(src + "/locked/secret", "hidden", 0644);
  // The other uid has to pass through these directories to reach the source, and a temporary
  // directory may be closed to others.
  for (const std::string& d : {src_dir.path(), src, src + "/sub"}) chmod(d.c_str(), 0755);
  // Done last, because without root rights the file inside could not be written once the directory
  // is locked.
  chmod((src + "/locked").c_str(), 0);
  TempDir dest;
  ServerProcess server(dest.path());
  const std::string out_path = src_dir / "out";
  const std::string err_path = src_dir / "err";
  // The program is copied next to the source so that the other uid can execute it even when the
  // build directory is closed to it.
  const std::string client = test::reachable_copy(src_dir, CLIENT_BIN);

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Opened before the uid is dropped, since the directory gives others no write permission. The
    // descriptors stay usable afterwards.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    // Status 77 tells the parent that the uid could not be changed. _exit ends the child without
    // running the exit handlers or flushing the buffers it shares as copies with the test program.
    if (!test::drop_to_nobody()) _exit(77);
    std::string port = std::to_string(server.port());
    execl(client.c_str(), client.c_str(), "-h", "127.0.0.1", "-p", port.c_str(), "-s", src.c_str(),
          "-n", "2", (char*)nullptr);
    // Reached only when execl fails; the status of 127 then fails the check for 1 below.
    _exit(127);
  }
  // Bounded wait for the child.
  int status = 0;
  pid_t r = 0;
  // 6000 rounds of 10 ms wait about a minute. waitpid gives 0 while the child is still running,
  // and its pid or -1 ends the loop.
  for (int i = 0; i < 6000 && (r = waitpid(pid, &status, WNOHANG)) == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (r == 0) {
    kill(pid, SIGKILL);
    // Collects the killed child, so that no zombie is left for the rest of the test program.
    waitpid(pid, &status, 0);
    FAIL() << "client did not end";
  }
  ASSERT_TRUE(WIFEXITED(status));
  // Looked at before the output files, which hold nothing from the client in this case.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop to an unprivileged uid";
  std::string err = test::read_file(err_path);
  EXPECT_EQ(WEXITSTATUS(status), 1) << err;
  EXPECT_NE(err.find("opendir: " + src + "/locked: Permission denied\n"), std::string::npos) << err;
  // The file in the locked directory is not counted as sent; the missing part shows in the exit
  // status and the opendir line.
  EXPECT_EQ(parse_summary(test::read_file(out_path)).files, 2u);
  wait_for_sessions(server, 2);
  expect_copy({{"ok.txt", {"fine", 0644}}, {"sub/also ok", {"fine too", 0644}}}, dest.path());
}

// ---------------------------------------------------------------------------------------------
// A server reached over IPv6, and servers that stop answering

TEST(ClientEndToEnd, CopiesATreeToAServerReachedOverIpv6) {
  if (!test::have_ipv6_loopback()) GTEST_SKIP() << "no IPv6 loopback address ::1 here";
  TempDir src_dir;
  const std::string src = src_dir / "src";
  const auto files = make_tree(src);
  struct Case {
    const char* name;
    const char* host;
    std::vector<std::string> flags;
    int connections;
  } cases[] = {
      {"literal", "::1", {}, 4},
      {"bracketed literal", "[::1]", {"-n", "2"}, 2},
      {"UDP data channel", "::1", {"-u", "--udp-min", "0"}, 4},
      {"UDP data channel, bracketed", "[::1]", {"-u", "--udp-min", "0", "-n", "1", "-r"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    ServerProcess server(dest.path());
    const std::string port = std::to_string(server.port());
    std::vector<std::string> args = {"-h", c.host, "-p", port, "-s", src};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = test::run_client(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "") << "a clean run reports nothing";
    EXPECT_NE(run.out.find(" \u2192 [::1]:" + port + "  (connections="), std::string::npos)
        << run.out;
    EXPECT_EQ(count_of(run.out, "] TCP connected to [::1]:" + port + " ("), size_t(c.connections));
    EXPECT_EQ(count_of(server.process().out(), "Connection accepted from [::1]:"),
              size_t(c.connections));
    const bool udp = std::find(c.flags.begin(), c.flags.end(), "-u") != c.flags.end();
    EXPECT_EQ(count_of(run.out, "[thread] UDP session ready"), udp ? size_t(c.connections) : 0);
    EXPECT_EQ(count_of(run.out, udp ? "[thread] UDP sent: " : "[thread] Sent (pipelined+"),
              files.size());
    EXPECT_EQ(parse_summary(run.out).bytes, total_bytes(files));
    wait_for_sessions(server, size_t(c.connections));
    // The UDP channel's SYNC headers carry the permission bits, as batches do.
    expect_copy(files, dest.path());
  }
}

// A loopback peer that accepts one connection, reads everything it is sent, and neither
// answers nor closes until the test ends (or 120 s have passed).
class MuteReader {
 public:
  // Stands for a server that is alive but silent. The thread starts in the constructor's body,
  // when the members it uses have been set up.
  MuteReader() : listener_(test::listen_tcp("127.0.0.1", &port_)) {
    thread_ = std::thread([this] { run(); });
  }
  // The flag must be set before the join, or the join would last until the 120 s are over. run()
  // looks at it between polls of 20 ms, so it ends soon afterwards.
  ~MuteReader() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  // Atomic, because the test reads the total while run() may still be adding to it.
  uint64_t bytes() const { return bytes_; }

 private:
  void run() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // Local to run(), so the connection stays open until the loop ends. Closing it earlier would
    // give the client the answer it is meant to wait for in vain.
    UniqueFd conn;
    bool ended = false;
    while (!stop_ && std::chrono::steady_clock::now() < deadline) {
      // Watches the listener until a connection has been accepted, and from then on that
      // connection alone; a second client would be left waiting in the queue.
      pollfd p{conn.valid() ? conn.get() : listener_.get(), POLLIN, 0};
      if (ended || poll(&p, 1, 20) != 1) {
        // After the end of the stream the socket would poll as readable at once each time, so the
        // loop sleeps instead of spinning. When a poll has merely run out, its 20 ms were pause
        // enough.
        std::this_thread::sleep_for(std::chrono::milliseconds(ended ? 20 : 0));
        continue;
      }
      if (!conn.valid()) {
        conn.reset(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        continue;
      }
      char buf[65536];
      ssize_t n = read(conn.get(), buf, sizeof buf);
      if (n > 0) bytes_ += uint64_t(n);
      ended = n <= 0;  // the client's DONE and its end of the stream: keep the connection open
    }
  }

  int port_ = 0;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> bytes_{0};
  std::thread thread_;
};

TEST(ClientEndToEnd, ConnectionWithoutProgressFailsAfterTheTimeout) {
  // Larger than every socket buffer on the way, so that writing it must stall.
  const size_t BIG = size_t(32) << 20;
  TempDir one_big;
  write_file(one_big / "big.bin", test::make_content(BIG, 11));
  TempDir many;
  // 32 files of 1 MiB add up to the same 32 MiB as the single big file, but each is small enough
  // to be sent from memory.
  for (int i = 0; i < 32; ++i) {
    write_file(many / ("f" + std::to_string(i)), test::make_content(size_t(1) << 20, uint32_t(i)));
  }
  TempDir small;
  write_file(small / "a.txt", "abc");
  // The ways of giving no progress: connected but not read from, read but not answered, and not
  // even connected.
  enum class Peer { kNeverReads, kMute, kNeverAccepts };
  struct Case {
    const char* name;
    Peer peer;
    std::string source;
    std::vector<std::string> flags;
    bool connect_line;  // the connection request itself got no answer
  } cases[] = {
      // The listener never accepts, and its tiny receive buffer fills at once.
      {"peer never reads, file sent by sendfile", Peer::kNeverReads, one_big.path(), {}, false},
      {"peer never reads, files written from memory",
       Peer::kNeverReads,
       many.path(),
       {"-c"},
       false},
      {"peer never closes after DONE", Peer::kMute, small.path(), {}, false},
      {"peer never answers the UDP channel request", Peer::kMute, small.path(), {"-u"}, false},
      {"connection request never answered", Peer::kNeverAccepts, small.path(), {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int port = 0;
    UniqueFd deaf;
    std::unique_ptr<MuteReader> mute;
    std::unique_ptr<UnansweredPort> unanswered;
    // The system completes the handshake although nothing accepts, so the client connects and
    // stalls only when its data no longer fits into the buffers.
    if (c.peer == Peer::kNeverReads) deaf = test::listen_tcp("127.0.0.1", &port, 4, 4096);
    if (c.peer == Peer::kMute) port = (mute = std::make_unique<MuteReader>())->port();
    // The peer objects are declared inside the loop and outlive the client's run; destroying one
    // earlier would close its socket and turn the silence into an error.
    if (c.peer == Peer::kNeverAccepts) {
      port = (unanswered = std::make_unique<UnansweredPort>())->port();
    }
    std::vector<std::string> args = {"-h",     "127.0.0.1", "-p", std::to_string(port), "-s",
                                     c.source, "-n",        "1",  "--timeout",          "2"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    auto run = test::run_client(args, 60000);
    EXPECT_EQ(run.status, 1) << run.err;
    const std::string peer = "127.0.0.1:" + std::to_string(port);
    const std::string line =
        c.connect_line ? "connect: " + peer + ": Connection timed out (no answer for 2 s)\n"
                       : "[thread 0] Connection to " + peer +
                             " timed out: nothing could be sent or received for 2 s\n";
    // Exactly one line: the time-out must not be reported a second time by another step of the
    // same connection.
    EXPECT_EQ(count_of(run.err, line), 1u) << run.err;
    EXPECT_EQ(count_of(run.out, "Done."), 0u) << run.out;
    // Called for its own checks, which fail the test when no summary was printed. The numbers
    // depend on how much went out before the stall, so they are not compared.
    parse_summary(run.out);
    if (mute) {
      EXPECT_GT(mute->bytes(), 0u);  // the connection itself worked
    }
  }
}

}  // namespace
}  // namespace korrin
