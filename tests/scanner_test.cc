#include "client/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "test_util.h"

namespace korrin {
namespace {

using test::TempDir;
using test::write_file;

// Runs the scanner thread's body on `source` and returns what it queued, in queue order.
std::vector<WorkItem> scan(const std::string& source, bool* failed = nullptr) {
  WorkQueue q;
  wq_init(&q);
  ScanArgs args;
  args.queue = &q;
  args.source = source;
  scanner_thread(&args);
  // Read with no lock, since the scanner ran on this thread and has returned.
  EXPECT_TRUE(q.finished) << "the scanner must always finish the queue";
  std::vector<WorkItem> items;
  while (auto item = wq_pop(&q)) items.push_back(*item);
  wq_destroy(&q);
  if (failed) *failed = args.failed;
  return items;
}

std::map<std::string, WorkItem> by_name(const std::vector<WorkItem>& items) {
  std::map<std::string, WorkItem> m;
  // A name queued twice would keep only its later item, so callers that need the number queued
  // must look at the vector.
  for (const auto& it : items) m[it.name] = it;
  return m;
}

// A tree five levels deep with files at every level, links that must be neither sent nor
// followed, an empty file and a dot file.
struct Fixture {
  TempDir dir;
  TempDir outside;  // what the directory link points to
  // The initializer reads `dir`, so `dir` has to stay declared above it.
  std::string src = dir / "src";
  std::map<std::string, size_t> files = {
      {"top.bin", 300},           {".profile", 20},         {"empty", 0},
      {"a/one", 5000},            {"a/b/two", 9000},        {"a/b/c/three", 1},
      {"a/b/c/d/e/deep", 70},     {"a/b/c/d/e/deeper", 70}, {"x y/ünïcode name.txt", 1400},
  };
  Fixture() {
    uint32_t seed = 1;
    for (const auto& [name, size] : files) write_file(src + "/" + name, test::make_content(size, seed++));
    // Has to follow the writes: mkdir makes one level only, and `a` exists once the files below it
    // are written.
    mkdir((src + "/a/empty_dir").c_str(), 0755);
    // A walk that followed the directory link would queue this as a tenth file, where the test
    // expects nine.
    write_file(outside / "hidden_behind_link", "never sent");
    symlink((src + "/top.bin").c_str(), (src + "/link_to_file").c_str());
    symlink(outside.path().c_str(), (src + "/a/link_to_dir").c_str());
    // Has no target, so only a call that does not follow links can read it.
    symlink("/nonexistent", (src + "/dangling").c_str());
  }
};

TEST(Scanner, CollectsEveryRegularFileOfADeepTreeSmallestFirst) {
  Fixture fx;
  bool failed = true;
  auto items = scan(fx.src, &failed);
  EXPECT_FALSE(failed);

  auto got = by_name(items);
  ASSERT_EQ(got.size(), fx.files.size()) << "every regular file, and no link";
  for (const auto& [name, size] : fx.files) {
    SCOPED_TRACE(name);
    ASSERT_EQ(got.count(name), 1u);
    const WorkItem& it = got[name];
    EXPECT_EQ(it.path, fx.src + "/" + name);
    EXPECT_EQ(it.facts.size, size);
  }
  EXPECT_TRUE(std::is_sorted(items.begin(), items.end(), [](const WorkItem& a, const WorkItem& b) {
    return a.facts.size < b.facts.size;
  }));
  EXPECT_EQ(items.front().name, "empty");
}

// The queue's order after order_by_directory.
std::vector<std::string> ordered_by_directory(
    const std::vector<std::pair<std::string, uint64_t>>& queued) {
  WorkQueue q;
  wq_init(&q);
  for (const auto& [name, size] : queued) wq_push(&q, name, name, size, 0);
  wq_finish(&q);
  order_by_directory(&q);
  std::vector<std::string> got;
  while (auto item = wq_pop(&q)) got.push_back(item->name);
  wq_destroy(&q);
  return got;
}

// For a receiver that agreed the extensions: size classes (sizes within a factor of two) stay
// smallest first, and within a class each directory's files come together, directories in the
// order the class first meets them and each one's files in the order they had.
TEST(Scanner, OrderByDirectoryGroupsEachSizeClassByDirectory) {
  // As the scanner queues them: by size.
  const std::vector<std::pair<std::string, uint64_t>> queued = {
      {"b/empty", 0}, {"a/x", 100}, {"b/x", 101}, {"a/y", 102},        {"b/y", 120},
      {"top", 127},   {"b/z", 128}, {"a/z", 200}, {"c/big", 1u << 20},
  };
  EXPECT_EQ(ordered_by_directory(queued),
            (std::vector<std::string>{"b/empty", "a/x", "a/y", "b/x", "b/y", "top", "b/z", "a/z",
                                      "c/big"}));
}

// Many directories in one class: eight at a time, taking turns a batch of files (64) each.
TEST(Scanner, OrderByDirectoryTakesEightDirectoriesAtATimeInTurnsOfABatch) {
  const int kDirs = 10;
  const int kFiles = 130;  // two whole turns and two files
  auto name = [](int d, int f) { return "d" + std::to_string(d) + "/f" + std::to_string(f); };
  std::vector<std::pair<std::string, uint64_t>> queued;
  for (int f = 0; f < kFiles; ++f) {
    for (int d = 0; d < kDirs; ++d) queued.emplace_back(name(d, f), 2048 + queued.size());
  }
  std::vector<std::string> want;
  for (const auto& [first, last] : {std::pair{0, 8}, std::pair{8, kDirs}}) {
    for (int turn = 0; turn * 64 < kFiles; ++turn) {
      for (int d = first; d < last; ++d) {
        for (int f = turn * 64; f < std::min(kFiles, turn * 64 + 64); ++f)
          want.push_back(name(d, f));
      }
    }
  }
  EXPECT_EQ(ordered_by_directory(queued), want);
}

// With entries: every directory below the source and every link, read as lstat shows them,
// links first and directories deepest first; a FIFO is passed over with one line, in either
// mode, and is neither a file nor an entry.
TEST(Scanner, CollectsDirectoriesAndLinksInSendingOrderAndPassesOverSpecialFiles) {
  Fixture fx;
  ASSERT_EQ(mkfifo((fx.src + "/a/pipe").c_str(), 0600), 0);
  for (bool want_entries : {true, false}) {
    SCOPED_TRACE(want_entries ? "with entries" : "without");
    WorkQueue q;
    wq_init(&q);
    ScanArgs args;
    args.queue = &q;
    args.source = fx.src;
    args.want_entries = want_entries;
    args.want_names = !want_entries;  // --dry-run: names, and no entries
    testing::internal::CaptureStderr();
    scanner_thread(&args);
    std::string err = testing::internal::GetCapturedStderr();
    size_t files = 0;
    while (wq_pop(&q)) ++files;
    wq_destroy(&q);
    EXPECT_FALSE(args.failed);
    EXPECT_EQ(files, fx.files.size());
    EXPECT_EQ(err, "Passed over " + fx.src + "/a/pipe: a FIFO is not copied\n");
    if (!want_entries) {
      EXPECT_TRUE(args.entries.empty());
      // Every directory with everything it holds, the source first: what --delete keeps.
      std::vector<std::pair<std::string, std::vector<std::string>>> names;
      for (DirNames& d : args.dir_names) {
        std::sort(d.names.begin(), d.names.end());
        names.emplace_back(d.dir, d.names);
      }
      using V = std::vector<std::string>;
      EXPECT_EQ(names,
                (std::vector<std::pair<std::string, V>>{
                    {"", V{".profile", "a", "dangling", "empty", "link_to_file", "top.bin", "x y"}},
                    {"a", V{"b", "empty_dir", "link_to_dir", "one", "pipe"}},
                    {"a/b", V{"c", "two"}},
                    {"a/b/c", V{"d", "three"}},
                    {"a/b/c/d", V{"e"}},
                    {"a/b/c/d/e", V{"deep", "deeper"}},
                    {"a/empty_dir", V{}},
                    {"x y", V{"ünïcode name.txt"}},
                }));
      continue;
    }
    EXPECT_TRUE(args.dir_names.empty());

    std::map<std::string, std::string> links;
    std::vector<std::string> dirs;
    bool dirs_begun = false;
    size_t last_depth = SIZE_MAX;
    for (const EntryFields& e : args.entries) {
      SCOPED_TRACE(e.name);
      struct stat st;
      ASSERT_EQ(lstat((fx.src + "/" + e.name).c_str(), &st), 0);
      EXPECT_EQ(e.facts.mode, uint32_t(st.st_mode));
      EXPECT_EQ(e.facts.mtime_sec, int64_t(st.st_mtim.tv_sec));
      EXPECT_EQ(e.facts.mtime_nsec, uint32_t(st.st_mtim.tv_nsec));
      if (e.kind == ENTRY_LINK) {
        EXPECT_FALSE(dirs_begun) << "a link after a directory";
        links[e.name] = e.target;
        continue;
      }
      ASSERT_EQ(e.kind, ENTRY_DIR);
      EXPECT_TRUE(e.target.empty());
      dirs_begun = true;
      const size_t depth = size_t(std::count(e.name.begin(), e.name.end(), '/'));
      EXPECT_LE(depth, last_depth) << "a directory before a deeper one";
      last_depth = depth;
      dirs.push_back(e.name);
    }
    EXPECT_EQ(links, (std::map<std::string, std::string>{{"link_to_file", fx.src + "/top.bin"},
                                                         {"a/link_to_dir", fx.outside.path()},
                                                         {"dangling", "/nonexistent"}}));
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ(dirs, (std::vector<std::string>{"a", "a/b", "a/b/c", "a/b/c/d", "a/b/c/d/e",
                                              "a/empty_dir", "x y"}));
  }
}

TEST(Scanner, SingleFileSourceIsOneItemNamedByItsBaseName) {
  TempDir dir;
  write_file(dir / "sub/report.txt", "report body");
  auto items = scan(dir / "sub/report.txt");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].name, "report.txt");
  EXPECT_EQ(items[0].path, dir / "sub/report.txt");
  EXPECT_EQ(items[0].facts.size, 11u);
}

TEST(Scanner, MissingSourceIsReportedAndFinishesTheQueueEmpty) {
  TempDir dir;
  testing::internal::CaptureStderr();
  bool failed = false;
  auto items = scan(dir / "nothing here", &failed);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(items.empty());
  EXPECT_TRUE(failed);
  EXPECT_NE(err.find("opendir: " + (dir / "nothing here") + ": No such file or directory"),
            std::string::npos)
      << err;
}

TEST(Scanner, NamesAboveTheLimitArePassedOverWithAReport) {
  TempDir dir;
  std::string src = dir / "src";
  // Four components of 250 bytes make a 1003-byte directory name; below it a 20-byte file
  // name fits (1024 would not), a 30-byte one does not.
  std::string deep = std::string(250, 'a') + "/" + std::string(250, 'b') + "/" +
                     std::string(250, 'c') + "/" + std::string(250, 'd');
  // 1003 bytes of directories, a slash and 19 more make 1023, the longest name this test expects
  // to be taken.
  std::string fits = deep + "/" + std::string(19, 'f');  // 1023 bytes
  std::string too_long = deep + "/" + std::string(20, 'g');  // 1024 bytes
  ASSERT_EQ(fits.size(), 1023u);
  write_file(src + "/" + fits, "ok");
  write_file(src + "/" + too_long, "lost");
  write_file(src + "/short", "s");

  testing::internal::CaptureStderr();
  bool failed = false;
  auto got = by_name(scan(src, &failed));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(got.size(), 2u);
  EXPECT_EQ(got.count(fits), 1u);
  EXPECT_EQ(got.count("short"), 1u);
  EXPECT_TRUE(failed) << "a file left out makes the run fail";
  EXPECT_NE(err.find(std::string(20, 'g')), std::string::npos) << err;
}

// Root reads a mode-000 directory anyway, so the scan runs in a child that has dropped to an
// unprivileged uid. The child prints what it collected and exits 0 when the walk reported a
// failure, 1 when it did not, 77 when it could not drop its privileges.
TEST(Scanner, UnreadableSubdirectoryIsReportedAndTheRestCollected) {
  TempDir dir;
  std::string src = dir / "src";
  write_file(src + "/before.txt", "1");
  write_file(src + "/locked/secret", "2");
  write_file(src + "/open/after.txt", "33");
  // The child is no longer the owner after dropping its uid, so it needs the others' bits to get
  // through each directory on the way.
  chmod(dir.path().c_str(), 0755);
  chmod(src.c_str(), 0755);
  chmod((src + "/open").c_str(), 0755);
  // Comes after the file inside is written, while the directory can still be entered.
  chmod((src + "/locked").c_str(), 0);
  std::string out_path = dir / "out";
  std::string err_path = dir / "err";

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Both files are opened before the drop, since the directory's mode 0755 lets only its owner
    // create files there. The descriptors stay usable afterwards.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, 2);
    // _exit skips the exit handlers and stdio buffers inherited from the test process, which would
    // otherwise run or be flushed twice.
    if (!test::drop_to_nobody()) _exit(77);
    WorkItems items;
    int r = collect_files(src, "", &items);
    std::string names;
    for (const auto& it : items) names += it->name + "\n";
    // Status 2 marks a failed or short write, which the parent's check for 0 also rejects.
    if (write(out, names.data(), names.size()) != ssize_t(names.size())) _exit(2);
    _exit(r == -1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  // Checked before the output is read, because a child that could not drop its uid wrote no names.
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot drop to an unprivileged uid";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the walk did not report the failure";

  std::istringstream lines(test::read_file(out_path));
  std::vector<std::string> names;
  for (std::string l; std::getline(lines, l);) names.push_back(l);
  // Sorted because this test is about which files were collected, not their order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"before.txt", "open/after.txt"}));
  std::string err = test::read_file(err_path);
  EXPECT_NE(err.find("opendir: " + src + "/locked: Permission denied"), std::string::npos)
      << err;
}

}  // namespace
}  // namespace korrin
