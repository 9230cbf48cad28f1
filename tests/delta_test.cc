// Delta transfers (CAP_DELTA): the block signatures both sides compute, the sender's matcher
// and the receiver's builder, with small blocks so that every path of the search is reached
// by files of a few KiB.
#include <fcntl.h>
#include <sys/stat.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/delta_matcher.h"
#include "common/block_signature.h"
#include "common/content_hash.h"
#include "common/delta_format.h"
#include "common/io.h"
#include "local_session.h"
#include "server/delta_builder.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::make_content;
using test::TempDir;
using test::write_file;

TEST(BlockSignature, WeakSumOfAWorkedExample) {
  // "abc": a = 97 + 98 + 99 = 294, b = 3 * 97 + 2 * 98 + 99 = 586.
  EXPECT_EQ(weak_sum("abc", 3), 294u | (586u << 16));
  // Both halves are modulo 2^16: 300 bytes of 0xFF sum to 76500 (0x12AD4), and b to
  // 255 * (300 * 301 / 2) = 11513250 (0xAFADA2).
  const std::string ff(300, '\xff');
  EXPECT_EQ(weak_sum(ff.data(), ff.size()), 0x2AD4u | (0xADA2u << 16));
}

TEST(BlockSignature, RollingEqualsComputingAfresh) {
  const std::string data = make_content(5000, 3);
  const auto* bytes = reinterpret_cast<const uint8_t*>(data.data());
  for (size_t window : {1, 2, 7, 64, 1000}) {
    SCOPED_TRACE(window);
    RollingSum sum;
    sum.init(bytes, window);
    for (size_t p = 0; p + window < data.size(); ++p) {
      ASSERT_EQ(sum.value(), weak_sum(bytes + p, window)) << "at " << p;
      sum.roll(bytes[p], bytes[p + window]);
    }
  }
}

TEST(BlockSignature, BlockSizeFromTheCopysSize) {
  const struct {
    uint64_t size;
    uint32_t block;
  } cases[] = {
      {0, 0},                              // nothing to cut
      {1, 4096},                           // the least block
      {uint64_t(256) << 20, 4096},         // 65536 blocks of 4 KiB
      {(uint64_t(256) << 20) + 1, 8192},   // one byte more needs larger blocks
      {uint64_t(1) << 30, 16384},          // 1 GiB
      {uint64_t(8) << 30, 131072},         // 8 GiB
      {uint64_t(64) << 30, 1u << 20},      // the largest copy with a delta
      {(uint64_t(64) << 30) + 1, 0},       // past it: blocks would pass 1 MiB
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    EXPECT_EQ(delta_block_size(c.size), c.block);
    if (c.block != 0) {
      EXPECT_LE(delta_block_count(c.size, c.block), DELTA_MAX_BLOCKS);
    }
  }
}

// Enough blocks that four threads each get a run of their own (a thread takes at least 512).
TEST(BlockSignature, SignaturesOnOneThreadAndManyAgree) {
  TempDir dir;
  constexpr size_t kBlocks = 4 * 512 + 53;
  const std::string content = make_content(64 * (kBlocks - 1) + 13, 5);  // a short last block
  write_file(dir / "f", content);
  UniqueFd fd(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<BlockSig> one, many, part;
  ASSERT_TRUE(compute_signatures(fd.get(), content.size(), 64, 0, 100000, 1, &one));
  ASSERT_TRUE(compute_signatures(fd.get(), content.size(), 64, 0, 100000, 4, &many));
  ASSERT_EQ(one.size(), kBlocks);
  ASSERT_EQ(many.size(), one.size());
  for (size_t i = 0; i < one.size(); ++i) {
    const size_t len = i + 1 < one.size() ? 64 : 13;
    ASSERT_EQ(uint64_t(one[i].weak), weak_sum(content.data() + i * 64, len)) << i;
    ASSERT_EQ(uint64_t(one[i].strong), strong_sum(content.data() + i * 64, len)) << i;
    ASSERT_EQ(uint64_t(many[i].weak), uint64_t(one[i].weak)) << i;
    ASSERT_EQ(uint64_t(many[i].strong), uint64_t(one[i].strong)) << i;
  }
  // A run in the middle on two threads, appended after what the vector holds, that passes the
  // end.
  part.push_back(BlockSig{1, 2});
  ASSERT_TRUE(compute_signatures(fd.get(), content.size(), 64, 1000, 5000, 2, &part));
  ASSERT_EQ(part.size(), 1 + kBlocks - 1000);
  EXPECT_EQ(uint64_t(part[0].strong), 2u);
  for (size_t i = 1; i < part.size(); ++i) {
    ASSERT_EQ(uint64_t(part[i].strong), uint64_t(one[999 + i].strong)) << i;
  }
  // A copy shorter than it was said to be gives nothing, on one thread or several (the last
  // run is the one that fails).
  for (int threads : {1, 3}) {
    SCOPED_TRACE(threads);
    std::vector<BlockSig> none;
    errno = 0;
    EXPECT_FALSE(compute_signatures(fd.get(), content.size() + 100, 64, 0, 100000, threads,
                                    &none));
    EXPECT_EQ(errno, EIO);
    EXPECT_TRUE(none.empty());
  }
}

// One operation as the matcher handed it on.
struct Op {
  bool copy;
  uint64_t first;
  uint32_t count;
  std::string bytes;
};

class RecordingSink : public DeltaSink {
 public:
  bool copy(uint64_t first, uint32_t count) override {
    EXPECT_GE(count, 1u);
    ops.push_back(Op{true, first, count, {}});
    return true;
  }
  bool literal(const char* data, size_t n) override {
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, DELTA_LITERAL_MAX);
    ops.push_back(Op{false, 0, 0, std::string(data, n)});
    return true;
  }
  std::vector<Op> ops;
};

// The old and the new file on disk, the delta between them, and the new file built from it.
struct DeltaRun {
  std::vector<Op> ops;
  MatchStats stats;
  std::string built;
  bool hashes_agree = false;
};

DeltaRun run_delta(const TempDir& dir, const std::string& old_content,
                   const std::string& new_content, uint32_t bs) {
  DeltaRun r;
  write_file(dir / "old", old_content);
  write_file(dir / "new", new_content);
  UniqueFd old_fd(open((dir / "old").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd new_fd(open((dir / "new").c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<BlockSig> sigs;
  EXPECT_TRUE(compute_signatures(old_fd.get(), old_content.size(), bs, 0, UINT32_MAX, 2, &sigs));
  SignatureIndex index(std::move(sigs), bs, old_content.size());
  RecordingSink sink;
  ContentHash sent;
  EXPECT_TRUE(match_file(new_fd.get(), new_content.size(), index, &sink, &sent, &r.stats));
  r.ops = sink.ops;

  UniqueFd out(open((dir / "built").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ContentHash got;
  DeltaBuilder b(old_fd.get(), old_content.size(), bs, out.get(), new_content.size(), &got);
  for (const Op& op : r.ops) {
    if (op.copy) {
      EXPECT_GE(b.copy_len(op.first, op.count), 0);
      EXPECT_TRUE(b.copy(op.first, op.count));
    } else {
      EXPECT_TRUE(b.literal(op.bytes.data(), op.bytes.size()));
    }
  }
  EXPECT_TRUE(b.settle());
  EXPECT_EQ(b.remaining(), 0u);
  r.built = test::read_file(dir / "built");
  uint8_t a[CONTENT_HASH_SIZE], c[CONTENT_HASH_SIZE], want[CONTENT_HASH_SIZE];
  sent.digest(a);
  got.digest(c);
  content_hash_of(new_content.data(), new_content.size(), want);
  r.hashes_agree = memcmp(a, want, sizeof a) == 0 && memcmp(c, want, sizeof c) == 0;
  return r;
}

TEST(DeltaMatcher, BuildsEveryKindOfChangeExactly) {
  constexpr uint32_t bs = 64;
  const std::string old_content = make_content(64 * 400 + 21, 11);  // 25621 bytes
  const std::string other = make_content(30000, 99);
  auto changed_at = [&](size_t at, size_t n) {
    std::string s = old_content;
    for (size_t i = 0; i < n; ++i) s[at + i] = char(s[at + i] ^ 0x5A);
    return s;
  };
  const struct {
    const char* name;
    std::string content;
    uint64_t literal_max;  // at most this many bytes travel as they are
  } cases[] = {
      {"identical", old_content, 0},
      {"change at the start", changed_at(0, 10), bs},
      {"change in the middle", changed_at(12800, 200), 200 + 2 * bs},
      {"change at the end", changed_at(old_content.size() - 5, 5), bs + 21},
      {"insertion", old_content.substr(0, 1000) + "INSERTED BYTES" + old_content.substr(1000),
       14 + 2 * bs},
      {"insertion at the start", "xyz" + old_content, 3 + bs},
      {"deletion", old_content.substr(0, 3000) + old_content.substr(3333), 2 * bs},
      {"truncation", old_content.substr(0, 64 * 156), 0},
      {"truncation inside a block", old_content.substr(0, 64 * 156 + 30), 30},
      {"growth", old_content + other.substr(0, 5000), 5000 + 21},
      {"blocks moved about",
       old_content.substr(12800, 6400) + old_content.substr(0, 12800) + old_content.substr(19200),
       2 * bs},
      {"complete change", other, other.size()},
      {"empty file", "", 0},
      {"shorter than a block", old_content.substr(0, 40), 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const DeltaRun r = run_delta(dir, old_content, c.content, bs);
    EXPECT_EQ(r.built, c.content);
    EXPECT_TRUE(r.hashes_agree);
    EXPECT_EQ(r.stats.matched + r.stats.literal, c.content.size());
    EXPECT_LE(r.stats.literal, c.literal_max);
  }
}

TEST(DeltaMatcher, ConsecutiveBlocksGoAsOneReferenceAndLiteralsInRunsOfAChunk) {
  TempDir dir;
  const std::string old_content = make_content(64 * 100, 1);
  const DeltaRun same = run_delta(dir, old_content, old_content, 64);
  ASSERT_EQ(same.ops.size(), 1u);
  EXPECT_TRUE(same.ops[0].copy);
  EXPECT_EQ(same.ops[0].first, 0u);
  EXPECT_EQ(same.ops[0].count, 100u);
  // 2.5 MiB of new bytes before the copy's blocks: three literal runs, then the reference.
  const std::string fresh = make_content((size_t(5) << 20) / 2, 77);
  const DeltaRun r = run_delta(dir, old_content, fresh + old_content, 64);
  EXPECT_EQ(r.built, fresh + old_content);
  ASSERT_EQ(r.ops.size(), 4u);
  EXPECT_EQ(r.ops[0].bytes.size(), DELTA_LITERAL_MAX);
  EXPECT_EQ(r.ops[1].bytes.size(), DELTA_LITERAL_MAX);
  EXPECT_EQ(r.ops[2].bytes.size(), fresh.size() - 2 * DELTA_LITERAL_MAX);
  EXPECT_TRUE(r.ops[3].copy);
}

TEST(DeltaMatcher, ALongRunOfBlocksGoesAsReferencesOfAtMost8MiB) {
  // A large file that changed little still sends something every 8 MiB it matches: a receiver
  // with a --timeout hears from the sender while the rest is read.
  TempDir dir;
  constexpr uint32_t bs = 4096;
  const std::string old_content = make_content(size_t(20) << 20, 5);
  const DeltaRun r = run_delta(dir, old_content, old_content, bs);
  EXPECT_TRUE(r.built == old_content);
  const uint64_t per = (uint64_t(8) << 20) / bs;
  ASSERT_EQ(r.ops.size(), 3u);
  uint64_t next = 0;
  for (const Op& op : r.ops) {
    EXPECT_TRUE(op.copy);
    EXPECT_EQ(op.first, next);
    EXPECT_LE(op.count, per);
    next = op.first + op.count;
  }
  EXPECT_EQ(next, old_content.size() / bs);
}

TEST(DeltaMatcher, AProbeCountsWithoutASink) {
  TempDir dir;
  const std::string old_content = make_content(64 * 50, 8);
  write_file(dir / "old", old_content);
  write_file(dir / "new", old_content.substr(0, 64 * 25) + make_content(64 * 25, 9));
  UniqueFd old_fd(open((dir / "old").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd new_fd(open((dir / "new").c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<BlockSig> sigs;
  ASSERT_TRUE(compute_signatures(old_fd.get(), old_content.size(), 64, 0, 50, 1, &sigs));
  SignatureIndex index(std::move(sigs), 64, old_content.size());
  MatchStats stats;
  ASSERT_TRUE(match_file(new_fd.get(), 64 * 50, index, nullptr, nullptr, &stats));
  EXPECT_EQ(stats.matched, 64u * 25);
  EXPECT_EQ(stats.literal, 64u * 25);
  // A file shorter than the bytes to match fails.
  errno = 0;
  EXPECT_FALSE(match_file(new_fd.get(), 64 * 60, index, nullptr, nullptr, &stats));
  EXPECT_EQ(errno, EIO);
}

TEST(DeltaBuilder, RefusesReferencesOutsideTheCopyOrPastTheFile) {
  TempDir dir;
  write_file(dir / "copy", make_content(1000, 4));  // blocks of 64: 15 full and one of 40
  UniqueFd copy(open((dir / "copy").c_str(), O_RDONLY | O_CLOEXEC));
  UniqueFd out(open((dir / "out").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ContentHash hash;
  DeltaBuilder b(copy.get(), 1000, 64, out.get(), 500, &hash);
  const struct {
    const char* name;
    uint64_t first;
    uint64_t count;
    int64_t len;
  } cases[] = {
      {"one block", 0, 1, 64},
      {"the short last block", 15, 1, 40},
      {"no blocks", 3, 0, -1},
      {"past the last block", 16, 1, -1},
      {"running past the last block", 14, 3, -1},
      {"a count that wraps", 2, UINT64_MAX, -1},
      {"a first block that wraps", UINT64_MAX, 2, -1},
      {"more than the file's size", 0, 8, -1},  // 512 bytes of a 500-byte file
      {"exactly the file's size", 0, 7, 448},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(b.copy_len(c.first, c.count), c.len);
  }
  errno = 0;
  EXPECT_FALSE(b.copy(16, 1));
  EXPECT_EQ(errno, EINVAL);
  EXPECT_EQ(b.position(), 0u);
  std::string big(501, 'x');
  EXPECT_FALSE(b.literal(big.data(), big.size()));
  EXPECT_EQ(b.position(), 0u);
  // A copy that is shorter than it was said to be (it shrank since its signatures).
  ASSERT_EQ(ftruncate(UniqueFd(open((dir / "copy").c_str(), O_WRONLY | O_CLOEXEC)).get(), 100), 0);
  errno = 0;
  // The copy may still be under way when copy() returns: settle() tells.
  EXPECT_FALSE(b.copy(1, 2) && b.settle());
  EXPECT_EQ(errno, EIO);
  EXPECT_FALSE(b.settle());
  EXPECT_FALSE(b.copy(0, 1));  // a failed output takes nothing more
}

TEST(DeltaBuilder, CopiesOnThreadsInTheFilesOrder) {
  // Pieces of 1 MiB, many more than the builder keeps under way, taken from all over the copy
  // and mixed with literals: on any number of threads the file and its hash come out whole.
  constexpr uint32_t bs = 4096;
  const std::string copy_content = make_content(size_t(9) << 20 | 123, 21);  // a short last block
  const uint64_t blocks = (copy_content.size() + bs - 1) / bs;
  const std::string lit_a = make_content(5000, 22), lit_b = make_content(77, 23);
  struct Step {
    uint64_t first, count;  // count 0: literal `bytes`
    const std::string* bytes;
  };
  const Step steps[] = {
      {1000, 1000, nullptr},  // 4000 KiB from the middle
      {0, 0, &lit_a},
      {0, 1, nullptr},
      {3, 1500, nullptr},
      {0, 0, &lit_b},
      {blocks - 1, 1, nullptr},  // the short last block
      {2000, blocks - 2001, nullptr},
  };
  std::string want;
  for (const Step& st : steps) {
    if (st.count == 0) {
      want += *st.bytes;
    } else {
      want += copy_content.substr(st.first * bs, st.count * bs);
    }
  }
  TempDir dir;
  write_file(dir / "copy", copy_content);
  UniqueFd copy(open((dir / "copy").c_str(), O_RDONLY | O_CLOEXEC));
  uint8_t want_hash[CONTENT_HASH_SIZE];
  content_hash_of(want.data(), want.size(), want_hash);
  for (int threads : {0, 1, 2, 4}) {
    SCOPED_TRACE(threads);
    UniqueFd out(open((dir / "out").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    ContentHash hash;
    {
      DeltaBuilder b(copy.get(), copy_content.size(), bs, out.get(), want.size(), &hash, threads);
      for (const Step& st : steps) {
        if (st.count == 0) {
          ASSERT_TRUE(b.literal(st.bytes->data(), st.bytes->size()));
        } else {
          ASSERT_TRUE(b.copy(st.first, st.count));
        }
      }
      ASSERT_TRUE(b.settle());
      EXPECT_EQ(b.remaining(), 0u);
    }
    EXPECT_TRUE(test::read_file(dir / "out") == want);
    uint8_t got[CONTENT_HASH_SIZE];
    hash.digest(got);
    EXPECT_EQ(memcmp(got, want_hash, sizeof got), 0);
  }
}

}  // namespace
}  // namespace korrin

// The receiver's side on the wire, and the real programs: in a namespace of its own so that
// the helpers above stay apart.
namespace korrin {
namespace {

using test::LocalSession;

constexpr uint32_t kDeltaCaps =
    CAP_RESULTS | CAP_HASH | CAP_META | CAP_SKIP | CAP_RESUME | CAP_DELTA;

void greet(LocalSession& s, uint32_t caps, uint32_t want) {
  s.send(test::conn_options() + test::hello(caps));
  HelloRecord reply{};
  const std::string got = s.recv(sizeof reply);
  ASSERT_EQ(got.size(), sizeof reply);
  memcpy(&reply, got.data(), sizeof reply);
  ASSERT_EQ(reply.caps, want);
}

std::string sig_request(const std::string& name, uint64_t copy_size, uint32_t first,
                        uint32_t count) {
  std::string out;
  encode_sig_request(copy_size, first, count, name, &out);
  return out;
}

// Reads one signature reply from the session.
SigAnswer read_sigs(LocalSession& s) {
  SigAnswer a;
  const std::string head = s.recv(sizeof(ExtHeader));
  EXPECT_EQ(head.size(), sizeof(ExtHeader));
  ExtHeader h{};
  memcpy(&h, head.data(), sizeof h);
  EXPECT_EQ(h.magic, MAGIC_SIG_REPLY);
  const std::string body = s.recv(h.length);
  EXPECT_EQ(decode_sig_reply(body, &a), nullptr);
  return a;
}

std::string delta_header(const std::string& name, uint64_t file_size, uint64_t copy_size) {
  DeltaHeader h{};
  h.magic = MAGIC_DELTA;
  h.length = DELTA_FIXED_LENGTH + uint32_t(name.size());
  h.file_size = file_size;
  h.copy_size = copy_size;
  h.mode = 0100644;
  h.mtime_sec = 1609459200;
  h.block_size = delta_block_size(copy_size);
  h.name_len = uint32_t(name.size());
  return test::bytes_of(h) + name;
}

std::string trailer_of(const std::string& content) {
  FileTrailer t{MAGIC_TRAILER, TRAILER_LENGTH, 0100644, 0, 1609459200, 0, 0, {}};
  content_hash_of(content.data(), content.size(), t.hash);
  return test::bytes_of(t);
}

std::string copy_op(uint64_t first, uint32_t count) {
  return test::bytes_of(DeltaOp{DELTA_OP_COPY, count, first});
}
std::string data_op(const std::string& bytes) {
  return test::bytes_of(DeltaOp{DELTA_OP_DATA, uint32_t(bytes.size()), bytes.size()}) + bytes;
}

TEST(DeltaSession, GrantedOnlyWithWhatItReliesOn) {
  TempDir dest;
  const struct {
    uint32_t asked;
    bool granted;
  } cases[] = {
      {kDeltaCaps, true},
      {kDeltaCaps & ~CAP_SKIP, false},    // the verdict that offers a delta
      {kDeltaCaps & ~CAP_RESUME, false},  // a large file's command
      {kDeltaCaps & ~CAP_RESULTS, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.asked);
    LocalSession s(dest.path());
    s.send(test::conn_options() + test::hello(c.asked));
    HelloRecord reply{};
    const std::string got = s.recv(sizeof reply);
    ASSERT_EQ(got.size(), sizeof reply);
    memcpy(&reply, got.data(), sizeof reply);
    EXPECT_EQ((reply.caps & CAP_DELTA) != 0, c.granted);
  }
}

TEST(DeltaSession, BuildsTheFileFromTheCopyAndLiterals) {
  TempDir dest;
  const std::string old_content = make_content(3 * 4096 + 100, 21);
  write_file(dest / "f", old_content);
  // Block 1 replaced, and 7 bytes after the copy's end.
  const std::string fresh(4096, 'N');
  const std::string want = old_content.substr(0, 4096) + fresh +
                           old_content.substr(8192) + "appended";
  LocalSession s(dest.path());
  greet(s, kDeltaCaps, kDeltaCaps);
  s.send(sig_request("f", old_content.size(), 0, 100));
  const SigAnswer a = read_sigs(s);
  ASSERT_EQ(a.status, SIG_OK);
  EXPECT_EQ(a.block_size, 4096u);
  ASSERT_EQ(a.sigs.size(), 4u);
  EXPECT_EQ(uint64_t(a.sigs[3].strong), strong_sum(old_content.data() + 12288, 100));
  // Another size than the copy's: no signatures.
  s.send(sig_request("f", old_content.size() + 1, 0, 100));
  EXPECT_EQ(read_sigs(s).status, SIG_NO_COPY);
  s.send(delta_header("f", want.size(), old_content.size()) + copy_op(0, 1) + data_op(fresh) +
         copy_op(2, 2) + data_op("appended") + trailer_of(want) + test::done_record());
  const auto results = test::parse_results(s.rest());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.at(0).first, RESULT_STORED) << results.at(0).second;
  EXPECT_EQ(test::read_file(dest / "f"), want);
  EXPECT_TRUE(test::temp_files(dest.path()).empty());
}

// A copy of more blocks than one thread takes (512): the session computes their signatures
// on several threads, as the client would match them.
TEST(DeltaSession, SignaturesOfALargeCopyComeInBlockOrder) {
  TempDir dest;
  const std::string content = make_content(4096 * 2100 + 7, 25);
  write_file(dest / "big", content);
  LocalSession s(dest.path());
  greet(s, kDeltaCaps, kDeltaCaps);
  s.send(sig_request("big", content.size(), 3, 2100));
  const SigAnswer a = read_sigs(s);
  ASSERT_EQ(a.status, SIG_OK);
  ASSERT_EQ(a.block_size, 4096u);
  ASSERT_EQ(a.sigs.size(), 2098u);  // blocks 3 to 2100, the last of 7 bytes
  for (size_t i = 0; i < a.sigs.size(); ++i) {
    const size_t at = (3 + i) * 4096;
    const size_t len = std::min<size_t>(4096, content.size() - at);
    ASSERT_EQ(uint64_t(a.sigs[i].weak), weak_sum(content.data() + at, len)) << i;
    ASSERT_EQ(uint64_t(a.sigs[i].strong), strong_sum(content.data() + at, len)) << i;
  }
  s.send(test::done_record());
  s.rest();
}

// A delta that takes every block of a copy with another name outside: the copy's inode keeps
// its mode and time, and the name in the destination gets a file of its own.
TEST(DeltaSession, AHardLinkedCopyIsReplacedNotChangedInPlace) {
  TempDir root;
  const std::string content = make_content(2 * 4096 + 10, 23);
  write_file(root / "outside", content);
  ASSERT_EQ(::chmod((root / "outside").c_str(), 0640), 0);
  ASSERT_TRUE(test::set_mtime(root / "outside", 1500000000, 0));
  ASSERT_EQ(::mkdir((root / "dest").c_str(), 0755), 0);
  ASSERT_EQ(::link((root / "outside").c_str(), (root / "dest/f").c_str()), 0);
  LocalSession s(root / "dest");
  greet(s, kDeltaCaps, kDeltaCaps);
  s.send(delta_header("f", content.size(), content.size()) + copy_op(0, 3) +
         trailer_of(content) + test::done_record());
  const auto results = test::parse_results(s.rest());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.at(0).first, RESULT_STORED) << results.at(0).second;
  struct stat out{}, in{};
  ASSERT_EQ(::stat((root / "outside").c_str(), &out), 0);
  ASSERT_EQ(::stat((root / "dest/f").c_str(), &in), 0);
  EXPECT_EQ(out.st_mode & 07777, 0640u);
  EXPECT_EQ(out.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(out.st_nlink, 1u);
  EXPECT_EQ(in.st_mode & 07777, 0644u);
  EXPECT_EQ(in.st_mtim.tv_sec, 1609459200);
  EXPECT_EQ(test::read_file(root / "dest/f"), content);
}

// A name of the server's own files is refused in step, as on every other path.
TEST(DeltaSession, AReservedNameFailsTheFileInStep) {
  TempDir dest;
  const std::string content = make_content(4096, 24);
  const std::string name = ".f.korrin-part.1.2.3";
  write_file(dest / name, content);
  LocalSession s(dest.path());
  greet(s, kDeltaCaps, kDeltaCaps);
  s.send(delta_header(name, content.size(), content.size()) + copy_op(0, 1) +
         trailer_of(content) + test::done_record());
  const auto results = test::parse_results(s.rest());
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results.at(0).first, RESULT_FAILED);
  EXPECT_NE(results.at(0).second.find("reserved"), std::string::npos) << results.at(0).second;
}

TEST(DeltaSession, ACopyThatChangesWhileReadFailsTheFileAndLeavesNothing) {
  TempDir dest;
  const std::string old_content = make_content(4 * 4096, 22);
  write_file(dest / "f", old_content);
  LocalSession s(dest.path());
  greet(s, kDeltaCaps, kDeltaCaps);
  s.send(sig_request("f", old_content.size(), 0, 100));
  ASSERT_EQ(read_sigs(s).status, SIG_OK);
  // The copy changes after its signatures, keeping its size: the blocks the delta names are
  // no longer those the sender matched, which only the whole file's hash can tell.
  std::string changed = old_content;
  changed[5000] ^= 1;
  write_file(dest / "f", changed);
  s.send(delta_header("f", old_content.size(), old_content.size()) + copy_op(0, 4) +
         trailer_of(old_content) + test::small_batch("after", "in step") + test::done_record());
  const auto results = test::parse_results(s.rest());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results.at(0).first, RESULT_FAILED);
  EXPECT_EQ(results.at(0).second, "Content does not match the sender's hash");
  EXPECT_EQ(results.at(1).first, RESULT_STORED);
  EXPECT_EQ(test::read_file(dest / "f"), changed);
  EXPECT_TRUE(test::temp_files(dest.path()).empty());
}

TEST(DeltaSession, RecordsThatCannotBeUsedEndTheSessionOrFailTheFile) {
  const std::string old_content = make_content(2 * 4096 + 10, 23);
  const std::string head = delta_header("f", 5000, old_content.size());
  DeltaHeader wrong_block{};
  memcpy(&wrong_block, head.data(), sizeof wrong_block);
  wrong_block.block_size = 8192;
  const struct {
    const char* name;
    std::string bytes;
    bool ends;  // the session ends: no result for the delta
    std::string reason;
  } cases[] = {
      {"a reference past the copy", head + copy_op(3, 1), true, ""},
      {"a reference that wraps", head + copy_op(UINT64_MAX, 2), true, ""},
      {"a reference past the file's size", head + copy_op(0, 2), true, ""},
      {"an unknown operation", head + test::bytes_of(DeltaOp{9, 1, 0}), true, ""},
      {"a literal past the file's size", head + data_op(std::string(5001, 'x')), true, ""},
      {"a literal above a chunk", delta_header("f", 4u << 20, old_content.size()) +
                                      test::bytes_of(DeltaOp{DELTA_OP_DATA, BIG_CHUNK_MAX + 1,
                                                             BIG_CHUNK_MAX + 1}),
       true, ""},
      {"a literal of more wire bytes than it holds",
       head + test::bytes_of(DeltaOp{DELTA_OP_DATA, 10, 11}), true, ""},
      {"another block size than the copy's",
       test::bytes_of(wrong_block) + "f" + copy_op(0, 1), true, ""},
      {"cut short", head + copy_op(0, 1).substr(0, 9), true, ""},
      {"a copy of another size", delta_header("f", 10, old_content.size() - 1) + data_op("0123456789") +
                                     trailer_of("0123456789"),
       false, "The copy changed since its signatures"},
      {"a name outside the destination",
       delta_header("../f", 10, old_content.size()) + data_op("0123456789") +
           trailer_of("0123456789"),
       false, "Refused file name outside the destination"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    write_file(dest / "f", old_content);
    {
      LocalSession s(dest.path());
      greet(s, kDeltaCaps, kDeltaCaps);
      s.send(c.bytes + (c.ends ? "" : test::done_record()));
      const auto results = test::parse_results(s.rest());
      if (c.ends) {
        EXPECT_TRUE(results.empty());
      } else {
        ASSERT_EQ(results.size(), 1u);
        EXPECT_EQ(results.at(0).first, RESULT_FAILED);
        EXPECT_EQ(results.at(0).second, c.reason);
      }
    }
    EXPECT_EQ(test::read_file(dest / "f"), old_content);
    EXPECT_TRUE(test::temp_files(dest.path()).empty());
  }
}

TEST(DeltaSession, SignatureRequestsThatCannotBeUsedEndTheSession) {
  TempDir dest;
  write_file(dest / "f", "abc");
  std::string no_name = sig_request("f", 3, 0, 1);
  no_name.resize(no_name.size() - 1);
  SigRequest r{};
  memcpy(&r, no_name.data(), sizeof r);
  r.length -= 1;
  no_name = test::bytes_of(r);
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"no blocks", sig_request("f", 3, 0, 0)},
      {"too many blocks", sig_request("f", 3, 0, DELTA_MAX_BLOCKS + 1)},
      {"no name", no_name},
      {"a NUL in the name", sig_request(std::string("f\0g", 3), 3, 0, 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalSession s(dest.path());
    greet(s, kDeltaCaps, kDeltaCaps);
    s.send(c.bytes);
    EXPECT_EQ(s.rest(), "");
  }
}

// The real programs: a re-sync of one changed file of 3 MiB and a bit.
TEST(DeltaEndToEnd, EveryKindOfChangeArrivesByteForByte) {
  const std::string old_content = make_content(3 * 1048576 + 333, 31);
  auto with = [&](size_t at, const std::string& bytes) {
    std::string s = old_content;
    s.replace(at, bytes.size(), bytes);
    return s;
  };
  const std::string other = make_content(old_content.size(), 32);
  const struct {
    const char* name;
    std::string content;
    bool delta;  // sent as a delta, not whole
  } cases[] = {
      {"change at the start", with(0, "changed"), true},
      {"change in the middle", with(1500000, std::string(20000, 'm')), true},
      {"change at the end", with(old_content.size() - 3, "end"), true},
      {"insertion", old_content.substr(0, 100) + "inserted" + old_content.substr(100), true},
      {"deletion", old_content.substr(0, 2000000) + old_content.substr(2000100), true},
      {"truncation", old_content.substr(0, 2500000), true},
      {"growth", old_content + other.substr(0, 500000), true},
      {"complete change", other, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    write_file(root / "src/d/f.bin", c.content);
    write_file(root / "dst/d/f.bin", old_content);
    ASSERT_TRUE(test::set_mtime(root / "dst/d/f.bin", 1500000000, 0));  // older than the source
    test::ServerProcess server(root / "dst");
    // --delta: the server is on this host, where a changed file goes whole by default.
    const auto r = test::run_client({"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                     "-s", root / "src", "--delta"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(root / "dst/d/f.bin"), c.content);
    EXPECT_EQ(test::count_of(r.out, "Sent (delta"), c.delta ? 1u : 0u) << r.out;
    EXPECT_TRUE(test::temp_files(root / "dst").empty());
  }
}

TEST(DeltaEndToEnd, ALargeFileThatChangedLittleOnASlowDiskOutlastsTheReceiversTimeout) {
  // The client reads its 64 MiB in the matcher's 8 MiB windows, each 200 ms late: matching it
  // takes longer than the server's --timeout of 1 s, yet the server hears from it all along.
  const std::string old_content = make_content(size_t(64) << 20, 41);
  std::string content = old_content;
  content.replace(content.size() - 10, 10, "0123456789");
  TempDir root;
  write_file(root / "src/f.bin", content);
  write_file(root / "dst/f.bin", old_content);
  ASSERT_TRUE(test::set_mtime(root / "dst/f.bin", 1500000000, 0));
  test::ServerProcess server(root / "dst", {"--timeout", "1"});
  const char* asan = getenv("ASAN_OPTIONS");
  // Preloading a library puts it before the sanitizer runtime in a sanitized build.
  const std::vector<std::string> env = {
      std::string("LD_PRELOAD=") + SLOW_READ_PRELOAD, "KORRIN_SLOW_READ_BYTES=4194304",
      "KORRIN_SLOW_READ_MS=200",
      std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":verify_asan_link_order=0"};
  test::Process client({CLIENT_BIN, "-h", "127.0.0.1", "-p", std::to_string(server.port()), "-s",
                        root / "src", "--delta"},
                       env);
  EXPECT_EQ(client.wait(120000), 0) << client.out() << client.err();
  EXPECT_EQ(test::count_of(client.out(), "Sent (delta"), 1u) << client.out();
  EXPECT_TRUE(test::read_file(root / "dst/f.bin") == content);
}

TEST(DeltaEndToEnd, WholeFileChecksumAndEncryption) {
  const std::string old_content = make_content(2 * 1048576, 41);
  std::string new_content = old_content;
  new_content[1000000] ^= 0x20;
  TempDir root;
  const std::string secret = root / "secret";
  test::Process gen({SERVER_BIN, "--gen-secret", secret});
  ASSERT_EQ(gen.wait(10000), 0) << gen.err();
  const struct {
    const char* name;
    std::vector<std::string> opts;
    bool same_time;  // the copy has the source's size and time: only --checksum sees it
    bool delta;
  } cases[] = {
      {"--whole-file", {"--whole-file", "--delta"}, false, false},
      {"--delta-min above the file", {"--delta-min", "4194304", "--delta"}, false, false},
      {"--checksum", {"--checksum", "--delta"}, true, true},
      {"encrypted", {"--secret-file", secret, "--delta"}, false, true},
      {"--plain", {"--plain"}, false, false},
      // Without --delta, a server on this host gets the file whole: that is faster here.
      {"a server on this host", {}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    write_file(t / "src/f", new_content);
    write_file(t / "dst/f", old_content);
    // Two files written in one tick of the file system's clock have the same time: only a
    // time set apart makes the copy differ by time.
    ASSERT_TRUE(test::set_mtime(t / "src/f", 1600000000, 0));
    ASSERT_TRUE(test::set_mtime(t / "dst/f", c.same_time ? 1600000000 : 1500000000, 0));
    const bool tls = !c.opts.empty() && c.opts[0] == "--secret-file";
    test::ServerProcess server(t / "dst", tls ? std::vector<std::string>{"--secret-file", secret}
                                              : std::vector<std::string>{});
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                     "-s", t / "src"};
    args.insert(args.end(), c.opts.begin(), c.opts.end());
    const auto r = test::run_client(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(test::read_file(t / "dst/f"), new_content);
    EXPECT_EQ(test::count_of(r.out, "Sent (delta"), c.delta ? 1u : 0u) << r.out;
  }
}

}  // namespace
}  // namespace korrin
