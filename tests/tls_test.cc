// Connections under a shared secret: the handshake and the stream over a socket pair, then the
// real programs with the same secret, with different ones, one side without, secret files that
// are refused, and a relay that alters one byte on the way.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "common/secret.h"
#include "common/tls.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::Process;
using test::ServerProcess;
using test::TempDir;

// A secret made of one repeated byte.
void fill_secret(Secret* s, uint8_t byte) { memset(s->bytes, byte, sizeof s->bytes); }

std::unique_ptr<TlsContext> context(uint8_t secret_byte, TlsRole role) {
  Secret s;
  fill_secret(&s, secret_byte);
  std::string why;
  auto ctx = TlsContext::create(s, role, &why);
  EXPECT_TRUE(ctx) << why;
  return ctx;
}

// The outcome of one side's handshake.
struct Side {
  std::unique_ptr<TlsSession> tls;
  std::string why;
};

// Runs the server's handshake on its own thread and the client's on this one.
void handshake_pair(const TlsContext& client, int client_fd, const TlsContext& server,
                    int server_fd, Side* c, Side* s, int timeout_s = 10) {
  std::thread t([&] { s->tls = server.handshake(server_fd, timeout_s, &s->why); });
  c->tls = client.handshake(client_fd, timeout_s, &c->why);
  t.join();
}

TEST(TlsStream, SameSecretCarriesBytesBothWaysAndAgreesOnExportedKeys) {
  UniqueFd a, b;
  test::socket_pair(&a, &b);
  auto client = context(7, TlsRole::kClient);
  auto server = context(7, TlsRole::kServer);
  ASSERT_TRUE(client && server);
  Side c, s;
  handshake_pair(*client, a.get(), *server, b.get(), &c, &s);
  ASSERT_TRUE(c.tls) << c.why;
  ASSERT_TRUE(s.tls) << s.why;
  EXPECT_FALSE(c.tls->kernel_send());  // no kernel TLS on a socket pair

  // More than the socket pair buffers, so that writer and reader must take turns.
  const std::string data = test::make_content(3 << 20, 11);
  Stream cs(a.get(), c.tls.get());
  Stream ss(b.get(), s.tls.get());
  std::thread writer([&] { EXPECT_EQ(cs.writen(data.data(), data.size()), int64_t(data.size())); });
  std::string got(data.size(), '\0');
  EXPECT_EQ(ss.readn(got.data(), got.size()), int64_t(got.size()));
  writer.join();
  EXPECT_TRUE(got == data);
  ASSERT_EQ(ss.writen("ok", 2), 2);
  char reply[2];
  ASSERT_EQ(cs.readn(reply, 2), 2);
  EXPECT_EQ(std::string(reply, 2), "ok");

  // Both ends derive the same key for the same label and context, another for another context.
  uint8_t k1[28], k2[28], k3[28];
  const uint64_t ctx1 = 1, ctx2 = 2;
  ASSERT_TRUE(c.tls->export_key("EXPORTER-test", &ctx1, sizeof ctx1, k1, sizeof k1));
  ASSERT_TRUE(s.tls->export_key("EXPORTER-test", &ctx1, sizeof ctx1, k2, sizeof k2));
  ASSERT_TRUE(s.tls->export_key("EXPORTER-test", &ctx2, sizeof ctx2, k3, sizeof k3));
  EXPECT_EQ(memcmp(k1, k2, sizeof k1), 0);
  EXPECT_NE(memcmp(k1, k3, sizeof k1), 0);

  // close_notify reads as the end of the stream, and as an end on purpose; a connection that
  // merely closes reads as an end too, but not as one on purpose.
  c.tls->close_notify();
  EXPECT_EQ(ss.read_some(reply, sizeof reply), 0);
  EXPECT_TRUE(s.tls->closed_cleanly());
  b.reset();  // the server's side closes without its close_notify
  EXPECT_EQ(cs.read_some(reply, sizeof reply), 0);
  EXPECT_FALSE(c.tls->closed_cleanly());
}

// OpenSSL reads ahead of the records asked for: whatever it took from the socket must show in
// has_buffered(), or a reader that polls before it reads (the UDP sender's control channel,
// the result reader) waits for bytes it already holds. Writes of many sizes around a record
// (16 KiB) and the read-ahead (64 KiB), read back in pieces of other sizes, as those readers
// read: poll the socket only when nothing is buffered, then take what is there.
TEST(TlsStream, BytesReadAheadAreNeverHiddenFromPoll) {
  struct Case {
    const char* name;
    std::vector<size_t> writes;
    size_t piece;
  };
  const Case cases[] = {
      {"many one-byte records", std::vector<size_t>(200, 1), 7},
      {"records around the record size", {16383, 16384, 16385, 1, 16384}, 1000},
      {"around the read-ahead", {65535, 65536, 65537}, 4096},
      {"one large write read in large pieces", {300001}, 65536},
      {"small records behind a large one", {100000, 3, 5, 7, 11}, 99999},
  };
  auto client = context(5, TlsRole::kClient);
  auto server = context(5, TlsRole::kServer);
  ASSERT_TRUE(client && server);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd a, b;
    test::socket_pair(&a, &b);
    Side cs, ss;
    handshake_pair(*client, a.get(), *server, b.get(), &cs, &ss);
    ASSERT_TRUE(cs.tls && ss.tls) << cs.why << ss.why;
    size_t total = 0;
    for (size_t w : c.writes) total += w;
    const std::string data = test::make_content(total, 3);
    Stream out(a.get(), cs.tls.get());
    Stream in(b.get(), ss.tls.get());
    std::thread writer([&] {
      size_t at = 0;
      for (size_t w : c.writes) {
        EXPECT_EQ(out.writen(data.data() + at, w), int64_t(w));
        at += w;
      }
    });
    std::string got;
    std::vector<char> piece(c.piece);
    bool hidden = false;
    while (got.size() < total && !hidden) {
      if (!in.has_buffered()) {
        pollfd p{in.fd(), POLLIN, 0};
        // Bytes not read yet are on their way or in the socket: poll sees them in time.
        hidden = poll(&p, 1, 5000) != 1;
        if (hidden) break;
      }
      const int64_t r = in.read_available(piece.data(), piece.size());
      ASSERT_GT(r, 0) << "after " << got.size() << " bytes";
      got.append(piece.data(), size_t(r));
    }
    writer.join();
    EXPECT_FALSE(hidden) << "poll saw nothing, has_buffered() said nothing, after "
                         << got.size() << " of " << total << " bytes";
    EXPECT_TRUE(got == data);
  }
}

TEST(TlsStream, HandshakeFailuresSayWhatTheOtherSideLacks) {
  auto client = context(1, TlsRole::kClient);
  auto server = context(1, TlsRole::kServer);
  auto other_server = context(2, TlsRole::kServer);
  ASSERT_TRUE(client && server && other_server);
  {
    SCOPED_TRACE("different secrets");
    UniqueFd a, b;
    test::socket_pair(&a, &b);
    Side c, s;
    handshake_pair(*client, a.get(), *other_server, b.get(), &c, &s);
    EXPECT_FALSE(c.tls);
    EXPECT_FALSE(s.tls);
    EXPECT_NE(c.why.find("holds a different secret"), std::string::npos) << c.why;
    EXPECT_NE(s.why.find("did not prove this server's secret"), std::string::npos) << s.why;
  }
  {
    SCOPED_TRACE("a client without a secret");
    UniqueFd a, b;
    test::socket_pair(&a, &b);
    ASSERT_TRUE(test::send_all(a.get(), test::conn_options()));
    std::string why;
    EXPECT_FALSE(server->handshake(b.get(), 10, &why));
    EXPECT_EQ(why, "the client sent no TLS handshake: is it running without --secret-file?");
  }
  {
    SCOPED_TRACE("a server without a secret: it reads the hello as options and a command");
    UniqueFd a, b;
    test::socket_pair(&a, &b);
    std::thread plain([&] {
      char first[12];
      EXPECT_GT(read(b.get(), first, sizeof first), 0);
      b.reset();
    });
    std::string why;
    EXPECT_FALSE(client->handshake(a.get(), 10, &why));
    plain.join();
    EXPECT_NE(why.find("is it running without --secret-file?"), std::string::npos) << why;
  }
  {
    SCOPED_TRACE("a peer that says nothing");
    UniqueFd a, b;
    test::socket_pair(&a, &b);
    std::string why;
    EXPECT_FALSE(server->handshake(b.get(), 1, &why));
    EXPECT_EQ(why, "no handshake within 1 s");
  }
}

TEST(TlsStream, AlteredRecordFailsTheReadAndNamesTheCause) {
  // client <-> [x] relay end by hand: the test carries the records and alters one.
  UniqueFd client_fd, mid_a, mid_b, server_fd;
  test::socket_pair(&client_fd, &mid_a);
  test::socket_pair(&mid_b, &server_fd);
  auto client = context(3, TlsRole::kClient);
  auto server = context(3, TlsRole::kServer);
  ASSERT_TRUE(client && server);
  // Carries whatever arrives on `from` to `to` until `from` has been quiet for 200 ms.
  auto carry = [](int from, int to) {
    char buf[65536];
    pollfd p{from, POLLIN, 0};
    while (poll(&p, 1, 200) > 0) {
      ssize_t n = read(from, buf, sizeof buf);
      if (n <= 0 || !test::send_all(to, std::string(buf, size_t(n)))) return;
    }
  };
  std::atomic<bool> done{false};
  std::thread relay([&] {
    for (int i = 0; i < 100 && !done; ++i) {
      carry(mid_a.get(), mid_b.get());
      carry(mid_b.get(), mid_a.get());
    }
  });
  Side c, s;
  handshake_pair(*client, client_fd.get(), *server, server_fd.get(), &c, &s);
  done = true;
  relay.join();
  ASSERT_TRUE(c.tls && s.tls) << c.why << s.why;

  const std::string data = test::make_content(1000, 5);
  ASSERT_EQ(Stream(client_fd.get(), c.tls.get()).writen(data.data(), data.size()),
            int64_t(data.size()));
  char record[4096];
  ssize_t n = read(mid_a.get(), record, sizeof record);
  ASSERT_GT(n, 500);
  record[n / 2] ^= 0x01;
  ASSERT_TRUE(test::send_all(mid_b.get(), std::string(record, size_t(n))));
  char got[1000];
  EXPECT_EQ(Stream(server_fd.get(), s.tls.get()).readn(got, sizeof got), -1);
  EXPECT_EQ(errno, EPROTO);
  EXPECT_EQ(s.tls->failure(), "decryption failed or bad record mac");
}

// ---------------------------------------------------------------------------------------------
// The real programs

// A new secret made by the server's --gen-secret, in `dir`.
std::string make_secret(const TempDir& dir, const std::string& name) {
  const std::string path = dir / name;
  Process gen({SERVER_BIN, "--gen-secret", path});
  EXPECT_EQ(gen.wait(10000), 0) << gen.err();
  return path;
}

std::vector<std::string> client_args(const std::string& src, int port,
                                     std::vector<std::string> extra = {}) {
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-s", src};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

// Waits until the server's standard error holds `text`.
bool server_said(ServerProcess& server, const std::string& text) {
  return test::wait_until(
      [&] { return server.process().err().find(text) != std::string::npos; }, 20000);
}

TEST(TlsEndToEnd, SameSecretCopiesTheTreeAndSkipsItTheSecondTime) {
  TempDir keys, src, dest;
  const std::string secret = make_secret(keys, "secret");
  const std::map<std::string, std::string> files = {
      {"empty", ""},
      {"small.txt", "hello over tls\n"},
      {"dir/text.txt", test::make_content(300000, 1, /*text=*/true)},  // compressed
      {"dir/random.bin", test::make_content(200000, 2)},
      // Above the size read whole, so it goes in large pieces through TLS, and above the size
      // the plain server would splice.
      {"large.bin", test::make_content(6 << 20, 3)},
  };
  for (const auto& [name, content] : files) test::write_file(src / name, content);
  ServerProcess server(dest.path(), {"--secret-file", secret});

  test::RunResult run = test::run_client(client_args(src.path(), server.port(),
                                                     {"-n", "3", "--secret-file", secret}));
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("TLS 1.3"), std::string::npos) << run.out;
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(test::read_file(dest / name) == content);
  }
  EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});

  test::RunResult again = test::run_client(client_args(src.path(), server.port(),
                                                       {"-n", "2", "--secret-file", secret}));
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_TRUE(test::wait_until(
      [&] {
        return test::count_of(server.process().out(), "Skip (up to date)") == files.size();
      },
      20000))
      << server.process().out();
  // Neither program ever writes the secret out.
  const std::string digits = test::read_file(secret).substr(0, SECRET_HEX_DIGITS);
  for (const std::string& log : {run.out, run.err, again.out, again.err, server.process().out(),
                                 server.process().err()}) {
    EXPECT_EQ(log.find(digits), std::string::npos);
  }
  EXPECT_EQ(server.process().err().find("Refused"), std::string::npos) << server.process().err();
}

TEST(TlsEndToEnd, UdpChannelUnderTheSecretCarriesTheTree) {
  TempDir keys, src, dest;
  const std::string secret = make_secret(keys, "secret");
  const std::map<std::string, std::string> files = {
      {"empty", ""},
      {"one-block.txt", "a single sealed block"},
      {"dir/many-blocks.bin", test::make_content(500000, 8)},
  };
  for (const auto& [name, content] : files) test::write_file(src / name, content);
  ServerProcess server(dest.path(), {"--secret-file", secret});
  test::RunResult run = test::run_client(
      client_args(src.path(), server.port(),
                  {"-u", "--udp-min", "0", "-n", "2", "--secret-file", secret}));
  ASSERT_EQ(run.status, 0) << run.err;
  for (const auto& [name, content] : files) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(test::read_file(dest / name) == content);
  }
  EXPECT_EQ(test::count_of(server.process().out(), "Saved (UDP)"), files.size());
}

TEST(TlsEndToEnd, PeersWithoutTheSameSecretAreRefusedBeforeAnythingIsStored) {
  TempDir keys;
  const std::string ours = make_secret(keys, "ours");
  const std::string theirs = make_secret(keys, "theirs");
  struct Case {
    const char* name;
    std::string server_secret;  // empty: a plain server
    std::string client_secret;  // empty: a plain client
    const char* client_says;    // on the client's standard error; null: not checked
    const char* server_says;    // on the server's standard error; null: nothing
  };
  const Case cases[] = {
      {"another secret", ours, theirs, "holds a different secret",
       "TLS handshake failed: the client did not prove this server's secret"},
      // The plain client's batches get no answer, so only the server's side is certain.
      {"a client without the secret", ours, "", nullptr,
       "TLS handshake failed: the client sent no TLS handshake"},
      {"a server without the secret", "", ours, "is it running without --secret-file?", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, dest;
    test::write_file(src / "a.txt", "must not arrive");
    test::write_file(src / "sub/b.bin", test::make_content(100000, 9));
    std::vector<std::string> server_extra;
    if (!c.server_secret.empty()) server_extra = {"--secret-file", c.server_secret};
    ServerProcess server(dest.path(), server_extra);
    std::vector<std::string> client_extra = {"-n", "1"};
    if (!c.client_secret.empty()) {
      client_extra.insert(client_extra.end(), {"--secret-file", c.client_secret});
    }
    test::RunResult run = test::run_client(client_args(src.path(), server.port(), client_extra));
    if (c.client_says != nullptr) {
      EXPECT_EQ(run.status, 1);
      EXPECT_NE(run.err.find("TLS handshake with 127.0.0.1:" + std::to_string(server.port()) +
                             " failed: "),
                std::string::npos)
          << run.err;
      EXPECT_NE(run.err.find(c.client_says), std::string::npos) << run.err;
    }
    if (c.server_says != nullptr) {
      // One line per connection, naming the peer: a client that offers the extensions tries
      // once more in the base protocol when its first connection is closed.
      ASSERT_TRUE(server_said(server, c.server_says)) << server.process().err();
      const std::string err = server.process().err();
      EXPECT_EQ(test::count_of(err, "\n"), test::count_of(err, c.server_says)) << err;
      EXPECT_EQ(test::count_of(err, "\n"),
                test::count_of(err, "Refused connection from 127.0.0.1:"))
          << err;
    } else {
      // The plain server read the hello as options and a command it does not know.
      ASSERT_TRUE(server_said(server, "Received invalid magic header"))
          << server.process().err();
    }
    if (!c.server_secret.empty()) {
      EXPECT_EQ(server.process().out().find("Client connected"), std::string::npos);
    }
    EXPECT_EQ(test::list_tree(dest.path()), std::vector<std::string>{});
    EXPECT_TRUE(server.running());
  }
}

// The server's close_notify tells a client that the session ended as it should, with the whole
// DONE record read and every file in place: in the base protocol nothing else says so. A
// session that ends any other way (a command it cannot frame, a stream that stops before DONE)
// closes without one, and the client then counts the connection as failed.
TEST(TlsEndToEnd, OnlyASessionEndedByDoneEndsWithCloseNotify) {
  TempDir keys, dest;
  const std::string path = make_secret(keys, "secret");
  Secret secret;
  std::string why;
  ASSERT_EQ(load_secret(path, &secret, &why), 0) << why;
  auto client = TlsContext::create(secret, TlsRole::kClient, &why);
  ASSERT_TRUE(client) << why;
  ServerProcess server(dest.path(), {"--secret-file", path});
  struct Case {
    const char* name;
    std::string bytes;
    bool end_stream;  // our side ends the stream after the bytes
    bool close_notify;
  } cases[] = {
      {"DONE", test::conn_options() + test::done_record(), false, true},
      {"a batch, then DONE", test::conn_options() + test::one_file_batch("a.txt", "abc") +
                                 test::done_record(),
       false, true},
      {"letters that are no command", test::conn_options() + "ABCD", false, false},
      {"the stream ends before DONE", test::conn_options() + test::one_file_batch("b.txt", "b"),
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd conn = test::connect_loopback(server.port());
    ASSERT_TRUE(conn.valid());
    ASSERT_EQ(set_io_timeouts(conn.get(), 20), 0);
    auto tls = client->handshake(conn.get(), 10, &why);
    ASSERT_TRUE(tls) << why;
    const Stream stream(conn.get(), tls.get());
    ASSERT_EQ(stream.writen(c.bytes.data(), c.bytes.size()), int64_t(c.bytes.size()));
    if (c.end_stream) shutdown(conn.get(), SHUT_WR);
    char buf[256];
    int64_t r;
    while ((r = stream.read_some(buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(tls->closed_cleanly(), c.close_notify) << r << ": " << tls->failure();
  }
  EXPECT_EQ(test::read_file(dest / "a.txt"), "abc");
}

// A record that fails where a command is due is reported once, with its reason and the peer,
// not as "read magic failed: Protocol error".
TEST(TlsEndToEnd, ARecordRefusedWhereACommandIsDueSaysWhy) {
  TempDir keys, dest;
  const std::string path = make_secret(keys, "secret");
  Secret secret;
  std::string why;
  ASSERT_EQ(load_secret(path, &secret, &why), 0) << why;
  auto client = TlsContext::create(secret, TlsRole::kClient, &why);
  ASSERT_TRUE(client) << why;
  ServerProcess server(dest.path(), {"--secret-file", path});
  UniqueFd conn = test::connect_loopback(server.port());
  ASSERT_TRUE(conn.valid());
  ASSERT_EQ(set_io_timeouts(conn.get(), 20), 0);
  auto tls = client->handshake(conn.get(), 10, &why);
  ASSERT_TRUE(tls) << why;
  const std::string options = test::conn_options();
  ASSERT_EQ(Stream(conn.get(), tls.get()).writen(options.data(), options.size()),
            int64_t(options.size()));
  // An application-data record that no key opens, in place of the next command.
  const std::string forged = std::string("\x17\x03\x03\x00\x20", 5) + std::string(32, '\x5a');
  ASSERT_TRUE(test::send_all(conn.get(), forged));
  EXPECT_TRUE(test::wait_for_close(conn.get()));
  const std::string says =
      "Session with 127.0.0.1:" + std::to_string(test::local_port(conn.get())) +
      " ended: TLS record refused (decryption failed or bad record mac)";
  ASSERT_TRUE(server_said(server, says)) << server.process().err();
  EXPECT_EQ(server.process().err().find("Protocol error"), std::string::npos)
      << server.process().err();
}

TEST(TlsEndToEnd, SecretFilesThatCannotBeTrustedStopEitherProgram) {
  TempDir keys, src, dest;
  test::write_file(src / "a.txt", "must not arrive");
  const std::string good = make_secret(keys, "good");
  const std::string digits = test::read_file(good);
  struct Case {
    const char* name;
    std::string content;
    mode_t mode;
    const char* says;
  };
  const Case cases[] = {
      {"readable by the group", digits, 0640, "is open to others (mode 0640)"},
      {"readable by everyone", digits, 0644, "is open to others (mode 0644)"},
      {"empty", "", 0600, "is empty"},
      {"malformed", digits.substr(0, 40) + "\n", 0600, "is malformed"},
  };
  ServerProcess plain(dest.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = keys / "bad";
    unlink(path.c_str());
    test::write_file(path, c.content, c.mode);
    const std::string expected = "Cannot use the secret: secret file " + path + " " + c.says;

    Process server({SERVER_BIN, "-p", std::to_string(test::free_port()), "-d", dest.path(),
                    "--secret-file", path});
    EXPECT_EQ(server.wait(10000), 1);
    EXPECT_EQ(server.err().rfind(expected, 0), size_t(0)) << server.err();
    EXPECT_EQ(server.out().find("Server listening"), std::string::npos);

    test::RunResult run =
        test::run_client(client_args(src.path(), plain.port(), {"--secret-file", path}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err.rfind(expected, 0), size_t(0)) << run.err;
  }
  // The client gave up before connecting: the server saw no one.
  EXPECT_EQ(plain.process().out().find("Connection accepted"), std::string::npos);
  EXPECT_EQ(test::list_tree(dest.path()), std::vector<std::string>{});
}

// A loopback relay for one connection: forwards both ways between whoever connects to port()
// and 127.0.0.1:to_port, flipping one bit of the byte at offset `flip_at` of what the client
// sends. A side that closes its writing half has that passed on; an error on either side ends
// both. Gives up after 60 s in any case.
class FlippingRelay {
 public:
  FlippingRelay(int to_port, uint64_t flip_at) : to_port_(to_port), flip_at_(flip_at) {
    listener_ = test::listen_tcp("127.0.0.1", &port_);
    thread_ = std::thread([this] { run(); });
  }
  ~FlippingRelay() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  bool flipped() const { return flipped_; }

 private:
  void run() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    pollfd lp{listener_.get(), POLLIN, 0};
    while (!stop_ && poll(&lp, 1, 100) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return;
    }
    if (stop_) return;
    UniqueFd client(accept(listener_.get(), nullptr, nullptr));
    UniqueFd server = test::connect_loopback(to_port_);
    if (!client.valid() || !server.valid()) return;
    bool open[2] = {true, true};  // client -> server, server -> client
    uint64_t carried = 0;         // bytes of the client's stream so far
    char buf[65536];
    while (!stop_ && (open[0] || open[1]) && std::chrono::steady_clock::now() < deadline) {
      pollfd p[2] = {{client.get(), short(open[0] ? POLLIN : 0), 0},
                     {server.get(), short(open[1] ? POLLIN : 0), 0}};
      if (poll(p, 2, 100) <= 0) continue;
      for (int dir = 0; dir < 2; ++dir) {
        if (p[dir].revents == 0) continue;
        const int from = dir == 0 ? client.get() : server.get();
        const int to = dir == 0 ? server.get() : client.get();
        ssize_t n = read(from, buf, sizeof buf);
        if (n < 0) return;  // a reset: both sockets close
        if (n == 0) {
          shutdown(to, SHUT_WR);
          open[dir] = false;
          continue;
        }
        if (dir == 0) {
          if (flip_at_ >= carried && flip_at_ < carried + uint64_t(n)) {
            buf[flip_at_ - carried] ^= 0x10;
            flipped_ = true;
          }
          carried += uint64_t(n);
        }
        if (!test::send_all(to, std::string(buf, size_t(n)))) return;
      }
    }
  }

  UniqueFd listener_;
  int port_ = 0;
  const int to_port_;
  const uint64_t flip_at_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> flipped_{false};
  std::thread thread_;
};

TEST(TlsEndToEnd, AByteAlteredOnTheWayEndsTheConnectionWithNothingStored) {
  TempDir keys;
  const std::string secret = make_secret(keys, "secret");
  const char* const refused =
      "ended: TLS record refused (decryption failed or bad record mac): the stream was altered "
      "on the way";
  struct Case {
    const char* name;
    size_t file_size;
    uint64_t flip_at;
    const char* server_says;
    const char* client_says;  // null: the client may fail a write or its wait, either way
  };
  const Case cases[] = {
      // Inside the client's hello: the key's proof covers it.
      {"in the handshake", 8 << 20, 60, "TLS handshake failed: the client did not prove",
       nullptr},
      // 1 MiB into the contents of a large file, while the client still writes.
      {"in a large file's contents", 8 << 20, 1 << 20, refused, nullptr},
      // In the one record after the handshake (at most about 600 bytes) that carries a small
      // file and DONE: the client has sent everything and learns of it from the alert.
      {"after the client sent everything", 2000, 1500, refused,
       "ended the connection before the session was over: TLS: sslv3 alert bad record mac"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, dest;
    test::write_file(src / "file.bin", test::make_content(c.file_size, 4));
    ServerProcess server(dest.path(), {"--secret-file", secret});
    FlippingRelay relay(server.port(), c.flip_at);
    test::RunResult run = test::run_client(
        client_args(src.path(), relay.port(), {"-n", "1", "--secret-file", secret}));
    EXPECT_TRUE(relay.flipped());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    if (c.client_says != nullptr) {
      EXPECT_NE(run.err.find(c.client_says), std::string::npos) << run.err;
    }
    ASSERT_TRUE(server_said(server, c.server_says)) << server.process().err();
    // The line names the peer: the relay's side of the connection.
    EXPECT_NE(server.process().err().find(" 127.0.0.1:"), std::string::npos)
        << server.process().err();
    EXPECT_EQ(server.process().out().find("Saved"), std::string::npos);
    // Nothing was renamed into place, and the temporary file is gone once the session is.
    EXPECT_TRUE(test::wait_until([&] { return test::temp_files(dest.path()).empty(); }, 20000));
    EXPECT_EQ(test::list_tree(dest.path()), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace korrin
