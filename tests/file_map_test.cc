// Reading a file through windows of a mapping, and a file cut short under its mapping, which
// must fail the read instead of ending the process.
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "common/file_map.h"
#include "common/io.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::TempDir;

constexpr size_t MiB = size_t(1) << 20;

TEST(FileMap, ViewsGiveTheFileBytesAcrossWindows) {
  TempDir dir;
  const std::string content = test::make_content(FileMap::WINDOW + 3 * MiB + 123, 5);
  test::write_file(dir / "f", content);
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  FileMap map(fd.get(), content.size());
  struct Case {
    const char* name;
    uint64_t pos;
    size_t n;
  } cases[] = {
      {"the first chunk", 0, MiB},
      {"unaligned, inside the first window", 4097, 1000},
      {"across the end of the first window", FileMap::WINDOW - 10, 20},
      {"back before the window now mapped", 100, MiB},
      {"the file's last bytes", content.size() - 123, 123},
      {"a whole window", 4096, FileMap::WINDOW},
      {"a whole window from inside a page", 100, FileMap::WINDOW},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const char* data = map.view(c.pos, c.n);
    ASSERT_NE(data, nullptr);
    std::string got;
    EXPECT_TRUE(guarded_read([&] { got.assign(data, c.n); }));
    EXPECT_TRUE(got == content.substr(c.pos, c.n));
  }
  // Past the size given, or more than a window at once: refused.
  for (const auto& [pos, n] : {std::pair<uint64_t, size_t>{content.size() - 10, 11},
                               {content.size() + 1, 0},
                               {0, FileMap::WINDOW + 1}}) {
    errno = 0;
    EXPECT_EQ(map.view(pos, n), nullptr) << pos << " " << n;
    EXPECT_EQ(errno, EINVAL);
  }
}

// Another process cuts the file short while it is mapped: its pages past the new end fault.
// The read fails with EIO, and later reads (the fault's signal unblocked again) work.
TEST(FileMap, FileCutShortUnderItsMappingFailsTheRead) {
  TempDir dir;
  constexpr size_t kCut = FileMap::WINDOW / 4;
  const std::string content = test::make_content(FileMap::WINDOW, 6);
  test::write_file(dir / "f", content);
  UniqueFd fd(::open((dir / "f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  FileMap map(fd.get(), content.size());
  const char* data = map.view(0, content.size());
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(::truncate((dir / "f").c_str(), off_t(kCut)), 0);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    size_t read = 0;
    errno = 0;
    EXPECT_FALSE(guarded_read([&] {
      for (; read < content.size(); read += 4096) {
        volatile char c = data[read];
        (void)c;
      }
    }));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(read, kCut);  // it stopped at the first page past the end
    std::string head;
    EXPECT_TRUE(guarded_read([&] { head.assign(data, kCut); }));
    EXPECT_TRUE(head == content.substr(0, kCut));
  }
}

}  // namespace
}  // namespace korrin
