#include "server/xattr_receiver.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/wire.h"
#include "server/target.h"

namespace korrin {

namespace {

// The longest list of names the system gives one entry (XATTR_LIST_MAX).
constexpr size_t LIST_MAX = 65536;

std::string step_failed(const std::string& step) { return step + ": " + strerror(errno); }

// The names of `path`'s attributes (llistxattr: the entry itself, never a link's target);
// false with errno when they cannot be listed. A file system without attributes has none.
bool list_names(const std::string& path, std::vector<std::string>* names) {
  names->clear();
  std::string buf;
  // The list may grow between the two calls: asked again a few times, within LIST_MAX.
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0) {
      if (errno == ENOTSUP) return true;
      return false;
    }
    if (size == 0) return true;
    buf.resize(std::min(size_t(size), LIST_MAX));
    const ssize_t got = ::llistxattr(path.c_str(), buf.data(), buf.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) return false;
    buf.resize(size_t(got));
    for (size_t at = 0; at < buf.size();) {
      const size_t end = buf.find('\0', at);
      const size_t stop = end == std::string::npos ? buf.size() : end;
      if (stop > at) names->emplace_back(buf, at, stop - at);
      at = stop + 1;
    }
    return true;
  }
  errno = ERANGE;
  return false;
}

// Gives a regular file or directory of the server's user that lacks owner write the bit for
// the steps that need it (the user namespace does), and its bits back when it goes. Reached by
// its descriptor (O_PATH, not following a link) through /proc/self/fd, which changes the inode
// itself, never what a link leads to.
class OwnerWrite {
 public:
  OwnerWrite(int dir, const std::string& base) : dir_(dir), base_(base) {}
  OwnerWrite(const OwnerWrite&) = delete;
  OwnerWrite& operator=(const OwnerWrite&) = delete;
  ~OwnerWrite() {
    if (granted_) ::chmod(fd_path_.c_str(), mode_);
  }
  // True when the bit was given now (worth a second try); false with errno EACCES otherwise.
  bool grant() {
    if (tried_) return fail();
    tried_ = true;
    fd_.reset(::openat(dir_, base_.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st;
    if (!fd_.valid() || ::fstat(fd_.get(), &st) != 0) return fail();
    if (!(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) || st.st_uid != ::geteuid() ||
        (st.st_mode & S_IWUSR)) {
      return fail();
    }
    fd_path_ = "/proc/self/fd/" + std::to_string(fd_.get());
    mode_ = st.st_mode & 07777;
    if (::chmod(fd_path_.c_str(), mode_ | S_IWUSR) != 0) return fail();
    granted_ = true;
    return true;
  }

 private:
  static bool fail() {
    errno = EACCES;
    return false;
  }
  const int dir_;
  const std::string& base_;
  UniqueFd fd_;
  std::string fd_path_;
  mode_t mode_ = 0;
  bool tried_ = false;
  bool granted_ = false;
};

}  // namespace

std::string apply_xattrs(int dir, const std::string& base, const std::vector<Xattr>& want,
                         uint32_t caps, bool* changed) {
  *changed = false;
  // The directory by its descriptor, the entry by its name in it: the l* calls do not follow
  // the last component, and the descriptor's directory is where the name was checked to be.
  const std::string path = "/proc/self/fd/" + std::to_string(dir) + "/" + base;
  struct stat st;
  if (::fstatat(dir, base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return step_failed("Failed to look up the entry");
  }
  std::vector<std::string> have;
  if (!list_names(path, &have)) return step_failed("Failed to list extended attributes");
  OwnerWrite write(dir, base);
  // One step, taken again once when the entry refused it for want of owner write.
  auto step = [&](auto&& call) {
    if (call() == 0) return true;
    return errno == EACCES && write.grant() && call() == 0;
  };
  for (const std::string& key : have) {
    // The label SELinux gives every entry of a system that runs it cannot be taken away: an
    // entry keeps its own where the sender's has none (one that comes is set).
    if (!xattr_managed(key, caps) || key == "security.selinux") continue;
    const bool kept = std::any_of(want.begin(), want.end(),
                                  [&](const Xattr& x) { return x.key == key; });
    if (kept) continue;
    if (!step([&] { return ::lremovexattr(path.c_str(), key.c_str()); })) {
      return step_failed("Failed to remove extended attribute " + key);
    }
    *changed = true;
  }
  std::string value(XATTR_VALUE_MAX, '\0');
  for (const Xattr& x : want) {
    const ssize_t n = ::lgetxattr(path.c_str(), x.key.c_str(), value.data(), value.size());
    if (n >= 0 && size_t(n) == x.value.size() && memcmp(value.data(), x.value.data(), n) == 0) {
      continue;
    }
    if (!step([&] {
          return ::lsetxattr(path.c_str(), x.key.c_str(), x.value.data(), x.value.size(), 0);
        })) {
      return step_failed("Failed to set extended attribute " + x.key);
    }
    *changed = true;
  }
  return "";
}

Outcome receive_xattrs(PayloadReader& in, const Destination& dest, const SessionContext& session,
                       EntryRun* run) {
  std::string body;
  if (!read_ext_record(in, XATTR_FIXED_LENGTH, XATTR_MAX_LENGTH, "extended attribute", &body)) {
    return Outcome::kEndConnection;
  }
  const uint64_t seq = session.next_seq ? (*session.next_seq)++ : 0;
  std::string name;
  std::vector<Xattr> items;
  std::string reason;
  std::string target;
  if (const char* why = decode_xattrs(body, &name, &items)) {
    reason = why;
  } else {
    target = target_path(dest.path(), name);
    if (const char* why_not = refused_entry_name(name, target)) reason = why_not;
    for (const Xattr& x : items) {
      if (reason.empty() && !xattr_managed(x.key, session.caps)) {
        reason = "Extended attribute " + x.key + " outside the agreed namespaces";
      }
    }
  }
  uint32_t status = RESULT_FAILED;
  if (!reason.empty()) {
    errorf("%s: %s\n", reason.c_str(), name.empty() ? "(entry without a usable name)" : name.c_str());
  } else {
    std::optional<EntryRun> own;
    if (run == nullptr) run = &own.emplace(dest);
    if (run->dirs.group_dirs() + 1 >= EntryRun::MAX_DIRS) run->dirs.new_group();
    TargetPlace place;
    const TargetOpen t = run->dirs.look_up(name, &place);
    if (t != TargetOpen::kOpened) {
      reason = step_failed("Failed to look up the entry");
    } else if (!place.dir || !place.exists) {
      errno = ENOENT;
      reason = step_failed("Failed to look up the entry");
    } else {
      bool changed = false;
      reason = apply_xattrs(place.dir->get(), place.base, items, session.caps, &changed);
      if (reason.empty()) status = changed ? RESULT_STORED : RESULT_CURRENT;
    }
    if (!reason.empty()) {
      errorf("%s: %s\n", reason.c_str(), target.c_str());
    } else if (status == RESULT_STORED) {
      appendf(&run->lines, "Saved (extended attributes): %s\n", target.c_str());
    } else {
      appendf(&run->lines, "Already current (extended attributes): %s\n", target.c_str());
    }
    if (own) write_lines(STDOUT_FILENO, own->lines);
  }
  if (session.results) session.results->post(seq, status, reason);
  return Outcome::kDone;
}

}  // namespace korrin
