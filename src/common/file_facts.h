// What the sender says of one file, directory or link besides its name: size, modification
// time, mode word and owner. One type for the walk's work items, the entry and query records
// and what the receiver compares or applies, so that the tuple is written once and handed on
// whole instead of copied field by field. A plain value: no invariants beyond the fields'.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace korrin {

struct FileFacts {
  uint64_t size = 0;  // in bytes; 0 for a directory or a link
  int64_t mtime_sec = 0;
  uint32_t mtime_nsec = 0;  // below NSEC_PER_SEC wherever it came from the wire (checked there)
  uint32_t mode = 0;        // the source's mode word (type and 07777 bits)
  uint32_t uid = 0;         // meaningful with CAP_OWNER only; 0 otherwise
  uint32_t gid = 0;
  bool operator==(const FileFacts&) const = default;
};

// What `st` (from stat, lstat or fstat) says of its file, its size included.
inline FileFacts facts_of(const struct stat& st) {
  return FileFacts{uint64_t(st.st_size), int64_t(st.st_mtim.tv_sec), uint32_t(st.st_mtim.tv_nsec),
                   uint32_t(st.st_mode), uint32_t(st.st_uid),        uint32_t(st.st_gid)};
}

}  // namespace korrin
