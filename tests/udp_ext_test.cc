// -u with the extensions (CAP_UDP): the real server driven by a small peer over the UDP data
// channel (the trailer after a file's blocks, its result, what comes before its answer), and
// runs between the real programs that keep metadata, report results, skip current files and
// mirror, plain and over TLS.
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/content_hash.h"
#include "common/io.h"
#include "common/wire.h"
#include "local_session.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::bytes_of;
using test::count_of;
using test::ServerProcess;
using test::TempDir;

constexpr uint32_t kUdpCaps = CAP_RESULTS | CAP_HASH | CAP_META | CAP_UDP;

// One connection to the real server; every read is bounded by a receive time-out.
class Peer {
 public:
  explicit Peer(int port) : fd_(test::connect_loopback(port)) {
    timeval tv{20, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  void send(const std::string& bytes) {
    ASSERT_EQ(writen(fd_.get(), bytes.data(), bytes.size()), int64_t(bytes.size()));
  }
  // Exactly n bytes, or fewer when the server closed the connection or went silent.
  std::string recv(size_t n) {
    std::string s(n, '\0');
    const int64_t r = readn(fd_.get(), s.data(), n);
    s.resize(r < 0 ? 0 : size_t(r));
    return s;
  }
  template <typename T>
  T read_as() {
    T v{};
    memset(&v, 0xFF, sizeof v);
    const std::string s = recv(sizeof v);
    if (s.size() == sizeof v) memcpy(&v, s.data(), sizeof v);
    return v;
  }
  // One result record: entry number, status, reason.
  std::tuple<uint64_t, uint32_t, std::string> result() {
    const auto head = read_as<ResultRecord>();
    EXPECT_EQ(head.magic, MAGIC_RESULT);
    if (head.magic != MAGIC_RESULT || head.length < RESULT_FIXED_LENGTH ||
        head.length > RESULT_FIXED_LENGTH + RESULT_REASON_MAX) {
      return {UINT64_MAX, 0, ""};
    }
    return {head.seq, head.status, recv(head.length - RESULT_FIXED_LENGTH)};
  }
  bool server_closed() { return test::wait_for_close(fd_.get(), 20000, nullptr); }

 private:
  UniqueFd fd_;
};

// Greets with `caps` (checking that exactly `agreed` comes back), asks for the channel and
// knocks on it. Sets *udp and *session.
void open_channel(Peer* p, uint32_t caps, uint32_t agreed, std::unique_ptr<test::UdpSender>* udp,
                  uint64_t* session) {
  p->send(test::conn_options() + test::hello(caps));
  const auto reply = p->read_as<HelloRecord>();
  ASSERT_EQ(reply.magic, MAGIC_HELLO_REPLY);
  ASSERT_EQ(reply.caps, agreed);
  p->send(bytes_of(MAGIC_UDP_REQUEST));
  ASSERT_EQ(p->read_as<uint32_t>(), RESP_USE_UDP);
  const auto ch = p->read_as<ChannelReply>();
  *udp = std::make_unique<test::UdpSender>(ch.udp_port);
  *session = ch.session_id;
  ASSERT_EQ((*udp)->knock(ch.session_id), ssize_t(sizeof(KnockDatagram)));
  ASSERT_EQ(p->read_as<uint32_t>(), RESP_OK);
}

// Sends `content` (at most one block) as file `file_id` and reads the ACK that completes it.
void send_block(Peer* p, test::UdpSender* udp, uint64_t session, uint32_t file_id,
                const std::string& content) {
  DataHeader data{};
  data.magic = MAGIC_UDP_DATA;
  data.session_id = session;
  data.file_id = file_id;
  data.length = uint32_t(content.size());
  data.flags = UDP_DATA_FLAG_LAST;
  ASSERT_EQ(udp->send(bytes_of(data) + content), ssize_t(sizeof data + content.size()));
  const auto ack = p->read_as<UdpAck>();
  ASSERT_EQ(ack.magic, MAGIC_UDP_ACK);
  EXPECT_EQ(ack.cumulative, 0);
}

FileTrailer trailer_of(const std::string& content, uint32_t mode, int64_t sec, uint32_t nsec) {
  FileTrailer t{MAGIC_TRAILER, TRAILER_LENGTH, mode, nsec, sec, 0, 0, {}};
  content_hash_of(content.data(), content.size(), t.hash);
  return t;
}

// What the trailer after a file's blocks decides: the file is stored with the sender's bits
// and time exactly, or fails in step with its reason, leaving the copy it would replace as it
// was; the next file of the session goes on. A refused name takes its number and result too,
// and an empty file's trailer follows its answer directly.
TEST(UdpExtSession, TheTrailerDecidesEachFileInStep) {
  TempDir dest;
  test::write_file(dest / "kept", "old");
  ServerProcess server(dest.path());
  Peer p(server.port());
  std::unique_ptr<test::UdpSender> udp;
  uint64_t session = 0;
  ASSERT_NO_FATAL_FAILURE(open_channel(&p, kUdpCaps, kUdpCaps, &udp, &session));

  FileTrailer wrong_hash = trailer_of("xyz", 0100644, 1500000000, 0);
  wrong_hash.hash[0] ^= 1;
  struct Case {
    const char* name;
    std::string target;
    std::string content;
    FileTrailer trailer;
    bool refused;         // at the header: no blocks, no trailer
    uint32_t final_code;  // otherwise
    uint32_t status;
    std::string reason;
  } cases[] = {
      {"stored with exact bits and time", "a/new", "xyz",
       trailer_of("xyz", 0100666, 1500000000, 250000000), false, RESP_OK, RESULT_STORED, ""},
      {"another hash", "kept", "xyz", wrong_hash, false, RESP_ERROR, RESULT_FAILED,
       "Content does not match the sender's hash"},
      {"no instant", "kept", "abc", trailer_of("abc", 0100644, 1, 1000000000), false,
       RESP_ERROR, RESULT_FAILED, "Invalid modification time"},
      {"a name outside the destination", "../outside", "abc", {}, true, 0, RESULT_FAILED,
       "Refused file name outside the destination"},
      {"empty", "empty", "", trailer_of("", 0100600, 1600000000, 0), false, RESP_OK, RESULT_STORED,
       ""},
  };
  uint64_t seq = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    p.send(test::sync_header(c.target, c.content.size()));
    const auto resp = p.read_as<FileResponse>();
    if (c.refused) {
      EXPECT_EQ(resp.code, RESP_ERROR);
    } else {
      ASSERT_EQ(resp.code, RESP_USE_UDP);
      if (!c.content.empty()) {
        ASSERT_NO_FATAL_FAILURE(send_block(&p, udp.get(), session, resp.file_id, c.content));
      }
      p.send(bytes_of(c.trailer));
      EXPECT_EQ(p.read_as<uint32_t>(), c.final_code);
    }
    const auto [got_seq, status, reason] = p.result();
    EXPECT_EQ(got_seq, seq++);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(reason, c.reason);
  }
  p.send(test::done_record());
  EXPECT_TRUE(p.server_closed());

  EXPECT_EQ(test::read_file(dest / "a/new"), "xyz");
  struct stat st {};
  ASSERT_EQ(stat((dest / "a/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0666u) << "not reduced by the server's umask";
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(st.st_mtim.tv_nsec, 250000000);
  ASSERT_EQ(stat((dest / "empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(test::read_file(dest / "kept"), "old");
  EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
}

// The result of a batch file sent before a file over the channel comes before that file's
// answer: nothing but the file's own records is on the stream while its blocks are
// acknowledged.
TEST(UdpExtSession, ResultsOwedComeBeforeTheFileResponse) {
  TempDir dest;
  ServerProcess server(dest.path());
  Peer p(server.port());
  std::unique_ptr<test::UdpSender> udp;
  uint64_t session = 0;
  ASSERT_NO_FATAL_FAILURE(open_channel(&p, kUdpCaps, kUdpCaps, &udp, &session));
  p.send(test::small_batch("small", "batch file"));
  p.send(test::sync_header("big", 3));
  const auto [seq, status, reason] = p.result();
  EXPECT_EQ(seq, 0u);
  EXPECT_EQ(status, RESULT_STORED) << reason;
  const auto resp = p.read_as<FileResponse>();
  ASSERT_EQ(resp.code, RESP_USE_UDP);
  ASSERT_NO_FATAL_FAILURE(send_block(&p, udp.get(), session, resp.file_id, "xyz"));
  p.send(bytes_of(trailer_of("xyz", 0100644, 1500000000, 0)));
  EXPECT_EQ(p.read_as<uint32_t>(), RESP_OK);
  EXPECT_EQ(std::get<0>(p.result()), 1u);
  p.send(test::done_record());
  EXPECT_TRUE(p.server_closed());
  EXPECT_EQ(test::read_file(dest / "small"), "batch file");
  EXPECT_EQ(test::read_file(dest / "big"), "xyz");
}

// Blocks stored out of order (here 1 and 2 before 0, as a verify reply shows) are hashed in
// the file's order: the trailer's hash of the whole content matches.
TEST(UdpExtSession, BlocksOutOfOrderHashAsTheFile) {
  TempDir dest;
  ServerProcess server(dest.path());
  Peer p(server.port());
  std::unique_ptr<test::UdpSender> udp;
  uint64_t session = 0;
  ASSERT_NO_FATAL_FAILURE(open_channel(&p, kUdpCaps, kUdpCaps, &udp, &session));
  const std::string content = test::make_content(2 * UDP_BLOCK_SIZE + 100, 9);
  p.send(test::sync_header("three", content.size()));
  const auto resp = p.read_as<FileResponse>();
  ASSERT_EQ(resp.code, RESP_USE_UDP);
  auto datagram = [&](uint32_t index) {
    DataHeader h{};
    h.magic = MAGIC_UDP_DATA;
    h.session_id = session;
    h.file_id = resp.file_id;
    h.block_index = h.sequence = index;
    h.offset = uint64_t(index) * UDP_BLOCK_SIZE;
    const std::string payload = content.substr(size_t(h.offset), UDP_BLOCK_SIZE);
    h.length = uint32_t(payload.size());
    return bytes_of(h) + payload;
  };
  for (uint32_t index : {2u, 1u}) {
    const std::string d = datagram(index);
    ASSERT_EQ(udp->send(d), ssize_t(d.size()));
  }
  p.send(bytes_of(MAGIC_VERIFY) + bytes_of(resp.file_id));
  EXPECT_EQ(p.recv(8), bytes_of(uint32_t(1)) + bytes_of(uint32_t(0))) << "block 0 alone missing";
  const std::string first = datagram(0);
  ASSERT_EQ(udp->send(first), ssize_t(first.size()));
  EXPECT_EQ(p.read_as<UdpAck>().cumulative, 2);
  p.send(bytes_of(trailer_of(content, 0100644, 1500000000, 0)));
  EXPECT_EQ(p.read_as<uint32_t>(), RESP_OK);
  EXPECT_EQ(std::get<1>(p.result()), RESULT_STORED);
  EXPECT_EQ(test::read_file(dest / "three"), content);
}

// What a greeting gets of CAP_UDP: only with results, hashes and metadata, and never with
// ranges; anything but a trailer after the blocks ends the session with nothing stored.
TEST(UdpExtSession, AgreedOnlyWithWhatItNeedsAndATrailerOrNothing) {
  TempDir dest;
  ServerProcess server(dest.path());
  struct Case {
    const char* name;
    uint32_t asked;
    uint32_t agreed;
  } cases[] = {
      {"with results, hashes and metadata", kUdpCaps, kUdpCaps},
      {"without hashes", CAP_RESULTS | CAP_META | CAP_UDP, CAP_RESULTS | CAP_META},
      {"ranges left out", kUdpCaps | CAP_RESUME | CAP_RANGES, kUdpCaps | CAP_RESUME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p(server.port());
    p.send(test::conn_options() + test::hello(c.asked));
    EXPECT_EQ(p.read_as<HelloRecord>().caps, c.agreed);
  }

  Peer p(server.port());
  std::unique_ptr<test::UdpSender> udp;
  uint64_t session = 0;
  ASSERT_NO_FATAL_FAILURE(open_channel(&p, kUdpCaps, kUdpCaps, &udp, &session));
  p.send(test::sync_header("cut", 3));
  const auto resp = p.read_as<FileResponse>();
  ASSERT_EQ(resp.code, RESP_USE_UDP);
  ASSERT_NO_FATAL_FAILURE(send_block(&p, udp.get(), session, resp.file_id, "xyz"));
  p.send(test::done_record());  // where the trailer belongs
  EXPECT_TRUE(p.server_closed());
  EXPECT_EQ(test::list_tree(dest.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Between the real programs

std::string make_secret(const TempDir& dir) {
  const std::string path = dir / "secret";
  test::Process gen({SERVER_BIN, "--gen-secret", path});
  EXPECT_EQ(gen.wait(10000), 0) << gen.err();
  return path;
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
  return st;
}

// A source with a file over the channel (with a second name), one in a batch, a symbolic link
// and an empty directory, each with bits and a time of its own.
struct UdpTree {
  TempDir root;
  const std::string src = root / "src";
  UdpTree() {
    test::write_file(src + "/big", test::make_content(300000, 7), 0640);
    test::write_file(src + "/d/small", "small file", 0600);
    test::set_mtime(src + "/big", 1400000000, 123456789);
    test::set_mtime(src + "/d/small", 1300000000, 5);
    if (link((src + "/big").c_str(), (src + "/d/big2").c_str()) != 0 ||
        symlink("d/small", (src + "/link").c_str()) != 0 ||
        mkdir((src + "/empty").c_str(), 0700) != 0) {
      throw std::runtime_error("cannot build the tree");
    }
  }
};

// Files of 100000 bytes and more go over the channel.
std::vector<std::string> udp_args(int port, const std::string& src,
                                  const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port), "-s", src,
                                   "-n", "2", "-u", "--udp-min", "100000"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

void expect_meta(const std::string& path, mode_t mode, int64_t sec, long nsec) {
  const struct stat st = lstat_of(path);
  EXPECT_EQ(st.st_mode & 07777, mode) << path;
  EXPECT_EQ(st.st_mtim.tv_sec, sec) << path;
  EXPECT_EQ(st.st_mtim.tv_nsec, nsec) << path;
}

// A -u run keeps times, bits, links and hard links, counts what the receiver made of every
// file, sends nothing on a re-sync, and mirrors with --delete: plain and over TLS.
TEST(UdpExtEndToEnd, KeepsWhatACopyKeepsSkipsCurrentFilesAndMirrors) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    UdpTree tree;
    TempDir dest, keys;
    std::vector<std::string> server_extra, extra;
    if (tls) server_extra = extra = {"--secret-file", make_secret(keys)};
    ServerProcess server(dest.path(), server_extra);
    const auto args = udp_args(server.port(), tree.src, extra);

    test::RunResult run = test::run_client(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(count_of(run.out, "[thread] UDP sent: "), 1u) << run.out;
    EXPECT_NE(run.out.find("=== Sync complete: 2 files, 300010 bytes, "), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("; 2 stored, 0 already current, 0 failed on the receiver; "
                           "directories and links: 4 stored, 0 already current, 0 failed"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(test::tree_snapshot(dest.path()), test::tree_snapshot(tree.src));
    expect_meta(dest / "big", 0640, 1400000000, 123456789);
    expect_meta(dest / "d/small", 0600, 1300000000, 5);
    EXPECT_EQ(lstat_of(dest / "empty").st_mode & 07777, 0700u);
    EXPECT_EQ(lstat_of(dest / "d/big2").st_ino, lstat_of(dest / "big").st_ino);
    EXPECT_EQ(count_of(server.process().out(), "Saved (UDP): "), 1u);

    // Again: nothing travels.
    run = test::run_client(args);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("=== Sync complete: 0 files, 0 bytes, "), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("0 stored, 2 already current, 0 failed on the receiver"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(count_of(server.process().out(), "Saved (UDP): "), 1u);

    // A changed file goes again over the channel; what the source lacks goes.
    test::write_file(tree.src + "/big", test::make_content(300000, 8), 0640);
    test::write_file(dest / "extra", "not in the source");
    auto mirror = args;
    mirror.push_back("--delete");
    run = test::run_client(mirror);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(count_of(run.out, "[thread] UDP sent: "), 1u) << run.out;
    EXPECT_NE(run.out.find("Deleted: extra\n"), std::string::npos) << run.out;
    EXPECT_EQ(test::tree_snapshot(dest.path()), test::tree_snapshot(tree.src));
    EXPECT_EQ(lstat_of(dest / "d/big2").st_ino, lstat_of(dest / "big").st_ino);
    EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
  }
}

// A file the receiver cannot store is reported with its reason, the others arrive, nothing is
// deleted and the run fails; plain and over TLS.
TEST(UdpExtEndToEnd, AFailedFileIsReportedWithItsReason) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    UdpTree tree;
    TempDir dest, keys;
    ASSERT_EQ(mkdir((dest / "big").c_str(), 0755), 0);
    test::write_file(dest / "big/inside", "in the way");
    test::write_file(dest / "extra", "stays");
    std::vector<std::string> server_extra, extra = {"--delete"};
    if (tls) {
      server_extra = {"--secret-file", make_secret(keys)};
      extra.insert(extra.end(), server_extra.begin(), server_extra.end());
    }
    ServerProcess server(dest.path(), server_extra);
    const test::RunResult run = test::run_client(udp_args(server.port(), tree.src, extra));
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_NE(run.err.find("Failed on the receiver: big: Failed to open target file: Is a "
                           "directory\n"),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find("1 stored, 0 already current, 1 failed on the receiver"),
              std::string::npos)
        << run.out;
    EXPECT_EQ(count_of(run.err, "UDP send failed"), 0u) << run.err;
    EXPECT_EQ(test::read_file(dest / "d/small"), "small file");
    EXPECT_EQ(test::read_file(dest / "extra"), "stays");
    EXPECT_EQ(test::read_file(dest / "big/inside"), "in the way");
  }
}

}  // namespace
}  // namespace korrin
