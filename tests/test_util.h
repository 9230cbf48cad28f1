// Helpers shared by the tests: temporary directories, files, waits, dropping privileges, and
// the real server and client programs run as child processes with bounded waits. What a test
// peer sends (wire records, batches, socket pairs) is in peer_util.h, which the fuzz targets
// share.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/io.h"
#include "peer_util.h"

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
// Every entry below `dir` as list_tree names them, each as a line that shows what it is:
// "NAME/" for a directory, "NAME -> TEXT" for a symbolic link (not followed), "NAME: CONTENT"
// for a regular file, "NAME" for anything else (never opened).
std::vector<std::string> tree_snapshot(const std::string& dir);
// Deterministic content: `size` bytes from a simple generator seeded with `seed`;
// compressible text when `text` is set.
std::string make_content(size_t size, uint32_t seed, bool text = false);

// How many times `needle` occurs in `haystack` (overlapping occurrences count).
size_t count_of(const std::string& haystack, const std::string& needle);
// Hidden temporary files (".NAME.korrin-tmp.*") that a transfer left below `dir`.
std::vector<std::string> temp_files(const std::string& dir);
// The quick checksum of `content`, as the sender computes it for a file holding it.
uint64_t checksum_of(const std::string& content);
// The permission bits (mode & 07777) of what `path` names, following a link; all bits of
// mode_t set when it cannot be stat'ed.
mode_t perms_of(const std::string& path);
// This process's umask, read without changing it for longer than the call.
mode_t current_umask();
// Sets the modification time of what `path` names (following a link); false when it cannot.
bool set_mtime(const std::string& path, int64_t sec, long nsec);

// Calls `done` every 5 ms until it returns true (then true) or `timeout_ms` have passed
// (then false).
bool wait_until(const std::function<bool()>& done, int timeout_ms);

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
// Whether this machine has the IPv6 loopback address ::1 to bind (a container may have none);
// IPv6 tests skip otherwise.
bool have_ipv6_loopback();

// A TCP socket listening on numeric address `host` ("127.0.0.1", "::1", or "::" for both
// families) at a port the system chooses, stored in *port. `backlog` goes to listen();
// `rcvbuf` (bytes, when above 0) is the receive buffer its connections start with. Throws
// std::runtime_error when it cannot listen.
UniqueFd listen_tcp(const std::string& host, int* port, int backlog = 16, int rcvbuf = 0);

// Connects to 127.0.0.1:port; retries for up to `timeout_ms` while nothing listens yet.
UniqueFd connect_loopback(int port, int timeout_ms = 5000);
// Connects to the numeric IPv4 or IPv6 address `host` on `port`; retries for up to
// `timeout_ms` (0: one attempt). Invalid when it did not connect.
UniqueFd connect_address(const std::string& host, int port, int timeout_ms = 5000);
// The local port of a connected socket, as the server's log shows its peer.
int local_port(int fd);
// Writes all of `bytes`; false when the connection failed first.
bool send_all(int fd, const std::string& bytes);
// Reads and drops (or appends to *rest) what the peer still sends; true once it has closed the
// connection (end of stream, or a reset for bytes it left unread), false when it stays open
// for `timeout_ms`.
bool wait_for_close(int fd, int timeout_ms = 30000, std::string* rest = nullptr);

// Running as an unprivileged user, so that mode bits apply to a test that runs as root.
// Root switches to uid and gid 65534 ("nobody"); any other user stays as it is.
inline constexpr uid_t NOBODY = 65534;
// In a forked child: drops to NOBODY when running as root. False when that failed (the child
// should then exit with 77, which the parent reports as a skip).
bool drop_to_nobody();
// Whether a program can be started as NOBODY here: as root that needs /usr/bin/setpriv.
bool can_run_as_nobody();
// `argv` prefixed with setpriv to run it as NOBODY when running as root; unchanged otherwise.
std::vector<std::string> as_nobody(std::vector<std::string> argv);
// Copies the program `bin` into `dir` (both made mode 0755) and returns the copy's path: NOBODY
// can reach it whatever the permissions of the build directory (a checkout may live below a
// directory only root can enter).
std::string reachable_copy(const TempDir& dir, const std::string& bin);

// What /proc shows of a running process: its open descriptors, its threads (not counting the
// kernel's io_uring workers), and its resident memory in KiB, now and at its peak so far (-1
// when it cannot be read).
int fd_count(pid_t pid);
int thread_count(pid_t pid);
long rss_kib(pid_t pid);
long peak_rss_kib(pid_t pid);

// A child process with its stdout and stderr captured in files.
class Process {
 public:
  // Starts argv[0] with the arguments and, beside this process's environment, the
  // "NAME=VALUE" entries of `env`; stdout and stderr go to files in a temporary dir.
  explicit Process(const std::vector<std::string>& argv,
                   const std::vector<std::string>& env = {});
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

// The real server on a free loopback port with destination `dest`, ready to accept; `extra`
// options follow -p and -d, `env` as for Process.
class ServerProcess {
 public:
  explicit ServerProcess(const std::string& dest, const std::vector<std::string>& extra = {},
                         const std::vector<std::string>& env = {});
  int port() const { return port_; }
  Process& process() { return *proc_; }
  bool running() const;

 private:
  int port_ = 0;
  std::unique_ptr<Process> proc_;
};

// What --help prints after "Usage: PROGRAM", for each program.
inline constexpr char CLIENT_USAGE_TAIL[] =
    " -h <host> [-p <port>] -s <source> [-n <connections>] [-u] [-r] [-c]\n"
    "  -n  number of parallel TCP connections (default: 4)\n"
    "  -u  enable UDP data channel (experimental)\n"
    "  -r  raw mode: send ALL files, no checksum/skip logic\n"
    "  -c  DISABLE compression (default: ON with LZ4)\n"
    "      (default: sync mode - only send new/updated files)\n"
    "  --timeout SECONDS  fail a connection after SECONDS without anything sent or\n"
    "      received (default: 300; 0: never)\n"
    "  --plain  speak only the base protocol: no times, modes, links, empty directories,\n"
    "           per-file results or verification (as with a receiver that lacks them)\n"
    "  --owner  also carry numeric owners and groups of files, directories and links\n"
    "           (when the server runs as root)\n"
    "  -H, --hard-links  names of the source that are one file arrive as one file and\n"
    "           hard links to it (the default; needs the extensions)\n"
    "  --no-hard-links  send every name of a file as a file of its own\n"
    "  --xattrs  also carry extended attributes of files, directories and links: user.*,\n"
    "           and security.*, trusted.* and ACLs when the server runs as root (not\n"
    "           with --plain or -u)\n"
    "  --udp-min BYTES  with -u, files smaller than BYTES go in TCP batches\n"
    "           (default: 4194304; 0: every file over UDP)\n"
    "  --secret-file FILE  encrypt every connection (TLS 1.3) and talk only to a server\n"
    "      holding the same secret (made by the server's --gen-secret)\n"
    "  --checksum  in sync mode, a file whose copy has the same size and content hash\n"
    "      is current (both sides read every such file); without it, one whose copy has\n"
    "      the same size and modification time is current and is not sent\n"
    "  --no-resume  send large files in batches too: a cut transfer of one starts over\n"
    "  --big-min BYTES  files of at least BYTES go alone, and resume where a cut\n"
    "           transfer ended (default: 67108864)\n"
    "  --no-ranges  send each large file on one connection only\n"
    "  --range-min BYTES  with several connections, a file of at least BYTES travels\n"
    "           in ranges on several connections at once (default: 134217728)\n"
    "  --whole-file  send a changed file whole, never as a delta of the receiver's copy\n"
    "  --no-sparse  send the holes of sparse files as zero bytes, stored as data\n"
    "  --delta-min BYTES  a changed file of at least BYTES whose receiver holds a copy\n"
    "           travels as a delta of that copy (default: 262144)\n"
    "  --delta  deltas to a server on this host too, where sending whole is faster\n"
    "  --delete  once every file has arrived, remove on the receiver whatever the source's\n"
    "           directories no longer hold (not with --plain or -r)\n"
    "  --dry-run  with --delete: send nothing and change nothing on the receiver,\n"
    "           only list what --delete would remove\n"
    "  --exclude PATTERN  leave out what PATTERN matches (repeatable; with --include,\n"
    "           the first rule that matches decides): '*' '?' '[...]' within a name,\n"
    "           '**' across directories, a leading '/' anchors at the source, a trailing\n"
    "           '/' matches directories only; an excluded directory is not read\n"
    "  --include PATTERN  send what PATTERN matches even if a later rule excludes it\n"
    "  --exclude-from FILE, --include-from FILE  the same, one pattern a line ('#' and\n"
    "           blank lines ignored)\n"
    "  --delete-excluded  --delete, and remove what the rules exclude on the receiver too\n"
    "           (without it, --delete keeps what they exclude)\n"
    "  --cc NAME  TCP congestion control of every connection (default: bbr where the\n"
    "           kernel offers it, else the kernel's default; with --plain the kernel's)\n"
    "  --json  at the end, one JSON object on stdout instead of the summary lines (the\n"
    "           other lines go to stderr)\n"
    "  --bwlimit RATE  send at most RATE over all connections together: bytes per\n"
    "           second, with K, M, G (1000s) or Ki, Mi, Gi (1024s), 'bit' for bits:\n"
    "           50M, 400Mbit, 512Ki (default: 0, no limit)\n";
inline constexpr char SERVER_USAGE_TAIL[] =
    " [-p <port>] -d <destination_dir>\n"
    "       [--bind <address>] [--allow <prefix>]... [--max-sessions <n>]\n"
    "       [--timeout <seconds>] [--decode-memory <MiB>] [--grace <seconds>]\n"
    "       [--secret-file <file>] [--cc <name>]\n"
    "  --bind          listen on this IPv4 or IPv6 address only\n"
    "                  (default: every address, IPv4 and IPv6)\n"
    "  --allow         serve only peers within this prefix, e.g. 10.0.0.0/8 or\n"
    "                  2001:db8::/32; repeatable (default: serve everyone)\n"
    "  --max-sessions  sessions served at once; more connections wait (default: 256)\n"
    "  --timeout       end a session that sends nothing for this long, 0 = never\n"
    "                  (default: 300)\n"
    "  --decode-memory memory all sessions together may use to decode compressed\n"
    "                  files, in MiB (default: 1024)\n"
    "  --grace         on SIGTERM or SIGINT, time running sessions get to finish\n"
    "                  (default: 30)\n"
    "  --secret-file   serve only clients that hold this secret, over TLS 1.3\n"
    "                  (default: no secret, no encryption)\n"
    "  --cc            TCP congestion control of accepted connections (default: bbr\n"
    "                  where the kernel offers it, else the kernel's default)\n"
    "  --gen-secret    write a new secret to this file (mode 0600) and exit;\n"
    "                  nothing else is needed then\n";

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
// Runs the real client with `args` and waits up to `timeout_ms`.
RunResult run_client(const std::vector<std::string>& args, int timeout_ms = 120000);

}  // namespace korrin::test
