// Resolving beneath the destination, both ways (openat2, and one component at a time): what
// opens, what fails with which errno, and that nothing is created on either side of a link.
#include "server/destination.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_util.h"

namespace korrin {
namespace {

bool is_dir_at(int dir, const char* name) {
  struct stat st{};
  return fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

// Checks what an open gave: a descriptor when `err` is 0, else none and errno `err`. True
// when it opened, so that the caller checks what it reached.
bool opened_as_expected(const UniqueFd& fd, int err) {
  if (err == 0) {
    EXPECT_TRUE(fd.valid()) << strerror(errno);
    return fd.valid();
  }
  EXPECT_FALSE(fd.valid());
  EXPECT_EQ(errno, err) << strerror(errno);
  return false;
}

// An opened directory shows by an entry it holds; a failure by its errno.
struct DirCase {
  const char* rel;
  int err;            // 0: opens
  const char* holds;  // an entry of the directory that opens
};

TEST(DestinationTest, OpensDirectoriesWithoutFollowingLinks) {
  const DirCase cases[] = {
      {"d", 0, "plain"},
      {"./d//", 0, "plain"},
      {"", 0, "d"},  // the destination itself
      {"a", ELOOP, nullptr},
      {"a/", ELOOP, nullptr},
      {"d/l", ELOOP, nullptr},  // a relative link further down
      {"d/l/x", ELOOP, nullptr},
      {"d/plain", ENOTDIR, nullptr},
      {"d/plain/x", ENOTDIR, nullptr},
      {"missing", ENOENT, nullptr},
      {"d/missing/x", ENOENT, nullptr},
      {"d/..", EXDEV, nullptr},
      {"/etc", EXDEV, nullptr},
  };
  for (const auto& way : test::RESOLUTIONS) {
    test::UseResolution use(way);
    test::LinkedDestination t;
    Destination dest;
    ASSERT_EQ(dest.open(t.dest), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": \"" + c.rel + "\"");
      errno = 0;
      UniqueFd fd = open_dir_beneath(dest.dir()->get(), c.rel);
      if (opened_as_expected(fd, c.err)) {
        struct stat st{};
        EXPECT_EQ(fstatat(fd.get(), c.holds, &st, AT_SYMLINK_NOFOLLOW), 0);
      }
    }
    EXPECT_EQ(test::list_tree(t.root.path()), t.tree_with({}));
  }
}

TEST(DestinationTest, MakesMissingDirectoriesOnlyBeneath) {
  const DirCase cases[] = {
      {"new", 0, nullptr},
      {"new2/sub/deeper", 0, nullptr},
      {"d/new", 0, nullptr},
      {"d", 0, "plain"},  // exists already
      {"a", ELOOP, nullptr},
      {"a/new", ELOOP, nullptr},
      {"d/l/new/deeper", ELOOP, nullptr},
      {"d/plain/new", ENOTDIR, nullptr},
      {"d/../x", EXDEV, nullptr},
  };
  for (const auto& way : test::RESOLUTIONS) {
    test::UseResolution use(way);
    test::LinkedDestination t;
    Destination dest;
    ASSERT_EQ(dest.open(t.dest), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": \"" + c.rel + "\"");
      errno = 0;
      UniqueFd fd = make_dir_beneath(dest.dir()->get(), c.rel);
      if (opened_as_expected(fd, c.err)) {
        EXPECT_TRUE(is_dir_at(dest.dir()->get(), c.rel));
        if (c.holds) {
          EXPECT_EQ(faccessat(fd.get(), c.holds, F_OK, AT_SYMLINK_NOFOLLOW), 0);
        }
      }
    }
    EXPECT_EQ(test::list_tree(t.root.path()),
              t.tree_with({"new", "new2", "new2/sub", "new2/sub/deeper", "d/new"}));
  }
}

// The existing copy is read for a comparison only when it is a file reached without a link.
TEST(DestinationTest, OpensExistingCopiesWithoutFollowingLinks) {
  struct Case {
    const char* name;
    int err;              // 0: opens
    const char* content;  // read through the descriptor that opens
  } cases[] = {
      {"d/plain", 0, "plain"},
      {"top", 0, "top"},
      {"d/fifo", 0, ""},  // opens without waiting for a writer
      {"d/to_keep", ELOOP, nullptr},  // a link at the file's own place
      {"a/keep", ELOOP, nullptr},
      {"d/l/keep", ELOOP, nullptr},
      {"d/missing", ENOENT, nullptr},
  };
  for (const auto& way : test::RESOLUTIONS) {
    test::UseResolution use(way);
    test::LinkedDestination t;
    test::write_file(t.dest + "/top", "top");
    ASSERT_EQ(symlink((t.outside + "/keep").c_str(), (t.dest + "/d/to_keep").c_str()), 0);
    ASSERT_EQ(mkfifo((t.dest + "/d/fifo").c_str(), 0644), 0);
    Destination dest;
    ASSERT_EQ(dest.open(t.dest), 0);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way.name) + ": " + c.name);
      errno = 0;
      UniqueFd fd = dest.open_existing(c.name);
      if (opened_as_expected(fd, c.err)) {
        char buf[64];
        ssize_t n = read(fd.get(), buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? size_t(n) : 0), c.content);
      }
    }
  }
}

}  // namespace
}  // namespace korrin
