// Reading the extended attributes of an entry of the source (--xattrs): the entry itself,
// never what a symbolic link leads to (llistxattr, lgetxattr).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "common/xattr_format.h"

namespace korrin {

// What reading an entry's attributes came to.
struct SourceXattrs {
  std::vector<Xattr> items;  // those `caps` carries (xattr_managed), in the order listed
  // The first attribute of the entry that `caps` does not carry (empty: none): of a namespace
  // never carried, or one the receiver does not manage.
  std::string passed_over;
  // Empty, or why the set cannot be sent (the entry then gets no record): the attributes
  // could not be read, or they exceed XATTR_SET_MAX.
  std::string failure;
};

// The attributes of `path` that a session which agreed `caps` carries. A file system without
// attributes (ENOTSUP) gives an empty set, as does an entry without any.
SourceXattrs read_source_xattrs(const std::string& path, uint32_t caps);

}  // namespace korrin
