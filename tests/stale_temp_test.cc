// Recognising the temporary names TempFile gives, and the start-up walk that removes those a
// dead server left: only regular files of processes that are gone, never through a symbolic
// link, never a live process's.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "common/temp_file.h"
#include "server/stale_temp.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::TempDir;

// Every entry below `dir`, relative and sorted; symbolic links are listed, not resolved.
std::vector<std::string> entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    names.push_back(e.path().lexically_relative(dir).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The id of a process that has just ended and been reaped.
pid_t dead_pid() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(StaleTemp, RecognisesTempFileNamesOnly) {
  struct Case {
    const char* name;
    pid_t owner;
  } cases[] = {
      {".photo.jpg.korrin-tmp.1234.0", 1234},
      {".a.korrin-tmp.99.18446744073709", 99},
      // The target's own name may hold the mark: the last one counts.
      {".x.korrin-tmp.1.2.korrin-tmp.77.5", 77},
      {"photo.jpg.korrin-tmp.1234.0", 0},   // not hidden
      {"..korrin-tmp.1234.0", 0},           // no target name
      {".a.korrin-tmp.1234", 0},            // no counter
      {".a.korrin-tmp.1234.", 0},
      {".a.korrin-tmp..5", 0},              // no process id
      {".a.korrin-tmp.0.5", 0},
      {".a.korrin-tmp.0012.5", 0},          // TempFile writes no leading zero
      {".a.korrin-tmp.12x.5", 0},
      {".a.korrin-tmp.12.5x", 0},
      {".a.korrin-tmp.-12.5", 0},
      {".a.korrin-tmp.99999999999.5", 0},   // beyond any process id
      {".a.korrin-tmp.12.5.6", 0},
      {".bashrc", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(temp_file_owner(c.name), c.owner);
  }
}

// The recogniser follows the names TempFile really makes, whatever the target's name.
TEST(StaleTemp, RecognisesWhatTempFileCreates) {
  TempDir dir;
  const std::string targets[] = {"plain.txt", "dots.korrin-tmp.5.6", std::string(250, 'n')};
  for (const std::string& target : targets) {
    SCOPED_TRACE(target);
    TempFile tmp;
    ASSERT_EQ(tmp.open(dir / target, 0644), 0);
    std::vector<std::string> made = test::temp_files(dir.path());
    ASSERT_EQ(made.size(), 1u);
    EXPECT_EQ(temp_file_owner(made[0]), getpid());
  }
}

TEST(StaleTemp, WalkRemovesOnlyFilesOfGoneProcesses) {
  TempDir root, outside;
  const std::string dest = root / "dest";
  const std::string gone = std::to_string(dead_pid());
  // A process that is alive, and not this one.
  pid_t live = fork();
  if (live == 0) {
    pause();
    _exit(0);
  }
  const std::string alive = std::to_string(live);
  const std::string self = std::to_string(getpid());
  test::write_file(dest + "/.a.korrin-tmp." + gone + ".0", "stale");
  test::write_file(dest + "/deep/er/.b.korrin-tmp." + gone + ".7", "stale too");
  test::write_file(dest + "/.c.korrin-tmp." + alive + ".1", "another server's");
  test::write_file(dest + "/.d.korrin-tmp." + self + ".2", "ours");
  test::write_file(dest + "/kept.txt", "a file");
  ASSERT_EQ(mkdir((dest + "/.dir.korrin-tmp." + gone + ".3").c_str(), 0755), 0);
  // Neither a link with such a name nor a linked directory is followed.
  test::write_file(outside / ".e.korrin-tmp." + gone + ".4", "outside");
  ASSERT_EQ(symlink((outside / ".e.korrin-tmp." + gone + ".4").c_str(),
                    (dest + "/.f.korrin-tmp." + gone + ".5").c_str()),
            0);
  ASSERT_EQ(symlink(outside.path().c_str(), (dest + "/linked").c_str()), 0);

  std::atomic<bool> stop{false};
  StaleSweepResult r = remove_stale_temp_files(dest, stop);
  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);
  EXPECT_EQ(r.removed, 2u);
  EXPECT_EQ(r.failures, 0u);
  EXPECT_EQ(entries(dest),
            (std::vector<std::string>{".c.korrin-tmp." + alive + ".1",
                                      ".d.korrin-tmp." + self + ".2",
                                      ".dir.korrin-tmp." + gone + ".3",
                                      ".f.korrin-tmp." + gone + ".5", "deep", "deep/er",
                                      "kept.txt", "linked"}));
  EXPECT_EQ(test::read_file(outside / ".e.korrin-tmp." + gone + ".4"), "outside");

  // Asked to stop, the walk ends before it removes anything more.
  test::write_file(dest + "/.g.korrin-tmp." + gone + ".6", "stale");
  stop = true;
  EXPECT_EQ(remove_stale_temp_files(dest, stop).removed, 0u);
  EXPECT_TRUE(test::exists(dest + "/.g.korrin-tmp." + gone + ".6"));
}

}  // namespace
}  // namespace korrin
