// What a user sees: --help and --version, long options, -q, and the client's progress line,
// checked under a pseudo-terminal and without one.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "client/client.h"
#include "client/progress.h"
#include "common/net_address.h"
#include "server/server.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::ServerProcess;
using test::TempDir;
using test::write_file;

// What --help prints for the programs as run here.
const std::string kClientUsage = std::string("Usage: ") + CLIENT_BIN + test::CLIENT_USAGE_TAIL;
const std::string kServerUsage = std::string("Usage: ") + SERVER_BIN + test::SERVER_USAGE_TAIL;

bool ends_with(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

// ---------------------------------------------------------------------------------------------
// --help, --version, unknown options: the real programs

TEST(UxCommandLine, HelpAndVersionGoToStdoutWithStatusZero) {
  // The version names the program as it was invoked: the installed names must show up.
  TempDir links;
  const std::string client_link = links / "korrin-client";
  const std::string server_link = links / "korrin-server";
  ASSERT_EQ(symlink(CLIENT_BIN, client_link.c_str()), 0);
  ASSERT_EQ(symlink(SERVER_BIN, server_link.c_str()), 0);
  const std::string version = KORRIN_VERSION;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string out;
  } cases[] = {
      {"client help", {CLIENT_BIN, "--help"}, kClientUsage},
      {"server help", {SERVER_BIN, "--help"}, kServerUsage},
      // Answered even when the rest of the command line would be refused.
      {"help before a bad option", {SERVER_BIN, "--help", "-x"}, kServerUsage},
      {"client version", {CLIENT_BIN, "--version"}, "client " + version + "\n"},
      {"server version", {SERVER_BIN, "--version"}, "server " + version + "\n"},
      {"installed client", {client_link, "--version"}, "korrin-client " + version + "\n"},
      {"installed server", {server_link, "--version"}, "korrin-server " + version + "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Process p(c.argv);
    EXPECT_EQ(p.wait(30000), 0);
    EXPECT_EQ(p.out(), c.out);
    EXPECT_EQ(p.err(), "");
  }
}

TEST(UxCommandLine, UnknownOptionsStillPrintTheUsageOnStderrWithStatusOne) {
  TempDir dest;
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    std::string usage;
  } cases[] = {
      {"client long", {CLIENT_BIN, "-h", "127.0.0.1", "-s", dest.path(), "--bogus"}, kClientUsage},
      // --h could be --host or --help.
      {"client ambiguous", {CLIENT_BIN, "--h", "127.0.0.1"}, kClientUsage},
      {"client short", {CLIENT_BIN, "-x"}, kClientUsage},
      {"server long", {SERVER_BIN, "-d", dest.path(), "--bogus"}, kServerUsage},
      {"server flag with an argument",
       {SERVER_BIN, "-d", dest.path(), "--version=2"},
       kServerUsage},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::Process p(c.argv);
    EXPECT_EQ(p.wait(30000), 1);
    EXPECT_EQ(p.out(), "");
    // getopt may add its own line about the bad option before the usage text.
    EXPECT_TRUE(ends_with(p.err(), c.usage)) << p.err();
  }
}

// ---------------------------------------------------------------------------------------------
// Long options, in process

std::vector<char*> make_argv(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

TEST(UxCommandLine, LongOptionsMeanTheSameAsShortOnes) {
  std::vector<std::string> args = {"client", "--host", "10.1.2.3", "--source=/data",
                                   "--port", "9001", "--connections", "40", "--raw",
                                   "--no-compress", "--udp", "--quiet"};
  auto argv = make_argv(args);
  ClientOptions c;
  ASSERT_EQ(parse_client_options(int(args.size()), argv.data(), &c), 0);
  EXPECT_EQ(c.host, "10.1.2.3");
  EXPECT_EQ(c.source, "/data");
  EXPECT_EQ(c.port, 9001);
  EXPECT_EQ(c.connections, 16);
  EXPECT_TRUE(c.raw);
  EXPECT_FALSE(c.compress);
  EXPECT_TRUE(c.udp);
  EXPECT_TRUE(c.quiet);

  std::vector<std::string> quiet = {"client", "-h", "h", "-s", "s", "-q"};
  auto qargv = make_argv(quiet);
  ClientOptions q;
  ASSERT_EQ(parse_client_options(int(quiet.size()), qargv.data(), &q), 0);
  EXPECT_TRUE(q.quiet);
  EXPECT_TRUE(q.compress);

  std::vector<std::string> sargs = {"server", "--port", "7000", "--dest", "/srv/x"};
  auto sargv = make_argv(sargs);
  ServerOptions s;
  ASSERT_EQ(parse_server_options(int(sargs.size()), sargv.data(), &s), 0);
  EXPECT_EQ(s.port, 7000);
  EXPECT_EQ(s.dest_dir, "/srv/x");
  EXPECT_EQ(s.bind_addr, "");
  EXPECT_TRUE(s.allow.empty());
  EXPECT_EQ(s.max_sessions, 256);
  EXPECT_EQ(s.timeout_s, 300);
  EXPECT_EQ(s.grace_s, 30);

  std::vector<std::string> daemon = {"server",         "-d",        "/srv/x",     "--bind",
                                     "::1",            "--allow",   "10.0.0.0/8", "--allow=::1",
                                     "--max-sessions", "1",         "--timeout",  "0",
                                     "--grace=86400"};
  auto dargv = make_argv(daemon);
  ServerOptions d;
  ASSERT_EQ(parse_server_options(int(daemon.size()), dargv.data(), &d), 0);
  EXPECT_EQ(d.bind_addr, "::1");
  EXPECT_EQ(d.max_sessions, 1);
  EXPECT_EQ(d.timeout_s, 0);
  EXPECT_EQ(d.grace_s, 86400);
  // Both prefixes were taken: each admits its own peer.
  NetAddress ten, loop6, other;
  ASSERT_TRUE(parse_numeric_address("10.1.2.3", 1, &ten));
  ASSERT_TRUE(parse_numeric_address("::1", 1, &loop6));
  ASSERT_TRUE(parse_numeric_address("192.0.2.1", 1, &other));
  EXPECT_TRUE(d.allow.admits(ten.get(), ten.len));
  EXPECT_TRUE(d.allow.admits(loop6.get(), loop6.len));
  EXPECT_FALSE(d.allow.admits(other.get(), other.len));
}

// ---------------------------------------------------------------------------------------------
// The progress line's text

TEST(UxProgress, FormatsCountsSizesRateAndTimeLeft) {
  const uint64_t MB = 1048576;
  struct Case {
    const char* name;
    Progress p;
    const char* text;
  } cases[] = {
      {"scan still running", {3, 512, false, 0, 0, 0}, "3 files, 512 B, 0 B/s, scanning"},
      // 40.5 MB left at 10 MB/s is 4.05 s: rounded up.
      {"under way", {12, 3 * MB / 2, true, 340, 42 * MB, 10.0 * MB},
       "12/340 files, 1.5 MB of 42.0 MB, 10.0 MB/s, 0:05 left"},
      {"unit boundaries", {0, 1023, true, 1, 1024, 0}, "0/1 files, 1023 B of 1.0 KB, 0 B/s, --:-- left"},
      {"finished", {5, 4096, true, 5, 4096, 2048}, "5/5 files, 4.0 KB of 4.0 KB, 2.0 KB/s, 0:00 left"},
      // A file that grew after the walk: more sent than counted, no wrap-around.
      {"more than the total", {1, 5000, true, 1, 4000, 100}, "1/1 files, 4.9 KB of 3.9 KB, 100 B/s, 0:00 left"},
      // 2 GB at 100 KB/s: 20971.52 s.
      {"hours", {0, 0, true, 9, 2048 * MB, 102400}, "0/9 files, 0 B of 2.0 GB, 100.0 KB/s, 5:49:32 left"},
      {"no useful estimate", {0, 0, true, 1, 1024 * 1024 * MB, 1}, "0/1 files, 0 B of 1.0 TB, 1 B/s, --:-- left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(format_progress(c.p), c.text);
  }
}

// ---------------------------------------------------------------------------------------------
// The client under a pseudo-terminal

// A child process whose standard input, output and error are the slave side of a fresh
// pseudo-terminal; the test reads everything it writes from the master side.
class PtyProcess {
 public:
  explicit PtyProcess(const std::vector<std::string>& argv) {
    master_ = UniqueFd(posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master_.valid() || grantpt(master_.get()) != 0 || unlockpt(master_.get()) != 0) {
      throw std::runtime_error("no pseudo-terminal");
    }
    // Wide enough that the progress line is never cut to the terminal's width.
    winsize ws{};
    ws.ws_col = 200;
    ws.ws_row = 50;
    ioctl(master_.get(), TIOCSWINSZ, &ws);
    const std::string slave = ptsname(master_.get());
    std::vector<char*> args;
    std::vector<std::string> copy = argv;
    for (auto& a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      setsid();
      int fd = open(slave.c_str(), O_RDWR);
      if (fd < 0) _exit(126);
      dup2(fd, 0);
      dup2(fd, 1);
      dup2(fd, 2);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~PtyProcess() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  PtyProcess(const PtyProcess&) = delete;
  PtyProcess& operator=(const PtyProcess&) = delete;

  // Reads what the child writes until `done(output)` holds, the terminal is closed, or
  // `timeout_ms` passed. Returns whether `done` held.
  bool read_until(const std::function<bool(const std::string&)>& done, int timeout_ms) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!done(out_)) {
      if (closed_ || std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{master_.get(), POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = read(master_.get(), buf, sizeof buf);
      if (n > 0) {
        out_.append(buf, size_t(n));
      } else if (n == 0 || errno != EINTR) {
        closed_ = true;  // EIO once every slave descriptor is closed
      }
    }
    return true;
  }

  // Reads until the child has closed the terminal, then reaps it. Returns the exit status, or
  // -1 when that did not happen within `timeout_ms` (the child is then killed).
  int finish(int timeout_ms) {
    read_until([](const std::string&) { return false; }, timeout_ms);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (true) {
      int st = 0;
      if (waitpid(pid_, &st, WNOHANG) == pid_) {
        reaped_ = true;
        return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  const std::string& output() const { return out_; }

 private:
  UniqueFd master_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  bool closed_ = false;
  std::string out_;
};

// A loopback TCP port that completes connections but neither reads nor answers until it is
// closed: the client sends everything into the socket buffer and then waits for the close,
// so its progress line shows the finished counts for as long as the test wants.
class SilentPeer {
 public:
  SilentPeer() : sock_(test::listen_tcp("127.0.0.1", &port_, 4)) {}
  int port() const { return port_; }
  // Closes the listener and, with it, every connection still waiting in its queue.
  void close() { sock_.reset(); }

 private:
  int port_ = 0;  // set by the listener's initializer, so declared first
  UniqueFd sock_;
};

TEST(UxProgress, ShowsTotalsUnderATerminalAndIsClearedBeforeTheSummary) {
  TempDir src;
  write_file(src / "a.txt", std::string(1000, 'a'));
  write_file(src / "sub/b.bin", test::make_content(3000, 7));
  SilentPeer peer;
  // --plain: the peer answers no greeting.
  PtyProcess client({CLIENT_BIN, "-h", "127.0.0.1", "-p", std::to_string(peer.port()), "-s",
                     src.path(), "-n", "1", "--plain"});
  // Both files are in the socket buffer and the totals are known: the line shows it all.
  const std::regex full("\r2/2 files, 3\\.9 KB of 3\\.9 KB, [0-9.]+ [KMGTP]?B/s, 0:00 left\x1b\\[K\r");
  bool seen = client.read_until(
      [&](const std::string& out) { return std::regex_search(out, full); }, 30000);
  peer.close();
  EXPECT_NE(client.finish(60000), -1);
  const std::string& out = client.output();
  ASSERT_TRUE(seen) << out;

  // The per-file lines still appear on the same terminal.
  EXPECT_NE(out.find("Sent (pipelined+"), std::string::npos) << out;
  // The peer never read them: they count as failed, not as sent.
  const size_t summary =
      out.find("=== Sync complete: 0 files, 0 bytes, ");
  ASSERT_NE(summary, std::string::npos) << out;
  EXPECT_NE(out.find("; 2 failed: not confirmed by the receiver ===", summary), std::string::npos)
      << out;
  // The last thing before the summary is the clearing of the line: no progress text after it.
  const auto last_draw = [&](size_t before) {
    size_t a = out.rfind(" left\x1b[K", before);
    size_t b = out.rfind(" scanning\x1b[K", before);
    return a == std::string::npos ? b : b == std::string::npos ? a : std::max(a, b);
  };
  const size_t clear = out.rfind("\r\x1b[K", summary);
  ASSERT_NE(clear, std::string::npos) << out;
  EXPECT_LT(last_draw(summary), clear) << out;
  EXPECT_EQ(last_draw(std::string::npos), last_draw(summary)) << out;
}

// ---------------------------------------------------------------------------------------------
// -q, and no terminal: the real programs with output going to files

size_t per_file_lines(const std::string& out) {
  size_t n = 0;
  for (const char* marker : {"Sent (pipelined+", "UDP sent: "}) {
    for (size_t at = out.find(marker); at != std::string::npos; at = out.find(marker, at + 1)) ++n;
  }
  return n;
}

TEST(UxQuiet, DropsThePerFileLinesButKeepsTheSummary) {
  TempDir src;
  TempDir dest;
  for (int i = 0; i < 5; ++i) {
    write_file(src / ("d/f" + std::to_string(i)), test::make_content(2000 + size_t(i), uint32_t(i)));
  }
  ServerProcess server(dest.path());
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    size_t lines;
  } cases[] = {
      {"batches", {}, 5},
      {"batches, quiet", {"-q"}, 0},
      {"udp", {"-u"}, 5},
      {"udp, quiet", {"-u", "--quiet"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                     "-s", src.path(), "-n", "2", "-r"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto run = test::run_client(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(per_file_lines(run.out), c.lines) << run.out;
    EXPECT_NE(run.out.find("=== Sync complete: 5 files, 10010 bytes"), std::string::npos)
        << run.out;
    EXPECT_NE(run.out.find("BENCH: connections=2 bytes=10010 "), std::string::npos) << run.out;
    // Standard error is a file here: no progress line, nothing at all on a clean run.
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(test::read_file(dest / "d/f4"), test::make_content(2004, 4));
  }
}

// ---------------------------------------------------------------------------------------------
// Names in log lines

// The lines of `text` that begin with `forged`.
std::vector<std::string> lines_starting(const std::string& text, const std::string& forged) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.compare(0, forged.size(), forged) == 0) found.push_back(line);
    at = end + 1;
  }
  return found;
}

// A name holding a newline cannot forge a line in either program's log: the server's "Saved"
// and "Deleted" lines, the client's "Sent" and "Deleted" lines all show it escaped, on one
// line, and the file still arrives under its real name.
TEST(UxNames, ANewlineInANameForgesNoLogLine) {
  const std::string dir = "a\nSaved (pipelined TCP): ";
  const std::string name = dir + "/etc/shadow";
  const std::string shown = "a\\nSaved (pipelined TCP): /etc/shadow";
  const std::string gone = "gone\nDeleted: ";
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    const char* sent_line;  // how the client says it sent the file
  } cases[] = {
      {"extensions, with --delete", {"--delete"}, "[thread] Sent (pipelined+sendfile): "},
      {"--plain over the UDP channel", {"--plain", "-u", "--udp-min", "0"}, "[thread] UDP sent: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, dest;
    write_file(src / name, "not the real /etc/shadow\n");
    write_file(dest / (gone + "/etc/passwd"), "removed by --delete\n");
    ServerProcess server(dest.path());
    std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                     "-s", src.path(),  "-n", "1"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const test::RunResult run = test::run_client(args);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(test::read_file(dest / name), "not the real /etc/shadow\n");
    server.process().stop();
    const std::string server_log = server.process().out() + server.process().err();
    for (const std::string* log : {&server_log, &run.out, &run.err}) {
      EXPECT_EQ(lines_starting(*log, "Saved (pipelined TCP): /etc/shadow"),
                std::vector<std::string>{})
          << *log;
      EXPECT_EQ(lines_starting(*log, "Deleted: /etc/passwd"), std::vector<std::string>{}) << *log;
      EXPECT_EQ(lines_starting(*log, "/etc/shadow"), std::vector<std::string>{}) << *log;
    }
    // The UDP line names the file by its path.
    const std::string sent =
        std::string(c.sent_line) + (c.extra[0] == "--plain" ? src.path() + "/" : "");
    EXPECT_NE(run.out.find(sent + shown), std::string::npos) << run.out;
    const std::string saved = c.extra[0] == "--plain" ? "Saved (UDP): " : "Saved (pipelined TCP): ";
    EXPECT_NE(server_log.find(saved + dest.path() + "/" + shown + "\n"), std::string::npos)
        << server_log;
    if (c.extra[0] == "--delete") {
      EXPECT_FALSE(test::exists(dest / gone));
      EXPECT_NE(run.out.find("Deleted: gone\\nDeleted: \n"), std::string::npos) << run.out;
      EXPECT_NE(server_log.find("Deleted: " + dest.path() + "/gone\\nDeleted: \n"),
                std::string::npos)
          << server_log;
      // The directory entry, written with the other lines of its run.
      EXPECT_NE(server_log.find("Saved (directory): " + dest.path() + "/a\\nSaved (pipelined "
                                "TCP): \n"),
                std::string::npos)
          << server_log;
    }
  }
}

}  // namespace
}  // namespace korrin
