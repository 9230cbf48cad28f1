// Skip before send (CAP_SKIP): which files a re-sync sends, by the default rule (size and
// modification time) and by content hash (--checksum); the query records' bounds; the session's
// answers to queries it cannot use.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/entry_format.h"
#include "common/query_format.h"
#include "common/wire.h"
#include "local_session.h"
#include "peer_util.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::count_of;
using test::ServerProcess;
using test::TempDir;

void set_mtime(const std::string& path, int64_t sec, long nsec) {
  KernelTime times[2] = {kernel_time(0), kernel_time(0)};
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = time_t(sec);
  times[1].tv_nsec = nsec;
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

bool same_mtime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// What is done to a file of the source between two syncs, and what the second sync must do.
struct Change {
  const char* name;
  void (*apply)(const std::string& path);
  bool sent_by_default;   // sent when size and time decide
  bool sent_by_checksum;  // sent with --checksum
};

const Change kChanges[] = {
    {"unchanged", [](const std::string&) {}, false, false},
    // Same bytes, a new time: sent, found the same on arrival; by hash it is current, and
    // takes the new time without travelling.
    {"touched", [](const std::string& p) { set_mtime(p, 1700000000, 5); }, true, false},
    {"grown", [](const std::string& p) { test::write_file(p, test::read_file(p) + "more"); },
     true, true},
    // Other bytes of the same size, the time put back: the default rule cannot see it, as in
    // the tools people know; the content hash does.
    {"forged",
     [](const std::string& p) {
       const struct stat before = stat_of(p);
       std::string s = test::read_file(p);
       s[s.size() / 2] ^= 0x55;
       test::write_file(p, s);
       set_mtime(p, before.st_mtim.tv_sec, before.st_mtim.tv_nsec);
     },
     false, true},
    // Only the permission bits: current, and the bits follow.
    {"chmod", [](const std::string& p) { ASSERT_EQ(chmod(p.c_str(), 0600), 0); }, false, false},
};

class SkipBeforeSend : public ::testing::TestWithParam<bool> {};

TEST_P(SkipBeforeSend, SendsOnlyWhatTheRuleCallsChanged) {
  const bool by_checksum = GetParam();
  TempDir src, dest;
  for (const Change& c : kChanges) {
    test::write_file(src / c.name, test::make_content(70000, uint32_t(strlen(c.name)), true));
  }
  ServerProcess server(dest.path());
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                   "-s", src.path(), "-n", "2"};
  if (by_checksum) args.push_back("--checksum");
  ASSERT_EQ(test::run_client(args).status, 0);
  std::map<std::string, ino_t> inodes;
  for (const Change& c : kChanges) inodes[c.name] = stat_of(dest / c.name).st_ino;

  for (const Change& c : kChanges) c.apply(src / c.name);
  const test::RunResult second = test::run_client(args);
  ASSERT_EQ(second.status, 0) << second.err;
  size_t sent = 0;
  for (const Change& c : kChanges) {
    SCOPED_TRACE(c.name);
    const bool expect_sent = by_checksum ? c.sent_by_checksum : c.sent_by_default;
    const std::string name = std::string(": ") + c.name + "\n";
    EXPECT_EQ(count_of(second.out, "[thread] Sent (pipelined+compress)" + name) +
                  count_of(second.out, "[thread] Sent (pipelined+sendfile)" + name),
              expect_sent ? 1u : 0u)
        << second.out;
    // (A file sent may still be found current on arrival, and be reported so.)
    if (!expect_sent) {
      EXPECT_EQ(count_of(second.out, "[thread] Already current" + name), 1u);
    }
    sent += expect_sent;
    const struct stat s = stat_of(src / c.name);
    const struct stat d = stat_of(dest / c.name);
    EXPECT_TRUE(same_mtime(s, d));
    EXPECT_EQ(s.st_mode, d.st_mode);
    // The forged change stays unseen by the default rule: the copy keeps its old bytes.
    const bool differs = !by_checksum && std::string(c.name) == "forged";
    EXPECT_EQ(test::read_file(dest / c.name) == test::read_file(src / c.name), !differs);
    if (!expect_sent) {
      EXPECT_EQ(d.st_ino, inodes[c.name]) << "a current copy is not rewritten";
    }
  }
  EXPECT_NE(second.out.find("Files: " + std::to_string(sent) + " sent ("), std::string::npos)
      << second.out;
  EXPECT_NE(second.out.find(", " + std::to_string(std::size(kChanges) - sent) +
                            " already current ("),
            std::string::npos)
      << second.out;

  // The base protocol asks nothing: every file travels again, and the receiver compares.
  std::vector<std::string> plain_args(args.begin(), args.begin() + 8);
  plain_args.push_back("--plain");
  const test::RunResult plain = test::run_client(plain_args);
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(count_of(plain.out, "[thread] Sent (pipelined+"), std::size(kChanges)) << plain.out;
}

INSTANTIATE_TEST_SUITE_P(Rule, SkipBeforeSend, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "ByChecksum" : "BySizeAndTime"; });

TEST(SkipOptions, ChecksumNeedsTheExtensions) {
  for (const char* other : {"-r", "--plain"}) {
    SCOPED_TRACE(other);
    const test::RunResult r =
        test::run_client({"-h", "127.0.0.1", "-p", "1", "-s", "/", "--checksum", other});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("--checksum cannot be used with -r or --plain"), std::string::npos)
        << r.err;
  }
}

// ---------------------------------------------------------------------------------------------
// The records

QueryFile file_named(std::string name) {
  QueryFile f;
  f.facts.size = 5;
  f.facts.mtime_sec = 1700000000;
  f.facts.mtime_nsec = 7;
  f.facts.mode = 0100644;
  f.name = std::move(name);
  return f;
}

TEST(QueryFormat, RoundTripsAndRefusesWhatCannotBeUsed) {
  std::string rec;
  encode_query(QUERY_BY_HASH, {file_named("a"), file_named("d/b")}, &rec);
  uint32_t flags = 0;
  std::vector<QueryFile> files;
  ASSERT_EQ(decode_query(std::string_view(rec).substr(8), &flags, &files), nullptr);
  EXPECT_EQ(flags, QUERY_BY_HASH);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].name, "d/b");
  EXPECT_EQ(files[1].facts.mtime_nsec, 7u);

  auto body_of = [](std::vector<QueryFile> fs) {
    std::string r;
    encode_query(0, fs, &r);
    return r.substr(8);
  };
  QueryFile late = file_named("x");
  late.facts.mtime_nsec = NSEC_PER_SEC;
  std::string none(8, '\0');  // flags 0, count 0
  std::string too_many = body_of({file_named("x")});
  const uint32_t count = BATCH_MAX_FILES + 1;
  memcpy(too_many.data() + 4, &count, 4);
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"no files", none},
      {"more files than a batch", too_many},
      {"empty name", body_of({file_named("")})},
      {"NUL in a name", body_of({file_named(std::string("a\0b", 3))})},
      {"a byte too many", body_of({file_named("x")}) + "!"},
      {"cut in a name", body_of({file_named("xyz")}).substr(0, 8 + 52 + 1)},
      {"cut in an entry", body_of({file_named("x")}).substr(0, 20)},
      {"nanoseconds of a second", body_of({late})},
      {"shorter than its fields", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_NE(decode_query(c.body, &flags, &files), nullptr);
  }
}

TEST(QueryFormat, RepliesAreCheckedAgainstTheQuery) {
  std::vector<QueryVerdict> v(2);
  v[0].verdict = VERDICT_SEND;
  v[1].verdict = VERDICT_CURRENT;
  std::string rec;
  encode_query_reply(v, &rec);
  std::vector<QueryVerdict> got;
  const std::string_view body = std::string_view(rec).substr(8);
  ASSERT_EQ(decode_query_reply(body, 2, &got), nullptr);
  EXPECT_EQ(got[1].verdict, VERDICT_CURRENT);
  EXPECT_NE(decode_query_reply(body, 3, &got), nullptr) << "answers another query";
  EXPECT_NE(decode_query_reply(body.substr(0, body.size() - 1), 2, &got), nullptr);
  for (uint32_t bad : {0u, VERDICT_PARTIAL + 1}) {
    v[0].verdict = bad;
    rec.clear();
    encode_query_reply(v, &rec);
    EXPECT_NE(decode_query_reply(std::string_view(rec).substr(8), 2, &got), nullptr) << bad;
  }
  v[0].verdict = VERDICT_SEND;
  v[0].partial_size = 1;
  rec.clear();
  encode_query_reply(v, &rec);
  EXPECT_NE(decode_query_reply(std::string_view(rec).substr(8), 2, &got), nullptr);
}

// A query the session cannot frame or decode ends it without an answer; one it can is
// answered even for names it refuses (their batch reports the refusal), and without the
// capability a query is no command at all.
TEST(QuerySession, AnswersOrEndsTheSession) {
  TempDir dest;
  test::write_file(dest / "here", "12345");
  struct stat st = stat_of(dest / "here");
  QueryFile here = file_named("here");
  here.facts.mtime_sec = st.st_mtim.tv_sec;
  here.facts.mtime_nsec = uint32_t(st.st_mtim.tv_nsec);
  here.facts.mode = st.st_mode;
  std::string good;
  encode_query(0, {here, file_named("../outside"), file_named("missing")}, &good);
  std::string bad_body;
  encode_query(0, {file_named("")}, &bad_body);
  const uint32_t caps = CAP_RESULTS | CAP_META | CAP_SKIP;
  {
    test::LocalSession s(dest.path());
    s.send(test::conn_options() + test::hello(caps) + good + test::done_record());
    const std::string out = s.rest();
    ASSERT_EQ(out.size(), sizeof(HelloRecord) + sizeof(QueryReplyHeader) + 3 * 32) << out.size();
    std::vector<QueryVerdict> v;
    ASSERT_EQ(decode_query_reply(std::string_view(out).substr(sizeof(HelloRecord) + 8), 3, &v),
              nullptr);
    EXPECT_EQ(v[0].verdict, VERDICT_CURRENT);
    EXPECT_EQ(v[1].verdict, VERDICT_SEND);
    EXPECT_EQ(v[2].verdict, VERDICT_SEND);
  }
  struct Case {
    const char* name;
    uint32_t caps;
    std::string bytes;
  } cases[] = {
      {"not agreed", CAP_RESULTS | CAP_META, good},
      {"undecodable", caps, bad_body},
      {"length past the bound",
       caps, test::bytes_of(ExtHeader{MAGIC_QUERY, QUERY_MAX_LENGTH + 1})},
      {"cut short", caps, good.substr(0, good.size() - 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::LocalSession s(dest.path());
    s.send(test::conn_options() + test::hello(c.caps) + c.bytes);
    EXPECT_EQ(s.rest().size(), sizeof(HelloRecord)) << "only the greeting is answered";
  }
  EXPECT_EQ(test::list_tree(dest.path()), std::vector<std::string>{"here"});
}

// The batch after a query does not look again where the query found nothing (the session
// keeps that answer): what appears there in between is still replaced by a file, and a
// directory that appears still fails its file alone, with the reason.
TEST(QuerySession, WhatAppearsBetweenQueryAndBatchIsHandled) {
  TempDir dest;
  std::string query;
  encode_query(0, {file_named("appears"), file_named("sub/appears"), file_named("becomes-dir")},
               &query);
  test::LocalSession s(dest.path());
  s.send(test::conn_options() + test::hello(CAP_RESULTS | CAP_SKIP) + query);
  const std::string head = s.recv(sizeof(HelloRecord) + sizeof(QueryReplyHeader) + 3 * 32);
  std::vector<QueryVerdict> v;
  ASSERT_EQ(decode_query_reply(std::string_view(head).substr(sizeof(HelloRecord) + 8), 3, &v),
            nullptr);
  for (const QueryVerdict& x : v) EXPECT_EQ(x.verdict, VERDICT_SEND);

  test::write_file(dest / "appears", "older");  // same size: a copy the batch never compared
  ASSERT_EQ(mkdir((dest / "sub").c_str(), 0755), 0);
  test::write_file(dest / "sub/appears", "old");
  ASSERT_EQ(mkdir((dest / "becomes-dir").c_str(), 0755), 0);
  s.send(test::batch_header(3) + test::file_header("appears", 5) + "newer" +
         test::file_header("sub/appears", 5) + "fresh" + test::file_header("becomes-dir", 5) +
         "lost!" + test::done_record());
  const auto results = test::parse_results(s.rest());
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results.at(0).first, RESULT_STORED);
  EXPECT_EQ(results.at(1).first, RESULT_STORED);
  EXPECT_EQ(results.at(2).first, RESULT_FAILED);
  EXPECT_NE(results.at(2).second.find("Is a directory"), std::string::npos)
      << results.at(2).second;
  EXPECT_EQ(test::read_file(dest / "appears"), "newer");
  EXPECT_EQ(test::read_file(dest / "sub/appears"), "fresh");
  EXPECT_EQ(test::list_tree(dest.path()),
            (std::vector<std::string>{"appears", "becomes-dir", "sub", "sub/appears"}));
}

}  // namespace
}  // namespace korrin
