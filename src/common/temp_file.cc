#include "common/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>
#include <utility>

namespace korrin {

namespace {
// The numbers that end temporary names stay below 10^18.
constexpr uint64_t TEMP_NUMBER_LIMIT = 1000000000000000000ull;
// The umask the program declared it keeps (fix_process_umask), or -1: the kernel's state,
// remembered.
std::atomic<int> g_umask{-1};
}  // namespace

std::string temp_name_for(std::string_view name) {
  static const int pid = int(getpid());
  // No counter shared by the sessions of a process: the clock, in ns, tells one thread's calls
  // apart, and the thread's own handle the calls of threads at the same instant. Two names
  // alike for one target stay possible in principle: every caller creates its file
  // exclusively (O_EXCL, or a symbolic link's EEXIST) and asks again should the name be taken.
  // At most 18 digits: the start-up walk takes no longer number for one of ours (stale_temp.h).
  const uint64_t thread = uint64_t(std::hash<std::thread::id>{}(std::this_thread::get_id()));
  const uint64_t n = (monotonic_ns() ^ (thread * 0x9e3779b97f4a7c15ull)) % TEMP_NUMBER_LIMIT;
  char suffix[64];
  snprintf(suffix, sizeof suffix, ".korrin-tmp.%d.%llu", pid, static_cast<unsigned long long>(n));
  return "." + std::string(name.substr(0, 200)) + suffix;
}

void fix_process_umask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  g_umask.store(int(mask & 0777));
}

// The source's name_ is explicitly emptied, since its destructor would otherwise unlink the file
// that now belongs here.
TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::move(other.fd_)),
      dir_(std::move(other.dir_)),
      name_(std::exchange(other.name_, {})),
      target_(std::move(other.target_)),
      keep_perms_(other.keep_perms_),
      created_mode_(other.created_mode_) {}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    // A file still pending here is removed first; overwriting name_ would leave it behind on disk.
    discard();
    fd_ = std::move(other.fd_);
    dir_ = std::move(other.dir_);
    name_ = std::exchange(other.name_, {});
    target_ = std::move(other.target_);
    keep_perms_ = other.keep_perms_;
    created_mode_ = other.created_mode_;
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

int TempFile::open(const std::string& target, mode_t perms) {
  if (target.empty() || target.back() == '/') {
    errno = EISDIR;
    return -1;
  }
  size_t slash = target.rfind('/');
  // The slash stays in the directory part, so "/f" opens "/" and "a/f" opens "a/"; a bare "f" uses
  // ".".
  std::string dir = slash == std::string::npos ? "." : target.substr(0, slash + 1);
  SharedFd dir_fd =
      std::make_shared<const UniqueFd>(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd->valid()) return -1;
  std::string_view name = std::string_view(target).substr(slash + 1);  // npos + 1 == 0
  struct stat st;
  bool exists = ::fstatat(dir_fd->get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  return open_in(std::move(dir_fd), name, perms, exists ? &st : nullptr);
}

int TempFile::open_in(SharedFd dir, std::string_view name, mode_t perms,
                      const struct stat* target_st) {
  discard();
  if (name.empty() || name == "." || name == ".." || (target_st && S_ISDIR(target_st->st_mode))) {
    errno = EISDIR;
    return -1;
  }
  if (name.find('/') != std::string_view::npos || !dir || !dir->valid()) {
    errno = EINVAL;
    return -1;
  }
  // Each attempt draws a new counter value and hence a new name; an error other than EEXIST ends
  // the loop at once.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string tmp_name = temp_name_for(name);
    // O_EXCL: a fresh file, never whatever (a link included) already has the name.
    // Readable too: a spliced payload is read back to verify it (CAP_HASH).
    int fd = ::openat(dir->get(), tmp_name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                      perms & 0777);
    if (fd >= 0) {
      fd_.reset(fd);
      dir_ = std::move(dir);
      name_ = std::move(tmp_name);
      target_ = name;
      keep_perms_ = target_st && S_ISREG(target_st->st_mode) ? int(target_st->st_mode & 07777) : -1;
      const int mask = g_umask.load(std::memory_order_relaxed);
      // With perms 0666 and a umask of 022 this gives 0644.
      created_mode_ = mask < 0 ? -1 : int(perms & 0777 & ~mode_t(mask));
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int TempFile::release_content() {
  if (!fd_.valid()) return -1;
  if (keep_perms_ >= 0) ::fchmod(fd_.get(), mode_t(keep_perms_));
  keep_perms_ = -1;
  return fd_.release();
}

int TempFile::close_content() {
  const int fd = release_content();
  // With no descriptor open this counts as success, so a second call does nothing.
  return fd < 0 ? 0 : ::close(fd);
}

int TempFile::flush() {
  if (fd_.valid()) return ::fdatasync(fd_.get());
  if (name_.empty()) return 0;
  // Flushing through another descriptor of the same file writes the same pages, and a write
  // error nobody has collected yet is reported to it.
  UniqueFd fd(::openat(dir_->get(), name_.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return -1;
  int r = ::fdatasync(fd.get());
  int saved = errno;
  fd.reset();
  // Closing the descriptor may change errno, and the caller needs the one from fdatasync.
  errno = saved;
  return r;
}

bool TempFile::begin_commit(Rename* r) {
  // Done before the rename, so the new file does not appear at the target with its creation bits;
  // after release_content() there is nothing left to apply.
  if (fd_.valid() && keep_perms_ >= 0) ::fchmod(fd_.get(), mode_t(keep_perms_));
  if (name_.empty()) {
    errno = EINVAL;
    return false;
  }
  *r = Rename{dir_->get(), name_.c_str(), target_.c_str()};
  return true;
}

void TempFile::end_commit() {
  name_.clear();
  fd_.reset();
  dir_.reset();
}

int TempFile::commit() {
  Rename r;
  if (!begin_commit(&r)) return -1;
  if (::renameat(r.dir, r.from, r.dir, r.to) != 0) return -1;
  const int synced = sync_directory(r.dir, fd_.get());
  const int saved = errno;
  end_commit();
  errno = saved;
  return synced;
}

void TempFile::discard() {
  fd_.reset();
  created_mode_ = -1;
  if (!name_.empty()) {
    int saved = errno;
    ::unlinkat(dir_->get(), name_.c_str(), 0);
    errno = saved;
    name_.clear();
  }
  // Released last, because the unlink above is relative to this directory.
  dir_.reset();
}

}  // namespace korrin
