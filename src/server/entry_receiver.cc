#include "server/entry_receiver.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "common/entry_format.h"
#include "common/io.h"
#include "common/temp_file.h"
#include "common/wire.h"
#include "server/metadata.h"
#include "server/target.h"

namespace korrin {

namespace {

// What became of an entry: its result and, for a failure, the reason sent with it.
struct EntryResult {
  uint32_t status = RESULT_FAILED;
  std::string reason;
};

// Reports a failure of the entry `target` at `step` (errno says why) and keeps it as the reason.
void failed(EntryResult* r, const char* step, const std::string& target) {
  r->reason = std::string(step) + ": " + strerror(errno);
  report(step, target);
}

// Looks up the entry's place and makes its directory (with the missing parents) when missing.
// Entries come with CAP_META: a directory the sender made read-only gets owner write where a
// step in it is refused (EACCES), and takes the sender's bits again with its own entry, which
// comes later (grant_owner_write, destination.h). Returns nullptr, or the failing step with
// errno.
const char* reach_place(TargetDirs* dirs, const std::string& name, TargetPlace* place,
                        const char* own_step, bool look = true) {
  const TargetOpen t = dirs->look_up(name, place, look);
  if (t == TargetOpen::kOpenFailed) return own_step;
  if (t == TargetOpen::kParentFailed || (!place->dir && dirs->make_dir(place, true) != 0)) {
    return "Failed to create parent directory path";
  }
  return nullptr;
}

void store_directory(TargetDirs* dirs, const EntryFields& e, const EntryMeta& m,
                     const std::string& target, EntryResult* r) {
  constexpr const char* kMake = "Failed to make directory";
  TargetPlace place;
  // What stands at the place is learnt by opening it: a directory there (the usual case, made
  // for the files inside it) costs no separate look.
  if (const char* step = reach_place(dirs, e.name, &place, kMake, false)) {
    return failed(r, step, target);
  }
  const int at = place.dir->get();
  const char* base = place.base.c_str();
  // O_NOFOLLOW: whatever has taken the directory's place, a link is not followed.
  constexpr int kOpenDir = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  UniqueFd fd(::openat(at, base, kOpenDir));
  bool made = false;
  if (!fd.valid() && errno == ENOENT) {
    // Only the owner may enter until the sender's bits are applied below.
    made = ::mkdirat(at, base, 0700) == 0;
    if (!made && errno == EACCES && dirs->grant_write(place)) made = ::mkdirat(at, base, 0700) == 0;
    if (!made && errno != EEXIST) return failed(r, kMake, target);
    fd.reset(::openat(at, base, kOpenDir));
  }
  if (!fd.valid() && (errno == ENOTDIR || errno == ELOOP)) {
    // A file or a link at its place.
    errno = EEXIST;
    return failed(r, kMake, target);
  }
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    return failed(r, "Failed to open directory", target);
  }
  bool changed = false;
  if (const char* step = apply_meta(fd.get(), m, made ? nullptr : &st, &changed)) {
    return failed(r, step, target);
  }
  r->status = changed ? RESULT_STORED : RESULT_CURRENT;
}

// True when `name` in `dir` is a symbolic link whose text is `text`.
bool link_text_is(int dir, const char* name, const std::string& text) {
  char buf[MAX_LINK_TARGET_LEN + 1];
  const ssize_t n = ::readlinkat(dir, name, buf, sizeof buf);
  return n >= 0 && size_t(n) == text.size() && memcmp(buf, text.data(), text.size()) == 0;
}

void store_link(TargetDirs* dirs, const EntryFields& e, const EntryMeta& m,
                const std::string& target, EntryResult* r) {
  constexpr const char* kMake = "Failed to make symbolic link";
  TargetPlace place;
  if (const char* step = reach_place(dirs, e.name, &place, kMake)) return failed(r, step, target);
  const int at = place.dir->get();
  const char* base = place.base.c_str();
  // A directory is never replaced: what it holds is not the sender's to drop.
  if (place.exists && S_ISDIR(place.st.st_mode)) {
    errno = EISDIR;
    return failed(r, kMake, target);
  }
  // A link with the sender's text takes the sender's owner and time, unless it has other
  // names (a hard link to a link elsewhere), which would change with it: it is then replaced
  // by a new link, as one of another text would be.
  if (place.exists && S_ISLNK(place.st.st_mode) && link_text_is(at, base, e.target) &&
      (!has_other_links(place.st) || link_meta_in_place(place.st, m))) {
    bool changed = false;
    if (const char* step = apply_link_meta(at, base, m, &place.st, &changed)) {
      return failed(r, step, target);
    }
    r->status = changed ? RESULT_STORED : RESULT_CURRENT;
    return;
  }
  // Made under a fresh name and renamed over the place, so that the place holds the old entry
  // or the new link, never neither, and whatever stood there is replaced, not followed.
  std::string tmp;
  int made = -1;
  bool granted = false;
  for (int attempt = 0; attempt < 100 && made != 0; ++attempt) {
    tmp = temp_name_for(place.base);
    made = ::symlinkat(e.target.c_str(), at, tmp.c_str());
    if (made != 0 && errno == EACCES && !granted) {
      granted = dirs->grant_write(place);
      if (granted) continue;
    }
    if (made != 0 && errno != EEXIST) break;
  }
  if (made != 0) return failed(r, kMake, target);
  const char* step = apply_link_meta(at, tmp.c_str(), m, nullptr);
  if (step == nullptr && ::renameat(at, tmp.c_str(), at, base) != 0) {
    step = "Failed to replace target";
  }
  if (step != nullptr) {
    const int saved = errno;
    ::unlinkat(at, tmp.c_str(), 0);
    errno = saved;
    return failed(r, step, target);
  }
  r->status = RESULT_STORED;
}

// A hard link: `e.name` made another name of the file at `e.target` (both beneath the
// destination, neither reached through a symbolic link). The file must be the one this run
// sent: a regular file with the record's modification time, which every file sent with
// CAP_META takes; anything else there (a copy left by an earlier run whose file failed now,
// or nothing) fails the entry, so that no name is tied to a file the sender does not have.
void store_hard_link(TargetDirs* dirs, const EntryFields& e, const std::string& target,
                     EntryResult* r) {
  constexpr const char* kMake = "Failed to make hard link";
  TargetPlace first;
  if (dirs->look_up(e.target, &first) != TargetOpen::kOpened) {
    return failed(r, "Failed to look up the linked file", target);
  }
  if (!first.dir || !first.exists || !S_ISREG(first.st.st_mode) ||
      first.st.st_mtim.tv_sec != e.facts.mtime_sec ||
      first.st.st_mtim.tv_nsec != long(e.facts.mtime_nsec)) {
    r->reason = "Linked file " + e.target + " is not in place";
    errorf("%s: %s\n", r->reason.c_str(), target.c_str());
    return;
  }
  TargetPlace place;
  if (const char* step = reach_place(dirs, e.name, &place, kMake)) return failed(r, step, target);
  const int at = place.dir->get();
  const char* base = place.base.c_str();
  if (place.exists && place.st.st_dev == first.st.st_dev && place.st.st_ino == first.st.st_ino) {
    r->status = RESULT_CURRENT;  // linked already (a re-sync)
    return;
  }
  // A directory is never replaced: what it holds is not the sender's to drop.
  if (place.exists && S_ISDIR(place.st.st_mode)) {
    errno = EISDIR;
    return failed(r, kMake, target);
  }
  // Linked under a fresh name and renamed over the place, as a symbolic link is made. Flags 0:
  // linkat makes a link to the name itself, never to what a symbolic link there leads to.
  std::string tmp;
  int made = -1;
  bool granted = false;
  for (int attempt = 0; attempt < 100 && made != 0; ++attempt) {
    tmp = temp_name_for(place.base);
    made = ::linkat(first.dir->get(), first.base.c_str(), at, tmp.c_str(), 0);
    if (made != 0 && errno == EACCES && !granted) {
      granted = dirs->grant_write(place);
      if (granted) continue;
    }
    if (made != 0 && errno != EEXIST) break;
  }
  if (made != 0) return failed(r, kMake, target);
  if (::renameat(at, tmp.c_str(), at, base) != 0) {
    const int saved = errno;
    ::unlinkat(at, tmp.c_str(), 0);
    errno = saved;
    return failed(r, "Failed to replace target", target);
  }
  r->status = RESULT_STORED;
}

}  // namespace

// The reason an entry's name must not be used, or nullptr: the checks of a batch file's name,
// and a last component that names an entry (not "", not ".").
const char* refused_entry_name(const std::string& name, const std::string& target) {
  if (!name_is_acceptable(name)) return "Refused entry name outside the destination";
  if (name_is_reserved(name)) return "Refused entry name reserved for the server's own files";
  const size_t slash = name.rfind('/');
  const std::string_view base = std::string_view(name).substr(slash + 1);  // npos + 1 == 0
  if (base.empty() || base == ".") return "Refused entry name that names no entry";
  // Cutting the joined path could land on another entry.
  if (target.size() >= PATH_BUF_SIZE) return "Refused entry name: joined path too long";
  return nullptr;
}

Outcome receive_entry(PayloadReader& in, const Destination& dest, const SessionContext& session,
                      EntryRun* run) {
  // At most the fixed fields, the longest name and the longest link text.
  std::string body;
  if (!read_ext_record(in, ENTRY_FIXED_LENGTH, ENTRY_MAX_LENGTH, "entry", &body)) {
    return Outcome::kEndConnection;
  }
  const uint64_t seq = session.next_seq ? (*session.next_seq)++ : 0;
  EntryFields e;
  EntryResult r;
  std::string target;
  if (const char* why = decode_entry(body, &e)) {
    r.reason = why;
  } else {
    target = target_path(dest.path(), e.name);
    if (const char* why_not = refused_entry_name(e.name, target)) r.reason = why_not;
    if (r.reason.empty() && e.kind == ENTRY_HARDLINK) {
      // The linked file is checked as the link's own name is: both stay in the destination.
      if (!(session.caps & CAP_HARDLINK)) {
        r.reason = "Hard link entry without the hard-link extension";
      } else if (const char* why_not_first =
                     refused_entry_name(e.target, target_path(dest.path(), e.target))) {
        r.reason = std::string(why_not_first) + " (linked file)";
      }
    }
  }
  if (!r.reason.empty()) {
    errorf("%s: %s\n", r.reason.c_str(),
           e.name.empty() ? "(entry without a usable name)" : e.name.c_str());
  } else {
    const EntryMeta m{e.facts, (session.caps & CAP_OWNER) != 0};
    std::optional<EntryRun> own;
    if (run == nullptr) run = &own.emplace(dest);
    // This entry may open one more directory (a hard link two).
    if (run->dirs.group_dirs() + 1 >= EntryRun::MAX_DIRS) run->dirs.new_group();
    if (e.kind == ENTRY_DIR) {
      store_directory(&run->dirs, e, m, target, &r);
    } else if (e.kind == ENTRY_LINK) {
      store_link(&run->dirs, e, m, target, &r);
    } else {
      store_hard_link(&run->dirs, e, target, &r);
    }
    const char* what = e.kind == ENTRY_DIR    ? "directory"
                       : e.kind == ENTRY_LINK ? "symbolic link"
                                              : "hard link";
    if (r.status == RESULT_STORED) appendf(&run->lines, "Saved (%s): %s\n", what, target.c_str());
    if (r.status == RESULT_CURRENT) {
      appendf(&run->lines, "Already current (%s): %s\n", what, target.c_str());
    }
    if (own) write_lines(STDOUT_FILENO, own->lines);
  }
  if (session.results) session.results->post(seq, r.status, r.reason);
  return Outcome::kDone;
}

}  // namespace korrin
