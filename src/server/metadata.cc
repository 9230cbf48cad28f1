/*
 * Compares an entry's stat with the attributes wanted and changes only what differs. The same
 * small predicates serve the in-place checks and the two apply functions, so both agree on when
 * nothing is due. Each apply function settles which steps are due before its first system call, so
 * a refusal over other links leaves the entry untouched. A system call that fails later leaves the
 * steps before it applied.
 */
#include "server/metadata.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/io.h"

namespace korrin {

namespace {

bool owner_matches(const struct stat& st, const EntryMeta& m) {
  // Without a carried owner any owner matches, so the uid and gid in the facts are not looked at.
  return !m.owner || (st.st_uid == uid_t(m.facts.uid) && st.st_gid == gid_t(m.facts.gid));
}

bool mode_matches(const struct stat& st, const EntryMeta& m) {
  // The mask drops the file type: a regular file's 0100644 compares as 0644.
  return (st.st_mode & 07777) == (m.facts.mode & 07777);
}

constexpr const char* OTHER_LINKS = "Refused to change a file with other links";

// Access time as it is, modification time from `m`.
void fill_times(const EntryMeta& m, KernelTime times[2]) {
  // Ignored by the kernel beside UTIME_OMIT.
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = time_t(m.facts.mtime_sec);
  times[1].tv_nsec = long(m.facts.mtime_nsec);
}

}  // namespace

EntryMeta file_meta(const FileFacts& facts, bool owner) {
  EntryMeta m{facts, owner};
  // Without the owner, 04755 becomes 0755; the sticky bit is kept.
  if (!owner) m.facts.mode &= ~uint32_t(S_ISUID | S_ISGID);
  return m;
}

bool time_is(const struct stat& st, const EntryMeta& m) {
  return st.st_mtim.tv_sec == time_t(m.facts.mtime_sec) &&
         st.st_mtim.tv_nsec == long(m.facts.mtime_nsec);
}

bool meta_in_place(const struct stat& st, const EntryMeta& m) {
  return owner_matches(st, m) && mode_matches(st, m) && time_is(st, m);
}

bool link_meta_in_place(const struct stat& st, const EntryMeta& m) {
  return owner_matches(st, m) && time_is(st, m);
}

bool has_other_links(const struct stat& st) { return !S_ISDIR(st.st_mode) && st.st_nlink > 1; }

const char* apply_meta(int fd, const EntryMeta& m, const struct stat* now, bool* changed) {
  // With `now` null nothing counts as in place: mode and time are due, and the owner if carried.
  const bool set_owner = m.owner && !(now && owner_matches(*now, m));
  // After a change of owner the kernel may have cleared set-ID bits: the mode is then due
  // whatever `now` said.
  const bool set_mode = set_owner || !(now && mode_matches(*now, m));
  const bool set_time = !(now && time_is(*now, m));
  // Set before the refusal and the system calls, so it can be true when the call fails.
  if (changed) *changed = set_owner || set_mode || set_time;
  if ((set_owner || set_mode || set_time) && now && has_other_links(*now)) {
    errno = EMLINK;
    return OTHER_LINKS;
  }
  if (set_owner && ::fchown(fd, uid_t(m.facts.uid), gid_t(m.facts.gid)) != 0) {
    return "Failed to set owner";
  }
  if (set_mode && ::fchmod(fd, mode_t(m.facts.mode & 07777)) != 0) {
    return "Failed to set permissions";
  }
  if (set_time) {
    KernelTime times[2];
    fill_times(m, times);
    if (::futimens(fd, times) != 0) return "Failed to set modification time";
  }
  return nullptr;
}

const char* apply_link_meta(int dir, const char* name, const EntryMeta& m, const struct stat* now,
                            bool* changed) {
  const bool set_owner = m.owner && !(now && owner_matches(*now, m));
  const bool set_time = !(now && time_is(*now, m));
  if (changed) *changed = set_owner || set_time;
  if ((set_owner || set_time) && now && has_other_links(*now)) {
    errno = EMLINK;
    return OTHER_LINKS;
  }
  // Without AT_SYMLINK_NOFOLLOW the owner of the link's target would change instead.
  if (set_owner &&
      ::fchownat(dir, name, uid_t(m.facts.uid), gid_t(m.facts.gid), AT_SYMLINK_NOFOLLOW) != 0) {
    return "Failed to set owner";
  }
  if (set_time) {
    KernelTime times[2];
    fill_times(m, times);
    if (::utimensat(dir, name, times, AT_SYMLINK_NOFOLLOW) != 0) {
      return "Failed to set modification time";
    }
  }
  return nullptr;
}

}  // namespace korrin
