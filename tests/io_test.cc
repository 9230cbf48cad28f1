#include "common/io.h"

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "test_util.h"

namespace korrin {
namespace {

TEST(StreamIo, CountZeroMakesNoCall) {
  // A closed descriptor would fail any real call.
  EXPECT_EQ(readn(-1, nullptr, 0), 0);
  EXPECT_EQ(writen(-1, nullptr, 0), 0);
}

TEST(StreamIo, ShortStreamReturnsWhatArrived) {
  UniqueFd a, b;
  test::socket_pair(&a, &b);
  ASSERT_EQ(writen(a.get(), "hello", 5), 5);
  a.reset();
  char buf[16];
  EXPECT_EQ(readn(b.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(readn(b.get(), buf, sizeof buf), 0);  // already at its end
}

TEST(StreamIo, ErrorsAreMinusOne) {
  UniqueFd a, b;
  test::socket_pair(&a, &b);
  b.reset();
  // The peer is gone: the write fails with EPIPE (no signal), never a short count.
  std::string big(1 << 20, 'x');
  EXPECT_EQ(writen(a.get(), big.data(), big.size()), -1);
  EXPECT_EQ(errno, EPIPE);
  char buf[4];
  EXPECT_EQ(readn(12345, buf, sizeof buf), -1);
  EXPECT_EQ(errno, EBADF);
}

// A signal that interrupts a blocked read does not end it: the transfer completes.
TEST(StreamIo, SignalDuringBlockedReadIsAbsorbed) {
  struct sigaction sa{}, old{};
  sa.sa_handler = [](int) {};
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: the read really sees EINTR
  ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);

  UniqueFd a, b;
  test::socket_pair(&a, &b);
  std::atomic<bool> started{false};
  int64_t result = 0;
  char buf[8] = {};
  std::thread reader([&] {
    started = true;
    result = readn(b.get(), buf, sizeof buf);
  });
  while (!started) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  pthread_kill(reader.native_handle(), SIGUSR1);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(writen(a.get(), "ABCD", 4), 4);
  pthread_kill(reader.native_handle(), SIGUSR1);
  ASSERT_EQ(writen(a.get(), "EFGH", 4), 4);
  reader.join();
  EXPECT_EQ(result, 8);
  EXPECT_EQ(std::string(buf, 8), "ABCDEFGH");
  sigaction(SIGUSR1, &old, nullptr);
}

TEST(StreamIo, WritenWorksOnFilesAndDiscardnStopsAtEnd) {
  test::TempDir dir;
  std::string path = dir / "f";
  UniqueFd f(open(path.c_str(), O_WRONLY | O_CREAT, 0644));
  ASSERT_EQ(writen(f.get(), "file data", 9), 9);
  EXPECT_EQ(test::read_file(path), "file data");

  UniqueFd a, b;
  test::socket_pair(&a, &b);
  std::string payload(200000, 'p');
  std::thread w([&] {
    writen(a.get(), payload.data(), payload.size());
    a.reset();
  });
  EXPECT_EQ(discardn(b.get(), 150000), 150000);
  EXPECT_EQ(discardn(b.get(), 100000), 50000);
  w.join();
}

TEST(MakePath, Cases) {
  test::TempDir dir;
  test::write_file(dir / "file", "x");
  struct Case {
    const char* name;
    std::string path;
    int result;
    int err;                   // errno when result is -1
    const char* must_be_dir;   // relative path that must exist as a directory afterwards
  } cases[] = {
      {"nested with trailing slash", dir / "x/y/z/", 0, 0, "x/y/z"},
      {"again: everything exists", dir / "x/y/z/", 0, 0, "x/y/z"},
      {"doubled slash", dir / "p//q", 0, 0, "p/q"},
      {"regular file in the middle", dir / "file/d", -1, ENOTDIR, nullptr},
      {"existing regular file as last component", dir / "file", 0, 0, nullptr},
      {"empty path", "", -1, ENOENT, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    EXPECT_EQ(make_path(c.path.c_str(), 0755), c.result);
    if (c.result != 0) {
      EXPECT_EQ(errno, c.err);
    }
    if (c.must_be_dir) {
      struct stat st;
      ASSERT_EQ(stat((dir / c.must_be_dir).c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
}

TEST(MakePath, LongPathIsCutTo2047Bytes) {
  test::TempDir dir;
  std::string path = dir.path();
  while (path.size() < 2100) path += "/abcdefghijklmnopqrstuvwxyz";
  ASSERT_EQ(make_path(path.c_str(), 0755), 0);
  std::string cut = path.substr(0, 2047);
  struct stat st;
  EXPECT_EQ(stat(cut.c_str(), &st), 0);
  EXPECT_NE(stat(path.c_str(), &st), 0);
}

}  // namespace
}  // namespace korrin

namespace korrin {
namespace {

// Lines of any length reach standard output whole, with their newline: a long path in a log
// line must not be cut.
TEST(StreamIo, OutfWritesLinesOfAnyLengthWhole) {
  test::TempDir dir;
  const std::string path = dir / "out";
  UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  ASSERT_TRUE(file.valid());
  fflush(stdout);
  UniqueFd saved(dup(STDOUT_FILENO));
  ASSERT_TRUE(saved.valid());
  ASSERT_EQ(dup2(file.get(), STDOUT_FILENO), STDOUT_FILENO);
  const std::string long_name(9000, 'x');
  outf("short %d\n", 1);
  outf("Saved: %s\n", long_name.c_str());
  dup2(saved.get(), STDOUT_FILENO);
  EXPECT_EQ(test::read_file(path), "short 1\nSaved: " + long_name + "\n");
}

// What a name looks like in a log line: control characters escaped so that it stays one line
// and cannot drive a terminal, every other byte (UTF-8 text) as it is, and the escaping
// reversible.
TEST(LogLines, ControlCharactersAreEscapedAndTheRestKept) {
  struct Case {
    const char* name;
    std::string text;
    std::string shown;
  } cases[] = {
      {"plain text", "dir/file.txt", "dir/file.txt"},
      {"empty", "", ""},
      {"newline, tab, carriage return by name", "a\nb\tc\rd", "a\\nb\\tc\\rd"},
      {"a forged line stays inside the name", "x\nSaved (pipelined TCP): /etc/shadow",
       "x\\nSaved (pipelined TCP): /etc/shadow"},
      {"escape sequence and other C0 controls", "\x1b[2Jred\x01\x1f", "\\x1b[2Jred\\x01\\x1f"},
      {"DEL", "a\x7f", "a\\x7f"},
      {"backslash doubled, so that \\n in a name differs from a newline", "a\\nb", "a\\\\nb"},
      {"UTF-8 C1 control U+009B (CSI)", "a\xc2\x9b" "b", "a\\xc2\\x9bb"},
      {"UTF-8 C1 control U+0085 (NEL)", "\xc2\x85", "\\xc2\\x85"},
      {"UTF-8 text is kept, U+00A0 and U+00E9 included", "caf\xc3\xa9\xc2\xa0\xe2\x82\xac",
       "caf\xc3\xa9\xc2\xa0\xe2\x82\xac"},
      {"a lone C2 at the end is no control", "a\xc2", "a\xc2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printable(c.text), c.shown);
    std::string out = "kept: ";
    append_printable(&out, c.text);
    EXPECT_EQ(out, "kept: " + c.shown);
  }
}

// Reads what `write` sends to descriptor `fd` (stdout or stderr) into a file.
std::string captured(int fd, const std::function<void()>& write) {
  test::TempDir dir;
  const std::string path = dir / "out";
  UniqueFd file(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  UniqueFd saved(dup(fd));
  if (!file.valid() || !saved.valid()) return "(cannot capture)";
  fflush(fd == STDOUT_FILENO ? stdout : stderr);
  dup2(file.get(), fd);
  write();
  dup2(saved.get(), fd);
  return test::read_file(path);
}

// Every writer of log lines escapes what it formats, so that a name never makes a second line;
// the newlines of the format itself (a blank line before, the end of the line) stay.
TEST(LogLines, EveryLineWriterKeepsANameInItsOwnLine) {
  const std::string name = "x\nSaved (pipelined TCP): /etc/shadow\x1b[0m";
  const std::string shown = "x\\nSaved (pipelined TCP): /etc/shadow\\x1b[0m";
  const std::string long_name = std::string(9000, 'y') + "\n" + name;
  EXPECT_EQ(captured(STDOUT_FILENO, [&] { outf("Saved (pipelined TCP): %s\n", name.c_str()); }),
            "Saved (pipelined TCP): " + shown + "\n");
  EXPECT_EQ(captured(STDOUT_FILENO, [&] { outf("\nConnection accepted from %s\n", name.c_str()); }),
            "\nConnection accepted from " + shown + "\n");
  EXPECT_EQ(captured(STDOUT_FILENO, [&] { outf("Saved: %s\n", long_name.c_str()); }),
            "Saved: " + std::string(9000, 'y') + "\\n" + shown + "\n");
  EXPECT_EQ(captured(STDERR_FILENO, [&] { errorf("Failed: %s: %s\n", name.c_str(), "why"); }),
            "Failed: " + shown + ": why\n");
  EXPECT_EQ(captured(STDERR_FILENO, [&] { errorf("Failed: %s\n", long_name.c_str()); }),
            "Failed: " + std::string(9000, 'y') + "\\n" + shown + "\n");
  EXPECT_EQ(captured(STDERR_FILENO,
                     [&] {
                       errno = ENOENT;
                       report("open", name);
                     }),
            "open: " + shown + ": No such file or directory\n");
  std::string lines = "before\n";
  appendf(&lines, "Saved (directory): %s\n", name.c_str());
  appendf(&lines, "Receiving: %s (%d bytes)\n", "plain", 3);
  EXPECT_EQ(lines, "before\nSaved (directory): " + shown + "\nReceiving: plain (3 bytes)\n");
}

// Every write of write_lines is whole lines of at most PIPE_BUF bytes, as large as that allows,
// or one longer line alone. A SOCK_SEQPACKET pair keeps each write apart as one message.
TEST(StreamIo, WriteLinesCutsOnlyBetweenLinesAndWithinPipeBuf) {
  const std::string line(99, 'a');                   // 100 bytes with its newline
  const std::string filler(PIPE_BUF - 101, 'b');     // with line: PIPE_BUF bytes exactly
  const std::string long_line(PIPE_BUF + 500, 'c');  // more than one write may carry
  struct Case {
    const char* name;
    std::string lines;
    std::vector<std::string> writes;
  } cases[] = {
      {"nothing", "", {}},
      {"a few lines in one write", line + "\n" + line + "\n", {line + "\n" + line + "\n"}},
      {"exactly PIPE_BUF in one write", filler + "\n" + line + "\n", {filler + "\n" + line + "\n"}},
      {"one byte more starts a second write",
       filler + "b\n" + line + "\n",
       {filler + "b\n", line + "\n"}},
      {"a long line alone, the lines around it together",
       line + "\n" + line + "\n" + long_line + "\n" + line + "\n",
       {line + "\n" + line + "\n", long_line + "\n", line + "\n"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv), 0);
    UniqueFd ours(sv[0]), theirs(sv[1]);
    write_lines(ours.get(), c.lines);
    ours.reset();
    std::vector<std::string> writes;
    char buf[2 * PIPE_BUF];
    for (ssize_t n; (n = recv(theirs.get(), buf, sizeof buf, 0)) > 0;) {
      writes.emplace_back(buf, size_t(n));
    }
    EXPECT_EQ(writes, c.writes);
  }
}

}  // namespace
}  // namespace korrin
