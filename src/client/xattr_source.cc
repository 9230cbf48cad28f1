/*
 * Reads an entry's extended attributes in two passes: first the NUL-separated list of names, then
 * one value for each name the session carries. Every early return after an error leaves its reason
 * in the result. Items gathered before it stay there too, so the set is whole only when that
 * reason is empty.
 */
#include "client/xattr_source.h"

#include <errno.h>
#include <string.h>
#include <sys/xattr.h>

#include <algorithm>

namespace korrin {

namespace {

// The longest list of names the system gives one entry (XATTR_LIST_MAX).
constexpr size_t LIST_MAX = 65536;

// Takes the reason from errno, so it has to run before anything else can change it; where no call
// has just failed, the caller sets errno first.
std::string failure(const char* step, const std::string& key = {}) {
  std::string why = step;
  if (!key.empty()) why += " " + key;
  return why + ": " + strerror(errno);
}

}  // namespace

SourceXattrs read_source_xattrs(const std::string& path, uint32_t caps) {
  SourceXattrs out;
  std::string names;
  bool listed = false;
  // The list or a value may grow between the call that sizes it and the one that reads it:
  // asked again a few times.
  for (int attempt = 0; attempt < 4 && !listed; ++attempt) {
    const ssize_t size = ::llistxattr(path.c_str(), nullptr, 0);
    if (size < 0 && errno == ENOTSUP) return out;
    if (size < 0) {
      out.failure = failure("Cannot list extended attributes");
      return out;
    }
    names.resize(std::min(size_t(size), LIST_MAX));
    // A zero-sized buffer only asks for the length again: a name added in between would give a
    // positive count with nothing written, so an empty list is not read.
    const ssize_t got = size == 0 ? 0 : ::llistxattr(path.c_str(), names.data(), names.size());
    if (got < 0 && errno == ERANGE) continue;
    if (got < 0) {
      out.failure = failure("Cannot list extended attributes");
      return out;
    }
    names.resize(size_t(got));
    listed = true;
  }
  if (!listed) {
    errno = ERANGE;
    out.failure = failure("Cannot list extended attributes");
    return out;
  }
  uint64_t bytes = 0;
  // With "user.a\0user.b\0" the keys start at 0 and 7, and the loop ends at 14.
  for (size_t at = 0; at < names.size();) {
    size_t stop = names.find('\0', at);
    if (stop == std::string::npos) stop = names.size();
    std::string key = names.substr(at, stop - at);
    at = stop + 1;
    if (key.empty()) continue;
    if (!xattr_managed(key, caps)) {
      if (out.passed_over.empty()) out.passed_over = key;
      continue;
    }
    Xattr x;
    x.key = std::move(key);
    // Sized for the longest value taken, so one call suffices; a value that does not fit fails the
    // whole set.
    x.value.resize(XATTR_VALUE_MAX);
    const ssize_t n = ::lgetxattr(path.c_str(), x.key.c_str(), x.value.data(), x.value.size());
    if (n < 0 && errno == ENODATA) continue;  // removed since it was listed
    if (n < 0) {
      out.failure = failure("Cannot read extended attribute", x.key);
      return out;
    }
    x.value.resize(size_t(n));
    bytes += xattr_set_bytes(x);
    // Checked before the item is added, so the items returned stay within the bound.
    if (bytes > XATTR_SET_MAX) {
      out.failure = "Extended attributes of more than " + std::to_string(XATTR_SET_MAX) +
                    " bytes (a record's bound)";
      return out;
    }
    out.items.push_back(std::move(x));
  }
  return out;
}

}  // namespace korrin
