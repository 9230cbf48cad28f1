#include "server/target.h"

#include <errno.h>

#include <unordered_set>

#include "common/io.h"

namespace korrin {

bool name_is_acceptable(std::string_view name) {
  if (!name.empty() && name.front() == '/') return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (name.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

std::string target_path(const std::string& dest_dir, std::string_view name) {
  std::string path;
  path.reserve(dest_dir.size() + 1 + name.size());
  path += dest_dir;
  path += '/';
  path += name;
  return path;
}

namespace {

// Directories this thread has made or found; a session runs on one thread, so this is the
// session's memory of the tree. Bounded: cleared when it grows past DIR_CACHE_MAX entries.
constexpr size_t DIR_CACHE_MAX = 4096;
thread_local std::unordered_set<std::string> t_known_dirs;

}  // namespace

int make_parent_dirs(const std::string& target) {
  size_t slash = target.rfind('/');
  if (slash == std::string::npos) return 0;  // relative to the working directory
  std::string parent = target.substr(0, slash);
  // A destination of "/" leaves nothing but slashes: the root always exists.
  if (parent.find_first_not_of('/') == std::string::npos) return 0;
  if (t_known_dirs.count(parent) != 0) return 0;
  if (make_path(parent.c_str(), 0755) != 0) return -1;
  if (t_known_dirs.size() >= DIR_CACHE_MAX) t_known_dirs.clear();
  t_known_dirs.insert(std::move(parent));
  return 0;
}

int open_target(TempFile* tmp, const std::string& target, mode_t perms,
                const struct stat* target_st) {
  if (tmp->open_known(target, perms, target_st) == 0) return 0;
  if (errno != ENOENT || t_known_dirs.empty()) return -1;
  int saved = errno;
  t_known_dirs.clear();
  if (make_parent_dirs(target) != 0) {
    errno = saved;
    return -1;
  }
  return tmp->open_known(target, perms, target_st);
}

}  // namespace korrin
