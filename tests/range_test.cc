// Large files in ranges over several connections (CAP_RANGES): the server's assembly of the
// ranges that arrive on several sessions (in any order, cut, overlapping, damaged, missing,
// malformed), the client's cut of a file into ranges, and the real programs copying a file in
// ranges.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/big_file_sender.h"
#include "client/ranges.h"
#include "client/work_queue.h"
#include "common/wire.h"
#include "local_session.h"
#include "server/range_assembly.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::BigFileBytes;
using test::bytes_of;
using test::conn_options;
using test::done_record;
using test::hello;
using test::LocalSession;
using test::small_batch;
using test::TempDir;

constexpr uint64_t MiB = uint64_t(1) << 20;
constexpr uint32_t kRangeCaps = CAP_RESULTS | CAP_HASH | CAP_META | CAP_RESUME | CAP_RANGES;
using Results = std::map<uint64_t, std::pair<uint32_t, std::string>>;

// Greets the session asking for `caps`; returns what it granted.
uint32_t greet(LocalSession& s, uint32_t caps = kRangeCaps) {
  s.send(conn_options() + hello(caps));
  HelloRecord reply{};
  const std::string got = s.recv(sizeof reply);
  EXPECT_EQ(got.size(), sizeof reply);
  if (got.size() == sizeof reply) memcpy(&reply, got.data(), sizeof reply);
  return reply.caps;
}

// Reads result records from `s` into *got until entry `seq` has one.
void read_until(LocalSession& s, uint64_t seq, Results* got) {
  for (int i = 0; i < 1000 && got->count(seq) == 0; ++i) {
    const std::string head = s.recv(sizeof(ResultRecord));
    ASSERT_EQ(head.size(), sizeof(ResultRecord)) << "no result for entry " << seq;
    ResultRecord rec;
    memcpy(&rec, head.data(), sizeof rec);
    ASSERT_EQ(rec.magic, MAGIC_RESULT);
    (*got)[rec.seq] = {rec.status, s.recv(rec.length - RESULT_FIXED_LENGTH)};
  }
}

// A session of the test, its results, and the number of its next entry.
struct Peer {
  std::unique_ptr<LocalSession> session;
  Results results;
  uint64_t next = 0;
};

// Sends `bytes` (one entry) on `p`, then a small batch, and waits for the batch's result: the
// entry has then been dealt with by the server. Returns the entry's number.
uint64_t send_and_wait(Peer* p, const std::string& bytes) {
  const uint64_t seq = p->next;
  p->session->send(bytes + small_batch("marks/" + std::to_string(seq), "x"));
  p->next += 2;
  read_until(*p->session, seq + 1, &p->results);
  EXPECT_EQ(p->results[seq + 1].first, RESULT_STORED) << p->results[seq + 1].second;
  return seq;
}

// Ends the session with DONE and takes every result it writes until it closes.
void finish(Peer* p) {
  p->session->send(done_record());
  for (auto& [seq, r] : test::parse_results(p->session->rest())) p->results[seq] = r;
}

BigFileBytes range_of(const std::string& content, uint64_t offset, uint64_t len) {
  BigFileBytes f{"sub/big", content};
  f.offset = offset;
  f.range_len = len;
  f.chunk = 300000;  // chunks that do not line up with the ranges
  return f;
}

struct stat stat_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST(RangeAssembly, PutsRangesFromSeveralSessionsTogetherInAnyOrder) {
  const std::string content = test::make_content(3 * MiB + 5, 7, true);
  const uint64_t starts[] = {0, MiB, 2 * MiB, content.size()};
  struct Step {
    int range;
    int peer;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    bool lz4;
  } cases[] = {
      {"in order, one session each", {{0, 0}, {1, 1}, {2, 2}}, true},
      {"the last first", {{2, 0}, {0, 1}, {1, 2}}, false},
      {"the middle first, two on one session", {{1, 0}, {2, 1}, {0, 0}}, false},
      {"all on one session, backwards", {{2, 0}, {1, 0}, {0, 0}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    test::write_file(dest / "sub/big", "the old copy");
    RangeAssemblies ranges(std::chrono::seconds(60));
    Peer peers[3];
    for (Peer& p : peers) {
      p.session = std::make_unique<LocalSession>(dest.path(), &ranges);
      ASSERT_EQ(greet(*p.session), kRangeCaps);
    }
    std::vector<std::pair<int, uint64_t>> entries;  // peer, entry of each range
    for (const Step& s : c.steps) {
      BigFileBytes f = range_of(content, starts[s.range], starts[s.range + 1] - starts[s.range]);
      f.lz4 = c.lz4;
      entries.emplace_back(s.peer, send_and_wait(&peers[s.peer], f.bytes()));
    }
    for (Peer& p : peers) finish(&p);
    for (auto [peer, seq] : entries) {
      EXPECT_EQ(peers[peer].results[seq], std::make_pair(RESULT_STORED, std::string()));
    }
    EXPECT_TRUE(test::read_file(dest / "sub/big") == content);
    const struct stat st = stat_of(dest / "sub/big");
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, 1700000000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 250);
    EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
    EXPECT_EQ(ranges.size(), 0u);
  }
}

TEST(RangeAssembly, ARangeCutShortFailsTheWholeFileAndItsLaterRanges) {
  const std::string content = test::make_content(3 * MiB, 8);
  TempDir dest;
  test::write_file(dest / "sub/big", "the old copy");
  RangeAssemblies ranges(std::chrono::seconds(60));
  Peer first, late;
  first.session = std::make_unique<LocalSession>(dest.path(), &ranges);
  late.session = std::make_unique<LocalSession>(dest.path(), &ranges);
  ASSERT_EQ(greet(*first.session), kRangeCaps);
  ASSERT_EQ(greet(*late.session), kRangeCaps);
  const uint64_t done = send_and_wait(&first, range_of(content, 0, MiB).bytes());
  {
    // Half of the middle range, then the connection is gone: the session meets the end of
    // its stream inside the range.
    LocalSession cut(dest.path(), &ranges);
    ASSERT_EQ(greet(cut), kRangeCaps);
    const std::string middle = range_of(content, MiB, MiB).bytes();
    cut.send(middle.substr(0, middle.size() / 2));
  }
  late.session->send(range_of(content, 2 * MiB, MiB).bytes());
  finish(&first);
  finish(&late);
  const std::string why = "A range of the file was cut short";
  EXPECT_EQ(first.results[done], std::make_pair(RESULT_FAILED, why));
  EXPECT_EQ(late.results[0], std::make_pair(RESULT_FAILED, why));
  EXPECT_EQ(test::read_file(dest / "sub/big"), "the old copy");
  EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
}

TEST(RangeAssembly, ARangeThatDoesNotFitFailsEveryRangeOfTheFile) {
  const std::string content = test::make_content(3 * MiB + 5, 9);
  auto damaged = [](std::string bytes) {
    bytes[bytes.size() - sizeof(FileTrailer) - 1] ^= 1;  // the range's last content byte
    return bytes;
  };
  struct Case {
    const char* name;
    BigFileBytes first, second;
    std::string second_bytes;  // when not empty: sent in place of second.bytes()
    std::string why;
    int idle_ms = 60000;
  };
  BigFileBytes later_time = range_of(content, MiB, MiB);
  later_time.mtime_sec += 1;
  BigFileBytes longer = range_of(content + "x", MiB, MiB);
  const BigFileBytes tail = range_of(content, MiB, content.size() - MiB);
  Case cases[] = {
      {"overlapping", range_of(content, 0, 2 * MiB), range_of(content, MiB, 2 * MiB), "",
       "Range overlaps another range of the file"},
      {"the same range twice", range_of(content, 0, MiB), range_of(content, 0, MiB), "",
       "Range overlaps another range of the file"},
      {"another time", range_of(content, 0, MiB), later_time, "",
       "Ranges of the file disagree on its size or metadata"},
      {"another size", range_of(content, 0, MiB), longer, "",
       "Ranges of the file disagree on its size or metadata"},
      {"a damaged range", range_of(content, 0, MiB), tail, damaged(tail.bytes()),
       "Content does not match the sender's hash"},
      // Nothing more comes for the gap: the file fails once it waited the idle time.
      {"a gap", range_of(content, 0, MiB), range_of(content, 2 * MiB, MiB + 5), "",
       "The file's other ranges did not arrive in time", 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    test::write_file(dest / "sub/big", "the old copy");
    RangeAssemblies ranges{std::chrono::milliseconds(c.idle_ms)};
    Peer a, b;
    a.session = std::make_unique<LocalSession>(dest.path(), &ranges);
    b.session = std::make_unique<LocalSession>(dest.path(), &ranges);
    ASSERT_EQ(greet(*a.session), kRangeCaps);
    ASSERT_EQ(greet(*b.session), kRangeCaps);
    const uint64_t ea = send_and_wait(&a, c.first.bytes());
    const uint64_t eb =
        send_and_wait(&b, c.second_bytes.empty() ? c.second.bytes() : c.second_bytes);
    finish(&a);
    finish(&b);
    EXPECT_EQ(a.results[ea], std::make_pair(RESULT_FAILED, c.why));
    EXPECT_EQ(b.results[eb], std::make_pair(RESULT_FAILED, c.why));
    EXPECT_EQ(test::read_file(dest / "sub/big"), "the old copy");
    EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
  }
}

TEST(RangeAssembly, HeadersThatCannotBeUsedEndTheSessionOrAreNotRead) {
  const std::string content = test::make_content(2 * MiB, 10);
  struct Case {
    const char* name;
    uint32_t caps;
    uint64_t offset, range_len;
    bool stored_whole;  // the flag is not read: the command is the whole file, stored
  } cases[] = {
      {"a range of 0 bytes", kRangeCaps, 0, 0, false},
      {"a range past the end", kRangeCaps, MiB, MiB + 1, false},
      {"a range whose end overflows", kRangeCaps, MiB, UINT64_MAX, false},
      {"the flag where ranges were not agreed", kRangeCaps & ~CAP_RANGES, 0, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    RangeAssemblies ranges(std::chrono::seconds(60));
    LocalSession s(dest.path(), &ranges);
    ASSERT_EQ(greet(s, c.caps), c.caps);
    BigFileBytes whole{"sub/big", content};
    BigFileHeader h = whole.header_record();
    h.offset = c.offset;
    h.flags = BIG_FLAG_RANGE;
    set_big_file_range(&h, BigFileRange{c.range_len, 7});
    // A session that ends at the header reads nothing more: only what fits the socket goes.
    s.send(bytes_of(h) + whole.name);
    if (c.stored_whole) s.send(whole.chunks() + bytes_of(whole.trailer_record()) + done_record());
    const Results got = test::parse_results(s.rest());
    if (c.stored_whole) {
      EXPECT_EQ(got, (Results{{0, {RESULT_STORED, ""}}}));
      EXPECT_TRUE(test::read_file(dest / "sub/big") == content);
    } else {
      EXPECT_EQ(got, Results{});
      EXPECT_FALSE(test::exists(dest / "sub/big"));
    }
    EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
  }
}

TEST(RangeAssembly, GrantedOnlyWithResumeAndResultsAndWhereSessionsShareARegistry) {
  struct Case {
    const char* name;
    uint32_t asked;
    bool registry;
    uint32_t granted;
  } cases[] = {
      {"all it needs", kRangeCaps, true, kRangeCaps},
      {"without results", kRangeCaps & ~CAP_RESULTS, true, CAP_HASH | CAP_META | CAP_RESUME},
      {"without resume", kRangeCaps & ~CAP_RESUME, true, CAP_RESULTS | CAP_HASH | CAP_META},
      // CAP_RESUME needs the hash, and ranges need CAP_RESUME.
      {"without the hash", kRangeCaps & ~CAP_HASH, true, CAP_RESULTS | CAP_META},
      {"a session of its own", kRangeCaps, false, kRangeCaps & ~CAP_RANGES},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    RangeAssemblies ranges(std::chrono::seconds(60));
    LocalSession s(dest.path(), c.registry ? &ranges : nullptr);
    EXPECT_EQ(greet(s, c.asked), c.granted);
  }
}

TEST(RangeSplit, CutsIntoOneRangePerConnectionOnWholeMiB) {
  std::vector<std::pair<uint64_t, uint64_t>> sixteen_of_8;
  for (uint64_t i = 0; i < 16; ++i) sixteen_of_8.emplace_back(i * 8 * MiB, 8 * MiB);
  struct Case {
    const char* name;
    uint64_t size;
    int connections;
    uint64_t range_min;
    std::vector<std::pair<uint64_t, uint64_t>> want;  // offset, length
  } cases[] = {
      {"1 GiB over 4", 1024 * MiB, 4, 128 * MiB,
       {{0, 256 * MiB}, {256 * MiB, 256 * MiB}, {512 * MiB, 256 * MiB}, {768 * MiB, 256 * MiB}}},
      // A file of --range-min keeps every connection busy: a range each.
      {"128 MiB over 4", 128 * MiB, 4, 128 * MiB,
       {{0, 32 * MiB}, {32 * MiB, 32 * MiB}, {64 * MiB, 32 * MiB}, {96 * MiB, 32 * MiB}}},
      {"128 MiB over 16", 128 * MiB, 16, 128 * MiB, sixteen_of_8},
      // 8 MiB ranges at least (--range-min / 16): three of them, not four.
      {"24 MiB over 4", 24 * MiB, 4, 128 * MiB,
       {{0, 8 * MiB}, {8 * MiB, 8 * MiB}, {16 * MiB, 8 * MiB}}},
      // Never more than 64 MiB at least, whatever --range-min says.
      {"a large --range-min", 256 * MiB, 8, 4096 * MiB,
       {{0, 64 * MiB}, {64 * MiB, 64 * MiB}, {128 * MiB, 64 * MiB}, {192 * MiB, 64 * MiB}}},
      // Shares rounded up to whole MiB; the last range takes what is left.
      {"an odd size", 8 * MiB + 5, 4, 4 * MiB,
       {{0, 3 * MiB}, {3 * MiB, 3 * MiB}, {6 * MiB, 2 * MiB + 5}}},
      {"below two ranges", 15 * MiB, 4, 128 * MiB, {}},
      {"one connection", 1024 * MiB, 1, 128 * MiB, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkItem item;
    item.name = "big";
    item.facts.size = c.size;
    auto ranges = split_into_ranges(item, c.connections, c.range_min);
    std::vector<std::pair<uint64_t, uint64_t>> got;
    for (const auto& r : ranges) {
      got.emplace_back(r->range_offset, r->range_len);
      EXPECT_EQ(r->split, ranges.front()->split);
      EXPECT_EQ(r->name, "big");
    }
    EXPECT_EQ(got, c.want);
    if (!ranges.empty()) {
      EXPECT_EQ(ranges.front()->split->unsettled.load(), ranges.size());
      EXPECT_EQ(ranges.front()->split->ranges, ranges.size());
    }
  }
}

// Every item's route is decided by route_of, for items asked about (their verdict) and items
// sent without a query alike.
TEST(RangeRoute, BatchAloneOrRangesByWhatWasAgreedAndTheVerdict) {
  const SendRules all{/*resume=*/true, /*ranges=*/true, /*connections=*/4, /*big_min=*/64 * MiB,
                      /*range_min=*/128 * MiB};
  SendRules one_connection = all;
  one_connection.connections = 1;
  SendRules no_resume = all;
  no_resume.resume = false;
  SendRules no_ranges = all;
  no_ranges.ranges = false;
  struct Case {
    const char* name;
    uint64_t size;
    bool range;  // the item is a range of a file
    uint32_t verdict;
    const SendRules& rules;
    bool may_cut;
    Route want;
  } cases[] = {
      {"a small file", MiB, false, VERDICT_SEND, all, true, Route::kBatch},
      {"a file of --big-min", 64 * MiB, false, VERDICT_SEND, all, true, Route::kAlone},
      {"a file of --range-min", 128 * MiB, false, VERDICT_SEND, all, true, Route::kRanges},
      {"a range, whatever its size", MiB, true, VERDICT_SEND, all, true, Route::kAlone},
      {"a partial file resumes here", 1024 * MiB, false, VERDICT_PARTIAL, all, true, Route::kAlone},
      {"a small partial file", MiB, false, VERDICT_PARTIAL, all, true, Route::kAlone},
      {"too small for two ranges", 128 * MiB, false, VERDICT_SEND, all, false, Route::kAlone},
      {"one connection", 1024 * MiB, false, VERDICT_SEND, one_connection, true, Route::kAlone},
      {"without ranges", 1024 * MiB, false, VERDICT_SEND, no_ranges, true, Route::kAlone},
      {"without resuming, ranges still", 1024 * MiB, false, VERDICT_SEND, no_resume, true,
       Route::kRanges},
      {"without resuming, uncut", 1024 * MiB, false, VERDICT_SEND, no_resume, false, Route::kBatch},
      {"without resuming, large", 100 * MiB, false, VERDICT_SEND, no_resume, true, Route::kBatch},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WorkItem item;
    item.facts.size = c.size;
    if (c.range) item.split = std::make_shared<SplitFile>();
    EXPECT_EQ(route_of(item, c.verdict, c.rules, c.may_cut), c.want);
  }
  // Whole files that may be cut are popped with a hold, ranges only where they are agreed.
  EXPECT_EQ(pop_rules(all, false).hold_from, 128 * MiB);
  EXPECT_TRUE(pop_rules(all, false).ranges);
  EXPECT_EQ(pop_rules(one_connection, false).hold_from, UINT64_MAX);
  EXPECT_FALSE(pop_rules(no_ranges, false).ranges);
  EXPECT_EQ(pop_rules(no_ranges, false).hold_from, UINT64_MAX);
  EXPECT_TRUE(pop_rules(all, true).holding);
}

// The real programs: a file larger than --range-min goes over four connections in ranges and
// arrives byte for byte; with --no-ranges it travels on one.
TEST(RangeEndToEnd, CopiesAFileInRangesOverSeveralConnections) {
  TempDir src, dest;
  const std::string content = test::make_content(24 * MiB + 7, 11);
  test::write_file(src / "big.bin", content);
  test::write_file(src / "small.txt", "in a batch");
  test::ServerProcess server(dest.path());
  const std::vector<std::string> args = {"-h",        "127.0.0.1", "-p", std::to_string(server.port()),
                                         "-s",        src.path(),  "-n", "4",
                                         "--range-min", "8388608"};
  test::RunResult run = test::run_client(args);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(test::read_file(dest / "big.bin") == content);
  EXPECT_EQ(test::read_file(dest / "small.txt"), "in a batch");
  EXPECT_NE(run.out.find("[thread] Sent (in 4 ranges): big.bin\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Files: 2 sent"), std::string::npos) << run.out;
  EXPECT_TRUE(test::wait_until(
      [&] {
        return server.process().out().find("Saved (from 4 ranges): " + dest.path() +
                                           "/big.bin\n") != std::string::npos;
      },
      10000))
      << server.process().out();
  EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});

  TempDir whole;
  test::ServerProcess other(whole.path());
  std::vector<std::string> plain = args;
  plain[3] = std::to_string(other.port());
  plain.insert(plain.end(), {"--no-ranges", "--big-min", "8388608"});
  run = test::run_client(plain);
  ASSERT_EQ(run.status, 0) << run.out << run.err;
  EXPECT_TRUE(test::read_file(whole / "big.bin") == content);
  EXPECT_NE(run.out.find("[thread] Sent (large file): big.bin\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("range"), std::string::npos) << run.out;
}

// Every range of a file that cannot be stored fails: the file counts once, as failed, with a
// line naming it, and the run's status says so.
TEST(RangeEndToEnd, AFileWhoseRangesFailCountsOnceAsFailed) {
  TempDir src, dest;
  test::write_file(src / "big.bin", test::make_content(12 * MiB, 12));
  test::write_file(src / "small.txt", "in a batch");
  test::write_file(dest / "big.bin/in the way", "a directory where the file goes");
  test::ServerProcess server(dest.path());
  test::RunResult run = test::run_client({"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                          "-s", src.path(), "-n", "3", "--range-min", "4194304"});
  EXPECT_EQ(run.status, 1) << run.out << run.err;
  EXPECT_NE(run.err.find("Not sent: big.bin: a range of it failed\n"), std::string::npos)
      << run.err;
  EXPECT_NE(run.out.find("1 stored, 0 already current, 1 failed on the receiver"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Files: 1 sent"), std::string::npos) << run.out;
  EXPECT_EQ(test::read_file(dest / "small.txt"), "in a batch");
  EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace korrin
