// Helpers shared by the tests: temporary directories, files, socket pairs, and the real
// server and client programs run as child processes with bounded waits.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include <signal.h>

#include "common/io.h"

namespace korrin::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Writes `content` to `path`, creating parent directories; mode applied with chmod.
void write_file(const std::string& path, const std::string& content, mode_t mode = 0644);
// Whole content of a file; empty when it cannot be read (check exists() where it matters).
std::string read_file(const std::string& path);
bool exists(const std::string& path);
// Every entry below `dir` (relative names, sorted), files and directories alike; a symbolic
// link is listed by its own name and not followed.
std::vector<std::string> list_tree(const std::string& dir);
// Deterministic content: `size` bytes from a simple generator seeded with `seed`;
// compressible text when `text` is set.
std::string make_content(size_t size, uint32_t seed, bool text = false);

// How many times `needle` occurs in `haystack` (overlapping occurrences count).
size_t count_of(const std::string& haystack, const std::string& needle);
// Hidden temporary files (".NAME.korrin-tmp.*") that a transfer left below `dir`.
std::vector<std::string> temp_files(const std::string& dir);
// The bytes of a wire record as they travel.
template <typename T>
std::string bytes_of(const T& rec) {
  std::string s(sizeof rec, '\0');
  memcpy(s.data(), &rec, sizeof rec);
  return s;
}

// A destination "dest" beside a directory "outside", with links inside the destination that
// lead out: "dest/a" (absolute) and "dest/d/l" (relative) both name "outside", which holds
// one file "keep"; "dest/d" is a real directory holding a file "plain".
struct LinkedDestination {
  LinkedDestination();
  // Every entry below the root when nothing was added but `added` (names relative to the
  // destination), on either side of the links.
  std::vector<std::string> tree_with(const std::vector<std::string>& added) const;

  TempDir root;
  const std::string dest = root / "dest";
  const std::string outside = root / "outside";
};

// The two ways the server resolves a path beneath its destination, for tests that run in
// both: openat2, and one openat per component as on a kernel without it.
struct Resolution {
  const char* name;
  bool by_components;
};
inline constexpr Resolution RESOLUTIONS[] = {{"openat2", false}, {"one component at a time", true}};
// Makes this process resolve paths the way `r` says until destroyed (then openat2 again).
class UseResolution {
 public:
  explicit UseResolution(const Resolution& r);
  ~UseResolution();
  UseResolution(const UseResolution&) = delete;
  UseResolution& operator=(const UseResolution&) = delete;
};

// A connected AF_UNIX stream socket pair.
void socket_pair(UniqueFd* a, UniqueFd* b);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_port();

// A UDP socket that sends to one port of 127.0.0.1, as the client's data channel does.
class UdpSender {
 public:
  explicit UdpSender(uint32_t port);
  // sendto's result for `datagram`.
  ssize_t send(const std::string& datagram);
  // Sends the knock that opens the channel of session `session_id`; sendto's result.
  ssize_t knock(uint64_t session_id);

 private:
  UniqueFd fd_;
  uint16_t port_;  // network byte order
};
// Whether this machine has the IPv6 loopback address ::1 to bind (a container may have none).
bool have_ipv6_loopback();

// A TCP socket listening on numeric address `host` ("127.0.0.1", "::1", or "::" for both
// families) at a port the system chooses, stored in *port. `backlog` goes to listen();
// `rcvbuf` (bytes, when above 0) is the receive buffer its connections start with. Throws
// std::runtime_error when it cannot listen.
UniqueFd listen_tcp(const std::string& host, int* port, int backlog = 16, int rcvbuf = 0);

// Connects to 127.0.0.1:port; retries for up to `timeout_ms` while nothing listens yet.
UniqueFd connect_loopback(int port, int timeout_ms = 5000);

// A child process with its stdout and stderr captured in files.
class Process {
 public:
  // Starts argv[0] with the arguments; stdout and stderr go to files in a temporary dir.
  explicit Process(const std::vector<std::string>& argv);
  ~Process();  // kills (SIGKILL) and reaps the child if it is still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // Waits up to `timeout_ms` for the exit. Returns the exit status, 128+signal for a signal,
  // or -1 on time-out (the child is then killed).
  int wait(int timeout_ms = 60000);
  // Sends `sig` and waits for the exit.
  void stop(int sig = SIGTERM);
  std::string out() const;
  std::string err() const;
  // Waits up to `timeout_ms` until stdout contains `text`.
  bool wait_for_output(const std::string& text, int timeout_ms = 10000) const;

 private:
  TempDir logs_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The real server on a free loopback port with destination `dest`, ready to accept.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& dest, const std::vector<std::string>& extra = {});
  int port() const { return port_; }
  Process& process() { return *proc_; }
  bool running() const;

 private:
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs the real client with `args` and waits up to `timeout_ms`.
RunResult run_client(const std::vector<std::string>& args, int timeout_ms = 120000);

}  // namespace korrin::test
