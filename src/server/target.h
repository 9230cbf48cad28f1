// Where and how the server stores a received file: name checks that keep every file below the
// destination directory, and the target path. Thread-safe.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "common/temp_file.h"

namespace korrin {

// False for a name that must not be stored: one that begins with '/', or that has ".." as one
// of its '/'-separated components (which could climb out of the destination directory).
bool name_is_acceptable(std::string_view name);

// The destination directory, '/', and the name.
std::string target_path(const std::string& dest_dir, std::string_view name);

// Creates the directory that holds `target` (everything before its last '/') with all missing
// parents, mode 0755. Returns 0, or -1 with errno from the failing mkdir.
int make_parent_dirs(const std::string& target);

// What open_target made of the target, so that a failure can be reported by its step.
enum class TargetOpen {
  kOpened,
  kOpenFailed,    // the temporary file could not be opened (errno from the open)
  kParentFailed,  // its directory could not be made (errno from the failing mkdir)
};

// Opens a temporary file for `target` (TempFile::open_known). Directories are made only when
// the open finds the parent missing, so a file in an existing directory costs no mkdir.
TargetOpen open_target(TempFile* tmp, const std::string& target, mode_t perms,
                       const struct stat* target_st);

}  // namespace korrin
