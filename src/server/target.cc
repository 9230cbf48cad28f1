/*
 * Turns a received file's name into an open directory below the destination and a temporary file
 * in it. look_up() splits the name and takes the directory from the descriptors kept by dir_for().
 * open_target() then makes a missing directory, opens the temporary file, and starts over once if
 * the directory has vanished. Kept entries are stamped through use(), and those stamps decide the
 * group's directory count and what new_group() leaves open.
 */
#include "server/target.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "common/io.h"
#include "server/stale_temp.h"

namespace korrin {

namespace {

// What stands at the target's place, the place itself if it is a symbolic link.
void look_at(TargetPlace* place) {
  // Needs place->dir set. An fstatat that fails for any reason, not just ENOENT, leaves exists
  // false.
  place->exists = !place->base.empty() && ::fstatat(place->dir->get(), place->base.c_str(),
                                                    &place->st, AT_SYMLINK_NOFOLLOW) == 0;
}

}  // namespace

bool name_is_acceptable(std::string_view name) { return !leaves_root(name); }

bool name_is_reserved(std::string_view name) {
  // Both marks begin so: most names cost this one search.
  if (name.find(".korrin-") == std::string_view::npos) return false;
  size_t start = 0;
  // For "a/b" the pieces are [0,1) and [2,3), then start is 4, past the size of 3. After a
  // trailing '/', start equals the size, and substr still accepts that for the empty last
  // component.
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (is_own_file_name(name.substr(start, end - start))) return true;
    start = end + 1;
  }
  return false;
}

std::string target_path(const std::string& dest_dir, std::string_view name) {
  std::string path;
  path.reserve(dest_dir.size() + 1 + name.size());
  path += dest_dir;
  path += '/';
  path += name;
  return path;
}

// A directory counts once per group, at its first use there, and one noted as missing counts too.
// New entries carry group 0 while group_ starts at 1, so their first use is counted.
void TargetDirs::use(size_t i) {
  last_ = i;
  kept_[i].used = ++tick_;
  if (kept_[i].group != group_) {
    kept_[i].group = group_;
    ++group_dirs_;
  }
}

SharedFd TargetDirs::dir_for(const std::string& parent, bool make, bool grant) {
  if (parent.empty()) {
    if (dest_dev_ == 0) {
      struct stat st;
      if (::fstat(dest_.dir()->get(), &st) == 0) dest_dev_ = st.st_dev;
    }
    return dest_.dir();
  }
  // The last one first: files of one directory often come in a row.
  size_t i = last_ < kept_.size() && kept_[last_].parent == parent ? last_ : kept_.size();
  for (size_t j = 0; i == kept_.size() && j < kept_.size(); ++j) {
    if (kept_[j].parent == parent) i = j;
  }
  // A note that the directory is missing answers a plain lookup, but not a request to make it:
  // that one goes on and fills the same slot.
  if (i < kept_.size() && (kept_[i].dir || !make)) {
    use(i);
    if (!kept_[i].dir) errno = ENOENT;  // missing when it was looked up
    return kept_[i].dir;
  }
  const int root = dest_.dir()->get();
  UniqueFd fd = make ? make_dir_beneath(root, parent, grant) : open_dir_beneath(root, parent);
  // A missing directory is remembered as such; any other failure is met afresh each time.
  if (!fd.valid() && errno != ENOENT) return nullptr;
  if (i == kept_.size()) kept_.push_back(Kept{parent, nullptr});
  Kept& k = kept_[i];
  use(i);
  if (!fd.valid()) {
    // Set again because the steps since the failed open may have changed errno, and look_up()
    // tells a missing directory from a failure by it.
    errno = ENOENT;
    return nullptr;
  }
  struct stat st;
  k.dev = ::fstat(fd.get(), &st) == 0 ? st.st_dev : 0;
  k.dir = std::make_shared<const UniqueFd>(std::move(fd));
  return k.dir;
}

dev_t TargetDirs::dev_of_last(const std::string& parent) const {
  if (parent.empty()) return dest_dev_;
  return last_ < kept_.size() && kept_[last_].parent == parent ? kept_[last_].dev : 0;
}

void TargetDirs::note_absent(std::string_view name) {
  if (absent_.size() >= ABSENT_MAX) absent_.clear();
  absent_.emplace(name);
}

bool TargetDirs::take_absent(std::string_view name) {
  auto it = absent_.find(name);
  if (it == absent_.end()) return false;
  absent_.erase(it);
  return true;
}

void TargetDirs::forget(const std::string& parent) {
  for (size_t i = 0; i < kept_.size(); ++i) {
    if (kept_[i].parent == parent) {
      kept_.erase(kept_.begin() + std::ptrdiff_t(i));
      // The erase shifted the later indices, so last_ is put out of range and the next dir_for()
      // searches. Pending files keep their own share of the descriptor.
      last_ = kept_.size();
      return;
    }
  }
}

void TargetDirs::new_group() {
  if (kept_.size() > keep_) {
    // The ones used last stay.
    std::sort(kept_.begin(), kept_.end(),
              [](const Kept& a, const Kept& b) { return a.used > b.used; });
    // With keep_ 1 and entries last used at ticks 4, 9 and 7, only the one of tick 9 stays, now at
    // index 0.
    kept_.resize(keep_);
    last_ = 0;
  }
  ++group_;
  group_dirs_ = 0;
}

TargetOpen TargetDirs::look_up(std::string_view name, TargetPlace* place, bool look) {
  size_t slash = name.rfind('/');
  // "a/b/c.txt" gives parent "a/b" and base "c.txt"; "a/" gives parent "a" and an empty base,
  // which open_target() refuses.
  place->parent.assign(slash == std::string_view::npos ? std::string_view()
                                                       : name.substr(0, slash));
  place->base.assign(name.substr(slash + 1));  // npos + 1 == 0: the whole name
  place->exists = false;
  place->dir = dir_for(place->parent, false);
  place->dev = place->dir ? dev_of_last(place->parent) : 0;
  if (!place->dir) {
    if (errno == ENOENT) return TargetOpen::kOpened;
    return errno == ELOOP || errno == ENOTDIR ? TargetOpen::kParentFailed
                                              : TargetOpen::kOpenFailed;
  }
  if (look) look_at(place);
  return TargetOpen::kOpened;
}

int TargetDirs::make_dir(TargetPlace* place, bool grant) {
  place->dir = dir_for(place->parent, true, grant);
  place->dev = place->dir ? dev_of_last(place->parent) : 0;
  return place->dir ? 0 : -1;
}

int TargetDirs::find_or_make(std::string_view name, TargetPlace* place, bool grant) {
  if (look_up(name, place) != TargetOpen::kOpened) return -1;
  return place->dir ? 0 : make_dir(place, grant);
}

bool TargetDirs::grant_write(const TargetPlace& place) const {
  return place.dir && grant_owner_write(place.dir->get(), dest_.dir()->get());
}

TargetOpen open_target(TempFile* tmp, TargetDirs* dirs, TargetPlace* place, mode_t perms,
                       bool grant) {
  // A name that ends in '/' names a directory: refused before any directory is made for it.
  if (place->base.empty()) {
    errno = EISDIR;
    return TargetOpen::kOpenFailed;
  }
  auto open = [&] {
    if (tmp->open_in(place->dir, place->base, perms, place->exists ? &place->st : nullptr) == 0) {
      return true;
    }
    return errno == EACCES && grant && dirs->grant_write(*place) &&
           tmp->open_in(place->dir, place->base, perms, place->exists ? &place->st : nullptr) == 0;
  };
  if (!place->dir && dirs->make_dir(place, grant) != 0) return TargetOpen::kParentFailed;
  if (open()) return TargetOpen::kOpened;
  // ENOENT in an open directory: it was removed since it was opened. Once more from the top.
  if (errno != ENOENT || place->parent.empty()) return TargetOpen::kOpenFailed;
  // Without this, dir_for() would hand back the descriptor of the removed directory. The
  // destination itself is never in kept_, so an empty parent does not get here.
  dirs->forget(place->parent);
  if (dirs->make_dir(place, grant) != 0) return TargetOpen::kParentFailed;
  // What was seen before belonged to the removed directory, so exists and st are taken afresh for
  // the second open.
  look_at(place);
  return open() ? TargetOpen::kOpened : TargetOpen::kOpenFailed;
}

}  // namespace korrin
