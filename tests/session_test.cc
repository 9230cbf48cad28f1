// The real server driven over loopback by a small test peer: options and commands, SYNC
// exchanges over TCP, refusals, dropped connections, concurrent sessions, and the command line.
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/prune_format.h"
#include "common/wire.h"
#include "local_session.h"
#include "server/range_assembly.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::bytes_of;
using test::conn_options;
using test::count_of;
using test::current_umask;
using test::done_record;
using test::hello;
using test::LocalSession;
using test::perms_of;
using test::ServerProcess;
using test::sync_header;
using test::TempDir;

std::string u32(uint32_t v) { return bytes_of(v); }

// One connection to the server; every read is bounded by a receive time-out.
class Peer {
 public:
  explicit Peer(int port) : fd_(test::connect_loopback(port)) {
    timeval tv{20, 0};
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  bool connected() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }

  void send(const std::string& bytes) {
    ASSERT_EQ(writen(fd_.get(), bytes.data(), bytes.size()), int64_t(bytes.size()));
  }
  void shutdown_write() { ::shutdown(fd_.get(), SHUT_WR); }
  void close() { fd_.reset(); }

  // Exactly n bytes, or fewer when the server closed the connection (or did not answer in time).
  std::string recv(size_t n) {
    std::string s(n, '\0');
    int64_t r = readn(fd_.get(), s.data(), n);
    s.resize(r < 0 ? 0 : size_t(r));
    return s;
  }
  FileResponse file_response() {
    FileResponse resp{UINT32_MAX, UINT32_MAX, UINT64_MAX};
    std::string s = recv(sizeof resp);
    if (s.size() == sizeof resp) memcpy(&resp, s.data(), sizeof resp);
    return resp;
  }
  uint32_t code() {
    uint32_t c = UINT32_MAX;
    std::string s = recv(sizeof c);
    if (s.size() == sizeof c) memcpy(&c, s.data(), sizeof c);
    return c;
  }
  // Whatever the server still sends, then true when it closed the connection (end of stream,
  // or a reset because it left our bytes unread) rather than going silent.
  bool server_closed(std::string* rest = nullptr) {
    return test::wait_for_close(fd_.get(), 20000, rest);
  }

 private:
  UniqueFd fd_;
};

// Stores `content` as `name` in an open session and checks both answers.
void sync_file(Peer* p, const std::string& name, const std::string& content,
               uint32_t mode = 0644) {
  p->send(sync_header(name, content.size(), mode));
  FileResponse resp = p->file_response();
  ASSERT_EQ(resp.code, RESP_USE_TCP) << name;
  EXPECT_EQ(resp.file_id, 0u);
  EXPECT_EQ(resp.reserved, 0u);
  if (!content.empty()) p->send(content);
  EXPECT_EQ(p->code(), RESP_OK) << name;
}

// After the server granted the UDP channel (RESP_USE_UDP): reads its reply, knocks on it as
// the client would, and checks the RESP_OK that confirms the knock.
void knock_on_channel(Peer* p, ChannelReply* reply, std::unique_ptr<test::UdpSender>* udp) {
  std::string s = p->recv(sizeof *reply);
  ASSERT_EQ(s.size(), sizeof *reply);
  memcpy(reply, s.data(), sizeof *reply);
  *udp = std::make_unique<test::UdpSender>(reply->udp_port);
  ASSERT_EQ((*udp)->knock(reply->session_id), ssize_t(sizeof(KnockDatagram)));
  ASSERT_EQ(p->code(), RESP_OK);
}

// Sends `content` (one block at most) as the only datagram of file `file_id`, and checks the
// final acknowledgement and RESP_OK that end the file.
void send_one_block(Peer* p, test::UdpSender* udp, uint64_t session_id, uint32_t file_id,
                    const std::string& content) {
  DataHeader data{};
  data.magic = MAGIC_UDP_DATA;
  data.session_id = session_id;
  data.file_id = file_id;
  data.length = uint32_t(content.size());
  data.flags = UDP_DATA_FLAG_LAST;
  std::string datagram = bytes_of(data) + content;
  ASSERT_EQ(udp->send(datagram), ssize_t(datagram.size()));
  EXPECT_EQ(p->recv(sizeof(UdpAck)).size(), sizeof(UdpAck));
  EXPECT_EQ(p->code(), RESP_OK);
}

// Sessions that end, one after the other on the same server, which must go on accepting.
TEST(SessionTest, EndsOnDoneEndOfStreamAndUnframedInput) {
  TempDir dir;
  ServerProcess server(dir.path());
  FileRecord long_name{};
  long_name.name_len = 1024;
  struct Case {
    const char* name;
    std::string bytes;       // everything the peer sends before closing its side
    const char* out_line;    // expected on stdout (or nullptr)
    const char* err_line;    // expected on stderr (or nullptr)
  } cases[] = {
      {"full DONE", conn_options() + done_record(), "Sync completed successfully.", nullptr},
      {"DONE cut to its magic", conn_options() + u32(MAGIC_DONE), "Sync completed successfully.",
       nullptr},
      {"DONE ends the session even with more commands behind it",
       conn_options() + done_record() + sync_header("late.txt", 0), "Sync completed successfully.",
       nullptr},
      {"mode 0 is sync, compress 2 is on", bytes_of(ConnOptions{0, 2}) + u32(MAGIC_DONE),
       "Mode: SYNC, Compression: LZ4", nullptr},
      {"raw mode without compression", conn_options(MAGIC_RAW, 0) + u32(MAGIC_DONE),
       "Mode: RAW, Compression: none", nullptr},
      {"closed right after the options", conn_options(), "Client disconnected.", nullptr},
      {"options cut short", conn_options().substr(0, 5), nullptr,
       "Failed to read connection options from client"},
      {"letters that are no command", conn_options() + "ABCD", nullptr,
       "Received invalid magic header: 0x44434241"},
      // The missing high bytes of a cut magic are zero.
      {"magic cut to two bytes", conn_options() + "AB", nullptr,
       "Received invalid magic header: 0x00004241"},
      {"SYNC header cut short", conn_options() + u32(MAGIC_SYNC) + std::string(20, '\0'), nullptr,
       "Failed to read file metadata"},
      {"name_len above 1023", conn_options() + u32(MAGIC_SYNC) + bytes_of(long_name), nullptr,
       "Filename too long: 1024 bytes"},
      {"name cut short",
       conn_options() + u32(MAGIC_SYNC) + bytes_of(make_file_record(10, 0, 0644, 0)) + "abcdef",
       nullptr, "Failed to read filename"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    size_t outs = c.out_line ? count_of(server.process().out(), c.out_line) : 0;
    size_t modes = count_of(server.process().out(), "Mode: ");
    Peer p(server.port());
    ASSERT_TRUE(p.connected());
    p.send(c.bytes);
    p.shutdown_write();
    std::string answer;
    EXPECT_TRUE(p.server_closed(&answer));
    EXPECT_EQ(answer, "");  // none of these gets an answer
    if (c.out_line) {
      EXPECT_EQ(count_of(server.process().out(), c.out_line), outs + 1);
    }
    if (c.err_line) {
      EXPECT_NE(server.process().err().find(c.err_line), std::string::npos);
    }
    // Options cut short: nothing else is read, so no mode line either.
    EXPECT_EQ(count_of(server.process().out(), "Mode: "),
              modes + (c.bytes.size() < sizeof(ConnOptions) ? 0 : 1));
  }
  EXPECT_EQ(test::list_tree(dir.path()), std::vector<std::string>{});
  EXPECT_TRUE(server.running());
}

// A session ends on DONE only once it has read the whole record, in the base protocol too, so
// that the close after it is orderly (a reset, had it left bytes unread): a sender learns from
// that close that the session took everything it sent. The peer leaves its own side open here,
// so only the server's reading decides how the connection ends.
TEST(SessionTest, DoneIsReadWholeAndTheCloseIsOrderly) {
  TempDir dir;
  ServerProcess server(dir.path());
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"options and DONE", conn_options() + done_record()},
      {"a batch and DONE", conn_options() + test::one_file_batch("a.txt", "abc") + done_record()},
      {"raw mode", conn_options(MAGIC_RAW, 0) + test::one_file_batch("b.txt", "b") +
                       done_record()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Peer p(server.port());
    ASSERT_TRUE(p.connected());
    p.send(c.bytes);
    char byte;
    errno = 0;
    EXPECT_EQ(::read(p.fd(), &byte, 1), 0) << strerror(errno);
  }
  EXPECT_EQ(test::read_file(dir / "a.txt"), "abc");
  EXPECT_EQ(test::read_file(dir / "b.txt"), "b");
}

TEST(SessionTest, SyncOverTcpStoresFiles) {
  TempDir dir;
  const mode_t mask = current_umask();
  test::write_file(dir / "old/longer.txt", "an old copy that is longer than the new one", 0600);
  test::write_file(dir / "old/script.sh", "echo old", 0751);
  // 1023 bytes in components short enough for the file system.
  std::string max_name;
  while (max_name.size() < 1023 - 201) max_name += std::string(200, 'd') + "/";
  max_name += std::string(1023 - max_name.size(), 'f');
  ASSERT_EQ(max_name.size(), 1023u);

  struct Case {
    const char* name;
    std::string file;
    std::string content;
    uint32_t mode;
    mode_t expected_perms;
  } cases[] = {
      {"small file", "a.txt", "abc", 0644, 0644 & ~mask},
      {"empty file", "empty", "", 0600, 0600 & ~mask},
      {"several 64 KiB chunks, nested parents", "x/y/z/big.bin",
       test::make_content(200000, 7), 0640, 0640 & ~mask},
      // Only the nine permission bits of the record apply: no set-user-ID, no type bits.
      {"whole mode word", "setuid", "#!", 0104755, 0755 & ~mask},
      {"longest name", max_name, "x", 0644, 0644 & ~mask},
      {"existing longer target ends with exactly the new content", "old/longer.txt", "new",
       0644, 0600},
      {"existing target keeps its permission bits", "old/script.sh", "echo new", 0600, 0751},
  };
  ServerProcess server(dir.path());
  Peer p(server.port());
  ASSERT_TRUE(p.connected());
  p.send(conn_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sync_file(&p, c.file, c.content, c.mode);
    EXPECT_EQ(test::read_file(dir / c.file), c.content);
    EXPECT_EQ(perms_of(dir / c.file), c.expected_perms);
  }
  p.send(done_record());
  EXPECT_TRUE(p.server_closed());
  EXPECT_NE(server.process().out().find("Saved (TCP): " + dir.path() + "/x/y/z/big.bin"),
            std::string::npos);
  EXPECT_NE(server.process().out().find("Receiving over TCP: empty (0 bytes)"),
            std::string::npos);
}

// Refused names and uncreatable parents get 16 zero bytes, create nothing, and the session
// goes on to store the next file.
TEST(SessionTest, RefusesUnsafeNamesAndUncreatableParents) {
  TempDir root;
  const std::string dest = root / "dest";
  test::write_file(dest + "/plain", "I am a file");
  ServerProcess server(dest);
  Peer p(server.port());
  ASSERT_TRUE(p.connected());
  p.send(conn_options());
  const char* names[] = {"../x", "a/../../x", "/abs", "a/../b", "..", "plain/sub/f"};
  for (const char* name : names) {
    SCOPED_TRACE(name);
    p.send(sync_header(name, 3));
    FileResponse resp = p.file_response();
    EXPECT_EQ(bytes_of(resp), std::string(16, '\0'));
    sync_file(&p, "ok.txt", "fine");  // in step: no content was expected for the refused one
  }
  EXPECT_EQ(test::list_tree(root.path()),
            (std::vector<std::string>{"dest", "dest/ok.txt", "dest/plain"}));
  EXPECT_NE(server.process().err().find("Failed to create parent directory path"),
            std::string::npos);

  // An empty name targets the destination directory itself: the open fails after the answer
  // and the session ends, as the sender's contents can no longer be framed.
  p.send(sync_header("", 5));
  EXPECT_EQ(p.file_response().code, RESP_USE_TCP);
  EXPECT_TRUE(p.server_closed());
  EXPECT_NE(server.process().err().find("Failed to open target file for TCP sync"),
            std::string::npos);
  EXPECT_TRUE(server.running());
}

// A name through a planted directory link is refused like a parent that cannot be made: no
// file or directory appears on either side of the link, and the session stores the next file.
TEST(SessionTest, SyncThroughDirectoryLinkIsRefused) {
  test::LinkedDestination t;
  ServerProcess server(t.dest);
  Peer p(server.port());
  ASSERT_TRUE(p.connected());
  p.send(conn_options());
  for (const char* name : {"a/x", "a/sub/x", "d/l/x", "d/l/sub/deeper/x"}) {
    SCOPED_TRACE(name);
    p.send(sync_header(name, 3));
    ASSERT_EQ(bytes_of(p.file_response()), std::string(16, '\0'));
    sync_file(&p, "ok.txt", "fine");
    EXPECT_NE(server.process().err().find("Failed to create parent directory path: " + t.dest +
                                          "/" + name),
              std::string::npos)
        << server.process().err();
  }
  p.send(done_record());
  EXPECT_TRUE(p.server_closed());
  EXPECT_EQ(test::list_tree(t.root.path()), t.tree_with({"ok.txt"}));
}

// The same on the UDP channel: refused before any block is asked for, and the next file
// arrives over the channel.
TEST(SessionTest, UdpSyncThroughDirectoryLinkIsRefused) {
  test::LinkedDestination t;
  ServerProcess server(t.dest);
  Peer p(server.port());
  ASSERT_TRUE(p.connected());
  p.send(conn_options());
  p.send(u32(MAGIC_UDP_REQUEST));
  if (p.code() != RESP_USE_UDP) GTEST_SKIP() << "the UDP channel could not be opened";
  ChannelReply reply{};
  std::unique_ptr<test::UdpSender> udp;
  ASSERT_NO_FATAL_FAILURE(knock_on_channel(&p, &reply, &udp));

  for (const char* name : {"a/x", "d/l/sub/x"}) {
    SCOPED_TRACE(name);
    p.send(sync_header(name, 3));
    ASSERT_EQ(bytes_of(p.file_response()), std::string(16, '\0'));
  }
  p.send(sync_header("b", 3));
  FileResponse resp = p.file_response();
  ASSERT_EQ(resp.code, RESP_USE_UDP);
  send_one_block(&p, udp.get(), reply.session_id, resp.file_id, "xyz");
  p.send(done_record());
  EXPECT_TRUE(p.server_closed());
  EXPECT_EQ(test::read_file(t.dest + "/b"), "xyz");
  EXPECT_EQ(test::list_tree(t.root.path()), t.tree_with({"b"}));
  EXPECT_NE(
      server.process().err().find("Failed to create parent directory path: " + t.dest + "/a/x"),
      std::string::npos);
}

// A link standing at the target's own place is replaced by the new file, never followed: what
// it points to keeps its content and permission bits, and the new file gets the sent ones.
TEST(SessionTest, LinkAtTargetIsReplaced) {
  TempDir root;
  const std::string dest = root / "dest";
  const std::string outside = root / "outside";
  const mode_t mask = current_umask();
  test::write_file(outside + "/file", "outside content", 0600);
  test::write_file(outside + "/dir/inner", "inner");
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  struct Case {
    const char* name;
    std::string points_to;
  } cases[] = {
      {"to_file", outside + "/file"},
      {"to_dir", outside + "/dir"},  // a directory there would refuse the file
      {"dangling", outside + "/none"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(symlink(c.points_to.c_str(), (dest + "/" + c.name).c_str()), 0);
  }
  ServerProcess server(dest);
  Peer p(server.port());
  ASSERT_TRUE(p.connected());
  p.send(conn_options());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string target = dest + "/" + c.name;
    sync_file(&p, c.name, "new content", 0644);
    struct stat st {};
    ASSERT_EQ(lstat(target.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(test::read_file(target), "new content");
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
  }
  p.send(done_record());
  EXPECT_TRUE(p.server_closed());
  EXPECT_EQ(test::read_file(outside + "/file"), "outside content");
  EXPECT_EQ(perms_of(outside + "/file"), 0600u);
  EXPECT_EQ(test::list_tree(outside), (std::vector<std::string>{"dir", "dir/inner", "file"}));
}

// A connection lost inside the contents leaves an existing copy as it was and no temporary
// file behind.
TEST(SessionTest, DroppedConnectionLeavesTargetUntouched) {
  struct Case {
    const char* name;
    bool existing;
  } cases[] = {{"existing target", true}, {"new target", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.existing) test::write_file(dir / "d/f.bin", "the good old copy");
    ServerProcess server(dir.path());
    Peer p(server.port());
    ASSERT_TRUE(p.connected());
    p.send(conn_options());
    p.send(sync_header("d/f.bin", 300000));
    ASSERT_EQ(p.file_response().code, RESP_USE_TCP);
    p.send(test::make_content(100000, 3));
    p.close();
    ASSERT_TRUE(server.process().wait_for_output("Client disconnected."));
    EXPECT_NE(server.process().err().find("Unexpected socket EOF"), std::string::npos);
    if (c.existing) {
      EXPECT_EQ(test::read_file(dir / "d/f.bin"), "the good old copy");
      EXPECT_EQ(test::list_tree(dir.path()), (std::vector<std::string>{"d", "d/f.bin"}));
    } else {
      EXPECT_EQ(test::list_tree(dir.path()), std::vector<std::string>{"d"});
    }
  }
}

// The cut-short contents are answered with RESP_ERROR before the session notices the end.
TEST(SessionTest, ContentsCutShortAreAnsweredWithError) {
  TempDir dir;
  ServerProcess server(dir.path());
  Peer p(server.port());
  ASSERT_TRUE(p.connected());
  p.send(conn_options());
  p.send(sync_header("f", 10));
  ASSERT_EQ(p.file_response().code, RESP_USE_TCP);
  p.send("12345");
  p.shutdown_write();
  EXPECT_EQ(p.code(), RESP_ERROR);
  EXPECT_TRUE(p.server_closed());
  EXPECT_FALSE(test::exists(dir / "f"));
}

// A record refused inside a batch or a large file leaves the stream out of step: the session
// ends there, and what follows (a valid batch, a prune record that would empty the
// destination) is never read as commands.
TEST(SessionTest, RecordRefusedInsideACommandEndsTheSession) {
  const std::string content = test::make_content(3000, 7);
  auto trailer_head = [](const std::string& magic, uint32_t length) {
    return magic + bytes_of(length);
  };
  const std::string trailer_magic = bytes_of(MAGIC_TRAILER);
  test::BigFileBytes big{"big", content};
  big.chunk = 1000;
  test::BigFileBytes range{"ranged", content};
  range.range_len = 1000;
  struct Case {
    const char* name;
    std::string misframed;                  // a command whose last record is refused
    std::vector<std::string> kept{"keep"};  // what the destination holds at the end
  } cases[] = {
      // The trailer's magic and length are what keep the stream in step: 8 bytes, nothing more.
      {"batch trailer of another magic",
       test::one_file_batch("first", content) + trailer_head("ABCD", TRAILER_LENGTH)},
      {"batch trailer shorter than its fields",
       test::one_file_batch("first", content) + trailer_head(trailer_magic, TRAILER_LENGTH - 1)},
      {"batch trailer longer than the limit",
       test::one_file_batch("first", content) +
           trailer_head(trailer_magic, TRAILER_MAX_LENGTH + 1)},
      // The second file of the batch has the refused trailer: the first was complete, and is
      // stored.
      {"second file's trailer in a batch",
       test::batch_header(2) + test::file_header("first", content.size()) + content +
           bytes_of(big.trailer_record()) + test::file_header("second", 3) + "xyz" +
           trailer_head("ABCD", TRAILER_LENGTH),
       {"first", "keep"}},
      {"large file's trailer", big.header() + big.chunks() + trailer_head("ABCD", TRAILER_LENGTH)},
      {"range's trailer", range.header() + range.chunks() + trailer_head("ABCD", TRAILER_LENGTH)},
      {"large file's chunk", big.header() + bytes_of(BigFileChunk{0, 0})},
  };
  const uint32_t caps = CAP_RESULTS | CAP_HASH | CAP_META | CAP_MIRROR | CAP_RESUME | CAP_RANGES;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    test::write_file(dest / "keep", "not to be pruned");
    RangeAssemblies ranges{std::chrono::milliseconds(200)};
    {
      LocalSession s(dest.path(), &ranges);
      // Everything at once, before the session reads any of it.
      s.send(conn_options() + hello(caps) + c.misframed + test::small_batch("after", "second") +
             encode_prune("", std::vector<std::string>{"after"}, PRUNE_LAST) + done_record());
      s.rest();
    }
    // A large file's partial file may stay, for a later transfer to resume from.
    std::vector<std::string> listed = test::list_tree(dest.path());
    std::erase_if(
        listed, [](const std::string& n) { return n.find(".korrin-part.") != std::string::npos; });
    EXPECT_EQ(listed, c.kept);
  }
}

TEST(SessionTest, TwoSessionsAtOnce) {
  TempDir dir;
  ServerProcess server(dir.path());
  Peer first(server.port());
  Peer second(server.port());
  ASSERT_TRUE(first.connected());
  ASSERT_TRUE(second.connected());
  first.send(conn_options());
  second.send(conn_options(MAGIC_RAW, 0));
  // The second session is served while the first one waits for its next command.
  sync_file(&second, "from_second", "2");
  sync_file(&first, "from_first", "1");
  second.send(done_record());
  sync_file(&first, "first_again", "11");
  first.send(done_record());
  EXPECT_TRUE(first.server_closed());
  EXPECT_TRUE(second.server_closed());
  EXPECT_EQ(test::read_file(dir / "from_first"), "1");
  EXPECT_EQ(test::read_file(dir / "from_second"), "2");
  EXPECT_EQ(test::read_file(dir / "first_again"), "11");
  EXPECT_EQ(count_of(server.process().out(), "Sync completed successfully."), 2u);
}

// With a UDP channel, file ids count SYNC headers past the name and directory steps and each
// batch as count + 1. Without one (setup failed), the session says so and stays on TCP.
TEST(SessionTest, UdpRequestGrantsChannelOrFallsBack) {
  TempDir dir;
  ServerProcess server(dir.path());
  Peer p(server.port());
  ASSERT_TRUE(p.connected());
  p.send(conn_options());
  p.send(u32(MAGIC_UDP_REQUEST));
  uint32_t code = p.code();
  if (code == RESP_ERROR) {
    EXPECT_NE(server.process().err().find(
                  "Failed to initialize UDP session. Falling back to TCP."),
              std::string::npos);
    sync_file(&p, "tcp.txt", "still on TCP");
    EXPECT_EQ(test::read_file(dir / "tcp.txt"), "still on TCP");
    GTEST_SKIP() << "the UDP channel could not be opened; checked the fallback only";
  }
  ASSERT_EQ(code, RESP_USE_UDP);
  ChannelReply reply{};
  std::unique_ptr<test::UdpSender> udp;
  ASSERT_NO_FATAL_FAILURE(knock_on_channel(&p, &reply, &udp));

  // An empty batch moves the counter by one.
  p.send(u32(MAGIC_BATCH) + u32(0) + u32(0) + bytes_of(uint64_t{0}));
  p.send(sync_header("e1", 0));
  FileResponse resp = p.file_response();
  EXPECT_EQ(resp.code, RESP_USE_UDP);
  EXPECT_EQ(resp.file_id, 2u);
  EXPECT_EQ(p.code(), RESP_OK);  // nothing to send for an empty file

  p.send(sync_header("../refused", 0));
  EXPECT_EQ(bytes_of(p.file_response()), std::string(16, '\0'));

  // A three-byte file in one block: it is stored once acknowledged.
  p.send(sync_header("sub/three", 3));
  resp = p.file_response();
  EXPECT_EQ(resp.code, RESP_USE_UDP);
  EXPECT_EQ(resp.file_id, 3u);  // the refused name took no id
  send_one_block(&p, udp.get(), reply.session_id, resp.file_id, "xyz");
  EXPECT_EQ(test::read_file(dir / "sub/three"), "xyz");
  EXPECT_EQ(test::read_file(dir / "e1"), "");
  p.send(done_record());
  EXPECT_TRUE(p.server_closed());
  EXPECT_NE(server.process().out().find("Receiving over UDP: e1 (0 bytes, 0 blocks)"),
            std::string::npos);
  EXPECT_NE(server.process().out().find("Saved (UDP): " + dir.path() + "/sub/three"),
            std::string::npos);
}

TEST(ServerOptionsTest, CommandLine) {
  TempDir dir;
  test::write_file(dir / "plain", "x");
  const std::string too_long = dir.path() + "/" + std::string(1100 - dir.path().size(), 'l');
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* err_text;
  } cases[] = {
      {"no -d", {"-p", "1"}, "Usage: "},
      {"unknown option", {"-x", "-d", dir.path()}, "Usage: "},
      {"option without its argument", {"-d"}, "Usage: "},
      {"destination is a regular file", {"-d", dir / "plain"}, "Destination path '"},
      {"parent of the destination missing", {"-d", dir / "no/such"}, "mkdir dest_dir"},
      {"destination longer than 1023 bytes", {"-p", "0", "-d", too_long}, "too long"},
      {"prefix that is no address",
       {"-d", dir.path(), "--allow", "localhost"},
       "Invalid --allow prefix 'localhost': expected ADDRESS or ADDRESS/BITS"},
      {"prefix longer than its family",
       {"-d", dir.path(), "--allow", "10.0.0.0/33"},
       "Invalid --allow prefix '10.0.0.0/33'"},
      {"prefix without its length",
       {"-d", dir.path(), "--allow", "::1/"},
       "Invalid --allow prefix '::1/'"},
      {"bind to a host name",
       {"-d", dir.path(), "--bind", "localhost"},
       "Invalid --bind address 'localhost': expected a numeric IPv4 or IPv6 address"},
      {"no session at all",
       {"-d", dir.path(), "--max-sessions", "0"},
       "Invalid --max-sessions '0'"},
      {"session count that is no number",
       {"-d", dir.path(), "--max-sessions", "64k"},
       "Invalid --max-sessions '64k'"},
      {"negative time-out", {"-d", dir.path(), "--timeout", "-1"}, "Invalid --timeout '-1'"},
      {"grace beyond a day", {"-d", dir.path(), "--grace", "86401"}, "Invalid --grace '86401'"},
      {"grace without a number", {"-d", dir.path(), "--grace", ""}, "Invalid --grace ''"},
      // Below our client's compressed files beside one another, or past any memory.
      {"decode memory below 16 MiB",
       {"-d", dir.path(), "--decode-memory", "15"},
       "Invalid --decode-memory '15': expected MiB from 16 to 1048576"},
      {"decode memory past 1 TiB",
       {"-d", dir.path(), "--decode-memory", "1048577"},
       "Invalid --decode-memory '1048577'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {SERVER_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    test::Process proc(argv);
    EXPECT_EQ(proc.wait(10000), 1);
    EXPECT_NE(proc.err().find(c.err_text), std::string::npos) << proc.err();
    EXPECT_EQ(proc.out().find("Server listening"), std::string::npos);
  }
  EXPECT_FALSE(test::exists(too_long));
}

TEST(ServerOptionsTest, MissingDestinationIsCreated) {
  TempDir dir;
  const std::string dest = dir / "fresh";
  ServerProcess server(dest);
  struct stat st{};
  ASSERT_EQ(stat(dest.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~current_umask());
  EXPECT_NE(server.process().out().find("Server listening on port " +
                                        std::to_string(server.port()) +
                                        ", writing to directory: " + dest),
            std::string::npos);
}

// A destination named by a link is resolved once, at start-up: pointing the link elsewhere
// later does not move where files go, and log lines still name the destination as given.
TEST(ServerOptionsTest, DestinationLinkIsResolvedAtStart) {
  TempDir root;
  ASSERT_EQ(mkdir((root / "first").c_str(), 0755), 0);
  ASSERT_EQ(mkdir((root / "second").c_str(), 0755), 0);
  ASSERT_EQ(symlink("first", (root / "link").c_str()), 0);
  ServerProcess server(root / "link");
  Peer p(server.port());
  ASSERT_TRUE(p.connected());
  p.send(conn_options());
  sync_file(&p, "f", "1");
  ASSERT_EQ(symlink("second", (root / "link.new").c_str()), 0);
  ASSERT_EQ(rename((root / "link.new").c_str(), (root / "link").c_str()), 0);
  sync_file(&p, "sub/g", "2");
  p.send(done_record());
  EXPECT_TRUE(p.server_closed());
  EXPECT_EQ(test::read_file(root / "first/f"), "1");
  EXPECT_EQ(test::read_file(root / "first/sub/g"), "2");
  EXPECT_EQ(test::list_tree(root / "second"), std::vector<std::string>{});
  EXPECT_NE(server.process().out().find("Saved (TCP): " + root / "link/sub/g"), std::string::npos);
}

}  // namespace
}  // namespace korrin
