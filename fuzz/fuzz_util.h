// Plumbing shared by the fuzz targets: a scratch destination that is checked and emptied after
// every input, the server's state for the whole run, a connection whose peer feeds the input
// and drains the answers, and descriptor counts. A broken invariant aborts, so libFuzzer keeps
// the input that broke it. The socket pair and the wire records come from tests/peer_util.h,
// which the unit tests share.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/io.h"
#include "server/decode_budget.h"
#include "server/destination.h"
#include "server/flusher.h"
#include "tests/peer_util.h"

// As in both programs: a peer that has gone fails the next write instead of ending the process.
inline const int g_ignore_sigpipe = (signal(SIGPIPE, SIG_IGN), 0);

namespace korrin::fuzz {

[[noreturn]] inline void fail(const char* what, const std::string& detail = {}) {
  fprintf(stderr, "invariant broken: %s %s\n", what, detail.c_str());
  abort();
}

// Open descriptors of this process.
inline int count_fds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] != '.') ++n;
  }
  closedir(d);
  return n - 1;  // the directory stream's own descriptor
}

// True for a temporary file that the server left: named ".<name>.korrin-tmp.<pid>.<n>" and not
// named so by the input itself (a client may send such a name, and the fuzzer soon learns to).
inline bool is_leftover_temp_file(const std::string& name, const uint8_t* input, size_t size) {
  std::string mark = ".korrin-tmp." + std::to_string(getpid()) + ".";
  size_t at = name.rfind(mark);
  if (name.empty() || name[0] != '.' || at == std::string::npos || at == 0) return false;
  std::string_view in(reinterpret_cast<const char*>(input), size);
  return in.find(name) == std::string_view::npos;
}

// A sandbox directory holding only the destination "dest". After each input, anything beside
// "dest" means a file escaped the destination, and a leftover temporary file means a failed
// transfer was not cleaned up; both abort. Then the destination is emptied so that inputs do
// not depend on each other.
class Sandbox {
 public:
  Sandbox() {
    char tmpl[] = "/tmp/korrin-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) fail("mkdtemp");
    root_ = tmpl;
    dest_ = root_ + "/dest";
    std::filesystem::create_directory(dest_);
  }
  const std::string& dest() const { return dest_; }

  void check_and_clear(const uint8_t* input, size_t size) {
    namespace fs = std::filesystem;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(root_, ec)) {
      if (e.path().filename() != "dest") fail("entry outside the destination:", e.path());
    }
    for (auto it = fs::recursive_directory_iterator(dest_, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (is_leftover_temp_file(it->path().filename().string(), input, size)) {
        fail("temporary file left behind:", it->path());
      }
      // An entry record may have given a directory bits that keep even its owner out; they
      // are opened up before the walk enters it, so that it can be checked and removed.
      if (it->is_directory(ec) && !it->is_symlink(ec)) {
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
      }
    }
    for (const auto& e : fs::directory_iterator(dest_, ec)) fs::remove_all(e.path(), ec);
  }

 private:
  std::string root_;
  std::string dest_;
};

// What the server holds for the whole run, set up as it does at start-up: one flusher thread
// that every session shares, the sandbox's destination, opened once, and the memory its LZ4
// decoding may hold (256 MiB, well inside libFuzzer's memory limit; one session at a time
// never waits for it).
struct ServerState {
  ServerState() {
    if (flusher.start() != 0) fail("flusher thread");
    if (dest.open(sandbox.dest()) != 0) fail("open destination");
  }
  Sandbox sandbox;
  Flusher flusher;
  Destination dest;
  DecodeBudget decode{uint64_t(256) << 20, std::chrono::milliseconds(100)};
};

// The client end of a connection: a thread writes `data` and then shuts the writing side, the
// other reads and drops everything the server writes until the server's end is closed.
class Peer {
 public:
  Peer(int fd, const uint8_t* data, size_t size)
      : fd_(fd),
        writer_([this, data, size] {
          size_t done = 0;
          while (done < size) {
            ssize_t w = send(fd_, data + done, size - done, MSG_NOSIGNAL);
            if (w <= 0) break;  // the server ended the session and closed its end
            done += size_t(w);
          }
          shutdown(fd_, SHUT_WR);
        }),
        reader_([this] {
          char buf[65536];
          while (read(fd_, buf, sizeof buf) > 0) {
          }
        }) {}
  // Call once the server's end is closed, so that both threads finish.
  void join() {
    writer_.join();
    reader_.join();
  }

 private:
  int fd_;
  std::thread writer_;
  std::thread reader_;
};

}  // namespace korrin::fuzz
