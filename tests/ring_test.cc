// The io_uring wrapper: each kind of operation gives what its system call would, failures
// included, a full ring takes no more until it is run, and KORRIN_NO_URING turns it off so that
// callers take the plain path. The whole suite also runs with KORRIN_NO_URING=1 (CMakeLists).
#include "common/ring.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "common/io.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::TempDir;

// Runs the ring and returns each tag's result.
std::map<uint64_t, int> run(Ring* ring) {
  std::map<uint64_t, int> got;
  ring->run([&](uint64_t tag, int res) { EXPECT_TRUE(got.emplace(tag, res).second) << tag; });
  return got;
}

TEST(Ring, EachOperationGivesWhatItsCallWould) {
  Ring ring(8);
  if (!ring.ready()) GTEST_SKIP() << "no io_uring here (or KORRIN_NO_URING)";
  TempDir dir;
  test::write_file(dir / "a", "hello");
  UniqueFd d(::open(dir.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(d.valid());

  ASSERT_TRUE(ring.open(d.get(), "a", O_RDONLY | O_CLOEXEC, 1));
  ASSERT_TRUE(ring.open(d.get(), "missing", O_RDONLY | O_CLOEXEC, 2));
  std::map<uint64_t, int> got = run(&ring);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[2], -ENOENT);
  ASSERT_GE(got[1], 0);
  const int fd = got[1];

  char buf[16] = {};
  ASSERT_TRUE(ring.read(fd, buf, sizeof buf, 1, 3));  // from offset 1: a short count
  got = run(&ring);
  EXPECT_EQ(got[3], 4);
  EXPECT_EQ(std::string(buf, 4), "ello");

  ASSERT_TRUE(ring.rename(d.get(), "a", "b", 4));
  ASSERT_TRUE(ring.rename(d.get(), "missing", "c", 5));
  ASSERT_TRUE(ring.close(fd, 6));
  ASSERT_TRUE(ring.close(fd + 1000, 7));  // no such descriptor
  got = run(&ring);
  EXPECT_EQ(got, (std::map<uint64_t, int>{{4, 0}, {5, -ENOENT}, {6, 0}, {7, -EBADF}}));
  EXPECT_EQ(test::list_tree(dir.path()), std::vector<std::string>{"b"});
  EXPECT_EQ(test::read_file(dir / "b"), "hello");
}

TEST(Ring, FullRingTakesNoMoreUntilItRuns) {
  Ring ring(4);
  if (!ring.ready()) GTEST_SKIP() << "no io_uring here (or KORRIN_NO_URING)";
  TempDir dir;
  std::vector<int> fds;
  for (int i = 0; i < 2 * int(ring.space()) + 1; ++i) {
    fds.push_back(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  size_t queued = 0, done = 0;
  const auto count = [&](uint64_t, int res) {
    EXPECT_EQ(res, 0);
    ++done;
  };
  for (int fd : fds) {
    if (!ring.close(fd, 0)) {
      EXPECT_EQ(ring.space(), 0u);
      ring.run(count);
      ASSERT_TRUE(ring.close(fd, 0));
    }
    ++queued;
  }
  ring.run(count);
  EXPECT_EQ(done, queued);
  EXPECT_EQ(done, fds.size());
  EXPECT_TRUE(ring.ready());
}

TEST(Ring, TurnedOffByTheEnvironment) {
  const char* was = getenv("KORRIN_NO_URING");
  const std::string saved = was ? was : "";
  setenv("KORRIN_NO_URING", "1", 1);
  Ring ring(4);
  EXPECT_FALSE(ring.ready());
  EXPECT_EQ(ring.space(), 0u);
  EXPECT_FALSE(ring.close(0, 0));
  if (was) {
    setenv("KORRIN_NO_URING", saved.c_str(), 1);
  } else {
    unsetenv("KORRIN_NO_URING");
  }
}

}  // namespace
}  // namespace korrin
