#include "common/temp_file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <utility>

namespace korrin {

namespace {
// Distinguishes temporary files of concurrent sessions of one process; the pid in the name
// distinguishes processes.
std::atomic<uint64_t> g_temp_counter{0};
}  // namespace

TempFile::TempFile(TempFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      target_(std::move(other.target_)),
      keep_perms_(other.keep_perms_) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    keep_perms_ = other.keep_perms_;
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

int TempFile::open(const std::string& target, mode_t perms) {
  struct stat st;
  bool exists = !target.empty() && ::stat(target.c_str(), &st) == 0;
  return open_known(target, perms, exists ? &st : nullptr);
}

int TempFile::open_known(const std::string& target, mode_t perms, const struct stat* target_st) {
  discard();
  if (target.empty() || target.back() == '/' || (target_st && S_ISDIR(target_st->st_mode))) {
    errno = EISDIR;
    return -1;
  }
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Keep the name within NAME_MAX whatever the length of the target's own name.
  if (base.size() > 200) base.resize(200);
  static const int pid = int(getpid());
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".korrin-tmp.%d.%llu", pid,
             static_cast<unsigned long long>(g_temp_counter.fetch_add(1)));
    std::string path = dir + "." + base + suffix;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms & 0777);
    if (fd >= 0) {
      fd_ = fd;
      path_ = std::move(path);
      target_ = target;
      keep_perms_ = target_st && S_ISREG(target_st->st_mode) ? int(target_st->st_mode & 07777) : -1;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int TempFile::close_content() {
  if (fd_ < 0) return 0;
  if (keep_perms_ >= 0) ::fchmod(fd_, mode_t(keep_perms_));
  keep_perms_ = -1;
  return ::close(std::exchange(fd_, -1));
}

int TempFile::flush() {
  if (fd_ >= 0) return ::fdatasync(fd_);
  // Flushing through another descriptor of the same file writes the same pages, and a write
  // error nobody has collected yet is reported to it.
  int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  int r = ::fdatasync(fd);
  int saved = errno;
  ::close(fd);
  errno = saved;
  return r;
}

int TempFile::commit() {
  if (fd_ >= 0 && keep_perms_ >= 0) ::fchmod(fd_, mode_t(keep_perms_));
  if (::rename(path_.c_str(), target_.c_str()) != 0) return -1;
  path_.clear();
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  return 0;
}

void TempFile::discard() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  if (!path_.empty()) {
    int saved = errno;
    ::unlink(path_.c_str());
    errno = saved;
    path_.clear();
  }
}

}  // namespace korrin
