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
      target_(std::move(other.target_)) {
  other.path_.clear();
}

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  if (this != &other) {
    discard();
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    target_ = std::move(other.target_);
    other.path_.clear();
  }
  return *this;
}

TempFile::~TempFile() { discard(); }

int TempFile::open(const std::string& target, mode_t perms) {
  discard();
  if (target.empty() || target.back() == '/') {
    errno = EISDIR;
    return -1;
  }
  struct stat st;
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    errno = EISDIR;
    return -1;
  }
  size_t slash = target.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Keep the name within NAME_MAX whatever the length of the target's own name.
  if (base.size() > 200) base.resize(200);
  for (int attempt = 0; attempt < 100; ++attempt) {
    char suffix[64];
    snprintf(suffix, sizeof suffix, ".korrin-tmp.%d.%llu", int(getpid()),
             static_cast<unsigned long long>(g_temp_counter.fetch_add(1)));
    std::string path = dir + "." + base + suffix;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perms & 0777);
    if (fd >= 0) {
      fd_ = fd;
      path_ = std::move(path);
      target_ = target;
      return 0;
    }
    if (errno != EEXIST) return -1;
  }
  errno = EEXIST;
  return -1;
}

int TempFile::flush() { return ::fdatasync(fd_); }

int TempFile::commit() {
  struct stat st;
  if (::stat(target_.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    ::fchmod(fd_, st.st_mode & 07777);
  }
  if (::rename(path_.c_str(), target_.c_str()) != 0) return -1;
  path_.clear();
  int fd = std::exchange(fd_, -1);
  ::close(fd);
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
