#include "server/target.h"

#include <errno.h>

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

int make_parent_dirs(const std::string& target) {
  size_t slash = target.rfind('/');
  if (slash == std::string::npos) return 0;  // relative to the working directory
  std::string parent = target.substr(0, slash);
  // A destination of "/" leaves nothing but slashes: the root always exists.
  if (parent.find_first_not_of('/') == std::string::npos) return 0;
  return make_path(parent.c_str(), 0755);
}

TargetOpen open_target(TempFile* tmp, const std::string& target, mode_t perms,
                       const struct stat* target_st) {
  if (tmp->open_known(target, perms, target_st) == 0) return TargetOpen::kOpened;
  // A missing parent, or a component that is not a directory: making the path says which.
  if (errno != ENOENT && errno != ENOTDIR) return TargetOpen::kOpenFailed;
  if (make_parent_dirs(target) != 0) return TargetOpen::kParentFailed;
  return tmp->open_known(target, perms, target_st) == 0 ? TargetOpen::kOpened
                                                        : TargetOpen::kOpenFailed;
}

}  // namespace korrin
