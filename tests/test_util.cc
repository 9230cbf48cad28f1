/*
 * Gives the tests throwaway directory trees, loopback sockets and supervised child processes, with
 * destructors doing the cleanup. Tree comparisons rest on list_tree, whose sorted names
 * tree_snapshot and temp_files reuse. A Process sends its child's output to files in a TempDir of
 * its own, so out, err and wait_for_output reread those files and no full pipe can block the
 * child. ServerProcess joins free_port to a Process, and run_client wraps one for a single run.
 * Waits poll against a steady-clock deadline, so a hung peer fails a test instead of stalling it.
 * Loading this code also makes the test process ignore SIGPIPE.
 */
#include "test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/checksum.h"
#include "common/net_address.h"
#include "common/wire.h"
#include "server/destination.h"

namespace fs = std::filesystem;

namespace korrin::test {

TempDir::TempDir() {
  const char* base = getenv("TMPDIR");
  // mkdtemp overwrites the X's in place, so the template must be a writable string. A TMPDIR that
  // is set but empty counts as unset.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/korrin-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overloads keep the filesystem calls from throwing out of a destructor.
  std::error_code ec;
  // Restore permissions that tests took away so that everything can be removed.
  for (auto it = fs::recursive_directory_iterator(path_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // The walk enters a directory only at the next increment, so the mode is restored in time for
    // it. is_directory follows links, hence the second test: without it chmod would reach through
    // a link to a directory outside the tree.
    if (it->is_directory(ec) && !it->is_symlink(ec)) chmod(it->path().c_str(), 0755);
  }
  // The walk yields only what lies below path_, so the root needs a chmod of its own.
  chmod(path_.c_str(), 0755);
  fs::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& content, mode_t mode) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(content.data(), std::streamsize(content.size()));
  f.close();
  // Last, because a mode such as 0400 would otherwise get in the way of the writing, and by chmod
  // because the umask does not apply to it.
  chmod(path.c_str(), mode);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  // lstat does not follow links, so a dangling symbolic link exists here.
  return lstat(path.c_str(), &st) == 0;
}

std::vector<std::string> list_tree(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Lexical: a symbolic link is listed under its own name, not where it leads.
    names.push_back(it->path().lexically_relative(dir).string());
  }
  // Directory order is unspecified; sorting lets tests compare the result with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> tree_snapshot(const std::string& dir) {
  std::vector<std::string> out;
  for (const std::string& name : list_tree(dir)) {
    const fs::path path = fs::path(dir) / name;
    std::error_code ec;
    // The type is that of the entry itself, so a link to a directory shows as a link. Reading only
    // regular files matters too: opening a FIFO would block until a writer came.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (fs::is_symlink(st)) {
      out.push_back(name + " -> " + fs::read_symlink(path, ec).string());
    } else if (fs::is_directory(st)) {
      out.push_back(name + "/");
    } else if (fs::is_regular_file(st)) {
      out.push_back(name + ": " + read_file(path.string()));
    } else {
      out.push_back(name);
    }
  }
  return out;
}

std::string make_content(size_t size, uint32_t seed, bool text) {
  static const char* words[] = {"alpha ", "beta ", "gamma ", "delta\n", "epsilon ", "zeta "};
  std::string s;
  s.reserve(size);
  // The shifts and xors below never leave a state of 0, so the + 1 makes seed 0 start at 1. From
  // there the first round gives 8193, 8193 and then 270369: the byte 0x21, or in text mode word 3,
  // "delta\n".
  uint32_t x = seed * 2654435761u + 1;
  while (s.size() < size) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    if (text) {
      s += words[x % 6];
    } else {
      s.push_back(char(x & 0xFF));
    }
  }
  // A word may overshoot the size; the last one is cut so that the length is exact.
  s.resize(size);
  return s;
}

size_t count_of(const std::string& haystack, const std::string& needle) {
  size_t n = 0;
  // Stepping by one and not by the needle's length is what counts overlaps: "aa" occurs twice in
  // "aaa". An empty needle matches at every position and at the end, which gives size + 1.
  for (size_t at = haystack.find(needle); at != std::string::npos;
       at = haystack.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

uint64_t checksum_of(const std::string& content) {
  return quick_checksum_buffer(reinterpret_cast<const unsigned char*>(content.data()),
                               content.size());
}

mode_t perms_of(const std::string& path) {
  struct stat st{};
  // The failure value has bits outside 07777, so it can never equal the permissions of a real
  // file.
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : ~mode_t{0};
}

bool set_mtime(const std::string& path, int64_t sec, long nsec) {
  KernelTime times[2] = {kernel_time(0), kernel_time(0)};
  // Leaves the access time as it is; the seconds beside it are then ignored.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = time_t(sec);
  times[1].tv_nsec = nsec;
  return utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

mode_t current_umask() {
  // The umask can only be read by setting it. It belongs to the whole process, so call this while
  // no other thread creates files.
  mode_t m = umask(022);
  umask(m);
  return m;
}

bool wait_until(const std::function<bool()>& done, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  // The condition is tested before the clock, so it runs at least once even with a timeout of 0,
  // and once more after the last sleep.
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::vector<std::string> temp_files(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& name : list_tree(dir)) {
    if (name.find(".korrin-tmp.") != std::string::npos) found.push_back(name);
  }
  return found;
}

LinkedDestination::LinkedDestination() {
  // write_file makes the parent directories, so "dest", "dest/d" and "outside" exist before the
  // links are placed. The relative link starts from "dest/d": one step up is "dest", two are the
  // root.
  write_file(outside + "/keep", "keep");
  write_file(dest + "/d/plain", "plain");
  if (symlink(outside.c_str(), (dest + "/a").c_str()) != 0 ||
      symlink("../../outside", (dest + "/d/l").c_str()) != 0) {
    throw std::runtime_error("symlink failed");
  }
}

std::vector<std::string> LinkedDestination::tree_with(const std::vector<std::string>& added) const {
  std::vector<std::string> names = {"dest",         "dest/a",  "dest/d",      "dest/d/l",
                                    "dest/d/plain", "outside", "outside/keep"};
  // Additions are expected under "dest/" only, so a file that went through a link appears as an
  // unexpected "outside/" entry and the comparison fails.
  for (const auto& name : added) names.push_back("dest/" + name);
  std::sort(names.begin(), names.end());
  return names;
}

UseResolution::UseResolution(const Resolution& r) { resolve_by_components(r.by_components); }
// Sets the default back, not the previous value, so these objects do not nest.
UseResolution::~UseResolution() { resolve_by_components(false); }

UdpSender::UdpSender(uint32_t port)
    : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)), port_(htons(uint16_t(port))) {}

ssize_t UdpSender::send(const std::string& datagram) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = port_;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return sendto(fd_.get(), datagram.data(), datagram.size(), 0,
                reinterpret_cast<sockaddr*>(&to), sizeof to);
}

ssize_t UdpSender::knock(uint64_t session_id) {
  KnockDatagram knock{};
  knock.magic = MAGIC_UDP_KNOCK;
  knock.session_id = session_id;
  return send(bytes_of(knock));
}

// Binding with port 0 lets the kernel choose, and getsockname tells which port it was. The socket
// is gone on return, so another process may take the port first; callers must be ready to retry.
int free_port() {
  UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return -1;
  socklen_t len = sizeof addr;
  getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return ntohs(addr.sin_port);
}

bool have_ipv6_loopback() {
  UniqueFd s(socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  NetAddress a;
  // A kernel can offer IPv6 sockets while no interface holds ::1, so only the bind settles it.
  return s.valid() && parse_numeric_address("::1", 0, &a) && bind(s.get(), a.get(), a.len) == 0;
}

UniqueFd listen_tcp(const std::string& host, int* port, int backlog, int rcvbuf) {
  NetAddress a;
  if (!parse_numeric_address(host, 0, &a)) throw std::runtime_error("not an address: " + host);
  UniqueFd s(socket(a.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  int zero = 0;
  // Must come before bind. It overrides the system's default, so that "::" takes IPv4 connections
  // as well.
  if (a.family() == AF_INET6) setsockopt(s.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  // Set on the listener, so that a connection has it from its first byte on.
  if (rcvbuf > 0) setsockopt(s.get(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  if (!s.valid() || bind(s.get(), a.get(), a.len) != 0 || listen(s.get(), backlog) != 0) {
    throw std::runtime_error("cannot listen on " + host);
  }
  // getsockname reads this as the room available, so it must be the full storage and not the
  // length of the bound address.
  a.len = sizeof a.storage;
  getsockname(s.get(), a.get(), &a.len);
  *port = a.port();
  return s;
}

UniqueFd connect_loopback(int port, int timeout_ms) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    // Each attempt gets a new socket, since the state of one whose connect failed is not portable
    // to rely on.
    UniqueFd s(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(uint16_t(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) return s;
    if (std::chrono::steady_clock::now() > deadline) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

UniqueFd connect_address(const std::string& host, int port, int timeout_ms) {
  NetAddress addr;
  if (!parse_numeric_address(host, port, &addr)) return UniqueFd();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    UniqueFd s(socket(addr.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.valid() && connect(s.get(), addr.get(), addr.len) == 0) return s;
    // With >= a timeout of 0 means exactly one attempt, even if the clock has not advanced since
    // the deadline was set.
    if (std::chrono::steady_clock::now() >= deadline) return UniqueFd();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int local_port(int fd) {
  NetAddress a;
  a.len = sizeof a.storage;
  if (getsockname(fd, a.get(), &a.len) != 0) return -1;
  return a.port();
}

bool send_all(int fd, const std::string& bytes) {
  return writen(fd, bytes.data(), bytes.size()) == int64_t(bytes.size());
}

bool wait_for_close(int fd, int timeout_ms, std::string* rest) {
  char buf[65536];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short slices bring control back to the deadline check, so a silent peer delays the time-out
    // by about 50 ms at most.
    if (poll(&p, 1, 50) <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0 && rest) rest->append(buf, size_t(n));
    if (n == 0 || (n < 0 && errno == ECONNRESET)) return true;
  }
  return false;
}

// The group goes first: once setuid has given up root, setgid would no longer be permitted.
bool drop_to_nobody() { return geteuid() != 0 || (setgid(NOBODY) == 0 && setuid(NOBODY) == 0); }

bool can_run_as_nobody() { return geteuid() != 0 || access("/usr/bin/setpriv", X_OK) == 0; }

std::vector<std::string> as_nobody(std::vector<std::string> argv) {
  if (geteuid() == 0) {
    const std::string id = std::to_string(NOBODY);
    // setpriv replaces itself with the program, so the pid a Process holds is the program's own
    // and signals reach it directly.
    argv.insert(argv.begin(),
                {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  return argv;
}

std::string reachable_copy(const TempDir& dir, const std::string& bin) {
  const std::string copy = dir / fs::path(bin).filename().string();
  // mkdtemp creates the directory with mode 0700, which would keep NOBODY out.
  chmod(dir.path().c_str(), 0755);
  fs::copy_file(bin, copy);
  chmod(copy.c_str(), 0755);
  return copy;
}

namespace {
int count_dir_entries(const std::string& dir) {
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  // An error during the walk discards the partial count. For this process's own descriptors the
  // count includes the one that reads the directory.
  return ec ? -1 : n;
}
}  // namespace

int fd_count(pid_t pid) { return count_dir_entries("/proc/" + std::to_string(pid) + "/fd"); }
int thread_count(pid_t pid) {
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  int n = 0;
  for (auto it = fs::directory_iterator(tasks, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    // The kernel's io_uring workers, which run a ring's renames, come and go with the kernel's
    // own rules: they are not threads of the program.
    if (read_file(it->path() / "comm").rfind("iou-", 0) != 0) ++n;
  }
  return ec ? -1 : n;
}

namespace {

// The value in KiB of the line `field` ("VmRSS:") of /proc/PID/status, or -1.
long status_kib(pid_t pid, const std::string& field) {
  std::string status = read_file("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find(field);
  // strtol skips the blanks and stops at the unit: "VmRSS:   5120 kB" gives 5120. A process that
  // is gone reads as empty text and so gives -1.
  return at == std::string::npos ? -1 : strtol(status.c_str() + at + field.size(), nullptr, 10);
}

}  // namespace

long rss_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

long peak_rss_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

Process::Process(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::string out = logs_ / "stdout";
  std::string err = logs_ / "stderr";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int n = open("/dev/null", O_RDONLY);
    dup2(n, 0);
    dup2(o, 1);
    dup2(e, 2);
    // putenv stores the pointer itself, so the strings must last until execv. After the fork this
    // changes only the child's environment.
    for (const auto& e : env) putenv(const_cast<char*>(e.c_str()));
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // No PATH search takes place, so argv[0] must be a path. execv returns only on failure; _exit
    // then skips the exit handlers and buffered output inherited from the parent, and wait reports
    // 127.
    execv(args[0], args.data());
    _exit(127);
  }
}

Process::~Process() {
  // A status of 0 or more means the child was reaped. Its pid may by then belong to another
  // process and must not be signalled.
  if (status_ < 0 && pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

int Process::wait(int timeout_ms) {
  if (status_ >= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (true) {
    int st = 0;
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3, and death by SIGKILL (9) gives 137. The result is kept because a
      // child can be reaped only once.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      // Marks the child as reaped with a value no real status reaches. This call returns -1, but a
      // later wait returns 999.
      status_ = 999;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void Process::stop(int sig) {
  if (status_ >= 0) return;
  kill(pid_, sig);
  // A child that ignores the signal is killed by wait after these ten seconds.
  wait(10000);
}

std::string Process::out() const { return read_file(logs_ / "stdout"); }
std::string Process::err() const { return read_file(logs_ / "stderr"); }

bool Process::wait_for_output(const std::string& text, int timeout_ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look catches text that arrived during the final sleep.
  return out().find(text) != std::string::npos;
}

ServerProcess::ServerProcess(const std::string& dest, const std::vector<std::string>& extra,
                             const std::vector<std::string>& env) {
  // A port picked as free may be taken by someone else before the server binds it: retry.
  for (int attempt = 0; attempt < 5; ++attempt) {
    port_ = free_port();
    std::vector<std::string> argv = {SERVER_BIN, "-p", std::to_string(port_), "-d", dest};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<Process>(argv, env);
    if (proc_->wait_for_output("Server listening", 10000)) return;
    // Ends the failed server before the next attempt picks a new port.
    proc_->stop(SIGKILL);
  }
  throw std::runtime_error("server did not start");
}

bool ServerProcess::running() const { return kill(proc_->pid(), 0) == 0 && waitpid(proc_->pid(), nullptr, WNOHANG) == 0; }

RunResult run_client(const std::vector<std::string>& args, int timeout_ms) {
  std::vector<std::string> argv = {CLIENT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  Process p(argv);
  RunResult r;
  r.status = p.wait(timeout_ms);
  // Read after the wait, when the output is complete, and before p goes and takes its log files
  // along.
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace korrin::test

namespace {
// As in both programs: a peer that closes a connection fails the next write (sendfile
// included) instead of ending the test process.
[[maybe_unused]] const int g_ignore_sigpipe = (signal(SIGPIPE, SIG_IGN), 0);
}  // namespace
