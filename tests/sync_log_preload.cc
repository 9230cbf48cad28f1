// Preloaded (LD_PRELOAD) into the server by the durability tests: appends one line per call
// of renameat, fsync, fdatasync and syncfs to the file named by KORRIN_SYNC_LOG, in the order
// the calls return: "TID rename NAME", "TID fsync dir", "TID fsync file", "TID fdatasync",
// "TID syncfs". Every call then goes to the C library as it came.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

template <typename Fn>
Fn real(const char* name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

void log_line(const char* what, const char* name) {
  static const char* const path = getenv("KORRIN_SYNC_LOG");
  if (path == nullptr) return;
  using Open = int (*)(const char*, int, ...);
  static const Open open_fn = real<Open>("open");
  char line[512];
  const int n = snprintf(line, sizeof line, "%ld %s%s%s\n", long(syscall(SYS_gettid)), what,
                         name ? " " : "", name ? name : "");
  if (n <= 0) return;
  const int fd = open_fn(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // One write with O_APPEND: lines of several threads never interleave.
  if (write(fd, line, size_t(n) < sizeof line ? size_t(n) : sizeof line - 1) < 0) {
  }
  close(fd);
}

}  // namespace

extern "C" int renameat(int olddir, const char* from, int newdir, const char* to) {
  using Fn = int (*)(int, const char*, int, const char*);
  static const Fn fn = real<Fn>("renameat");
  const int r = fn(olddir, from, newdir, to);
  if (r == 0) log_line("rename", to);
  return r;
}

extern "C" int fsync(int fd) {
  using Fn = int (*)(int);
  static const Fn fn = real<Fn>("fsync");
  const int r = fn(fd);
  struct stat st {};
  if (r == 0) log_line(fstat(fd, &st) == 0 && S_ISDIR(st.st_mode) ? "fsync dir" : "fsync file", nullptr);
  return r;
}

extern "C" int fdatasync(int fd) {
  using Fn = int (*)(int);
  static const Fn fn = real<Fn>("fdatasync");
  const int r = fn(fd);
  if (r == 0) log_line("fdatasync", nullptr);
  return r;
}

extern "C" int syncfs(int fd) {
  using Fn = int (*)(int);
  static const Fn fn = real<Fn>("syncfs");
  const int r = fn(fd);
  if (r == 0) log_line("syncfs", nullptr);
  return r;
}
