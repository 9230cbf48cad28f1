// Delta transfers (CAP_DELTA): the block signatures both sides compute, the sender's matcher
// and the receiver's builder, with small blocks so that every path of the search is reached
// by files of a few KiB.
#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/delta_matcher.h"
#include "common/block_signature.h"
#include "common/content_hash.h"
#include "common/io.h"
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

TEST(BlockSignature, SignaturesOnOneThreadAndManyAgree) {
  TempDir dir;
  const std::string content = make_content(64 * 700 + 13, 5);  // a short last block
  write_file(dir / "f", content);
  UniqueFd fd(open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  std::vector<BlockSig> one, many, part;
  ASSERT_TRUE(compute_signatures(fd.get(), content.size(), 64, 0, 100000, 1, &one));
  ASSERT_TRUE(compute_signatures(fd.get(), content.size(), 64, 0, 100000, 4, &many));
  ASSERT_EQ(one.size(), 701u);
  ASSERT_EQ(many.size(), one.size());
  for (size_t i = 0; i < one.size(); ++i) {
    const size_t len = i + 1 < one.size() ? 64 : 13;
    ASSERT_EQ(one[i].weak, weak_sum(content.data() + i * 64, len)) << i;
    ASSERT_EQ(one[i].strong, strong_sum(content.data() + i * 64, len)) << i;
    ASSERT_EQ(many[i].weak, one[i].weak) << i;
    ASSERT_EQ(many[i].strong, one[i].strong) << i;
  }
  // A run in the middle, and one that passes the end.
  ASSERT_TRUE(compute_signatures(fd.get(), content.size(), 64, 650, 500, 2, &part));
  ASSERT_EQ(part.size(), 51u);
  EXPECT_EQ(part[0].strong, one[650].strong);
  // A copy shorter than it was said to be gives nothing.
  std::vector<BlockSig> none;
  errno = 0;
  EXPECT_FALSE(compute_signatures(fd.get(), content.size() + 100, 64, 0, 1000, 3, &none));
  EXPECT_EQ(errno, EIO);
  EXPECT_TRUE(none.empty());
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
  EXPECT_FALSE(b.copy(1, 2));
  EXPECT_EQ(errno, EIO);
}

}  // namespace
}  // namespace korrin
