// Extended-attribute records (CAP_XATTRS): the whole set of attributes of one entry of the
// tree, built by the client and parsed by the server, and the namespaces each side manages.
// A record is its XattrRecord (magic, length, name_len, count), the name, then per attribute
// an XattrItem, its key and its value; `length` counts everything after the first 8 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire.h"

namespace korrin {

struct Xattr {
  std::string key;  // the full name with its namespace: "user.comment"
  std::string value;
};

// What carries an attribute's key, by its namespace.
enum class XattrSpace {
  kUser,    // "user.": CAP_XATTRS
  kSystem,  // "security.", "trusted.", "system.posix_acl_access" and "..._default": CAP_XATTRS_SYSTEM
  kOther,   // anything else (another "system." name, an unknown prefix): never carried
};
XattrSpace xattr_space(std::string_view key);

// True when a session that agreed `caps` carries and manages the attribute `key`.
bool xattr_managed(std::string_view key, uint32_t caps);

// The bytes an attribute takes of a record's XATTR_SET_MAX.
inline uint64_t xattr_set_bytes(const Xattr& x) {
  return sizeof(XattrItem) + x.key.size() + x.value.size();
}

// The whole record for the entry `name` with the set `items`. The caller keeps the name within
// MAX_BATCH_NAME_LEN, each key within 1 to XATTR_KEY_MAX bytes, each value within
// XATTR_VALUE_MAX and the set within XATTR_SET_MAX (see xattr_set_bytes).
std::string encode_xattrs(std::string_view name, const std::vector<Xattr>& items);

// Parses the `length` bytes that follow a record's header (the caller checked `length` against
// XATTR_FIXED_LENGTH and XATTR_MAX_LENGTH before reading them). Returns nullptr with *name and
// *items filled, or, for a record that is framed but cannot be used, the reason (*name then
// holds what could be read of it): a name past MAX_BATCH_NAME_LEN or with a NUL byte, items
// that do not fill the record exactly, a key empty, past XATTR_KEY_MAX, with a NUL byte or
// given twice, a value past XATTR_VALUE_MAX, the items past XATTR_SET_MAX. Keys of any
// namespace are decoded: which ones a session may take is the receiver's to check.
const char* decode_xattrs(std::string_view body, std::string* name, std::vector<Xattr>* items);

}  // namespace korrin
