// Where and how the server stores a received file: name checks that keep every file below the
// destination directory, the target path that log lines show, and the target's place, reached
// beneath the destination's descriptor without following a symbolic link (destination.h).
// Thread-safe, except TargetDirs, which belongs to one thread.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/temp_file.h"
#include "server/destination.h"

namespace korrin {

// False for a name that must not be stored: one that begins with '/', or that has ".." as one
// of its '/'-separated components (which could climb out of the destination directory).
bool name_is_acceptable(std::string_view name);

// True for a name that must not be stored either: one with a component named like the server's
// own temporary or partial files (is_own_file_name, stale_temp.h), ".NAME.korrin-tmp.PID.N"
// or ".NAME.korrin-part....". A file, directory or link of such a name would be taken for one
// of them: removed by the start-up walk, never pruned by a mirror, or standing in the place of
// a partial file. Each receiver fails such an entry on its own, in step, with this reason.
bool name_is_reserved(std::string_view name);
inline constexpr const char RESERVED_NAME_REASON[] =
    "Refused file name reserved for the server's own files";

// The destination directory, '/', and the name: how log lines and reports name a file.
std::string target_path(const std::string& dest_dir, std::string_view name);

// A name's place below the destination.
struct TargetPlace {
  std::string parent;   // the name up to its last '/' ("" when directly in the destination)
  std::string base;     // the rest: the target's name in that directory
  SharedFd dir;         // that directory; null while it is missing
  dev_t dev = 0;         // the file system of `dir` as it was opened; 0 when not known
  bool exists = false;  // something stands at the target's place: `st` is its lstat
  struct stat st{};
};

// What looking up or opening a target came to, so that a failure is reported by its step.
enum class TargetOpen {
  kOpened,
  kOpenFailed,    // the target or its temporary file could not be opened (errno set)
  kParentFailed,  // a directory on the way could not be made or used (errno set)
};

// Opens the directories that hold targets, beneath the destination and following no symbolic
// link, and keeps those it opened: the files of a batch mostly come from a few directories (in
// no particular order), and each directory then costs one open for many files. A directory
// found missing is remembered as missing too, until it is made here: the queries of a fresh
// destination then cost no failing open per file.
//
// Descriptor bound: every pending file holds a share of its directory's descriptor until it is
// committed or discarded, and the files of a group in one directory share one. A group's
// files hold at most one descriptor per distinct directory the group used (group_dirs()),
// which the batch receiver caps; besides those, at most `keep` directories stay open between
// groups (the ones used last), and those the current group uses. Files directly in the
// destination use the destination's own descriptor.
class TargetDirs {
 public:
  // `keep`: how many directories new_group() leaves open, the ones used last.
  explicit TargetDirs(const Destination& dest, size_t keep = 1) : dest_(dest), keep_(keep) {}
  TargetDirs(const TargetDirs&) = delete;
  TargetDirs& operator=(const TargetDirs&) = delete;

  // Splits `name` into `place`, opens its directory and looks at what stands at the target's
  // place without following a symbolic link (fstatat). Creates nothing. Returns kOpened, with
  // place->dir null when the directory is missing (and so is the target); kParentFailed with
  // errno when a directory on the way is a symbolic link (ELOOP) or no directory (ENOTDIR);
  // kOpenFailed with errno for another failure (EACCES, ENAMETOOLONG, ...).
  // With `look` false nothing is looked at: place->exists stays false, for a caller that
  // learns what stands there by opening it.
  TargetOpen look_up(std::string_view name, TargetPlace* place, bool look = true);

  // Makes the missing directory of a place that look_up() filled in, with its missing parents
  // (make_dir_beneath; with `grant`, in a parent made writable where grant_owner_write()
  // allows). Returns 0 with place->dir set, or -1 with errno.
  int make_dir(TargetPlace* place, bool grant = false);

  // look_up(), then make_dir() when the directory is missing: for a file announced on its own,
  // whose directory is made before it is accepted. Returns 0, or -1 with errno.
  int find_or_make(std::string_view name, TargetPlace* place, bool grant = false);

  // grant_owner_write() (destination.h) for the directory of `place`, which look_up() opened:
  // true when a step in it that failed with EACCES is worth taking again.
  bool grant_write(const TargetPlace& place) const;

  // Drops the kept directory `parent` (or its note that it is missing), so that it is looked
  // up afresh.
  void forget(const std::string& parent);

  // Distinct directories the group being gathered used (opened, or found kept), whether their
  // files were then stored, skipped or failed: an upper bound of those the group's files
  // hold. The batch receiver hands a group over before a file could take it past its cap.
  size_t group_dirs() const { return group_dirs_; }
  // Starts a new group: keeps open only the `keep` directories used last.
  void new_group();

  // A query's answer kept for the batch that follows it: nothing stood at the place of `name`
  // when the query looked (note_absent), so the batch need not look again (take_absent, true
  // once per note). Should something appear there meanwhile, the file still replaces it by
  // rename, as it would replace a copy that differed, and a directory there still fails it,
  // at the rename. At most ABSENT_MAX names are kept; past that the notes start afresh.
  static constexpr size_t ABSENT_MAX = 4096;
  void note_absent(std::string_view name);
  bool take_absent(std::string_view name);

 private:
  struct Kept {
    std::string parent;
    SharedFd dir;       // null: the directory was missing when looked up
    dev_t dev = 0;      // its file system
    uint64_t used = 0;  // tick of its last use, for new_group()
    uint64_t group = 0; // group of its last use
  };

  // The directory `parent` below the destination, kept or opened (made when `make`, with
  // `grant` as make_dir_beneath takes it); null with errno on failure.
  SharedFd dir_for(const std::string& parent, bool make, bool grant = false);
  // Notes a use of kept_[i] by the current group.
  void use(size_t i);
  // The file system of `parent`, the directory dir_for() returned last.
  dev_t dev_of_last(const std::string& parent) const;

  const Destination& dest_;
  const size_t keep_;
  std::vector<Kept> kept_;
  size_t last_ = 0;  // index in kept_ of the directory used last
  uint64_t tick_ = 0;
  uint64_t group_ = 1;
  size_t group_dirs_ = 0;
  dev_t dest_dev_ = 0;  // of the destination, once asked
  // Looked up by the name as it comes (a string_view), without a copy of it per file.
  struct NameHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, NameHash, std::equal_to<>> absent_;
};

// Opens a temporary file (TempFile::open_in) for the target of a place that look_up() filled
// in, making its directory first when it is missing: a file in an existing directory costs no
// mkdir. A kept directory that was removed since is looked up afresh once. With `grant` (the
// session agreed CAP_META), a directory that refuses the file or a missing one (EACCES) is made
// writable where grant_owner_write() allows, and asked again. Returns kOpened; kOpenFailed with
// errno when the open failed; kParentFailed with errno when the directory could not be made.
TargetOpen open_target(TempFile* tmp, TargetDirs* dirs, TargetPlace* place, mode_t perms,
                       bool grant = false);

}  // namespace korrin
