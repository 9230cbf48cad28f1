/*
 * Checks the quick checksum, taken by path, by descriptor and from memory, against fixed values
 * and against a second computation written out below. Contents are built in memory, written to a
 * temporary directory and hashed from there. The cases pin down which bytes count: the first 4096
 * and, above 8192 bytes, the last 4096, with the caller's size as the starting value.
 */
#include "common/checksum.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include "test_util.h"

namespace korrin {
namespace {

// With mod 251 the pattern does not repeat in step with 4096-byte blocks: byte 4096 is 80, not 0,
// so a block read from the wrong offset shows.
std::string modulo_bytes(size_t n, int mod) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i % mod);
  return s;
}

// Fold the bytes the checksum samples, straight from its definition, as an independent check.
uint64_t reference(const std::string& content) {
  // The arithmetic wraps modulo 2^64 by design. Empty content starts at 0 and folds nothing, so
  // its checksum is 0.
  uint64_t h = content.size() * 0x9E3779B97F4A7C15ull;
  auto fold = [&](size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) h = h * 0x880355F21E15D8C5ull + (unsigned char)content[i];
  };
  fold(0, std::min<size_t>(4096, content.size()));
  // At 8193 bytes the tail starts at 4097, which leaves out byte 4096 alone. At exactly 8192 there
  // is no tail, so the whole second half goes unsampled.
  if (content.size() > 8192) fold(content.size() - 4096, content.size());
  return h;
}

TEST(QuickChecksum, PublishedCheckValues) {
  test::TempDir dir;
  struct Case {
    const char* name;
    std::string content;
    uint64_t expected;
  } cases[] = {
      {"empty", "", 0},
      {"abc", "abc", 0x43E80E4A8DBCBF49ull},
      {"10000 bytes of i mod 251", modulo_bytes(10000, 251), 0x31B10A379FD2E730ull},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string path = dir / c.name;
    test::write_file(path, c.content);
    EXPECT_EQ(quick_checksum(path.c_str(), c.content.size()), c.expected);
    int fd = open(path.c_str(), O_RDONLY);
    EXPECT_EQ(quick_checksum_fd(fd, c.content.size()), c.expected);
    close(fd);
    EXPECT_EQ(quick_checksum_buffer(reinterpret_cast<const unsigned char*>(c.content.data()),
                                    c.content.size()),
              c.expected);
  }
}

TEST(QuickChecksum, SamplesOnlyHeadAndTail) {
  test::TempDir dir;
  struct Case {
    const char* name;
    size_t size;
    size_t flip;       // offset of a byte changed in the second file
    bool same;         // whether the checksums must still agree
  } cases[] = {
      {"8192: byte 4096 is not sampled", 8192, 4096, true},
      {"8192: byte 8191 is not sampled", 8192, 8191, true},
      {"8193: byte 4096 is not sampled", 8193, 4096, true},
      {"8193: byte 4097 starts the tail", 8193, 4097, false},
      {"8193: last byte is sampled", 8193, 8192, false},
      {"100000: the middle is not sampled", 100000, 50000, true},
      {"100000: first byte is sampled", 100000, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string a = test::make_content(c.size, 7);
    std::string b = a;
    // XOR with a non-zero constant changes the byte whatever its value, so the two files are sure
    // to differ at this offset.
    b[c.flip] = char(b[c.flip] ^ 0x5A);
    test::write_file(dir / "a", a);
    test::write_file(dir / "b", b);
    uint64_t ha = quick_checksum((dir / "a").c_str(), c.size);
    uint64_t hb = quick_checksum((dir / "b").c_str(), c.size);
    EXPECT_EQ(ha, reference(a));
    EXPECT_EQ(quick_checksum_buffer(reinterpret_cast<const unsigned char*>(a.data()), c.size), ha);
    EXPECT_EQ(hb, reference(b));
    EXPECT_EQ(ha == hb, c.same);
  }
}

TEST(QuickChecksum, HighBytesFoldUnsigned) {
  test::TempDir dir;
  std::string content;
  // The counter is an int because a char could not count past 0xFF and end the loop.
  for (int i = 0x80; i <= 0xFF; ++i) content.push_back(char(i));
  test::write_file(dir / "high", content);
  uint64_t expected = content.size() * 0x9E3779B97F4A7C15ull;
  for (int i = 0x80; i <= 0xFF; ++i) expected = expected * 0x880355F21E15D8C5ull + uint64_t(i);
  EXPECT_EQ(quick_checksum((dir / "high").c_str(), content.size()), expected);
}

TEST(QuickChecksum, SizeComesFromCallerAndTailFromRealEnd) {
  test::TempDir dir;
  std::string content = test::make_content(20000, 3);
  test::write_file(dir / "f", content);
  // Same samples, different sizes: the size alone tells them apart.
  EXPECT_NE(quick_checksum((dir / "f").c_str(), 20000), quick_checksum((dir / "f").c_str(), 20001));
  // A recorded size larger than the file: the tail is still the file's last 4096 bytes.
  uint64_t h = 30000 * 0x9E3779B97F4A7C15ull;
  for (size_t i = 0; i < 4096; ++i) h = h * 0x880355F21E15D8C5ull + (unsigned char)content[i];
  // The tail starts at 15904, counted from the real end, not at 25904 as the recorded size of
  // 30000 would suggest.
  for (size_t i = 20000 - 4096; i < 20000; ++i) {
    h = h * 0x880355F21E15D8C5ull + (unsigned char)content[i];
  }
  EXPECT_EQ(quick_checksum((dir / "f").c_str(), 30000), h);
  EXPECT_EQ(quick_checksum((dir / "missing").c_str(), 20000), 0u);
}

}  // namespace
}  // namespace korrin
