#include "server/stale_temp.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <system_error>

#include "common/io.h"
#include "server/partial_file.h"

namespace korrin {

namespace {

// The marker TempFile puts between the target's name and the process id.
constexpr std::string_view TEMP_MARK = ".korrin-tmp.";
// The mark of a kept partial file between the target's name and what tells it apart.
constexpr std::string_view PART_MARK = ".korrin-part.";

// Directories deeper than this are not entered: each level holds a descriptor and a directory
// buffer while the walk is below it. Sessions make no deeper trees: a name has at most
// MAX_NAME_LEN (1023) bytes, so at most 512 components.
constexpr int MAX_DEPTH = 512;

// Parses `digits` as a decimal number. False when it is empty, holds anything but digits or
// is too long for any id we write.
bool parse_decimal(std::string_view digits, uint64_t* value) {
  if (digits.empty() || digits.size() > 18) return false;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
  }
  *value = v;
  return true;
}

// True when a process with this id no longer exists. A process that exists but is not ours to
// signal (EPERM) is alive.
bool owner_is_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class Walk {
 public:
  explicit Walk(const std::atomic<bool>& stop)
      : stop_(stop), self_(getpid()), now_(int64_t(time(nullptr))) {}

  // Sweeps the directory open as `dir` (owned: closed here) whose path is `path`.
  void sweep(int dir, const std::string& path, int depth) {
    DIR* d = fdopendir(dir);
    if (d == nullptr) {
      report("Stale temporary files: cannot read directory", path);
      ::close(dir);
      ++result_.failures;
      return;
    }
    while (!stop_.load(std::memory_order_relaxed)) {
      errno = 0;
      dirent* e = readdir(d);
      if (e == nullptr) {
        if (errno != 0) {
          report("Stale temporary files: cannot read directory", path);
          ++result_.failures;
        }
        break;
      }
      std::string_view name(e->d_name);
      if (name == "." || name == "..") continue;
      ++result_.entries;
      unsigned char type = e->d_type;
      if (type == DT_UNKNOWN) type = type_of(dirfd(d), e->d_name);
      if (type == DT_DIR) {
        if (depth < MAX_DEPTH) enter(dirfd(d), path, e->d_name, depth);
        continue;
      }
      if (type != DT_REG) continue;  // symbolic links and the like are never ours
      if (is_partial_name(name)) {
        remove_if_stale_partial(dirfd(d), e->d_name, path);
        continue;
      }
      pid_t owner = temp_file_owner(name);
      if (owner == 0 || owner == self_ || !owner_is_gone(owner)) continue;
      if (unlinkat(dirfd(d), e->d_name, 0) == 0) {
        ++result_.removed;
      } else if (errno != ENOENT) {
        report("Stale temporary files: cannot remove", path + "/" + e->d_name);
        ++result_.failures;
      }
    }
    closedir(d);
  }

  const StaleSweepResult& result() const { return result_; }

 private:
  // The type of an entry the directory did not name, without following a symbolic link.
  static unsigned char type_of(int dir, const char* name) {
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
    if (S_ISDIR(st.st_mode)) return DT_DIR;
    if (S_ISREG(st.st_mode)) return DT_REG;
    return DT_UNKNOWN;
  }

  // Removes the partial file `name` of `dir` when nothing has written to it for
  // PARTIAL_STALE_AFTER_S, unless a session is writing it (it holds the file's lock).
  void remove_if_stale_partial(int dir, const char* name, const std::string& path) {
    UniqueFd fd(openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (!fd.valid() || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
        int64_t(st.st_mtim.tv_sec) > now_ - PARTIAL_STALE_AFTER_S ||
        flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
      return;
    }
    if (unlinkat(dir, name, 0) == 0) {
      ++result_.partials_removed;
    } else if (errno != ENOENT) {
      report("Stale partial files: cannot remove", path + "/" + name);
      ++result_.failures;
    }
  }

  void enter(int parent, const std::string& parent_path, const char* name, int depth) {
    // O_NOFOLLOW: a symbolic link put in the place of a directory since readdir is not entered.
    int fd = openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    std::string path = parent_path + "/" + name;
    if (fd < 0) {
      if (errno != ENOENT && errno != ELOOP && errno != ENOTDIR) {
        report("Stale temporary files: cannot open directory", path);
        ++result_.failures;
      }
      return;
    }
    sweep(fd, path, depth + 1);
  }

  const std::atomic<bool>& stop_;
  const pid_t self_;
  const int64_t now_;  // seconds since the epoch when the walk began
  StaleSweepResult result_;
};

}  // namespace

pid_t temp_file_owner(std::string_view name) {
  // ".NAME" + TEMP_MARK + "PID.N": the mark is looked for from the end, as NAME may hold it.
  size_t mark = name.rfind(TEMP_MARK);
  if (name.empty() || name[0] != '.' || mark == std::string_view::npos || mark < 2) return 0;
  std::string_view rest = name.substr(mark + TEMP_MARK.size());
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return 0;
  std::string_view pid_text = rest.substr(0, dot);
  std::string_view counter = rest.substr(dot + 1);
  uint64_t pid = 0;
  uint64_t n = 0;
  if (!parse_decimal(pid_text, &pid) || pid == 0 || pid > uint64_t(INT32_MAX) ||
      pid_text[0] == '0' || !parse_decimal(counter, &n)) {
    return 0;
  }
  return pid_t(pid);
}

bool is_own_file_name(std::string_view name) {
  if (temp_file_owner(name) != 0) return true;
  return !name.empty() && name[0] == '.' && name.find(PART_MARK) != std::string_view::npos;
}

StaleSweepResult remove_stale_temp_files(const std::string& dest, const std::atomic<bool>& stop) {
  Walk walk(stop);
  // The destination itself is followed: the administrator named it, and sessions write through
  // it as well.
  int fd = ::open(dest.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    report("Stale temporary files: cannot open directory", dest);
    StaleSweepResult failed;
    failed.failures = 1;
    return failed;
  }
  walk.sweep(fd, dest, 0);
  return walk.result();
}

StaleTempSweep::~StaleTempSweep() {
  if (!thread_.joinable()) return;
  stop_.store(true);
  thread_.join();
}

int StaleTempSweep::start(const std::string& dest) {
  try {
    thread_ = std::thread([this, dest] {
      uint64_t started = monotonic_ns();
      StaleSweepResult r = remove_stale_temp_files(dest, stop_);
      if (r.removed > 0) {
        outf("Removed %lu stale temporary files left by an earlier server below %s "
             "(%lu entries looked at in %lu ms)\n",
             static_cast<unsigned long>(r.removed), dest.c_str(),
             static_cast<unsigned long>(r.entries),
             static_cast<unsigned long>((monotonic_ns() - started) / 1000000));
      }
      if (r.partials_removed > 0) {
        outf("Removed %lu partial files of cut transfers below %s, untouched for %lld days\n",
             static_cast<unsigned long>(r.partials_removed), dest.c_str(),
             static_cast<long long>(PARTIAL_STALE_AFTER_S / (24 * 3600)));
      }
    });
  } catch (const std::system_error& e) {
    errno = e.code().value();
    return -1;
  }
  return 0;
}

}  // namespace korrin
