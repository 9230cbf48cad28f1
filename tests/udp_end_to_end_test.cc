// The UDP data channel with the real programs, also inside a private network namespace that
// drops datagrams.
#include "udp_test_util.h"

namespace korrin {
namespace {

using namespace std::chrono_literals;
using namespace udp_test;
using test::TempDir;

// A tree whose sizes sit on the block boundaries: empty files, one block exactly, one byte
// more, a full window, and a file past the 128 blocks the ACK bitmap can name.
void make_tree(const std::string& root, uint32_t seed) {
  const uint64_t sizes[] = {0, 1, 1399, 1400, 1401, 2800, 22400, 22401, 60000, 250000};
  int k = 0;
  for (uint64_t size : sizes) {
    test::write_file(root + "/top" + std::to_string(k) + ".bin",
                     test::make_content(size, seed + k));
    test::write_file(root + "/sub/deeper/f" + std::to_string(k) + ".bin",
                     test::make_content(size, seed + 100 + k));
    ++k;
  }
  test::write_file(root + "/sub/empty", "");
}

void expect_same_tree(const std::string& src, const std::string& dst) {
  auto names = test::list_tree(src);
  ASSERT_EQ(test::list_tree(dst), names);
  for (const auto& name : names) {
    if (std::filesystem::is_directory(src + "/" + name)) continue;
    EXPECT_TRUE(test::read_file(src + "/" + name) == test::read_file(dst + "/" + name)) << name;
  }
}

// Every file over the channel (--udp-min 0, or --plain as a base sender), or only those of at
// least --udp-min bytes, the smaller ones in batches on the same connection.
TEST(UdpEndToEnd, CopiesTreeByteForByte) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    size_t udp_files;  // of the 21 files of make_tree
  } cases[] = {
      {"every file over UDP", {"--udp-min", "0"}, 21},
      {"files of 60000 bytes and more over UDP", {"--udp-min", "60000"}, 4},
      // All below the default --udp-min.
      {"--plain: every file over UDP, by the base sender's rules", {"--plain"}, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, dst;
    make_tree(src.path(), 1);
    test::ServerProcess server(dst.path());
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                     "-s", src.path(),  "-u"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = test::run_client(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("UDP session ready"), std::string::npos);
    expect_same_tree(src.path(), dst.path());
    EXPECT_EQ(test::count_of(r.out, "[thread] UDP sent: "), c.udp_files) << r.out;
    const std::string& log = server.process().out();
    EXPECT_EQ(test::count_of(log, "Saved (UDP)"), c.udp_files);
    EXPECT_EQ(test::count_of(log, "Saved (pipelined TCP)"), 21 - c.udp_files);
  }
}

// Files over the channel keep their permission bits (less the server's umask): a private file
// is not created readable by others.
TEST(UdpEndToEnd, FilesKeepTheirPermissionBits) {
  TempDir src, dst;
  const mode_t modes[] = {0600, 0640, 0700, 0644};
  for (mode_t mode : modes) {
    test::write_file(src / ("f" + std::to_string(mode)), test::make_content(3000, mode), mode);
  }
  test::ServerProcess server(dst.path());
  auto r = test::run_client({"-h", "127.0.0.1", "-p", std::to_string(server.port()), "-s",
                             src.path(), "-u", "--udp-min", "0"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::count_of(server.process().out(), "Saved (UDP)"), std::size(modes));
  for (mode_t mode : modes) {
    SCOPED_TRACE(mode);
    EXPECT_EQ(test::perms_of(dst / ("f" + std::to_string(mode))), mode & ~test::current_umask());
  }
}

// A server that refuses every file (here a file stands where their directory would go, as a
// full disk refuses every file that does not fit) costs one line per file, and only until the
// connection has seen 16 refusals in a row: it then stops taking files, in step, and the run
// fails. The server meets the same 16 only.
TEST(UdpEndToEnd, ServerThatRefusesEveryFileIsNotOfferedThemAll) {
  TempDir src, dst;
  for (int k = 0; k < 40; ++k) {
    test::write_file(src / ("x/f" + std::to_string(k)), test::make_content(2000, k));
  }
  test::write_file(dst / "x", "in the way");
  test::ServerProcess server(dst.path());
  // The base protocol's files, which say no more than that they were refused.
  auto r = test::run_client({"-h", "127.0.0.1", "-p", std::to_string(server.port()), "-s",
                             src.path(), "-n", "1", "-u", "--plain"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(test::count_of(r.err, "UDP send failed for x/f"), 16u) << r.err;
  EXPECT_EQ(test::count_of(r.err, ": refused by the server\n"), 16u) << r.err;
  EXPECT_EQ(test::count_of(r.err, "refused the last 16 files in a row"), 1u) << r.err;
  EXPECT_EQ(test::count_of(r.err, "\n"), 17u) << r.err;  // nothing else
  EXPECT_NE(r.out.find("[thread 0] Done."), std::string::npos) << r.out;  // ended with DONE
  EXPECT_EQ(test::count_of(server.process().err(), "Failed to create parent directory path"), 16u);
}

// A server that refuses the channel: the client sends its file in a batch instead (a base
// sender's, with --plain).
TEST(UdpEndToEnd, RefusedChannelFallsBackToBatches) {
  TempDir src;
  const std::string content = test::make_content(3000, 5);
  test::write_file(src / "only.bin", content);
  UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  NetAddress addr = loopback(0);
  ASSERT_EQ(bind(listener.get(), addr.get(), addr.len), 0);
  ASSERT_EQ(listen(listener.get(), 1), 0);
  getsockname(listener.get(), addr.get(), &addr.len);

  // Raw mode without compression, so the batch carries the file's bytes as they are.
  test::Process client({CLIENT_BIN, "-h", "127.0.0.1", "-p", std::to_string(addr.port()), "-s",
                        src.path(), "-n", "1", "-r", "-c", "-u", "--plain"});
  pollfd p{listener.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, WAIT_MS), 1);
  UniqueFd conn(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  ConnOptions opts{};
  uint32_t magic = 0;
  ASSERT_TRUE(read_within(conn.get(), &opts, sizeof opts));
  ASSERT_TRUE(read_within(conn.get(), &magic, sizeof magic));
  EXPECT_EQ(magic, MAGIC_UDP_REQUEST);
  write_record(conn.get(), RESP_ERROR);

  BatchHeader batch{};
  FileRecord rec{};
  ASSERT_TRUE(read_within(conn.get(), &batch, sizeof batch));
  EXPECT_EQ(+batch.magic, MAGIC_BATCH);
  EXPECT_EQ(+batch.count, 1u);
  ASSERT_TRUE(read_within(conn.get(), &rec, sizeof rec));
  ASSERT_EQ(+rec.file_size, content.size());
  ASSERT_LE(+rec.name_len, MAX_NAME_LEN);
  std::string name(rec.name_len, '\0'), body(content.size(), '\0');
  ASSERT_TRUE(read_within(conn.get(), name.data(), name.size()));
  ASSERT_TRUE(read_within(conn.get(), body.data(), body.size()));
  EXPECT_EQ(name, "only.bin");
  EXPECT_TRUE(body == content);
  DoneRecord done{};
  ASSERT_TRUE(read_within(conn.get(), &done, sizeof done));
  EXPECT_EQ(+done.magic, MAGIC_DONE);
  conn.reset();

  EXPECT_EQ(client.wait(60000), 0) << client.err();
  EXPECT_NE(client.err().find("[thread] Server refused UDP, using TCP."), std::string::npos);
}

// Runs a command to completion (bounded); its exit status, or -1.
int run_cmd(const std::vector<std::string>& argv, std::string* out = nullptr) {
  test::Process p(argv);
  int rc = p.wait(30000);
  if (out) *out = p.out();
  return rc;
}

std::string find_tool(const char* name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    std::string path = std::string(dir) + name;
    if (access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

// A network namespace of our own with its loopback up; deleted on destruction.
class NetNamespace {
 public:
  explicit NetNamespace(const std::string& ip) : ip_(ip) {
    static int counter = 0;
    name_ = "korrin-udp-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (run_cmd({ip_, "netns", "add", name_}) != 0) {
      name_.clear();
      return;
    }
    ok_ = run_cmd({ip_, "netns", "exec", name_, ip_, "link", "set", "lo", "up"}) == 0;
  }
  ~NetNamespace() {
    if (!name_.empty()) run_cmd({ip_, "netns", "del", name_});
  }
  bool ok() const { return ok_; }
  // argv run inside the namespace.
  std::vector<std::string> exec(std::vector<std::string> argv) const {
    argv.insert(argv.begin(), {ip_, "netns", "exec", name_});
    return argv;
  }

 private:
  std::string ip_;
  std::string name_;
  bool ok_ = false;
};

TEST(UdpEndToEnd, CompletesDespiteDatagramLoss) {
  std::string ip = find_tool("ip"), nft = find_tool("nft");
  if (ip.empty() || nft.empty()) {
    GTEST_SKIP() << "needs the ip (iproute2) and nft (nftables) tools";
  }
  TempDir keys;
  const std::string secret = keys / "secret";
  test::Process gen({SERVER_BIN, "--gen-secret", secret});
  ASSERT_EQ(gen.wait(10000), 0) << gen.err();
  struct Case {
    const char* name;
    std::vector<std::string> secret_args;
    const char* knock_length;  // UDP length of the knock: 8 bytes of header and the datagram
  };
  const Case cases[] = {
      {"plain", {}, "48"},
      // Sealed datagrams: the recovery sends blocks again under new counters.
      {"under a secret", {"--secret-file", secret}, "72"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NetNamespace ns(ip);
    if (!ns.ok()) GTEST_SKIP() << "cannot create a network namespace (needs root)";
    // Every other knock is dropped, the run's first one included: each lost knock costs a
    // repetition, not the connection. About 10% of the data packets are dropped at random;
    // with segmentation offload a packet on loopback holds up to 45 datagrams, all lost
    // together.
    const std::vector<std::vector<std::string>> rules = {
        {nft, "add", "table", "inet", "t"},
        {nft, "add", "chain", "inet", "t", "in", "{ type filter hook input priority 0; }"},
        {nft, "add", "rule", "inet", "t", "in", "meta", "l4proto", "udp", "udp", "length",
         c.knock_length, "numgen", "inc", "mod", "2", "0", "counter", "drop"},
        {nft, "add", "rule", "inet", "t", "in", "meta", "l4proto", "udp", "udp", "length", ">",
         c.knock_length, "numgen", "random", "mod", "100", "<", "10", "counter", "drop"},
    };
    for (const auto& rule : rules) {
      if (run_cmd(ns.exec(rule)) != 0) GTEST_SKIP() << "nftables cannot filter in the namespace";
    }

    TempDir src, dst;
    make_tree(src.path(), 2);
    // Files of two blocks, each a packet of its own: enough packets that some are surely lost.
    for (int k = 0; k < 60; ++k) {
      test::write_file(src / ("small/s" + std::to_string(k)), test::make_content(2000, 300 + k));
    }
    std::vector<std::string> server_argv = {SERVER_BIN, "-p", "8082", "-d", dst.path()};
    server_argv.insert(server_argv.end(), c.secret_args.begin(), c.secret_args.end());
    test::Process server(ns.exec(server_argv));
    ASSERT_TRUE(server.wait_for_output("Server listening", 10000)) << server.err();
    std::vector<std::string> client_argv = {CLIENT_BIN, "-h", "127.0.0.1", "-p", "8082",
                                            "-s", src.path(), "-u", "--udp-min", "0"};
    client_argv.insert(client_argv.end(), c.secret_args.begin(), c.secret_args.end());
    test::Process client(ns.exec(client_argv));
    EXPECT_EQ(client.wait(120000), 0) << client.err();
    expect_same_tree(src.path(), dst.path());

    // The run only shows recovery if knocks and data were really lost: both rules counted.
    std::string ruleset;
    ASSERT_EQ(run_cmd(ns.exec({nft, "list", "ruleset"}), &ruleset), 0);
    size_t at = 0;
    for (const char* rule : {"knocks", "data"}) {
      SCOPED_TRACE(rule);
      at = ruleset.find("packets ", at);
      ASSERT_NE(at, std::string::npos) << ruleset;
      at += 8;
      EXPECT_GT(std::stoul(ruleset.substr(at)), 0u) << ruleset;
    }
    EXPECT_EQ(test::count_of(client.err(), "knock failed"), 0u) << client.err();
    server.stop();
  }
}

}  // namespace
}  // namespace korrin
