// The flusher thread shared by sessions: groups of several sessions end up in place with one
// "Saved" line per file, a session may queue more groups than it may have outstanding,
// destroying the flusher finishes what is queued before the thread is joined, and a file is
// reported only once its name is flushed too. The suite runs under ThreadSanitizer too.
#include "server/flusher.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/wire.h"
#include "server/results.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::TempDir;

// A group of `n` complete files "<prefix>-<i>" below `dir`, whose content is their name.
std::vector<PendingFile> make_group(const TempDir& dir, const std::string& prefix, int n) {
  std::vector<PendingFile> group;
  for (int i = 0; i < n; ++i) {
    std::string target = dir / (prefix + "-" + std::to_string(i));
    TempFile tmp;
    EXPECT_EQ(tmp.open(target, 0644), 0) << target;
    EXPECT_EQ(writen(tmp.fd(), target.data(), target.size()), int64_t(target.size()));
    group.push_back(PendingFile{std::move(tmp), target});
  }
  return group;
}

TEST(ThreadedFlusher, TwoSessionsGroupsAllEndUpInPlace) {
  TempDir dir;
  Flusher flusher;
  ASSERT_EQ(flusher.start(), 0);
  // 20 groups each: more than the 16 a session may have outstanding, so submit also waits.
  const int kGroups = 20;
  const int kFiles = 3;
  testing::internal::CaptureStdout();
  std::vector<std::thread> sessions;
  for (const char* name : {"a", "b"}) {
    sessions.emplace_back([&, name] {
      SessionGroups groups(flusher);
      for (int g = 0; g < kGroups; ++g) {
        groups.submit(make_group(dir, name + std::to_string(g), kFiles));
      }
      groups.finish();
      // Once finish() returns, every file of this session is in place.
      for (int g = 0; g < kGroups; ++g) {
        for (int i = 0; i < kFiles; ++i) {
          std::string target = dir / (name + std::to_string(g) + "-" + std::to_string(i));
          EXPECT_EQ(test::read_file(target), target);
        }
      }
    });
  }
  for (auto& t : sessions) t.join();
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(test::count_of(out, "Saved (pipelined TCP): "), size_t(2 * kGroups * kFiles));
  EXPECT_EQ(test::count_of(out, "Saved (pipelined TCP): " + dir.path() + "/a0-0\n"), 1u);
  EXPECT_EQ(test::temp_files(dir.path()), std::vector<std::string>{});
}

TEST(ThreadedFlusher, DestructorFinishesQueuedGroups) {
  TempDir dir;
  auto flusher = std::make_unique<Flusher>();
  ASSERT_EQ(flusher->start(), 0);
  auto groups = std::make_unique<SessionGroups>(*flusher);
  testing::internal::CaptureStdout();
  for (int g = 0; g < 4; ++g) groups->submit(make_group(dir, "g" + std::to_string(g), 2));
  flusher.reset();  // some groups may still wait in the queue
  testing::internal::GetCapturedStdout();
  for (int g = 0; g < 4; ++g) {
    for (int i = 0; i < 2; ++i) {
      std::string target = dir / ("g" + std::to_string(g) + "-" + std::to_string(i));
      EXPECT_EQ(test::read_file(target), target);
    }
  }
  // A group left unfinished would make the handle wait for ever.
  if (HasFailure()) groups.release();
}

// Two files for one target in one round (a batch that names a file twice) are renamed in the
// order they came, whether the round's renames go to the kernel together or one by one: the
// later content stays.
TEST(ThreadedFlusher, TwoFilesForOneTargetLandInTheirOrder) {
  TempDir dir;
  Flusher flusher;
  ASSERT_EQ(flusher.start(), 0);
  testing::internal::CaptureStdout();
  {
    SessionGroups groups(flusher);
    std::vector<PendingFile> group = make_group(dir, "x", 3);
    for (const char* content : {"first", "second"}) {
      TempFile tmp;
      ASSERT_EQ(tmp.open(dir / "twice", 0644), 0);
      ASSERT_EQ(writen(tmp.fd(), content, strlen(content)), int64_t(strlen(content)));
      group.push_back(PendingFile{std::move(tmp), dir / "twice"});
    }
    groups.submit(std::move(group));
    groups.finish();
  }
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(test::read_file(dir / "twice"), "second");
  EXPECT_EQ(test::read_file(dir / "x-2"), dir / "x-2");
  EXPECT_EQ(test::count_of(out, "Saved (pipelined TCP): "), 5u);
  EXPECT_EQ(test::temp_files(dir.path()), std::vector<std::string>{});
}

// What a flush of the file system saw of one file: whether it stood under its name, and
// whether its result had reached the client.
struct FlushSeen {
  bool in_place;
  bool reported;
};

// A file is reported stored only once its content and its name are on stable storage: some
// flush of its file system comes after the rename that put it in place and before its result,
// whether the file system takes syncfs or refuses it (then the content is flushed file by file
// and the name through its directory).
TEST(ThreadedFlusher, ReportsAFileOnlyOnceItsNameIsFlushed) {
  for (const bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "syncfs refused" : "syncfs");
    TempDir dir;
    const std::string target = dir / "f-0";
    UniqueFd ours, theirs;
    test::socket_pair(&ours, &theirs);
    ResultSink results{Stream(ours.get())};
    std::vector<FlushSeen> seen;  // written by the flusher's thread alone until it is joined
    auto sync_fs = [&](int fd) {
      struct stat st;
      pollfd readable{theirs.get(), POLLIN, 0};
      seen.push_back(FlushSeen{::stat(target.c_str(), &st) == 0, ::poll(&readable, 1, 0) == 1});
      if (!refused) return ::syncfs(fd);
      errno = EIO;
      return -1;
    };
    testing::internal::CaptureStdout();
    {
      Flusher flusher(sync_fs);
      ASSERT_EQ(flusher.start(), 0);
      SessionGroups groups(flusher);
      std::vector<PendingFile> group = make_group(dir, "f", 1);
      group[0].results = &results;
      groups.submit(std::move(group));
      groups.finish();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(test::read_file(target), target);
    EXPECT_EQ(test::count_of(out, "Saved (pipelined TCP): " + target + "\n"), 1u);
    ResultRecord r{};
    ASSERT_EQ(readn(theirs.get(), &r, sizeof r), int64_t(sizeof r));
    EXPECT_EQ(r.status, RESULT_STORED);
    auto named =
        std::find_if(seen.begin(), seen.end(), [](const FlushSeen& f) { return f.in_place; });
    ASSERT_NE(named, seen.end()) << "no flush after the rename";
    EXPECT_FALSE(named->reported) << "reported before its name was flushed";
    EXPECT_FALSE(seen.front().in_place) << "renamed before its content was flushed";
  }
}

// A directory the server's user may write into but not read: its files are flushed, put in
// place and reported stored all the same, their names flushed through a file's descriptor.
TEST(ThreadedFlusher, StoresIntoADirectoryItCannotRead) {
  TempDir dir;
  const std::string locked = dir / "locked";
  ASSERT_EQ(mkdir(locked.c_str(), 0700), 0);
  ASSERT_EQ(chown(locked.c_str(), test::NOBODY, test::NOBODY), 0);
  ASSERT_EQ(chmod(dir.path().c_str(), 0755), 0);
  const std::string out_path = dir / "out";
  const std::string err_path = dir / "err";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    if (!test::drop_to_nobody()) _exit(77);
    if (chmod(locked.c_str(), 0300) != 0) _exit(3);  // write and search, no read
    {
      Flusher flusher;
      if (flusher.start() != 0) _exit(4);
      SessionGroups groups(flusher);
      std::vector<PendingFile> group;
      TempFile tmp;
      if (tmp.open(locked + "/f", 0644) != 0 || writen(tmp.fd(), "abc", 3) != 3) _exit(5);
      group.push_back(PendingFile{std::move(tmp), locked + "/f"});
      groups.submit(std::move(group));
      groups.finish();
    }
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop to an unprivileged uid";
  EXPECT_EQ(WEXITSTATUS(status), 0);
  chmod(locked.c_str(), 0700);
  EXPECT_EQ(test::read_file(locked + "/f"), "abc");
  EXPECT_EQ(test::read_file(out_path), "Saved (pipelined TCP): " + locked + "/f\n");
  EXPECT_EQ(test::read_file(err_path), "");
}

}  // namespace
}  // namespace korrin
