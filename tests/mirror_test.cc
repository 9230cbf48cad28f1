// The client's side of --delete and --dry-run: its command line, how it reads the receiver's
// prune replies, and whole mirrors between the real programs on loopback (plain and over TLS),
// including the runs in which nothing may be deleted. A receiver that speaks only the base
// protocol: extension_test.cc.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/connection.h"
#include "client/mirror.h"
#include "client/results.h"
#include "common/io.h"
#include "common/prune_format.h"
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

TEST(MirrorOptions, DeleteNeedsASyncRunWithExtensionsAndDryRunNeedsDelete) {
  const std::string usage = std::string("Usage: client") + test::CLIENT_USAGE_TAIL;
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* error;  // the line before the usage; nullptr: accepted
  } cases[] = {
      {"delete", {"--delete"}, nullptr},
      {"delete, dry run", {"--dry-run", "--delete"}, nullptr},
      {"dry run alone", {"--dry-run"}, "client: --dry-run goes only with --delete\n"},
      {"with --plain",
       {"--delete", "--plain"},
       "client: --delete cannot be used with --plain: it needs the receiver's answers of a sync "
       "run\n"},
      {"with -u", {"-u", "--delete"}, nullptr},
      {"with --plain -u",
       {"-u", "--plain", "--delete"},
       "client: --delete cannot be used with --plain"},
      {"with -r", {"--delete", "-r"}, "client: --delete cannot be used with -r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"client", "-h", "h", "-s", "s"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ClientOptions o;
    testing::internal::CaptureStderr();
    const int r = parse_client_options(int(args.size()), argv.data(), &o);
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.error == nullptr) {
      EXPECT_EQ(r, 0) << err;
      EXPECT_TRUE(o.mirror);
      EXPECT_EQ(o.dry_run, std::find(args.begin(), args.end(), "--dry-run") != args.end());
      continue;
    }
    EXPECT_EQ(r, 1);
    EXPECT_EQ(err.rfind(c.error, 0), 0u) << err;
    EXPECT_EQ(err.substr(err.size() - std::min(err.size(), usage.size())), usage);
  }
}

// ---------------------------------------------------------------------------------------------
// Reading the replies

std::string reply(uint32_t flags, const std::vector<std::pair<uint8_t, std::string>>& entries) {
  std::string body;
  for (const auto& [status, name] : entries) {
    append_prune_entry(&body, status, PRUNE_KIND_FILE, name,
                       status == PRUNE_FAILED ? "Failed to remove: Permission denied" : "");
  }
  return encode_prune_reply(flags, uint32_t(entries.size()), body);
}

// A final reply whose one entry has a status no receiver writes.
std::string unknown_status() {
  std::string body;
  append_prune_entry(&body, PRUNE_DELETED, PRUNE_KIND_FILE, "x");
  body[0] = 9;
  return encode_prune_reply(PRUNE_LAST, 1, body);
}

TEST(MirrorReplies, TheClientCountsPrintsAndRefusesWhatItCannotTrust) {
  struct Case {
    const char* name;
    size_t expected;  // directories whose final reply is due
    std::string bytes;
    bool until_all;  // read until nothing is missing (then the server closes after the bytes)
    bool ok;
    size_t waiting;  // after the read
    uint64_t deleted;
    const char* out;  // part of stdout
    const char* err;  // part of stderr
  } cases[] = {
      {"a final reply", 1, reply(PRUNE_LAST, {{PRUNE_DELETED, "a/x"}, {PRUNE_WOULD_DELETE, "a/y"}}),
       false, true, 0, 2, "Deleted: a/x\nWould delete: a/y\n", ""},
      {"a reply on the way, then the final one", 1,
       reply(0, {{PRUNE_DELETED, "one"}}) + reply(PRUNE_LAST, {}), false, true, 0, 1, "", ""},
      {"a reply on the way only", 1, reply(0, {{PRUNE_DELETED, "one"}}), false, true, 1, 1,
       "Deleted: one\n", ""},
      {"a failed removal", 1, reply(PRUNE_LAST, {{PRUNE_FAILED, "f"}}), false, true, 0, 0, "",
       "[thread 2] Not deleted on the receiver: f: Failed to remove: Permission denied\n"},
      {"a reply no directory waits for", 0, reply(PRUNE_LAST, {}), false, false, 0, 0, "",
       "Prune reply for no directory that waits for one"},
      {"longer than any reply", 1,
       test::bytes_of(ExtHeader{MAGIC_PRUNE_REPLY, PRUNE_REPLY_MAX_LENGTH + 1}), false, false, 1, 0,
       "", "Prune reply of"},
      {"an entry of no known status", 1, unknown_status(), false, false, 1, 0, "",
       "Prune reply entry of unknown status or kind"},
      // Waiting for all, a connection that ends before the final reply fails.
      {"the final reply missing", 2, reply(PRUNE_LAST, {}), true, false, 1, 0, "",
       "[thread 2] the server ended the connection before the session was over: 1 prune reply "
       "missing\n"},
      {"every final reply", 2, reply(PRUNE_LAST, {}) + reply(PRUNE_LAST, {}), true, true, 0, 0, "",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UniqueFd a, b;
    test::socket_pair(&a, &b);
    RunState run;
    ResultReader reader({&run, 2, false});
    for (size_t i = 0; i < c.expected; ++i) reader.prunes().expect();
    ASSERT_EQ(writen(b.get(), c.bytes.data(), c.bytes.size()), int64_t(c.bytes.size()));
    if (c.until_all) b.reset();
    testing::internal::CaptureStderr();
    testing::internal::CaptureStdout();
    EXPECT_EQ(reader.read(Stream(a.get()), c.until_all), c.ok);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(reader.prunes().waiting(), c.waiting);
    EXPECT_EQ(run.deleted.load(), c.deleted);
    EXPECT_NE(out.find(c.out), std::string::npos) << out;
    EXPECT_NE(err.find(c.err), std::string::npos) << err;
    if (c.ok) {
      EXPECT_EQ(reader.any_failed(), std::string(c.err).size() > 0);
    }
  }
}

// A receiver that writes a long reply waits for the client to read it, as ours does once its
// queue is full (and over TLS always): the client must not be blocked writing then. Here a
// scripted receiver answers one directory with 4 MiB of replies, blocking, while the records of
// ten more directories (2 MB of names) are still to come; a client that wrote them before
// reading would leave both sides waiting until their 10 s time-outs.
TEST(MirrorReplies, TheClientReadsALongReplyBeforeItWritesOn) {
  std::vector<DirNames> dirs = {{"", {"big"}}, {"big", {}}};
  for (int d = 0; d < 10; ++d) {
    DirNames more{"d" + std::to_string(d), {}};
    for (int i = 0; i < 1000; ++i) more.names.push_back(std::to_string(i) + std::string(200, 'n'));
    dirs.push_back(std::move(more));
  }
  const std::atomic<bool> scan_failed{false};
  const MirrorPlan plan{&dirs, &scan_failed, false};
  UniqueFd client_end, server_end;
  test::socket_pair(&client_end, &server_end);
  for (int fd : {client_end.get(), server_end.get()}) {
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  }
  constexpr int kBigEntries = 20000;  // of 212 bytes each: 4 MiB
  size_t last_records = 0;
  std::thread receiver([&] {
    for (;;) {
      ExtHeader h;
      if (readn(server_end.get(), &h, sizeof h) != int64_t(sizeof h)) return;
      std::string body(h.length, '\0');
      if (readn(server_end.get(), body.data(), h.length) != int64_t(h.length)) return;
      PruneRecordView rec;
      if (h.magic != MAGIC_PRUNE || decode_prune(body, &rec) != nullptr) return;
      if (!(rec.flags & PRUNE_LAST)) continue;
      ++last_records;
      std::string entries;
      uint32_t count = 0;
      std::string reply;
      for (int i = 0; rec.dir == "big" && i < kBigEntries; ++i) {
        append_prune_entry(&entries, PRUNE_DELETED, PRUNE_KIND_FILE,
                           "big/" + std::to_string(i) + std::string(200, 'x'));
        if (++count < 300) continue;
        reply += encode_prune_reply(0, count, entries);
        entries.clear();
        count = 0;
      }
      reply += encode_prune_reply(PRUNE_LAST, count, entries);
      if (writen(server_end.get(), reply.data(), reply.size()) != int64_t(reply.size())) return;
    }
  });
  RunState run;
  Connection conn({&run, 0, /*quiet=*/true});
  conn.tcp = std::move(client_end);
  conn.caps = CAP_RESULTS | CAP_MIRROR;
  conn.peer = "the scripted receiver";
  const MirrorOutcome m = send_prunes(conn, plan, true);
  shutdown(conn.tcp.get(), SHUT_WR);
  receiver.join();
  EXPECT_TRUE(m.in_step);
  EXPECT_TRUE(m.ok);
  EXPECT_EQ(last_records, dirs.size());
  EXPECT_EQ(conn.results.prunes().waiting(), 0u);
  EXPECT_EQ(run.deleted.load(), uint64_t(kBigEntries));
  EXPECT_TRUE(run.prune_decided);
}

// ---------------------------------------------------------------------------------------------
// The real programs

// Lines of `text` that begin with `prefix`, in order.
std::vector<std::string> lines_with(const std::string& text, const std::string& prefix) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (text.compare(at, prefix.size(), prefix) == 0) {
      out.push_back(text.substr(at + prefix.size(), end - at - prefix.size()));
    }
    at = end + 1;
  }
  return out;
}

std::vector<std::string> client_args(const std::string& src, int port,
                                     std::vector<std::string> extra) {
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(port),
                                   "-s", src,         "-n", "3"};
  args.insert(args.end(), extra.begin(), extra.end());
  return args;
}

std::string make_secret(const TempDir& dir) {
  const std::string path = dir / "secret";
  test::Process gen({SERVER_BIN, "--gen-secret", path});
  EXPECT_EQ(gen.wait(10000), 0) << gen.err();
  return path;
}

TEST(MirrorEndToEnd, DeleteMirrorsTheSourceAfterADryRunThatChangedNothing) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    TempDir src, dest, outside, keys;
    write_file(src / "f1", "new content");
    write_file(src / "a/f2", "two");
    write_file(src / "a/b/f3", "three");
    std::filesystem::create_directories(src / "empty");
    ASSERT_EQ(symlink("f1", (src / "ln").c_str()), 0);
    write_file(outside / "keep", "outside");
    write_file(dest / "f1", "old");  // of another size: sent whatever its time
    write_file(dest / "extra.txt", "x");
    write_file(dest / "olddir/y", "y");
    write_file(dest / "a/old.txt", "o");
    write_file(dest / "a/b/gone/deep/x", "x");
    write_file(dest / ".f1.korrin-part.11.1.2", "a kept partial file");
    ASSERT_EQ(symlink(outside.path().c_str(), (dest / "a/outlink").c_str()), 0);
    std::vector<std::string> extra;
    std::vector<std::string> server_extra;
    if (tls) {
      const std::string secret = make_secret(keys);
      extra = {"--secret-file", secret};
      server_extra = extra;
    }
    ServerProcess server(dest.path(), server_extra);
    const std::vector<std::string> deletions = {"extra.txt",     "olddir/y",  "olddir",
                                                "a/old.txt",     "a/outlink", "a/b/gone/deep/x",
                                                "a/b/gone/deep", "a/b/gone"};

    // A dry run lists them, and neither sends nor changes anything.
    const std::vector<std::string> before = test::tree_snapshot(dest.path());
    extra.push_back("--delete");
    std::vector<std::string> dry = extra;
    dry.push_back("--dry-run");
    test::RunResult run = test::run_client(client_args(src.path(), server.port(), dry));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.out, "Would delete: "), deletions) << run.out;
    EXPECT_NE(run.out.find(" 0 files, 0 bytes,"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find(", 8 would be deleted\n"), std::string::npos) << run.out;
    EXPECT_EQ(test::tree_snapshot(dest.path()), before);
    EXPECT_EQ(lines_with(server.process().out(), "Would delete: " + dest.path() + "/"), deletions);

    // For real: the same go, and the destination holds what the source holds.
    run = test::run_client(client_args(src.path(), server.port(), extra));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines_with(run.out, "Deleted: "), deletions) << run.out;
    EXPECT_NE(run.out.find(", 8 deleted\n"), std::string::npos) << run.out;
    EXPECT_EQ(lines_with(server.process().out(), "Deleted: " + dest.path() + "/"), deletions);
    std::vector<std::string> mirrored = test::tree_snapshot(src.path());
    mirrored.insert(mirrored.begin(), ".f1.korrin-part.11.1.2: a kept partial file");
    EXPECT_EQ(test::tree_snapshot(dest.path()), mirrored);
    EXPECT_EQ(test::tree_snapshot(outside.path()), std::vector<std::string>{"keep: outside"});

    // Once more: nothing left to delete.
    run = test::run_client(client_args(src.path(), server.port(), extra));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(", 0 deleted\n"), std::string::npos) << run.out;
    EXPECT_EQ(test::tree_snapshot(dest.path()), mirrored);
  }
}

// Replies longer than the receiver holds back (1 MiB) while the records of many directories are
// on their way: neither side may wait for the other to read. A --timeout turns a wait that never
// ends into a failure.
TEST(MirrorEndToEnd, ALongReplyAmongManyDirectoriesNeverStallsEitherSide) {
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "over TLS" : "plain");
    TempDir src, dest, keys;
    for (int d = 0; d < 200; ++d) {
      const std::string dir = "d" + std::to_string(d);
      write_file(src / (dir + "/keep"), "k");
      write_file(dest / (dir + "/extra"), "e");
    }
    // 6000 entries of some 210 bytes each in one reply: 1.2 MB.
    const std::string huge = dest / "d100/huge";
    std::filesystem::create_directories(huge);
    for (int i = 0; i < 6000; ++i) {
      const std::string name = huge + "/" + std::to_string(i) + std::string(200, 'x');
      UniqueFd made(open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644));
      ASSERT_TRUE(made.valid()) << name;
    }
    std::vector<std::string> extra = {"--delete", "--timeout", "20", "-q"};
    std::vector<std::string> server_extra;
    if (tls) {
      server_extra = {"--secret-file", make_secret(keys)};
      extra.insert(extra.end(), server_extra.begin(), server_extra.end());
    }
    ServerProcess server(dest.path(), server_extra);
    test::RunResult run = test::run_client(client_args(src.path(), server.port(), extra));
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find(", 6201 deleted\n"), std::string::npos) << run.out;
    EXPECT_EQ(test::tree_snapshot(dest.path()), test::tree_snapshot(src.path()));
  }
}

TEST(MirrorEndToEnd, NothingIsDeletedWhenAFileFailedOrTheSourceWasNotReadWhole) {
  // A name the walk cannot send: longer than MAX_NAME_LEN below the source.
  std::string long_path;
  for (int i = 0; i < 5; ++i) long_path += std::string(250, char('p' + i)) + "/";
  long_path += "file";
  struct Case {
    const char* name;
    const char* source_extra;    // a file of the source, as the case needs it
    const char* receiver_extra;  // a file of the receiver that makes it fail
    const char* why;
  } cases[] = {
      // A directory stands on the receiver where the source has a file: that file fails.
      {"a file failed on the receiver", "taken", "taken/inside", "not every file arrived"},
      {"the walk of the source was incomplete", long_path.c_str(), nullptr,
       "the source could not be read whole"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, dest;
    write_file(src / "ok", "ok");
    write_file(src / c.source_extra, "source");
    write_file(dest / "extra.txt", "stays");
    if (c.receiver_extra != nullptr) write_file(dest / c.receiver_extra, "in the way");
    ServerProcess server(dest.path());
    test::RunResult run = test::run_client(client_args(src.path(), server.port(), {"--delete"}));
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(count_of(run.err, "Nothing was deleted"), 1u) << run.err;
    EXPECT_NE(run.err.find(std::string("Nothing was deleted: ") + c.why + "\n"), std::string::npos)
        << run.err;
    EXPECT_NE(run.out.find(", 0 deleted\n"), std::string::npos) << run.out;
    EXPECT_EQ(test::read_file(dest / "extra.txt"), "stays");
    EXPECT_EQ(test::read_file(dest / "ok"), "ok");
    EXPECT_EQ(count_of(server.process().out(), "Deleted:"), 0u);
  }
}

}  // namespace
}  // namespace korrin
