// Giving back the part of an existing copy that matched: by copy_file_range, through the buffer
// where that is refused, or from memory for a copy read whole; and a failure, never a short
// file, when the copy ends first.
#include "server/existing_copy.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/checksum.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::TempDir;

TEST(ExistingCopy, CopyPrefixWritesTheCopysFirstBytesAtTheFileOffset) {
  struct Case {
    const char* name;
    size_t size;      // the copy's size as it was looked at
    size_t prefix;    // bytes asked for
    size_t cut_to;    // the copy's length when they are asked for
    bool read_whole;  // checksum_is() read the copy whole first
    int out_flags;
    int result;  // 0, or the errno of a failure
  } cases[] = {
      {"by copy_file_range", 200000, 150000, 200000, false, O_WRONLY, 0},
      // copy_file_range refuses a file opened for appending: read and written instead.
      {"through the buffer", 200000, 150000, 200000, false, O_WRONLY | O_APPEND, 0},
      {"copy_file_range, copy cut short", 200000, 150000, 100000, false, O_WRONLY, ENODATA},
      {"through the buffer, copy cut short", 200000, 150000, 100000, false, O_WRONLY | O_APPEND,
       ENODATA},
      // Read whole before it was cut: the bytes that matched are still in memory.
      {"from memory", 30000, 20000, 0, true, O_WRONLY, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string content = test::make_content(c.size, 13);
    test::write_file(dir / "copy", content);
    test::write_file(dir / "out", "");
    char buf[COPY_CHUNK];
    ExistingCopy copy(UniqueFd(::open((dir / "copy").c_str(), O_RDONLY | O_CLOEXEC)), c.size, buf);
    if (c.read_whole) {
      EXPECT_TRUE(copy.checksum_is(quick_checksum((dir / "copy").c_str(), c.size)));
    }
    ASSERT_EQ(truncate((dir / "copy").c_str(), off_t(c.cut_to)), 0);
    UniqueFd out(::open((dir / "out").c_str(), c.out_flags | O_CLOEXEC));
    ASSERT_TRUE(out.valid());
    errno = 0;
    const int r = copy.copy_prefix(out.get(), c.prefix);
    if (c.result != 0) {
      EXPECT_EQ(r, -1);
      EXPECT_EQ(errno, c.result);
      continue;
    }
    EXPECT_EQ(r, 0);
    ASSERT_EQ(write(out.get(), "TAIL", 4), 4);  // the content goes on where the prefix ends
    EXPECT_TRUE(test::read_file(dir / "out") == content.substr(0, c.prefix) + "TAIL");
  }
}

}  // namespace
}  // namespace korrin
