#include "server/partial_file.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "common/wire.h"

namespace korrin {

namespace {

// How long opening a partial file waits for a cut session to let go of it: 2 s.
constexpr int LOCK_WAIT_TRIES = 200;
constexpr int LOCK_WAIT_MS = 10;


// Between the target's name and the source's size and time.
constexpr std::string_view PART_MARK = ".korrin-part.";
// The longest tail after the name: the mark, a 64-bit size (20 digits), a signed 64-bit
// second (a '-' and 19 digits) and 9 digits of nanoseconds, with their two dots.
constexpr size_t MAX_TAIL = PART_MARK.size() + 20 + 1 + 20 + 1 + 9;
// A name longer than the room left keeps this much of itself before its hash.
constexpr size_t CUT_NAME = 150;
static_assert(1 + CUT_NAME + 1 + 16 + MAX_TAIL <= NAME_MAX);

// Everything of a partial file's name before the size: the same for every partial file of
// one target, and for no other target's.
std::string partial_stem(std::string_view base) {
  std::string stem = ".";
  if (1 + base.size() + MAX_TAIL <= NAME_MAX) {
    stem += base;
  } else {
    uint8_t h[CONTENT_HASH_SIZE];
    content_hash_of(base.data(), base.size(), h);
    char hex[17];
    for (int i = 0; i < 8; ++i) snprintf(hex + 2 * i, 3, "%02x", h[i]);
    stem += base.substr(0, CUT_NAME);
    stem += '~';
    stem += hex;
  }
  stem += PART_MARK;
  return stem;
}

// Takes 1 to `max` decimal digits from the front of *s. False when there are none, or more.
bool take_digits(std::string_view* s, size_t max) {
  size_t n = 0;
  while (n < s->size() && (*s)[n] >= '0' && (*s)[n] <= '9') ++n;
  if (n == 0 || n > max) return false;
  s->remove_prefix(n);
  return true;
}

// True for "SIZE.SEC.NSEC" as partial_name() writes it after the mark.
bool is_partial_tail(std::string_view s) {
  if (!take_digits(&s, 20) || s.empty() || s[0] != '.') return false;
  s.remove_prefix(1);
  if (!s.empty() && s[0] == '-') s.remove_prefix(1);
  if (!take_digits(&s, 19) || s.empty() || s[0] != '.') return false;
  s.remove_prefix(1);
  return take_digits(&s, 9) && s.empty();
}

// Opens the partial file `name` of `dir` without following a symbolic link or blocking on a
// FIFO, and checks that it is a regular file with no other name, which could lead to content
// elsewhere. Returns the descriptor with *st filled in; an invalid one with errno (ENOENT when
// there is none; EINVAL when something else has the name).
UniqueFd open_partial(int dir, const std::string& name, int flags, struct stat* st) {
  UniqueFd fd(::openat(dir, name.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) return fd;
  if (::fstat(fd.get(), st) != 0) return UniqueFd();
  if (!S_ISREG(st->st_mode) || st->st_nlink != 1) {
    errno = EINVAL;
    return UniqueFd();
  }
  return fd;
}

// True when `name` in `dir` is still the file open as `fd`.
bool still_named(int dir, const std::string& name, int fd) {
  struct stat mine, there;
  if (::fstat(fd, &mine) != 0 ||
      ::fstatat(dir, name.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) {
    return false;
  }
  return mine.st_dev == there.st_dev && mine.st_ino == there.st_ino;
}

// Removes every partial file of the target `base` in `dir` that no connection is writing, and
// whatever else but a directory has such a name (a symbolic link as a link). Best effort: a
// file that cannot be removed now goes with the start-up sweep's time-out.
void remove_partials_of(int dir, std::string_view base) {
  const std::string stem = partial_stem(base);
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  while (dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= stem.size() || name.substr(0, stem.size()) != stem ||
        !is_partial_tail(name.substr(stem.size()))) {
      continue;
    }
    // A file with other names loses only this one; a directory stays.
    struct stat st;
    if (::fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    if (S_ISREG(st.st_mode)) {
      UniqueFd other(::openat(dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (!other.valid() || ::flock(other.get(), LOCK_EX | LOCK_NB) != 0) continue;
    }
    ::unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

}  // namespace

std::string partial_name(std::string_view base, uint64_t size, int64_t mtime_sec,
                         uint32_t mtime_nsec) {
  char tail[64];
  snprintf(tail, sizeof tail, "%llu.%lld.%u", static_cast<unsigned long long>(size),
           static_cast<long long>(mtime_sec), mtime_nsec);
  return partial_stem(base) + tail;
}

bool is_partial_name(std::string_view name) {
  // The mark is looked for from the end, as the target's name may hold it.
  size_t mark = name.rfind(PART_MARK);
  if (name.empty() || name[0] != '.' || mark == std::string_view::npos || mark < 2) return false;
  return is_partial_tail(name.substr(mark + PART_MARK.size()));
}

PartialPrefix find_partial(int dir, std::string_view base, uint64_t size, int64_t mtime_sec,
                           uint32_t mtime_nsec) {
  PartialPrefix found;
  struct stat st;
  UniqueFd fd = open_partial(dir, partial_name(base, size, mtime_sec, mtime_nsec), O_RDONLY, &st);
  if (!fd.valid() || uint64_t(st.st_size) > size) return found;
  const uint64_t offered = uint64_t(st.st_size) / BIG_CHUNK_MAX * BIG_CHUNK_MAX;
  if (offered == 0) return found;
  ContentHash hash;
  if (!hash_file_head(fd.get(), offered, &hash)) return found;
  found.size = offered;
  hash.digest(found.hash);
  return found;
}

PartialFile::Open PartialFile::open(SharedFd dir, std::string_view base, uint64_t size,
                                    int64_t mtime_sec, uint32_t mtime_nsec, uint64_t offset,
                                    ContentHash* hash) {
  fd_.reset();
  dir_.reset();
  const std::string name = partial_name(base, size, mtime_sec, mtime_nsec);
  struct stat st;
  UniqueFd fd =
      open_partial(dir->get(), name, O_RDWR | (offset == 0 ? O_CREAT : 0), &st);
  // From the first byte nothing that stands at the name is used, and what cannot be used would
  // fail the file on every run: a symbolic link (ELOOP) or anything but a regular file of one
  // link (EINVAL; a `cp -al` snapshot of the destination gives a partial file a second name).
  // Its name is removed, never followed, and a fresh file made in its place; its other names
  // keep what they hold.
  if (!fd.valid() && offset == 0 && (errno == ELOOP || errno == EINVAL)) {
    if (::unlinkat(dir->get(), name.c_str(), 0) == 0 || errno == ENOENT) {
      fd = open_partial(dir->get(), name, O_RDWR | O_CREAT | O_EXCL, &st);
    }
  }
  if (!fd.valid()) {
    return errno == EINVAL || (errno == ENOENT && offset > 0) || errno == ELOOP ? Open::kUnusable
                                                                                 : Open::kFailed;
  }
  // A session cut off in the middle of this file holds the lock until it has met the end of
  // its stream: a client that connects again at once waits a moment for it (at most
  // LOCK_WAIT_TRIES times LOCK_WAIT_MS) instead of failing the file. A session still writing
  // the file keeps it, and this one fails as busy.
  int locked = -1;
  for (int i = 0; i < LOCK_WAIT_TRIES; ++i) {
    locked = ::flock(fd.get(), LOCK_EX | LOCK_NB);
    if (locked == 0 || errno != EWOULDBLOCK) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(LOCK_WAIT_MS));
  }
  if (locked != 0) return errno == EWOULDBLOCK ? Open::kBusy : Open::kFailed;
  // Ours from here on: remove() may take it away.
  fd_ = std::move(fd);
  dir_ = std::move(dir);
  name_ = name;
  base_.assign(base);
  found_size_ = uint64_t(st.st_size);
  if (found_size_ < offset) {
    errno = ERANGE;
    return Open::kUnusable;
  }
  if (offset > 0) {
    hash->reset();
    if (!hash_file_head(fd_.get(), offset, hash)) return Open::kFailed;
  }
  if (::ftruncate(fd_.get(), off_t(offset)) != 0 ||
      ::lseek(fd_.get(), off_t(offset), SEEK_SET) != off_t(offset)) {
    return Open::kFailed;
  }
  return Open::kOpened;
}

PartialFile::~PartialFile() {
  struct stat st;
  if (fd_.valid() && ::fstat(fd_.get(), &st) == 0 && st.st_size == 0) remove();
}

int PartialFile::complete() {
  if (!fd_.valid()) {
    errno = EBADF;
    return -1;
  }
  // Someone may have put another file in its place meanwhile; that one is not ours to rename.
  if (!still_named(dir_->get(), name_, fd_.get())) {
    errno = ESTALE;
    return -1;
  }
  if (::renameat(dir_->get(), name_.c_str(), dir_->get(), base_.c_str()) != 0) return -1;
  name_.clear();
  remove_partials_of(dir_->get(), base_);
  // The new name on stable storage too, before the file is reported stored.
  const int synced = sync_directory(dir_->get(), fd_.get());
  const int saved = errno;
  fd_.reset();
  dir_.reset();
  errno = saved;
  return synced;
}

void PartialFile::remove() {
  if (!fd_.valid()) return;
  int saved = errno;
  if (still_named(dir_->get(), name_, fd_.get())) ::unlinkat(dir_->get(), name_.c_str(), 0);
  errno = saved;
  fd_.reset();
  dir_.reset();
}

}  // namespace korrin
