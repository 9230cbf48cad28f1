#include "server/destination.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>

#include "common/wire.h"

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

namespace korrin {

namespace {

// Set when the kernel answered ENOSYS to openat2 (or by tests): every path is then walked one
// component at a time.
std::atomic<bool> g_by_components{false};

constexpr int DIR_FLAGS = O_PATH | O_DIRECTORY | O_CLOEXEC;

// After an open of `name` in `dir` failed with ENOTDIR: ELOOP when it is a symbolic link, so
// that a link reads the same whichever way the path was resolved.
void name_link_failure(int dir, const char* name) {
  struct stat st;
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    errno = ELOOP;
  } else {
    errno = ENOTDIR;
  }
}

// One directory entry of `dir`, not followed if it is a link. Fails as open_dir_beneath.
int open_child_dir(int dir, const char* name) {
  int fd = ::openat(dir, name, DIR_FLAGS | O_NOFOLLOW);
  if (fd < 0 && errno == ENOTDIR) name_link_failure(dir, name);
  return fd;
}

// The kernel resolves the whole path and refuses any link or any step out of `root`. Returns
// the descriptor, or -1 with errno (ENOSYS without openat2).
int open_by_openat2(int root, const char* rel) {
#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
  open_how how{};
  how.flags = DIR_FLAGS;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  // EAGAIN: a rename or mount met on the way, which the kernel asks us to retry; bounded, as
  // a busy tree could keep answering it.
  for (int attempt = 0;; ++attempt) {
    long fd = ::syscall(SYS_openat2, root, rel, &how, sizeof how);
    if (fd >= 0) return int(fd);
    if ((errno != EAGAIN && errno != EINTR) || attempt == 8) return -1;
  }
#else
  (void)root;
  (void)rel;
  errno = ENOSYS;
  return -1;
#endif
}

// One openat with O_NOFOLLOW per component, each relative to the one before.
int open_by_components(int root, std::string_view rel) {
  UniqueFd cur;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view part = rel.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") continue;
    if (part.size() > NAME_MAX) {
      errno = ENAMETOOLONG;
      return -1;
    }
    char name[NAME_MAX + 1];
    memcpy(name, part.data(), part.size());
    name[part.size()] = '\0';
    int next = open_child_dir(cur.valid() ? cur.get() : root, name);
    if (next < 0) return -1;
    cur.reset(next);
  }
  return cur.valid() ? cur.release() : ::fcntl(root, F_DUPFD_CLOEXEC, 0);
}

// `rel` without the '/' characters at its end.
std::string_view trim_slashes(std::string_view rel) {
  while (!rel.empty() && rel.back() == '/') rel.remove_suffix(1);
  return rel;
}

}  // namespace

int Destination::open(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), DIR_FLAGS));
  if (!fd.valid()) return -1;
  path_ = path;
  dir_ = std::make_shared<const UniqueFd>(std::move(fd));
  return 0;
}

bool leaves_root(std::string_view rel) {
  if (!rel.empty() && rel.front() == '/') return true;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(start, end - start) == "..") return true;
    start = end + 1;
  }
  return false;
}

UniqueFd Destination::open_existing(std::string_view name) const {
  size_t slash = name.rfind('/');
  std::string base(name.substr(slash + 1));  // npos + 1 == 0: the whole name
  if (slash == std::string_view::npos) return open_file_beneath(dir_->get(), base);
  UniqueFd dir = open_dir_beneath(dir_->get(), name.substr(0, slash));
  if (!dir.valid()) return dir;
  return open_file_beneath(dir.get(), base);
}

UniqueFd open_dir_beneath(int root, std::string_view rel) {
  if (leaves_root(rel)) {
    errno = EXDEV;
    return UniqueFd();
  }
  if (rel.size() >= PATH_BUF_SIZE) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  if (!g_by_components.load(std::memory_order_relaxed) && !trim_slashes(rel).empty()) {
    char path[PATH_BUF_SIZE];
    memcpy(path, rel.data(), rel.size());
    path[rel.size()] = '\0';
    int fd = open_by_openat2(root, path);
    if (fd >= 0 || errno != ENOSYS) return UniqueFd(fd);
    g_by_components.store(true, std::memory_order_relaxed);  // no openat2 in this kernel
  }
  return UniqueFd(open_by_components(root, rel));
}

bool grant_owner_write(int dir, int root) {
  const uid_t self = ::geteuid();
  struct stat st, top;
  const bool ours = self != 0 && ::fstat(dir, &st) == 0 && S_ISDIR(st.st_mode) &&
                    st.st_uid == self && ::fstat(root, &top) == 0 &&
                    !(st.st_dev == top.st_dev && st.st_ino == top.st_ino);
  if (ours && (st.st_mode & S_IWUSR) != 0) return true;
  int done = -1;
  if (ours) {
    const mode_t mode = (st.st_mode & 07777) | S_IWUSR;
    // fchmod refuses an O_PATH descriptor: the directory itself is opened from it, or, when its
    // owner may not read it (bits 0100), changed through the descriptor's name in /proc.
    UniqueFd fd(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd.valid()) {
      done = ::fchmod(fd.get(), mode);
    } else {
      char path[32];
      snprintf(path, sizeof path, "/proc/self/fd/%d", dir);
      done = ::chmod(path, mode);
    }
  }
  errno = EACCES;
  return done == 0;
}

UniqueFd make_dir_beneath(int root, std::string_view rel, bool grant) {
  rel = trim_slashes(rel);
  size_t slash = rel.rfind('/');
  std::string_view last = rel.substr(slash + 1);  // npos + 1 == 0: the whole of rel
  std::string_view parent_rel = slash == std::string_view::npos ? "" : rel.substr(0, slash);
  if (last.empty() || last == ".") return open_dir_beneath(root, rel);
  if (last == ".." || leaves_root(rel)) {
    errno = EXDEV;
    return UniqueFd();
  }
  if (last.size() > NAME_MAX) {
    errno = ENAMETOOLONG;
    return UniqueFd();
  }
  UniqueFd parent;
  if (!trim_slashes(parent_rel).empty()) {
    parent = open_dir_beneath(root, parent_rel);
    // Missing too: made the same way, one level up; the recursion ends at the root.
    if (!parent.valid() && errno == ENOENT) parent = make_dir_beneath(root, parent_rel, grant);
    if (!parent.valid()) return parent;
  }
  const int at = parent.valid() ? parent.get() : root;
  char name[NAME_MAX + 1];
  memcpy(name, last.data(), last.size());
  name[last.size()] = '\0';
  // EEXIST: made by someone else meanwhile, or not a directory at all; the open tells.
  int made = ::mkdirat(at, name, 0755);
  if (made != 0 && errno == EACCES && grant && grant_owner_write(at, root)) {
    made = ::mkdirat(at, name, 0755);
  }
  if (made != 0 && errno != EEXIST) return UniqueFd();
  return UniqueFd(open_child_dir(at, name));
}

UniqueFd open_file_beneath(int dir, const std::string& name) {
  return UniqueFd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
}

void resolve_by_components(bool on) { g_by_components.store(on, std::memory_order_relaxed); }

}  // namespace korrin
