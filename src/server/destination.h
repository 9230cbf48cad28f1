// The destination directory, and every path the server resolves beneath it. The destination
// is opened once, at start-up; from then on each directory is reached from its descriptor,
// and no symbolic link is followed on the way, neither in a directory component nor at a
// file's own place. A link planted inside the destination, wherever it points, cannot
// redirect a write or a read, and there is no window between a check and its use: each step
// works on a descriptor the previous step opened. Where the kernel has openat2, a path is
// resolved in one call (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS); where it answers ENOSYS, one
// openat per component with O_NOFOLLOW does the same. Thread-safe: no mutable state but the
// process-wide choice between the two.
#pragma once

#include <string>
#include <string_view>

#include "common/io.h"
#include "common/temp_file.h"

namespace korrin {

class Destination {
 public:
  // Opens the existing directory `path` as the destination. The path itself is resolved now,
  // once, symbolic links included (-d may name a link to a directory); moving that link later
  // does not move where files go. Returns 0, or -1 with errno (ENOTDIR for a non-directory).
  int open(const std::string& path);

  // The path as given: log lines name files by it.
  const std::string& path() const { return path_; }
  // The O_PATH descriptor of the directory, shared by every file stored directly in it.
  const SharedFd& dir() const { return dir_; }

  // Opens the existing copy of `name` (a '/'-separated name below the destination) read-only,
  // for comparing its content: its directory as open_dir_beneath does, then the file itself
  // as open_file_beneath does. Returns the descriptor, or an invalid one with errno (ELOOP
  // when the name or a directory on its way is a symbolic link).
  UniqueFd open_existing(std::string_view name) const;

 private:
  std::string path_;
  SharedFd dir_;
};

// True when the '/'-separated path `rel` begins with '/' or has ".." as one of its components:
// either could lead out of the directory it is resolved in.
bool leaves_root(std::string_view rel);

// Opens the directory `rel` beneath the directory `root` as an O_PATH descriptor, following no
// symbolic link in any component. Empty components and "." are skipped (an empty `rel` names
// `root`). Returns the descriptor, or an invalid one with errno: ENOENT for a missing
// component, ELOOP for a symbolic link, ENOTDIR for another non-directory, EXDEV for a ".."
// component or an absolute `rel`, ENAMETOOLONG, EACCES, or another failure of the open.
UniqueFd open_dir_beneath(int root, std::string_view rel);

// The same, first creating whatever directories of `rel` are missing (mode 0755 less the
// umask), each with mkdirat in its parent's descriptor. A directory whose parent exists costs
// the parent's open, one mkdirat and one openat. With `grant`, a parent that refuses the
// mkdirat (EACCES) is given owner write where grant_owner_write() allows, and asked again.
// Fails as open_dir_beneath does, or with the errno of the failing mkdirat; a symbolic link
// met on the way is never followed, and nothing is created through it.
UniqueFd make_dir_beneath(int root, std::string_view rel, bool grant = false);

// For a session whose sender gives directories their permission bits (CAP_META), after a step
// that makes, renames or removes an entry of the directory `dir` (a descriptor beneath the
// destination `root`; O_PATH will do) failed with EACCES: gives `dir` the owner's write bit
// when it belongs to the server's user (not root, which needs none) and lacks it, as a
// directory the sender made 0555 on an earlier run does, so that the step can be taken again.
// Only that bit is added. The directory's entry record, which the sender writes once every
// file of the run is in place, then gives it the sender's bits again; a run cut before it
// leaves the bit until the next whole run. Never `root` itself, whose bits are the
// administrator's (no entry record carries them), nor a directory of another user. Returns
// true when `dir` now has the bit (given here, or by another session meanwhile), else false
// with errno EACCES.
bool grant_owner_write(int dir, int root);

// Opens the entry `name` (one component) of the directory `dir` read-only without following a
// symbolic link (ELOOP) and without blocking on a FIFO. Returns the descriptor, or an invalid
// one with errno.
UniqueFd open_file_beneath(int dir, const std::string& name);

// For tests: resolves with one openat per component even where the kernel has openat2, as on a
// kernel without it. Affects the whole process.
void resolve_by_components(bool on);

}  // namespace korrin
