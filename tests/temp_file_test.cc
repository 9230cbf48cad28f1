#include "common/temp_file.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <set>
#include <thread>
#include <vector>

#include "common/io.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::perms_of;

TEST(TempFile, CommitReplacesTargetAtomically) {
  test::TempDir dir;
  std::string target = dir / "t.txt";
  test::write_file(target, "old content that is longer", 0600);
  {
    TempFile tmp;
    ASSERT_EQ(tmp.open(target, 0755), 0);
    ASSERT_EQ(writen(tmp.fd(), "new", 3), 3);
    // Until the commit the old copy is whole and the new one sits beside it.
    EXPECT_EQ(test::read_file(target), "old content that is longer");
    EXPECT_EQ(test::list_tree(dir.path()).size(), 2u);
    ASSERT_EQ(tmp.flush(), 0);
    ASSERT_EQ(tmp.commit(), 0);
  }
  EXPECT_EQ(test::read_file(target), "new");
  EXPECT_EQ(perms_of(target), 0600u);  // an existing target's permissions carry over
  EXPECT_EQ(test::list_tree(dir.path()), std::vector<std::string>{"t.txt"});
}

TEST(TempFile, ClosedContentIsFlushedAndCommittedByName) {
  test::TempDir dir;
  std::string target = dir / "t.txt";
  test::write_file(target, "old", 0640);
  {
    TempFile tmp;
    ASSERT_EQ(tmp.open(target, 0777), 0);
    ASSERT_EQ(writen(tmp.fd(), "closed early", 12), 12);
    ASSERT_EQ(tmp.close_content(), 0);
    EXPECT_FALSE(tmp.is_open());
    EXPECT_TRUE(tmp.is_pending());
    EXPECT_EQ(tmp.flush(), 0);  // through a descriptor of its own
    EXPECT_EQ(test::read_file(target), "old");
    ASSERT_EQ(tmp.commit(), 0);
    EXPECT_FALSE(tmp.is_pending());
  }
  EXPECT_EQ(test::read_file(target), "closed early");
  EXPECT_EQ(perms_of(target), 0640u);
  EXPECT_EQ(test::list_tree(dir.path()), std::vector<std::string>{"t.txt"});

  // Closed and never committed: removed like an open one.
  {
    TempFile tmp;
    ASSERT_EQ(tmp.open(target, 0644), 0);
    ASSERT_EQ(tmp.close_content(), 0);
  }
  EXPECT_EQ(test::list_tree(dir.path()), std::vector<std::string>{"t.txt"});
}

TEST(TempFile, NewFileGetsPermissionBitsLessUmask) {
  test::TempDir dir;
  mode_t old = umask(022);
  {
    TempFile tmp;
    ASSERT_EQ(tmp.open(dir / "n", 04777), 0);  // set-user-ID is never applied
    ASSERT_EQ(tmp.commit(), 0);
  }
  umask(old);
  EXPECT_EQ(perms_of(dir / "n"), 0755u);
}

// The bits a file was created with are known only once the program fixed its umask (in a
// child: the umask of this process stays its own).
TEST(TempFile, CreatedModeIsKnownOnlyOnceTheUmaskIsFixed) {
  test::TempDir dir;
  {
    TempFile tmp;
    ASSERT_EQ(tmp.open(dir / "a", 0644), 0);
    EXPECT_EQ(tmp.created_mode(), -1);
  }
  EXPECT_EXIT(
      {
        umask(027);
        fix_process_umask();
        TempFile tmp;
        struct stat st;
        const bool ok = tmp.open(dir / "b", 0666) == 0 && tmp.created_mode() == 0640 &&
                        fstat(tmp.fd(), &st) == 0 && (st.st_mode & 07777) == 0640;
        _exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(TempFile, UncommittedFileIsRemovedAndTargetUntouched) {
  test::TempDir dir;
  std::string target = dir / "keep";
  test::write_file(target, "precious");
  {
    TempFile tmp;
    ASSERT_EQ(tmp.open(target, 0644), 0);
    ASSERT_EQ(writen(tmp.fd(), "partial", 7), 7);
  }
  EXPECT_EQ(test::read_file(target), "precious");
  EXPECT_EQ(test::list_tree(dir.path()), std::vector<std::string>{"keep"});
}

// Sessions on several threads write the same target at once: each gets a file of its own.
TEST(TempFile, FilesForOneTargetOpenTogetherOnManyThreadsAreDistinct) {
  test::TempDir dir;
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::vector<TempFile>> files(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        files[t].emplace_back();
        EXPECT_EQ(files[t].back().open(dir / "same", 0644), 0);
      }
    });
  }
  for (auto& t : threads) t.join();
  const std::vector<std::string> made = test::temp_files(dir.path());
  EXPECT_EQ(made.size(), size_t(kThreads * kEach));
  EXPECT_EQ(std::set<std::string>(made.begin(), made.end()).size(), made.size());
}

TEST(TempFile, DirectoryTargetIsRefused) {
  test::TempDir dir;
  TempFile tmp;
  errno = 0;
  EXPECT_EQ(tmp.open(dir.path(), 0644), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(tmp.open(dir.path() + "/", 0644), -1);
  EXPECT_EQ(errno, EISDIR);
  EXPECT_EQ(tmp.open(dir / "missing/f", 0644), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(test::list_tree(dir.path()).empty());
}

// The file stays with the directory it was made in: when that directory is moved away and a
// link to elsewhere takes its name, the flush, the rename and the removal still act there.
TEST(TempFile, StaysInItsDirectoryWhenThePathIsSwapped) {
  for (bool commit : {true, false}) {
    SCOPED_TRACE(commit ? "committed" : "discarded");
    test::TempDir root;
    test::write_file(root / "dir/t", "old");
    ASSERT_EQ(mkdir((root / "outside").c_str(), 0755), 0);
    {
      TempFile tmp;
      ASSERT_EQ(tmp.open(root / "dir/t", 0644), 0);
      ASSERT_EQ(writen(tmp.fd(), "new", 3), 3);
      ASSERT_EQ(tmp.close_content(), 0);
      ASSERT_EQ(rename((root / "dir").c_str(), (root / "moved").c_str()), 0);
      ASSERT_EQ(symlink((root / "outside").c_str(), (root / "dir").c_str()), 0);
      if (commit) {
        EXPECT_EQ(tmp.flush(), 0);
        EXPECT_EQ(tmp.commit(), 0);
      }
    }
    EXPECT_EQ(test::read_file(root / "moved/t"), commit ? "new" : "old");
    EXPECT_EQ(test::list_tree(root / "moved"), std::vector<std::string>{"t"});
    EXPECT_EQ(test::list_tree(root / "outside"), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace korrin
