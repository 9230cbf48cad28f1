// Faults with the real programs: a client killed in the middle of a batch or of a large file,
// a server killed during a transfer, a full file system and a directory the server may not
// write to on the receiving side, or that the source made read-only.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "test_util.h"

namespace korrin {
namespace {

using test::count_of;
using test::Process;
using test::ServerProcess;
using test::temp_files;
using test::TempDir;
using test::wait_until;

// A file of `size` bytes that reads as zeros and takes no space.
void make_sparse(const std::string& path, off_t size) {
  test::write_file(path, "");
  ASSERT_EQ(truncate(path.c_str(), size), 0);
}

Process start_client(const std::string& src, int port, std::vector<std::string> extra = {}) {
  std::vector<std::string> argv = {CLIENT_BIN, "-h", "127.0.0.1", "-p", std::to_string(port),
                                   "-s", src};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return Process(argv);
}

// The server still takes a whole transfer after a fault.
void expect_server_still_serves(ServerProcess& server, const TempDir& dest) {
  TempDir src;
  test::write_file(src / "after/fault.txt", "still serving");
  test::RunResult r = test::run_client(
      {"-h", "127.0.0.1", "-p", std::to_string(server.port()), "-s", src.path()}, 60000);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(test::read_file(dest / "after/fault.txt"), "still serving");
  EXPECT_TRUE(server.running());
}

// The client is stopped as soon as the server has got into the transfer (so that it is cut in
// the middle, however fast the machine), then killed.
void kill_client_once(Process& client, const std::function<bool()>& inside) {
  ASSERT_TRUE(wait_until(inside, 60000)) << "the transfer never got under way";
  kill(client.pid(), SIGSTOP);
  kill(client.pid(), SIGKILL);
  client.wait(10000);
}

TEST(FaultTest, ClientKilledInTheMiddleOfABatch) {
  TempDir src, dest;
  ServerProcess server(dest.path());
  // One batch of 64 files of 1 MiB: far more than the socket buffers hold, so the batch is
  // still in flight when the client stops. Every target exists with old content.
  const int kFiles = 64;
  std::map<std::string, std::string> fresh, old;
  for (int i = 0; i < kFiles; ++i) {
    char name[32];
    snprintf(name, sizeof name, "batch/f%02d", i);
    fresh[name] = test::make_content(1 << 20, uint32_t(i + 1));
    old[name] = "old content of " + std::string(name);
    test::write_file(src / name, fresh[name]);
    test::write_file(dest / name, old[name]);
  }
  // Raw mode: one batch of all 64 (a sync would ask about them in groups of 16 MiB first).
  Process client = start_client(src.path(), server.port(), {"-n", "1", "-c", "-r"});
  // Files are put in place a whole batch at a time: cut once a few files have been received.
  kill_client_once(client, [&] {
    return count_of(server.process().out(), "Receiving (pipelined)") >= 5;
  });
  ASSERT_TRUE(wait_until(
      [&] { return server.process().out().find("Client disconnected.") != std::string::npos; },
      30000))
      << "the session did not end:\n" << server.process().out() << server.process().err();

  int stored = 0, untouched = 0;
  for (const auto& [name, content] : fresh) {
    std::string now = test::read_file(dest / name);
    if (now == content) {
      ++stored;
    } else {
      EXPECT_EQ(now, old[name]) << name << " is neither the old nor the new copy";
      ++untouched;
    }
  }
  EXPECT_GT(stored, 0);
  EXPECT_GT(untouched, 0) << "the whole batch arrived: the client was not cut in the middle";
  EXPECT_EQ(temp_files(dest.path()), std::vector<std::string>{});
  // Cut inside a payload or between two files of the batch.
  std::string err = server.process().err();
  EXPECT_TRUE(err.find("Unexpected socket EOF") != std::string::npos ||
              err.find("Failed to read pipelined file meta") != std::string::npos)
      << err;
  expect_server_still_serves(server, dest);
}

TEST(FaultTest, ClientKilledInTheMiddleOfALargeRawFile) {
  TempDir src, dest;
  ServerProcess server(dest.path());
  make_sparse(src / "big.bin", off_t(256) << 20);
  test::write_file(dest / "big.bin", "the old copy");
  // In a batch, as without resuming: such a file goes alone otherwise (resume_test.cc).
  Process client = start_client(src.path(), server.port(), {"-n", "1", "-c", "--no-resume"});
  kill_client_once(client, [&] {
    return server.process().out().find("Receiving (pipelined): big.bin") != std::string::npos;
  });
  ASSERT_TRUE(wait_until(
      [&] { return server.process().out().find("Client disconnected.") != std::string::npos; },
      30000))
      << server.process().out() << server.process().err();
  EXPECT_EQ(server.process().out().find("Saved (pipelined TCP)"), std::string::npos);
  EXPECT_EQ(test::read_file(dest / "big.bin"), "the old copy");
  EXPECT_EQ(temp_files(dest.path()), std::vector<std::string>{});
  expect_server_still_serves(server, dest);
}

TEST(FaultTest, ServerKilledDuringATransferFailsTheClient) {
  TempDir src, dest;
  ServerProcess server(dest.path());
  make_sparse(src / "big.bin", off_t(256) << 20);
  // Its holes as zeros: as holes the file would be in place before the server is killed.
  Process client = start_client(src.path(), server.port(), {"-n", "1", "-c", "--no-sparse"});
  ASSERT_TRUE(wait_until(
      [&] { return server.process().out().find("Receiving (large file)") != std::string::npos; },
      60000));
  server.process().stop(SIGKILL);
  int status = client.wait(60000);
  EXPECT_EQ(status, 1) << "-1 means the client hung\n" << client.out() << client.err();
  // A file that large goes alone (CAP_RESUME).
  EXPECT_NE(client.err().find("[thread 0] Send failed for big.bin"), std::string::npos)
      << client.err();
}

// With no thread to be had for the flusher (its user may run one process at most), the server
// does not start: nothing could ever be put in place.
TEST(FaultTest, ServerWithoutAFlusherThreadDoesNotStart) {
  if (access("/usr/bin/prlimit", X_OK) != 0 || !test::can_run_as_nobody()) {
    GTEST_SKIP() << "needs prlimit, and setpriv when running as root";
  }
  TempDir bin, dest;
  // Root is not held to the process limit: the server runs as an unprivileged user then, from
  // a copy that user can reach.
  const std::string server = test::reachable_copy(bin, SERVER_BIN);
  std::vector<std::string> argv =
      test::as_nobody({"/usr/bin/prlimit", "--nproc=1", server, "-p",
                       std::to_string(test::free_port()), "-d", dest.path()});
  // In a sanitized build, LeakSanitizer needs a thread of its own at exit, which the process
  // limit forbids as well: it would turn the exit status into an abort.
  const char* asan = getenv("ASAN_OPTIONS");
  Process proc(argv, {std::string("ASAN_OPTIONS=") + (asan ? asan : "") + ":detect_leaks=0"});
  EXPECT_EQ(proc.wait(10000), 1) << proc.err();
  EXPECT_NE(proc.err().find("Failed to start the flusher thread: "), std::string::npos)
      << proc.err();
  EXPECT_EQ(proc.out().find("Server listening"), std::string::npos) << proc.out();
}

// A small file system mounted for the test; unmounted (lazily) when the test ends.
class TmpfsMount {
 public:
  TmpfsMount(const std::string& dir, const char* options) : dir_(dir) {
    mkdir(dir.c_str(), 0755);
    mounted_ = mount("tmpfs", dir.c_str(), "tmpfs", 0, options) == 0;
    error_ = errno;
  }
  ~TmpfsMount() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  int error() const { return error_; }

 private:
  std::string dir_;
  bool mounted_ = false;
  int error_ = 0;
};

TEST(FaultTest, FullDiskFailsOnlyTheFilesThatDoNotFit) {
  TempDir src, dest;
  TmpfsMount small(dest / "small", "size=1m");
  if (!small.mounted()) {
    GTEST_SKIP() << "cannot mount a 1 MiB tmpfs here (" << strerror(small.error())
                 << "): needs root with CAP_SYS_ADMIN";
  }
  ServerProcess server(dest.path());
  // Sent smallest first in one batch: three files that fit, one that cannot, then one that
  // goes elsewhere, after the failure.
  std::map<std::string, std::string> files = {
      {"small/a", test::make_content(100 << 10, 1)},
      {"small/b", test::make_content(250 << 10, 2)},
      {"small/c", test::make_content(300 << 10, 3)},
      {"small/too-big", test::make_content(2 << 20, 4)},
      {"elsewhere/last", test::make_content(3 << 20, 5)},
  };
  for (const auto& [name, content] : files) test::write_file(src / name, content);
  test::RunResult r = test::run_client(
      {"-h", "127.0.0.1", "-p", std::to_string(server.port()), "-s", src.path(), "-n", "1"});
  // The receiver's result names the file that failed, and the run fails with it.
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("Failed on the receiver: small/too-big: File write error: No space left "
                       "on device\n"),
            std::string::npos)
      << r.err;
  // The four files that fit; then the directories small and elsewhere.
  EXPECT_NE(r.out.find("; 4 stored, 0 already current, 1 failed on the receiver; directories and "
                       "links: 2 stored, 0 already current, 0 failed ==="),
            std::string::npos)
      << r.out;

  for (const auto& [name, content] : files) {
    if (name == "small/too-big") continue;
    EXPECT_EQ(test::read_file(dest / name), content) << name;
  }
  EXPECT_FALSE(test::exists(dest / "small/too-big"));
  EXPECT_EQ(temp_files(dest.path()), std::vector<std::string>{});
  std::string err = server.process().err();
  EXPECT_NE(err.find("File write error: " + (dest / "small/too-big") + ": No space left on device"),
            std::string::npos)
      << err;
  EXPECT_EQ(count_of(server.process().out(), "Sync completed successfully."), 1u);
  expect_server_still_serves(server, dest);
}

// The server, as an unprivileged user when the test runs as root (root ignores mode bits).
class ServerWithoutPrivileges {
 public:
  explicit ServerWithoutPrivileges(const std::string& dest) {
    const std::string server = test::reachable_copy(bin_, SERVER_BIN);
    for (int attempt = 0; attempt < 5 && !started_; ++attempt) {
      port_ = test::free_port();
      proc_ = std::make_unique<Process>(
          test::as_nobody({server, "-p", std::to_string(port_), "-d", dest}));
      started_ = proc_->wait_for_output("Server listening", 10000);
    }
  }
  bool started() const { return started_; }
  int port() const { return port_; }
  Process& process() { return *proc_; }

 private:
  TempDir bin_;
  int port_ = 0;
  bool started_ = false;
  std::unique_ptr<Process> proc_;
};

// A directory of another user, which the server may neither write into nor give owner write:
// its files fail, each with the reason, and the rest of the run goes on.
TEST(FaultTest, DirectoryWithoutWritePermissionFailsOnlyItsFiles) {
  if (geteuid() != 0 || !test::can_run_as_nobody()) {
    GTEST_SKIP() << "needs root, to give the server a directory of another user, and setpriv";
  }
  TempDir src, dest;
  test::write_file(dest / "locked/keep", "kept");
  // The unprivileged server must reach and own its destination; `locked` stays root's.
  ASSERT_EQ(chmod(dest.path().c_str(), 0755), 0);
  std::string parent = dest.path().substr(0, dest.path().rfind('/'));
  ASSERT_EQ(access(parent.c_str(), X_OK), 0);
  ASSERT_EQ(chown(dest.path().c_str(), test::NOBODY, test::NOBODY), 0);
  ASSERT_EQ(chmod((dest / "locked").c_str(), 0755), 0);
  ServerWithoutPrivileges server(dest.path());
  ASSERT_TRUE(server.started()) << server.process().err();

  std::map<std::string, std::string> files = {
      {"locked/new", "a"}, {"locked/keep", "bb"}, {"locked/deeper/x", "ccc"},
      {"open/y", "dddd"},  {"top", "eeeee"},
  };
  for (const auto& [name, content] : files) test::write_file(src / name, content);
  test::RunResult r = test::run_client(
      {"-h", "127.0.0.1", "-p", std::to_string(server.port()), "-s", src.path(), "-n", "1"});
  EXPECT_EQ(r.status, 1) << r.err;
  for (const char* line : {"Failed on the receiver: locked/new: Failed to open target file: "
                           "Permission denied\n",
                           "Failed on the receiver: locked/keep: Failed to open target file: "
                           "Permission denied\n",
                           "Failed on the receiver: locked/deeper/x: Failed to create parent "
                           "directory path: Permission denied\n",
                           "Failed on the receiver: locked/deeper: Failed to make directory: "
                           "Permission denied\n",
                           // Nor may it give the directory the source's time.
                           "Failed on the receiver: locked: Failed to set modification time: "
                           "Operation not permitted\n"}) {
    EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
  }
  // Of the files, top and open/y are stored, the three in locked failed; of the directories,
  // open is stored, locked and locked/deeper failed.
  EXPECT_NE(r.out.find("; 2 stored, 0 already current, 3 failed on the receiver; directories and "
                       "links: 1 stored, 0 already current, 2 failed ==="),
            std::string::npos)
      << r.out;

  EXPECT_EQ(test::read_file(dest / "open/y"), "dddd");
  EXPECT_EQ(test::read_file(dest / "top"), "eeeee");
  EXPECT_FALSE(test::exists(dest / "locked/new"));
  EXPECT_FALSE(test::exists(dest / "locked/deeper"));
  EXPECT_EQ(test::read_file(dest / "locked/keep"), "kept");
  EXPECT_EQ(test::perms_of(dest / "locked"), 0755u);
  EXPECT_EQ(temp_files(dest.path()), std::vector<std::string>{});
  std::string err = server.process().err();
  EXPECT_NE(err.find("Failed to open target file: " + (dest / "locked/new") +
                     ": Permission denied"),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("Failed to create parent directory path: " + (dest / "locked/deeper/x") +
                     ": Permission denied"),
            std::string::npos)
      << err;
  EXPECT_EQ(count_of(server.process().out(), "Sync completed successfully."), 1u);
}

// Sets the modification time of `path`, not following a link.
void set_time(const std::string& path, int64_t sec) {
  KernelTime times[2] = {{0, UTIME_OMIT}, {time_t(sec), 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// Permission bits and time of `path`, not following a link, as "0555 1100000000".
std::string mode_and_time(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return "(missing)";
  char buf[64];
  snprintf(buf, sizeof buf, "%04o %lld", unsigned(st.st_mode & 07777),
           static_cast<long long>(st.st_mtim.tv_sec));
  return buf;
}

// A directory the source holds read-only (0555) is 0555 on the receiver after a run. A server
// that is not root gives such a directory owner write while a later run changes what it holds
// (a file rewritten, one added, a directory and links made, a large file alone and one in
// ranges, a file removed by --delete), and the directory's entry puts the source's bits back
// at the end: every run succeeds, and the copy converges.
TEST(FaultTest, ADirectoryTheSourceMadeReadOnlyTakesEveryChangeOfALaterRun) {
  if (!test::can_run_as_nobody()) {
    GTEST_SKIP() << "running as root and setpriv is missing: cannot drop privileges";
  }
  TempDir src, dest;
  if (geteuid() == 0) {
    ASSERT_EQ(chmod(dest.path().c_str(), 0755), 0);
    ASSERT_EQ(chown(dest.path().c_str(), test::NOBODY, test::NOBODY), 0);
  }
  const std::string ro = src / "ro", sub = src / "ro/sub";
  // Writes the source's tree with `edit` while its directories may be written, then makes them
  // read-only again and gives every directory its time, the deepest first.
  auto change_source = [&](const std::function<void()>& edit) {
    for (const std::string& d : {ro, sub}) {
      if (test::exists(d)) {
        ASSERT_EQ(chmod(d.c_str(), 0755), 0);
      }
    }
    edit();
    int64_t t = 1100000000;
    for (const std::string& d : {sub, ro}) {
      ASSERT_EQ(chmod(d.c_str(), 0555), 0);
      set_time(d, t += 1000);
    }
  };
  change_source([&] {
    test::write_file(ro + "/f", "one");
    test::write_file(ro + "/gone", "the source drops it");
    test::write_file(sub + "/g", "two");
    ASSERT_EQ(symlink("f", (ro + "/link").c_str()), 0);
  });
  ServerWithoutPrivileges server(dest.path());
  ASSERT_TRUE(server.started()) << server.process().err();
  const std::vector<std::string> args = {"-h",        "127.0.0.1", "-p",
                                         std::to_string(server.port()), "-s", src.path(),
                                         "-n",        "2",         "--delete",
                                         "--big-min", "1048576",   "--range-min",
                                         "4194304"};
  const std::string big = test::make_content(2 * 1048576 + 5, 1);
  const std::string ranged = test::make_content(8 * 1048576 + 3, 2);
  // What each run leaves: the run before the change, the run that changes, one with nothing.
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    if (run == 1) {
      change_source([&] {
        test::write_file(ro + "/f", "one, rewritten");
        test::write_file(ro + "/new", "added");
        test::write_file(ro + "/newdir/x", "in a new directory");
        test::write_file(sub + "/big", big);
        test::write_file(sub + "/ranged", ranged);
        ASSERT_EQ(unlink((ro + "/gone").c_str()), 0);
        ASSERT_EQ(unlink((ro + "/link").c_str()), 0);
        ASSERT_EQ(symlink("sub/g", (ro + "/link").c_str()), 0);
        ASSERT_EQ(symlink("sub", (ro + "/newlink").c_str()), 0);
      });
    }
    const test::RunResult r = test::run_client(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(count_of(r.err, "Failed"), 0u) << r.err;
    if (run == 2) {
      EXPECT_NE(r.out.find("; 0 stored, "), std::string::npos) << r.out;
    }
    for (const char* d : {"ro", "ro/sub"}) {
      EXPECT_EQ(mode_and_time(dest / d), mode_and_time(src / d)) << d;
    }
    EXPECT_EQ(test::tree_snapshot(dest.path()), test::tree_snapshot(src.path()));
  }
  EXPECT_EQ(temp_files(dest.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace korrin
