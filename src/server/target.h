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
// parents, mode 0755. Returns 0, or -1 with errno from the failing mkdir. Each thread remembers
// the directories it has made or found, so a tree of many files costs one mkdir walk per
// directory rather than per file.
int make_parent_dirs(const std::string& target);

// Opens a temporary file for `target` (TempFile::open_known). Should the parent directory have
// gone since make_parent_dirs remembered it, it is made again and the open retried once.
int open_target(TempFile* tmp, const std::string& target, mode_t perms,
                const struct stat* target_st);

}  // namespace korrin
