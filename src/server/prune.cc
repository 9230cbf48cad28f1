#include "server/prune.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "common/prune_format.h"
#include "common/wire.h"
#include "server/stale_temp.h"
#include "server/target.h"

namespace korrin {

namespace {

// A reply names an entry in 16 bits: the pruned directory's name (below PATH_BUF_SIZE) and a
// component (at most NAME_MAX bytes and a '/') for each level below it must fit.
static_assert(PATH_BUF_SIZE + (MAX_PRUNE_DEPTH + 1) * (NAME_MAX + 1) <= UINT16_MAX);

using Entry = DirListing::Entry;

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

uint8_t kind_of(unsigned char type) {
  switch (type) {
    case DT_REG:
      return PRUNE_KIND_FILE;
    case DT_DIR:
      return PRUNE_KIND_DIR;
    case DT_LNK:
      return PRUNE_KIND_LINK;
    default:
      return PRUNE_KIND_OTHER;
  }
}

// The type of `name` in `dir`, not following a symbolic link; DT_UNKNOWN when it cannot be
// looked at.
unsigned char type_of(int dir, const char* name) {
  struct stat st;
  if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DT_UNKNOWN;
  if (S_ISDIR(st.st_mode)) return DT_DIR;
  if (S_ISREG(st.st_mode)) return DT_REG;
  if (S_ISLNK(st.st_mode)) return DT_LNK;
  return DT_FIFO;  // any other: removed like a file
}

// Reads the entries of the directory open as `fd` (which stays open) into *out, sorted by name
// (the order of the reports), but our own files; sets *own when it passed one over. Returns 0,
// or -1 with errno.
int read_entries(int fd, std::vector<Entry>* out, bool* own) {
  // The stream gets a descriptor of its own: `fd` is kept for the removals.
  const int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return -1;
  std::unique_ptr<DIR, DirCloser> d(fdopendir(copy));
  if (!d) {
    const int saved = errno;
    close(copy);
    errno = saved;
    return -1;
  }
  while (true) {
    errno = 0;
    const dirent* e = readdir(d.get());
    if (e == nullptr && errno != 0) return -1;
    if (e == nullptr) break;
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    if (is_own_file_name(name)) {
      *own = true;
      continue;
    }
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) type = type_of(fd, e->d_name);
    out->push_back(Entry{std::string(name), type, false});
  }
  std::sort(out->begin(), out->end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return 0;
}

// Removes entries below a pruned directory, or in a dry run only reports them.
class Removal {
 public:
  // `grant_root`: the destination's descriptor, where a directory that refuses a removal may
  // get owner write (grant_owner_write, destination.h); -1: never.
  Removal(bool dry_run, const PruneReport& report, int grant_root)
      : dry_run_(dry_run), report_(report), grant_root_(grant_root) {}

  // Removes the entry `e` of the directory open as `dir`, named `rel` in reports, `depth`
  // levels below the pruned directory. Returns true when it is gone (or would be).
  bool remove(int dir, const Entry& e, const std::string& rel, int depth) {
    if (e.type == DT_DIR) return remove_tree(dir, e.name, rel, depth);
    if (dry_run_) return done(PRUNE_WOULD_DELETE, kind_of(e.type), rel);
    if (unlink_in(dir, e.name, 0)) return done(PRUNE_DELETED, kind_of(e.type), rel);
    if (errno == ENOENT) return true;  // gone meanwhile
    return failed(kind_of(e.type), rel, "Failed to remove");
  }

 private:
  bool remove_tree(int parent, const std::string& name, const std::string& rel, int depth) {
    // O_NOFOLLOW: whatever has taken the directory's place since it was read, a link is not
    // followed.
    UniqueFd fd(openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
      if (errno == ENOENT) return true;
      if (errno == ENOTDIR || errno == ELOOP) {
        // No directory any more: removed as what it is now.
        const unsigned char now = type_of(parent, name.c_str());
        if (now != DT_DIR) return remove(parent, Entry{name, now, false}, rel, depth);
      }
      return failed(PRUNE_KIND_DIR, rel, "Failed to open directory");
    }
    if (depth >= MAX_PRUNE_DEPTH) {
      return refused(PRUNE_KIND_DIR, rel,
                     "Not removed: more than " + std::to_string(MAX_PRUNE_DEPTH) +
                         " levels below the pruned directory");
    }
    std::vector<Entry> entries;
    bool own = false;
    if (read_entries(fd.get(), &entries, &own) != 0) {
      return failed(PRUNE_KIND_DIR, rel, "Failed to read directory");
    }
    bool all_gone = !own;
    for (const Entry& e : entries) {
      if (!remove(fd.get(), e, rel + "/" + e.name, depth + 1)) all_gone = false;
    }
    // Something stays below (reported on its own, or ours): so does the directory.
    if (!all_gone) return false;
    if (dry_run_) return done(PRUNE_WOULD_DELETE, PRUNE_KIND_DIR, rel);
    if (unlink_in(parent, name, AT_REMOVEDIR)) return done(PRUNE_DELETED, PRUNE_KIND_DIR, rel);
    if (errno == ENOENT) return true;
    return failed(PRUNE_KIND_DIR, rel, "Failed to remove directory");
  }

  // unlinkat, taken once more where the directory refused it and could be given owner write.
  bool unlink_in(int dir, const std::string& name, int flags) {
    if (unlinkat(dir, name.c_str(), flags) == 0) return true;
    return errno == EACCES && grant_root_ >= 0 && grant_owner_write(dir, grant_root_) &&
           unlinkat(dir, name.c_str(), flags) == 0;
  }

  bool done(uint8_t status, uint8_t kind, const std::string& rel) {
    report_(PruneEvent{status, kind, rel, {}});
    return true;
  }

  // Reports the failure of `step` on `rel` (errno says why).
  bool failed(uint8_t kind, const std::string& rel, const char* step) {
    return refused(kind, rel, std::string(step) + ": " + strerror(errno));
  }

  bool refused(uint8_t kind, const std::string& rel, std::string reason) {
    report_(PruneEvent{PRUNE_FAILED, kind, rel, std::move(reason)});
    return false;
  }

  const bool dry_run_;
  const PruneReport& report_;
  const int grant_root_;
};

// How a directory is named in replies: the destination itself is ".".
std::string shown(std::string_view dir) { return dir.empty() ? "." : std::string(dir); }

// The path of `name` (as a reply names it) in log lines.
std::string path_of(const Destination& dest, std::string_view name) {
  return name.empty() || name == "." ? dest.path() : target_path(dest.path(), name);
}

}  // namespace

int DirListing::open(const Destination& dest, std::string_view dir) {
  dir_ = std::string(dir);
  entries_.clear();
  UniqueFd beneath = open_dir_beneath(dest.dir()->get(), dir);
  if (!beneath.valid()) return -1;
  // The O_PATH descriptor of the walk cannot be read: the directory itself is opened from it.
  fd_.reset(openat(beneath.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd_.valid()) return -1;
  bool own = false;
  return read_entries(fd_.get(), &entries_, &own);
}

void DirListing::keep(std::string_view name) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), name,
                             [](const Entry& e, std::string_view n) { return e.name < n; });
  if (it != entries_.end() && it->name == name) it->keep = true;
}

void DirListing::remove_rest(bool dry_run, const PruneReport& report, int grant_root) {
  Removal removal(dry_run, report, grant_root);
  for (const Entry& e : entries_) {
    if (!e.keep) removal.remove(fd_.get(), e, dir_.empty() ? e.name : dir_ + "/" + e.name, 0);
  }
  entries_.clear();
  fd_.reset();
}

void Pruner::start(std::string_view dir, const char* refused) {
  open_ = std::make_unique<Open>();
  open_->dir = std::string(dir);
  if (refused != nullptr) {
    open_->refused = refused;
    return;
  }
  if (open_->listing.open(dest_, dir) == 0) return;
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) {
    // Nothing there, or no directory of ours: a link stands at its place and is not followed.
    open_->absent = true;
    return;
  }
  open_->refused = std::string("Failed to read directory: ") + strerror(errno);
}

void Pruner::finish(ResultSink& out, bool grant) {
  std::string entries;
  uint32_t count = 0;
  auto send = [&](uint32_t flags) {
    out.post_record(encode_prune_reply(flags, count, entries));
    entries.clear();
    count = 0;
    out.pump();
  };
  const PruneReport report = [&](const PruneEvent& e) {
    const std::string path = path_of(dest_, e.name);
    if (e.status == PRUNE_DELETED) {
      outf("Deleted: %s\n", path.c_str());
    } else if (e.status == PRUNE_WOULD_DELETE) {
      outf("Would delete: %s\n", path.c_str());
    } else {
      errorf("Not deleted: %s: %s\n", path.c_str(), e.reason.c_str());
    }
    append_prune_entry(&entries, e.status, e.kind, e.name, e.reason);
    ++count;
    if (entries.size() >= PRUNE_REPLY_FLUSH) send(0);
  };
  if (!open_->refused.empty()) {
    report(PruneEvent{PRUNE_FAILED, PRUNE_KIND_DIR, shown(open_->dir), open_->refused});
  } else if (!open_->absent) {
    open_->listing.remove_rest(open_->dry_run, report, grant ? dest_.dir()->get() : -1);
  }
  send(PRUNE_LAST);
  open_.reset();
}

Outcome Pruner::receive(PayloadReader& in, ResultSink& out, bool grant) {
  // At most the fixed fields, the longest directory name and a record's worth of names.
  std::string body;
  if (!read_ext_record(in, PRUNE_FIXED_LENGTH, PRUNE_MAX_LENGTH, "prune", &body)) {
    return Outcome::kEndConnection;
  }
  PruneRecordView rec;
  const char* why = decode_prune(body, &rec);
  if (why == nullptr && !name_is_acceptable(rec.dir)) {
    why = "Refused directory name outside the destination";
  }
  if (why == nullptr && name_is_reserved(rec.dir)) {
    why = "Refused directory name reserved for the server's own files";
  }
  // Cutting the joined path could land on another directory.
  if (why == nullptr && target_path(dest_.path(), rec.dir).size() >= PATH_BUF_SIZE) {
    why = "Refused directory name: joined path too long";
  }
  if (open_ && open_->dir != rec.dir) {
    errorf("Prune of %s dropped: a record of another directory came before its last one\n",
           path_of(dest_, open_->dir).c_str());
    open_.reset();
  }
  if (!open_) {
    start(rec.dir, why);
  } else if (why != nullptr && open_->refused.empty()) {
    open_->refused = why;
  }
  if (rec.flags & PRUNE_DRY_RUN) open_->dry_run = true;
  if (open_->refused.empty() && !open_->absent) {
    std::string_view names = rec.names;
    std::string_view name;
    while (next_prune_name(&names, &name)) open_->listing.keep(name);
  }
  if (rec.flags & PRUNE_LAST) finish(out, grant);
  return Outcome::kDone;
}

}  // namespace korrin
