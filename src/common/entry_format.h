// Entry records (CAP_META): a directory or a symbolic link of the tree, built by the client and
// parsed by the server. A record is its EntryRecord (magic, length, fixed fields), the name and,
// for a link, its text; `length` counts everything after the first 8 bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/file_facts.h"
#include "common/wire.h"

namespace korrin {

// Nanoseconds of a valid time are below this: a larger value names no instant.
inline constexpr uint32_t NSEC_PER_SEC = 1000000000;

// What an entry record carries, as both sides use it.
struct EntryFields {
  uint32_t kind = 0;  // ENTRY_DIR, ENTRY_LINK or ENTRY_HARDLINK
  FileFacts facts;    // its size is not carried: 0
  std::string name;    // relative to the source, '/'-separated
  // A link's text, exactly as readlink returns it; a hard link's first name (relative to the
  // source, as `name`); empty for a directory.
  std::string target;
};

// The whole record for `e`, ready to be written. The caller keeps name and target within
// MAX_BATCH_NAME_LEN and MAX_LINK_TARGET_LEN.
std::string encode_entry(const EntryFields& e);

// Parses the `length` bytes that follow an entry record's header (the caller read them after
// checking `length` against ENTRY_FIXED_LENGTH and ENTRY_MAX_LENGTH). Returns nullptr with *out
// filled, or, for a record that is framed but cannot be used, the reason (*out then holds what
// could be read): name and text lengths that do not add up to `length`, a name or text past its
// limit, an unknown kind, a directory with text or a link or hard link without, a NUL byte in the name or
// the text, nanoseconds of a second or more. A hard link (ENTRY_HARDLINK) is decoded whatever
// was agreed: whether the session may take one is the receiver's to check. Checks no name against the destination: that is
// the receiver's (name_is_acceptable in server/target.h).
const char* decode_entry(std::string_view body, EntryFields* out);

}  // namespace korrin
