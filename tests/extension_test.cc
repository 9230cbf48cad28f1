// The protocol extensions: the greeting and what each side does with a peer that lacks it,
// per-file results, verification of the content, and metadata, between our own programs and
// against small test peers that speak only the base protocol.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/batch_format.h"
#include "common/checksum.h"
#include "common/wire.h"
#include "server/destination.h"
#include "server/flusher.h"
#include "server/session.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::bytes_of;
using test::count_of;
using test::ServerProcess;
using test::TempDir;
using test::write_file;

std::string options(uint32_t mode = MAGIC_SYNC, uint32_t compress = 1) {
  return bytes_of(ConnOptions{mode, compress});
}

std::string done_record() { return bytes_of(DoneRecord{MAGIC_DONE, {}}); }

std::string hello(uint32_t caps, uint32_t version = EXT_VERSION, std::string extra = "") {
  HelloRecord h{MAGIC_HELLO, uint32_t(HELLO_LENGTH + extra.size()), version, caps};
  return bytes_of(h) + extra;
}

// One session of our server in this process, on one end of a socket pair; the test is the
// client on the other end. Every read is bounded by a receive time-out.
class LocalSession {
 public:
  explicit LocalSession(const std::string& dest) {
    if (dest_.open(dest) != 0 || flusher_.start() != 0) throw std::runtime_error("set-up");
    test::socket_pair(&server_, &client_);
    timeval tv{20, 0};
    setsockopt(client_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this] {
      handle_client(server_.get(), dest_, flusher_);
      server_.reset();
    });
  }
  ~LocalSession() {
    client_.reset();
    if (thread_.joinable()) thread_.join();
  }

  void send(const std::string& bytes) {
    ASSERT_EQ(writen(client_.get(), bytes.data(), bytes.size()), int64_t(bytes.size()));
  }
  // Exactly n bytes, or fewer when the session ended first.
  std::string recv(size_t n) {
    std::string s(n, '\0');
    int64_t r = readn(client_.get(), s.data(), n);
    s.resize(r < 0 ? 0 : size_t(r));
    return s;
  }
  // Closes our sending side and returns everything the session writes until it ends.
  std::string rest() {
    ::shutdown(client_.get(), SHUT_WR);
    std::string out;
    char buf[4096];
    for (int i = 0; i < 10000; ++i) {
      ssize_t r = ::read(client_.get(), buf, sizeof buf);
      if (r <= 0) break;
      out.append(buf, size_t(r));
    }
    return out;
  }

 private:
  Destination dest_;
  Flusher flusher_;
  UniqueFd server_, client_;
  std::thread thread_;
};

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
      // Bits this version does not know are ignored, never an error.
      {"unknown bits", hello(0xFFFFFF00u | CAP_RESULTS), CAP_RESULTS},
      // A later version is answered with ours; fields it adds are read and dropped.
      {"later version, longer greeting", hello(CAP_HASH, 9, std::string(12, '\x7f')), CAP_HASH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    LocalSession s(dest.path());
    s.send(options() + c.greeting);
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
    s.send(options() + c.bytes);
    EXPECT_EQ(s.rest(), "");  // no answer: the session ended at the greeting
  }
  EXPECT_EQ(test::list_tree(dest.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// A receiver that speaks only the base protocol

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
    listener_.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener_.get(), 32) != 0 ||
        getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot listen on loopback");
    }
    port_ = ntohs(addr.sin_port);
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
      handle_client(conn.get(), dest_, flusher_);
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

// What the client writes for a.txt ("abc", rw-r--r--) in the base protocol: the exchange of
// docs/protocol.md, section 14.
std::string base_exchange() {
  const std::string abc = "abc";
  FileRecord rec = make_file_record(
      5, 3, 0100644, quick_checksum_buffer(reinterpret_cast<const unsigned char*>(abc.data()), 3));
  return options(MAGIC_SYNC, 1) + bytes_of(make_batch_header(1, 5, 3)) + bytes_of(rec) + "a.txt" +
         abc + done_record();
}

TEST(ExtFallback, BaseBytesWithPlainOrAfterTheGreetingWasRefused) {
  TempDir src;
  write_file(src / "a.txt", "abc", 0644);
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
                                     "-s", src.path(), "-n", "1"};
    if (c.plain) args.push_back("--plain");
    test::RunResult run = test::run_client(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(receiver.refused(), c.refused);
    EXPECT_EQ(count_of(run.err, kBaseNotice), size_t(c.refused)) << run.err;
    EXPECT_EQ(receiver.recorded(), std::vector<std::string>{base_exchange()});
  }
}

}  // namespace
}  // namespace korrin
