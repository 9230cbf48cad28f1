// The protocol extensions: the greeting and what each side does with a peer that lacks it,
// per-file results and verification of the content, between our own programs and against
// small test peers that speak only the base protocol. Metadata: metadata_test.cc.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/results.h"
#include "common/batch_format.h"
#include "common/checksum.h"
#include "common/content_hash.h"
#include "common/wire.h"
#include "local_session.h"
#include "server/destination.h"
#include "server/flusher.h"
#include "server/session.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::bytes_of;
using test::conn_options;
using test::count_of;
using test::done_record;
using test::hello;
using test::LocalSession;
using test::parse_results;
using test::result;
using test::ServerProcess;
using test::TempDir;
using test::write_file;

// ---------------------------------------------------------------------------------------------
// The greeting

TEST(ExtGreeting, AnswersWithTheBitsBothSidesUse) {
  const uint32_t owner = geteuid() == 0 ? CAP_OWNER : 0;  // granted only to a root server
  struct Case {
    const char* name;
    std::string greeting;
    uint32_t answered;
  } cases[] = {
      {"everything", hello(CAP_RESULTS | CAP_HASH | CAP_META | CAP_OWNER),
       CAP_RESULTS | CAP_HASH | CAP_META | owner},
      {"nothing", hello(0), 0},
      // Large files alone are always verified and take their metadata.
      {"resuming", hello(CAP_RESULTS | CAP_HASH | CAP_META | CAP_RESUME),
       CAP_RESULTS | CAP_HASH | CAP_META | CAP_RESUME},
      {"resuming without metadata", hello(CAP_RESULTS | CAP_HASH | CAP_RESUME),
       CAP_RESULTS | CAP_HASH},
      // Attribute records are entries of the tree; the namespaces beyond the user's only a
      // root server manages, and only together with the user's.
      {"attributes", hello(CAP_META | CAP_XATTRS | CAP_XATTRS_SYSTEM),
       CAP_META | CAP_XATTRS | (owner ? CAP_XATTRS_SYSTEM : 0)},
      {"attributes without metadata", hello(CAP_HASH | CAP_XATTRS | CAP_XATTRS_SYSTEM), CAP_HASH},
      {"the system namespaces alone", hello(CAP_META | CAP_XATTRS_SYSTEM), CAP_META},
      // Bits this version does not know are ignored, never an error.
      {"unknown bits", hello(0xFFFFFF00u | CAP_RESULTS), CAP_RESULTS},
      // A later version is answered with ours; fields it adds are read and dropped.
      {"later version, longer greeting", hello(CAP_HASH, 9, std::string(12, '\x7f')), CAP_HASH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    LocalSession s(dest.path());
    s.send(conn_options() + c.greeting);
    EXPECT_EQ(s.recv(sizeof(HelloRecord)),
              bytes_of(HelloRecord{MAGIC_HELLO_REPLY, HELLO_LENGTH, EXT_VERSION, c.answered}));
    // Still in step: DONE ends the session as usual, and nothing more is answered.
    s.send(done_record());
    EXPECT_EQ(s.rest(), "");
  }
}

TEST(ExtGreeting, GreetingsThatCannotBeFramedEndTheSession) {
  TempDir dest;
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"length too short for the fields",
       bytes_of(ExtHeader{MAGIC_HELLO, 4}) + "abcd" + done_record()},
      {"length past the bound", bytes_of(ExtHeader{MAGIC_HELLO, HELLO_MAX_LENGTH + 1}) +
                                    std::string(HELLO_MAX_LENGTH + 1, '\0') + done_record()},
      // Only the first command may be a greeting.
      {"after another command",
       bytes_of(make_batch_header(0, 0, 0)) + hello(CAP_META) + done_record()},
      {"cut short", hello(CAP_META).substr(0, 12)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalSession s(dest.path());
    s.send(conn_options() + c.bytes);
    EXPECT_EQ(s.rest(), "");  // no answer: the session ended at the greeting
  }
  EXPECT_EQ(test::list_tree(dest.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// A receiver that speaks only the base protocol

// Listens on a port of loopback the system picks; returns the port. Throws when it cannot.
int listen_on_loopback(UniqueFd* listener) {
  listener->reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(listener->get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener->get(), 32) != 0 ||
      getsockname(listener->get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot listen on loopback");
  }
  return ntohs(addr.sin_port);
}

// Listens on loopback and, like a receiver that knows only the base protocol, ends every
// connection whose first command is the greeting (after reading it whole). Other connections
// are recorded to their end, or served by our own session code, which a base sender cannot
// tell from a base receiver. Each connection has a thread of its own, as the client's
// workers wait for one another.
class BaseReceiver {
 public:
  // Serves sessions into `dest`; with an empty `dest`, records them instead.
  explicit BaseReceiver(const std::string& dest = "") {
    if (!dest.empty() && (dest_.open(dest) != 0 || flusher_.start() != 0)) {
      throw std::runtime_error("set-up");
    }
    serve_ = !dest.empty();
    port_ = listen_on_loopback(&listener_);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~BaseReceiver() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : sessions_) t.join();
  }
  int port() const { return port_; }
  // Connections ended at the greeting, and the streams of the recorded ones (in the order
  // they ended). Read once the client has exited.
  int refused() const { return refused_; }
  std::vector<std::string> recorded() {
    std::lock_guard<std::mutex> guard(lock_);
    return recorded_;
  }

 private:
  void accept_loop() {
    // Bounded: at most 60 s, polled every 50 ms.
    for (int i = 0; i < 1200 && !stop_; ++i) {
      pollfd p{listener_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) != 1) continue;
      int fd = accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      sessions_.emplace_back([this, fd] { session(UniqueFd(fd)); });
    }
  }

  void session(UniqueFd conn) {
    timeval tv{20, 0};
    setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char head[12];
    if (recv(conn.get(), head, sizeof head, MSG_PEEK | MSG_WAITALL) == ssize_t(sizeof head)) {
      uint32_t magic;
      memcpy(&magic, head + 8, sizeof magic);
      if (magic == MAGIC_HELLO) {
        char greeting[8 + sizeof(HelloRecord)];
        readn(conn.get(), greeting, sizeof greeting);
        ++refused_;
        return;  // closes, as a base receiver does at an unknown command
      }
    }
    if (serve_) {
      handle_client(Stream(conn.get()), dest_, flusher_);
      return;
    }
    std::string data;
    char buf[65536];
    ssize_t n;
    while ((n = read(conn.get(), buf, sizeof buf)) > 0) data.append(buf, size_t(n));
    std::lock_guard<std::mutex> guard(lock_);
    recorded_.push_back(std::move(data));
  }

  bool serve_ = false;
  Destination dest_;
  Flusher flusher_;
  UniqueFd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> refused_{0};
  std::thread acceptor_;
  std::vector<std::thread> sessions_;  // the acceptor's own until it has been joined
  std::mutex lock_;                    // guards recorded_
  std::vector<std::string> recorded_;
};

constexpr const char* kBaseNotice = "speaks only the base protocol";

TEST(ExtFallback, ClientFallsBackOnceAndCopiesEverything) {
  TempDir src, dest;
  for (int i = 0; i < 40; ++i) {
    write_file(src / ("d" + std::to_string(i % 4) + "/f" + std::to_string(i)),
               test::make_content(size_t(i) * 300, uint32_t(i)));
  }
  BaseReceiver receiver(dest.path());
  test::RunResult run = test::run_client(
      {"-h", "127.0.0.1", "-p", std::to_string(receiver.port()), "-s", src.path(), "-n", "8"});
  EXPECT_EQ(run.status, 0) << run.err;
  // One connection learns it, the other seven wait for its answer and never offer.
  EXPECT_EQ(receiver.refused(), 1);
  EXPECT_EQ(count_of(run.err, kBaseNotice), 1u) << run.err;
  EXPECT_EQ(count_of(run.err, "\n"), 1u) << run.err;  // and nothing else
  for (int i = 0; i < 40; ++i) {
    std::string name = "d" + std::to_string(i % 4) + "/f" + std::to_string(i);
    EXPECT_EQ(test::read_file(dest / name), test::read_file(src / name)) << name;
  }
}

// --json with a base receiver: the files counted as sent, no extensions, no results.
TEST(ExtFallback, JsonSummaryOfABaseReceiverSaysNoExtensions) {
  TempDir src, dest;
  write_file(src / "a", "alpha");
  write_file(src / "d/b", "beta");
  BaseReceiver receiver(dest.path());
  test::RunResult run = test::run_client({"-h", "127.0.0.1", "-p", std::to_string(receiver.port()),
                                          "-s", src.path(), "-n", "2", "--json"});
  EXPECT_EQ(run.status, 0) << run.err;
  // One line, and the object's fields as a base receiver leaves them.
  EXPECT_EQ(count_of(run.out, "\n"), 1u) << run.out;
  EXPECT_EQ(run.out.front(), '{');
  for (const char* field : {"\"exit_status\":0,", "\"extensions\":false,", "\"results\":false,",
                            "\"files_sent\":2,", "\"bytes_sent\":9,", "\"failures\":[],"}) {
    EXPECT_NE(run.out.find(field), std::string::npos) << field << "\n" << run.out;
  }
  EXPECT_EQ(count_of(run.err, kBaseNotice), 1u) << run.err;
  EXPECT_EQ(test::read_file(dest / "d/b"), "beta");
}

// --delete needs the receiver's answers: a base receiver gets the files, and one line says
// that nothing was deleted.
TEST(ExtFallback, DeleteWithABaseReceiverCopiesAndDeletesNothing) {
  TempDir src, dest;
  write_file(src / "a/new", "arrives");
  write_file(dest / "extra", "stays");
  BaseReceiver receiver(dest.path());
  test::RunResult run = test::run_client({"-h", "127.0.0.1", "-p", std::to_string(receiver.port()),
                                          "-s", src.path(), "-n", "2", "--delete"});
  EXPECT_EQ(run.status, 1);
  // The notice of the fallback, and the one line about deleting.
  EXPECT_EQ(count_of(run.err, "\n"), 2u) << run.err;
  EXPECT_NE(run.err.find("Nothing was deleted: the receiver 127.0.0.1:" +
                         std::to_string(receiver.port()) + " speaks only the base protocol\n"),
            std::string::npos)
      << run.err;
  EXPECT_EQ(count_of(run.err, "Nothing was deleted"), 1u) << run.err;
  EXPECT_EQ(test::read_file(dest / "a/new"), "arrives");
  EXPECT_EQ(test::read_file(dest / "extra"), "stays");
}

// Hard links need the extensions: a base receiver gets every name as a file of its own, and
// with -H one line says so.
TEST(ExtFallback, HardLinksToABaseReceiverArriveAsCopies) {
  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "-H" : "the default");
    TempDir src, dest;
    write_file(src / "a/one", "linked");
    ASSERT_EQ(mkdir((src / "b").c_str(), 0755), 0);
    ASSERT_EQ(link((src / "a/one").c_str(), (src / "b/two").c_str()), 0);
    ASSERT_EQ(link((src / "a/one").c_str(), (src / "three").c_str()), 0);
    BaseReceiver receiver(dest.path());
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(receiver.port()),
                                     "-s", src.path(), "-n", "2"};
    if (asked) args.push_back("-H");
    test::RunResult run = test::run_client(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(count_of(run.err, kBaseNotice), 1u) << run.err;
    EXPECT_EQ(count_of(run.err, "The receiver does not take hard links: 2 further names of "
                                "files go as copies\n"),
              asked ? 1u : 0u)
        << run.err;
    EXPECT_EQ(count_of(run.err, "\n"), asked ? 2u : 1u) << run.err;
    for (const char* name : {"a/one", "b/two", "three"}) {
      EXPECT_EQ(test::read_file(dest / name), "linked") << name;
    }
  }
}

// Extended attributes need the extensions: a base receiver gets the files, and one line says
// that no attributes travel.
TEST(ExtFallback, XattrsToABaseReceiverGoWithoutThem) {
  TempDir src, dest;
  write_file(src / "a/f", "arrives");
  BaseReceiver receiver(dest.path());
  test::RunResult run = test::run_client({"-h", "127.0.0.1", "-p", std::to_string(receiver.port()),
                                          "-s", src.path(), "-n", "2", "--xattrs"});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(count_of(run.err, kBaseNotice), 1u) << run.err;
  EXPECT_EQ(count_of(run.err, "The receiver does not take extended attributes: none travel in "
                              "this run\n"),
            1u)
      << run.err;
  EXPECT_EQ(count_of(run.err, "\n"), 2u) << run.err;
  EXPECT_EQ(test::read_file(dest / "a/f"), "arrives");
}

// A -u run to a base receiver is a base -u run once the greeting was refused: every name of a
// file of the channel's size goes over the channel as a file of its own (a second name too),
// with no time and the receiver's umask. So is --plain -u to our server, which never greets.
TEST(ExtFallback, UdpRunToABaseReceiverOrWithPlainIsTheBaseRun) {
  for (const bool plain : {false, true}) {
    SCOPED_TRACE(plain ? "--plain -u to our server" : "-u to a base receiver");
    TempDir src, dest;
    write_file(src / "big", test::make_content(200000, 3), 0660);
    ASSERT_TRUE(test::set_mtime(src / "big", 1400000000, 0));
    ASSERT_EQ(link((src / "big").c_str(), (src / "second").c_str()), 0);
    write_file(src / "small", "small file");
    std::unique_ptr<BaseReceiver> receiver;
    std::unique_ptr<test::ServerProcess> server;
    int port;
    if (plain) {
      server = std::make_unique<test::ServerProcess>(dest.path());
      port = server->port();
    } else {
      receiver = std::make_unique<BaseReceiver>(dest.path());
      port = receiver->port();
    }
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-s",
                                     src.path(), "-n", "2", "-u"};
    if (plain) {
      args.push_back("--plain");
    } else {
      args.insert(args.end(), {"--udp-min", "100000"});
    }
    test::RunResult run = test::run_client(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(count_of(run.err, kBaseNotice), plain ? 0u : 1u) << run.err;
    if (receiver) {
      EXPECT_EQ(receiver->refused(), 1);
    }
    EXPECT_EQ(count_of(run.out, "[thread] UDP sent: "), plain ? 3u : 2u) << run.out;
    EXPECT_EQ(count_of(run.out, "stored"), 0u) << "no results: " << run.out;
    for (const char* name : {"big", "second"}) {
      EXPECT_EQ(test::read_file(dest / name), test::read_file(src / name)) << name;
      struct stat st {};
      ASSERT_EQ(stat((dest / name).c_str(), &st), 0);
      EXPECT_EQ(st.st_nlink, 1u) << name;
      EXPECT_NE(st.st_mtim.tv_sec, 1400000000) << name;
      EXPECT_EQ(st.st_mode & 07777, 0660u & ~test::current_umask()) << name;
    }
    EXPECT_EQ(test::read_file(dest / "small"), "small file");
  }
}

// What the client writes for a.txt ("abc", rw-r--r--) in the base protocol: the exchange of
// docs/protocol.md, section 14.
std::string base_exchange() {
  const std::string abc = "abc";
  FileRecord rec = make_file_record(
      5, 3, 0100644, quick_checksum_buffer(reinterpret_cast<const unsigned char*>(abc.data()), 3));
  return conn_options(MAGIC_SYNC, 1) + bytes_of(make_batch_header(1, 5, 3)) + bytes_of(rec) +
         "a.txt" + abc + done_record();
}

TEST(ExtFallback, BaseBytesWithPlainOrAfterTheGreetingWasRefused) {
  TempDir src;
  write_file(src / "a.txt", "abc", 0644);
  // Neither travels in the base protocol: the bytes are those of a.txt alone.
  ASSERT_EQ(symlink("a.txt", (src / "link").c_str()), 0);
  std::filesystem::create_directories(src / "empty/dir");
  struct Case {
    const char* name;
    bool plain;
    int refused;  // greetings the receiver ended
  } cases[] = {
      {"--plain never offers", true, 0},
      {"the greeting refused, then the base protocol on a new connection", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BaseReceiver receiver;
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(receiver.port()),
                                     "-s", src.path(),  "-n", "1"};
    if (c.plain) args.push_back("--plain");
    test::RunResult run = test::run_client(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(receiver.refused(), c.refused);
    EXPECT_EQ(count_of(run.err, kBaseNotice), size_t(c.refused)) << run.err;
    EXPECT_EQ(receiver.recorded(), std::vector<std::string>{base_exchange()});
  }
}

// The names of the batch files a base-protocol stream carries (uncompressed, -c), in order.
std::vector<std::string> names_sent(const std::string& s) {
  std::vector<std::string> names;
  size_t pos = sizeof(ConnOptions);
  BatchHeader h;
  while (pos + sizeof h <= s.size()) {
    memcpy(&h, s.data() + pos, sizeof h);
    if (h.magic != MAGIC_BATCH) break;
    pos += sizeof h;
    for (uint32_t i = 0; i < h.count && pos + sizeof(FileRecord) <= s.size(); ++i) {
      FileRecord rec;
      memcpy(&rec, s.data() + pos, sizeof rec);
      pos += sizeof rec;
      names.push_back(s.substr(pos, rec.name_len));
      pos += rec.name_len + rec.file_size;
    }
  }
  return names;
}

// The names in the "Receiving" lines of a server's log, in order.
std::vector<std::string> names_received(const std::string& log) {
  std::vector<std::string> names;
  const std::string mark = "Receiving (pipelined): ";
  for (size_t at = log.find(mark); at != std::string::npos; at = log.find(mark, at)) {
    at += mark.size();
    names.push_back(log.substr(at, log.find(" (", at) - at));
  }
  return names;
}

// Files of one size class go by directory only to a receiver that agreed the extensions; in
// the base protocol (--plain, or a receiver that refused the greeting) strictly by size.
TEST(ExtFallback, FilesGoByDirectoryOnlyWhenTheExtensionsAreAgreed) {
  TempDir src;
  // One size class (64 to 127 bytes), the directories taking turns by size.
  for (const auto& [name, size] : std::vector<std::pair<std::string, size_t>>{
           {"a/1", 100}, {"b/1", 101}, {"a/2", 102}, {"b/2", 103}}) {
    write_file(src / name, test::make_content(size, uint32_t(size)));
  }
  const std::vector<std::string> by_size = {"a/1", "b/1", "a/2", "b/2"};
  const std::vector<std::string> by_dir = {"a/1", "a/2", "b/1", "b/2"};
  struct Case {
    const char* name;
    bool base_receiver;
    bool plain;
    const std::vector<std::string>& order;
  } cases[] = {
      {"extensions agreed", false, false, by_dir},
      {"--plain", false, true, by_size},
      {"a receiver that refused the greeting", true, false, by_size},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    std::unique_ptr<BaseReceiver> base;
    std::unique_ptr<ServerProcess> server;
    if (c.base_receiver) {
      base = std::make_unique<BaseReceiver>();
    } else {
      server = std::make_unique<ServerProcess>(dest.path());
    }
    const int port = base ? base->port() : server->port();
    std::vector<std::string> args = {
        "-h", "127.0.0.1", "-p", std::to_string(port), "-s", src.path(), "-n", "1", "-c"};
    if (c.plain) args.push_back("--plain");
    test::RunResult run = test::run_client(args);
    EXPECT_EQ(run.status, 0) << run.err;
    if (base) {
      const std::vector<std::string> streams = base->recorded();
      ASSERT_EQ(streams.size(), 1u);
      EXPECT_EQ(names_sent(streams[0]), c.order);
    } else {
      server->process().stop();
      EXPECT_EQ(names_received(server->process().out()), c.order);
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Per-file results

// A batch of files sent raw, as a base sender writes it.
std::string batch(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string s = bytes_of(make_batch_header(uint32_t(files.size()), 0, 0));
  for (const auto& [name, content] : files) {
    s += bytes_of(make_file_record(
             uint32_t(name.size()), content.size(), 0100644,
             quick_checksum_buffer(reinterpret_cast<const unsigned char*>(content.data()),
                                   content.size()))) +
         name + content;
  }
  return s;
}

TEST(ExtResults, EveryBatchFileGetsOneResultNumberedInOrder) {
  TempDir dest;
  write_file(dest / "same", "unchanged");
  write_file(dest / "plain-file", "x");
  std::filesystem::create_directory(dest / "dir-in-the-way");
  LocalSession s(dest.path());
  s.send(conn_options() + hello(CAP_RESULTS));
  ASSERT_EQ(s.recv(sizeof(HelloRecord)).size(), sizeof(HelloRecord));
  // Numbers run on across batches: 0 to 2 in the first, 3 to 5 in the second.
  s.send(batch({{"new", "fresh"}, {"same", "unchanged"}, {"../out", "refused"}}) +
         batch({{"dir-in-the-way", "1"}, {"plain-file/below", "2"}, {"sub/new2", "3"}}) +
         done_record());
  auto got = parse_results(s.rest());
  using R = std::pair<uint32_t, std::string>;
  EXPECT_EQ(got[0], R(RESULT_STORED, ""));
  EXPECT_EQ(got[1], R(RESULT_CURRENT, ""));
  EXPECT_EQ(got[2], R(RESULT_FAILED, "Refused file name outside the destination"));
  EXPECT_EQ(got[3], R(RESULT_FAILED, "Failed to open target file: Is a directory"));
  EXPECT_EQ(got[4], R(RESULT_FAILED, "Failed to create parent directory path: Not a directory"));
  EXPECT_EQ(got[5], R(RESULT_STORED, ""));
  EXPECT_EQ(got.size(), 6u);
  EXPECT_EQ(test::read_file(dest / "new"), "fresh");
  EXPECT_EQ(test::read_file(dest / "sub/new2"), "3");
  EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
}

TEST(ExtResults, ClientRefusesResultsItCannotTrust) {
  struct Case {
    const char* name;
    std::string bytes;  // what the server writes
    bool ok;            // read() goes on
    size_t waiting;     // entries still without a result afterwards
  } cases[] = {
      {"one result", result(0, RESULT_STORED), true, 1},
      {"both, out of order", result(1, RESULT_FAILED, "why") + result(0, RESULT_CURRENT), true, 0},
      {"half a record waits for the rest", result(0, RESULT_STORED).substr(0, 13), true, 2},
      {"entry that was never sent", result(7, RESULT_STORED), false, 2},
      {"second result for one entry", result(0, RESULT_STORED) + result(0, RESULT_STORED), false,
       1},
      {"unknown status", result(0, 9), false, 2},
      {"not a result", bytes_of(ExtHeader{MAGIC_TRAILER, 12}) + std::string(12, '\0'), false, 2},
      {"reason past the bound", result(0, RESULT_FAILED, std::string(RESULT_REASON_MAX + 1, 'r')),
       false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd a, b;
    test::socket_pair(&a, &b);
    RunState run;
    ResultReader reader({&run, 3, false});
    reader.expect(0, "zero");
    reader.expect(1, "one");
    ASSERT_EQ(writen(b.get(), c.bytes.data(), c.bytes.size()), int64_t(c.bytes.size()));
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(reader.read(Stream(a.get()), false), c.ok);
    testing::internal::GetCapturedStdout();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reader.waiting(), c.waiting);
    if (c.ok && c.waiting == 0) {
      EXPECT_NE(err.find("[thread 3] Failed on the receiver: one: why\n"), std::string::npos)
          << err;
      EXPECT_TRUE(reader.any_failed());
    }
  }
}

// A connection that ends while something is still owed fails, and the line says what was
// missing: results of files, query replies, or nothing yet (the end came before the session
// was over all the same). It used to count results only: "0 results missing" for a lost reply.
TEST(ExtResults, AConnectionThatEndsEarlySaysWhatWasMissing) {
  struct Case {
    const char* name;
    std::function<void(ResultReader*)> expect;  // what the reader waits for
    std::string sent;                            // what the server sends before it closes
    bool leave_unread;  // the server closes with our bytes unread: a reset
    // How the reader is called: 0 reads what has arrived, 1 until every result, 2 until the
    // oldest query's reply.
    int how;
    const char* line;
  } cases[] = {
      {"a result missing",
       [](ResultReader* r) {
         r->expect(0, "zero");
         r->expect(1, "one");
       },
       result(1, RESULT_STORED), false, 1,
       "[thread 0] the server ended the connection before the session was over: 1 result "
       "missing\n"},
      {"a query reply missing", [](ResultReader* r) { r->expect_reply(3); }, "", false, 2,
       "[thread 0] the server ended the connection before the session was over: 1 query reply "
       "missing\n"},
      {"results and replies missing",
       [](ResultReader* r) {
         r->expect(4, "four");
         r->expect(5, "five");
         r->expect_reply(1);
         r->expect_reply(2);
       },
       "", false, 2,
       "[thread 0] the server ended the connection before the session was over: 2 results, 2 "
       "query replies missing\n"},
      {"nothing owed yet, between batches", [](ResultReader*) {}, "", false, 0,
       "[thread 0] the server ended the connection before the session was over\n"},
      {"a reset says so", [](ResultReader* r) { r->expect(0, "zero"); }, "", true, 1,
       "[thread 0] the server ended the connection before the session was over: Connection "
       "reset by peer; 1 result missing\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd a, b;
    test::socket_pair(&a, &b);
    RunState run;
    ResultReader reader({&run, 0, true});
    c.expect(&reader);
    if (c.leave_unread) {
      ASSERT_EQ(writen(a.get(), "unread", 6), 6);
    }
    ASSERT_EQ(writen(b.get(), c.sent.data(), c.sent.size()), int64_t(c.sent.size()));
    b.reset();
    testing::internal::CaptureStderr();
    const bool ok = c.how == 2   ? reader.read_reply(Stream(a.get()))
                    : c.how == 1 ? reader.read(Stream(a.get()), true)
                                 : reader.read(Stream(a.get()), false);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(ok);
    EXPECT_EQ(err, c.line);
  }
}

TEST(ExtResults, ReceiverFailuresReachTheClientsLinesAndStatus) {
  TempDir src, dest;
  write_file(src / "ok/a", "alpha");
  write_file(src / "ok/b", "beta");
  write_file(src / "taken", "a file where the receiver has a directory");
  write_file(src / "below/file", "its parent is a regular file on the receiver");
  std::filesystem::create_directories(dest / "taken/inside");
  write_file(dest / "below", "regular");
  ServerProcess server(dest.path());
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                   "-s", src.path(),  "-n", "2"};
  test::RunResult run = test::run_client(args);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("Failed on the receiver: taken: Failed to open target file: Is a "
                         "directory\n"),
            std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("Failed on the receiver: below/file: Failed to create parent directory "
                         "path: Not a directory\n"),
            std::string::npos)
      << run.err;
  // The directory entry below fails too: a regular file stands where it belongs.
  EXPECT_NE(run.err.find("Failed on the receiver: below: Failed to make directory: File "
                         "exists\n"),
            std::string::npos)
      << run.err;
  // Files ok/a, ok/b stored, taken and below/file failed; directory ok stored, below failed.
  EXPECT_NE(run.out.find("; 2 stored, 0 already current, 2 failed on the receiver; directories "
                         "and links: 1 stored, 0 already current, 1 failed ==="),
            std::string::npos)
      << run.out;
  EXPECT_EQ(test::read_file(dest / "ok/a"), "alpha");

  // Again, once the way is clear: what arrived before is current, the rest is stored.
  std::filesystem::remove_all(dest / "taken");
  std::filesystem::remove(dest / "below");
  run = test::run_client(args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("[thread] Already current: ok/a\n"), std::string::npos) << run.out;
  // Stored: taken, below/file and below; current: ok/a, ok/b and ok.
  EXPECT_NE(run.out.find("; 2 stored, 2 already current, 0 failed on the receiver; directories "
                         "and links: 1 stored, 1 already current, 0 failed ==="),
            std::string::npos)
      << run.out;
}

// ---------------------------------------------------------------------------------------------
// Verification of the content

// Forwards connections from its own port to `port` on loopback, both ways, and damages the
// first payload that holds `marker`: its last byte is flipped once, in the client's stream.
class CorruptingRelay {
 public:
  CorruptingRelay(int port, std::string marker) : port_(port), marker_(std::move(marker)) {
    own_port_ = listen_on_loopback(&listener_);
    acceptor_ = std::thread([this] {
      for (int i = 0; i < 1200 && !stop_; ++i) {  // at most 60 s
        pollfd p{listener_.get(), POLLIN, 0};
        if (poll(&p, 1, 50) != 1) continue;
        auto in =
            std::make_shared<UniqueFd>(accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        auto out = std::make_shared<UniqueFd>(test::connect_loopback(port_));
        pumps_.emplace_back([this, in, out] { pump(in->get(), out->get(), true); });
        pumps_.emplace_back([this, in, out] { pump(out->get(), in->get(), false); });
      }
    });
  }
  ~CorruptingRelay() {
    stop_ = true;
    acceptor_.join();
    for (std::thread& t : pumps_) t.join();
  }
  int port() const { return own_port_; }
  bool damaged() const { return damaged_; }

 private:
  void pump(int from, int to, bool damage) {
    char buf[65536];
    size_t matched = 0;
    for (;;) {
      pollfd p{from, POLLIN, 0};
      if (poll(&p, 1, 30000) != 1) break;
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t i = 0; damage && !damaged_ && i < n; ++i) {
        matched = buf[i] == marker_[matched] ? matched + 1 : (buf[i] == marker_[0] ? 1 : 0);
        if (matched == marker_.size()) {
          buf[i] ^= 1;
          damaged_ = true;
        }
      }
      if (writen(to, buf, size_t(n)) != n) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  int port_;
  std::string marker_;
  int own_port_ = 0;
  UniqueFd listener_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> damaged_{false};
  std::thread acceptor_;
  std::vector<std::thread> pumps_;  // the acceptor's until it has been joined
};

TEST(ExtVerification, ADamagedPayloadIsCaughtAndNothingIsRenamed) {
  const std::string marker = "<<damage this payload here>>";
  struct Case {
    const char* name;
    size_t size;  // of the damaged file; the marker sits in its middle
  } cases[] = {
      {"read whole, written from the buffer", 100 << 10},
      {"sent and stored in pieces through buffers", 6 << 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, dest;
    std::string content = test::make_content(c.size, 3);
    content.replace(c.size / 2, marker.size(), marker);
    write_file(src / "victim", content);
    write_file(src / "fine", "undamaged");
    write_file(dest / "victim", "the old copy");
    ServerProcess server(dest.path());
    CorruptingRelay relay(server.port(), marker);
    // -c: the payload travels as it is, so the relay finds the marker.
    test::RunResult run = test::run_client({"-h", "127.0.0.1", "-p", std::to_string(relay.port()),
                                            "-s", src.path(), "-n", "1", "-c", "-r"});
    ASSERT_TRUE(relay.damaged());
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("Failed on the receiver: victim: Content does not match the sender's "
                           "hash\n"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(test::read_file(dest / "victim"), "the old copy");
    EXPECT_EQ(test::read_file(dest / "fine"), "undamaged");
    EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
  }
}

// In a sync session a copy of the same size and quick checksum is compared with the payload as
// it arrives; where it differs, the file is stored from the matched part on, and the hash that
// verifies it covers the matched part too. An identical copy is current and left as it is.
TEST(ExtVerification, CopiesComparedOnArrivalAreVerifiedWhole) {
  struct Case {
    const char* name;
    size_t size;
    size_t differs_at;  // outside the quick checksum's samples; SIZE_MAX: identical
    uint32_t status;
  } cases[] = {
      {"read ahead whole, differs", 40 << 10, 20 << 10, RESULT_STORED},
      {"compared in chunks, differs late", 3 << 20, (3 << 20) - 10000, RESULT_STORED},
      {"compared in chunks, identical", 3 << 20, SIZE_MAX, RESULT_CURRENT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    const std::string content = test::make_content(c.size, 5);
    std::string old = content;
    if (c.differs_at != SIZE_MAX) old[c.differs_at] ^= 0x5A;
    write_file(dest / "f", old);
    LocalSession s(dest.path());
    s.send(conn_options(MAGIC_SYNC, 0) + hello(CAP_RESULTS | CAP_HASH));
    ASSERT_EQ(s.recv(sizeof(HelloRecord)).size(), sizeof(HelloRecord));
    FileTrailer t{MAGIC_TRAILER, TRAILER_LENGTH, 0, 0, 0, 0, 0, {}};
    content_hash_of(content.data(), content.size(), t.hash);
    s.send(batch({{"f", content}}) + bytes_of(t) + done_record());
    auto got = parse_results(s.rest());
    EXPECT_EQ(got[0].first, c.status) << got[0].second;
    EXPECT_TRUE(test::read_file(dest / "f") == content);
    EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace korrin
