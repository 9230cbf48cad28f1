// Recognising the temporary names TempFile gives, and the start-up walk that removes those a
// dead server left: only regular files of processes that are gone, never through a symbolic
// link, never a live process's; and never a file a client sent, as no receiver stores a name of
// that form.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <vector>

#include "common/entry_format.h"
#include "common/temp_file.h"
#include "common/wire.h"
#include "local_session.h"
#include "server/partial_file.h"
#include "server/stale_temp.h"
#include "server/target.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::bytes_of;
using test::conn_options;
using test::done_record;
using test::hello;
using test::LocalSession;
using test::parse_results;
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

// A batch of one file with a trailer that gives it `sec` as its time.
std::string dated_batch(const std::string& name, const std::string& content, int64_t sec) {
  FileTrailer t{MAGIC_TRAILER, TRAILER_LENGTH, 0100644, 0, sec, 0, 0, {}};
  content_hash_of(content.data(), content.size(), t.hash);
  return test::one_file_batch(name, content) + bytes_of(t);
}

std::string entry(uint32_t kind, const std::string& name, const std::string& text = "") {
  EntryFields e;
  e.kind = kind;
  e.name = name;
  e.facts.mode = kind == ENTRY_DIR ? S_IFDIR | 0755 : S_IFLNK | 0777;
  e.facts.mtime_sec = 1600000000;
  e.target = text;
  return encode_entry(e);
}

// A name of the server's own temporary or partial files, in any component, is refused by every
// receiver, in step: stored, such a file would be taken for one the server left, and removed by
// the start-up walk (a partial file once its time is a week old, as the sender's time of most
// files is). Names that only resemble them are stored, and the walk leaves them.
TEST(StaleTemp, NoReceiverStoresANameOfTheServersOwnFiles) {
  TempDir dest;
  const int64_t years_ago = 1600000000;
  const std::string file_refused = "Refused file name reserved for the server's own files";
  struct Case {
    const char* name;
    std::string bytes;
    std::string reason;  // empty: stored
  } cases[] = {
      {"temporary file's name", dated_batch(".notes.korrin-tmp.999999.1", "n", years_ago),
       file_refused},
      {"partial file's name", dated_batch(".a.korrin-part.1.2.3", "a", years_ago), file_refused},
      {"partial file's name of another form", dated_batch("d/.b.korrin-part.x", "b", years_ago),
       file_refused},
      {"in a directory of such a name",
       dated_batch(".c.korrin-tmp.999999.2/inside", "c", years_ago), file_refused},
      {"large file of such a name", test::BigFileBytes{".big.korrin-part.5.6.7", "big"}.bytes(),
       file_refused},
      {"directory of such a name", entry(ENTRY_DIR, ".e.korrin-tmp.999999.3"),
       "Refused entry name reserved for the server's own files"},
      {"link of such a name", entry(ENTRY_LINK, "l/.l.korrin-part.1.2.3", "x"),
       "Refused entry name reserved for the server's own files"},
      // Not hidden, no counter, no mark: names like any other.
      {"not hidden", dated_batch("notes.korrin-tmp.999999.1", "1", years_ago), ""},
      {"without a counter", dated_batch(".notes.korrin-tmp.999999", "2", years_ago), ""},
      {"a mark of no kind", dated_batch(".notes.korrin-temp.9.1", "3", years_ago), ""},
  };
  std::string bytes;
  for (const auto& c : cases) bytes += c.bytes;
  LocalSession s(dest.path());
  s.send(conn_options() + hello(CAP_RESULTS | CAP_HASH | CAP_META | CAP_RESUME));
  ASSERT_EQ(s.recv(sizeof(HelloRecord)).size(), sizeof(HelloRecord));
  s.send(bytes + done_record());
  auto got = parse_results(s.rest());
  ASSERT_EQ(got.size(), std::size(cases));
  std::vector<std::string> stored;
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const std::string& reason = cases[i].reason;
    EXPECT_EQ(got[i], std::make_pair(reason.empty() ? RESULT_STORED : RESULT_FAILED, reason));
  }
  const std::vector<std::string> kept = {".notes.korrin-temp.9.1", ".notes.korrin-tmp.999999",
                                         "notes.korrin-tmp.999999.1"};
  EXPECT_EQ(entries(dest.path()), kept);

  // The base protocol's SYNC command refuses it with RESP_ERROR, in step.
  LocalSession base(dest.path());
  base.send(conn_options() + test::sync_header(".s.korrin-tmp.999999.4", 3));
  const std::string answer = base.recv(sizeof(FileResponse));
  EXPECT_EQ(answer, std::string(sizeof(FileResponse), '\0'));
  if (answer != std::string(sizeof(FileResponse), '\0')) base.send("abc");
  base.send(done_record());
  base.rest();
  EXPECT_EQ(entries(dest.path()), kept);

  // What was stored stays at the next start.
  std::atomic<bool> stop{false};
  const StaleSweepResult r = remove_stale_temp_files(dest.path(), stop);
  EXPECT_EQ(r.removed + r.partials_removed, 0u);
  EXPECT_EQ(entries(dest.path()), kept);
}

TEST(StaleTemp, ReservedNamesAreThoseOfTheServersOwnFilesInAnyComponent) {
  struct Case {
    const char* name;
    bool reserved;
  } cases[] = {
      {".a.korrin-tmp.1234.0", true},
      {"dir/.a.korrin-tmp.1234.0", true},
      {".a.korrin-tmp.1234.0/below", true},
      {".a.korrin-part.1.2.3", true},
      {"x/.a.korrin-part.", true},  // partial files of any version stay the server's
      {"a.korrin-tmp.1234.0", false},
      {".a.korrin-tmp.0.5", false},  // no process has id 0
      {"a/.korrin-tmp", false},
      {"plain/name.txt", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(name_is_reserved(c.name), c.reserved);
  }
}

}  // namespace
}  // namespace korrin
