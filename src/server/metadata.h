// Applying what the sender says of an entry's attributes (CAP_META, CAP_OWNER): owner and
// group, permission bits and modification time, on a file or directory through a descriptor
// the caller opened, or on a symbolic link by its name in an open directory, never following
// it. Stateless and thread-safe.
#pragma once

#include <sys/stat.h>

#include "common/file_facts.h"

namespace korrin {

// The attributes of one entry as the trailer or the entry record carries them: the sender's
// facts, of which the mode word's 07777 bits and the modification time are applied (its
// nanoseconds below NSEC_PER_SEC, checked by the reader of the record), and the owner with
// `owner`; the size is not looked at.
struct EntryMeta {
  FileFacts facts;
  bool owner = false;  // CAP_OWNER agreed (so the server runs as root): uid and gid too
};

// What a regular file takes from the sender's facts: without the owner (`owner` false:
// CAP_OWNER not agreed) its set-user-ID and set-group-ID bits are dropped, as `cp -p` does
// when it cannot keep the owner, since the copy belongs to the server's user.
EntryMeta file_meta(const FileFacts& facts, bool owner);

// True when `st` has the modification time of `m`, to the nanosecond.
bool time_is(const struct stat& st, const EntryMeta& m);

// True when apply_meta(fd, m, &st) would change nothing: owner (when carried), the 07777 bits
// and the time are already those of `m`.
bool meta_in_place(const struct stat& st, const EntryMeta& m);

// The same for a symbolic link (apply_link_meta): owner (when carried) and time.
bool link_meta_in_place(const struct stat& st, const EntryMeta& m);

// True when the file `st` describes has names besides the one it was reached by: a hard link,
// which may stand anywhere on its file system, outside the destination too. Such a file is
// never changed in place, as the change would show under every name; a new file takes its
// name instead. (A directory's link count counts its subdirectories: it has one name only.)
bool has_other_links(const struct stat& st);

// Applies `m` to the open file or directory `fd`: owner and group first (a change of owner
// clears the set-user-ID and set-group-ID bits, which the sender's mode then puts back), the
// permission bits exactly (chmod is not subject to the umask), then the modification time (the
// access time is left as it is). With `now`, the fstat of `fd`, a step whose value is already
// in place is not taken, so an entry that is current is not touched at all. The time is set
// last: nothing after it may write to the file. A file that `now` shows with other links
// (has_other_links) is left as it is when any step is due: that fails with errno EMLINK, and
// the caller stores a new file instead. `now` null: the file is the caller's own, made by it.
// Sets *changed (when given) to whether any step was due. Returns nullptr, or the failing step
// ("Failed to set owner", "Failed to set permissions", "Failed to set modification time",
// "Refused to change a file with other links") with errno.
const char* apply_meta(int fd, const EntryMeta& m, const struct stat* now, bool* changed = nullptr);

// The same for the symbolic link `name` in the directory `dir`, not followed: owner and time
// only, as a link has no permission bits of its own on Linux. `now` is the link's lstat, or
// null; a link with other names is left alone as a file is.
const char* apply_link_meta(int dir, const char* name, const EntryMeta& m, const struct stat* now,
                            bool* changed = nullptr);

}  // namespace korrin
