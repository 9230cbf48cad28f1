// Prune records and their replies (CAP_MIRROR, client --delete): the names the source holds in
// one of its directories, built by the client and parsed by the server, and what the server
// removed there, built by the server and parsed by the client (docs/protocol.md, 15.8). Both
// record kinds are an 8-byte header (magic, length), fixed fields and variable parts; `length`
// counts everything after the first 8 bytes. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire.h"

namespace korrin {

// One prune record: the whole record for directory `dir` ("" for the destination itself,
// within MAX_BATCH_NAME_LEN) with `names` (each 1 to NAME_MAX bytes, one component) and
// `flags` (PRUNE_*).
std::string encode_prune(std::string_view dir, std::span<const std::string> names, uint32_t flags);

// The records of one directory: its names cut into records of at most `names_max` bytes of
// names each (a name takes 2 bytes more than its length), `flags` on every record and
// PRUNE_LAST on the final one. At least one record, also for a directory without names.
std::vector<std::string> encode_prune_records(std::string_view dir,
                                              std::span<const std::string> names, uint32_t flags,
                                              uint32_t names_max = PRUNE_NAMES_MAX);

// A parsed prune record; the views point into the body it was parsed from.
struct PruneRecordView {
  uint32_t flags = 0;
  std::string_view dir;
  std::string_view names;  // as they travel: see next_prune_name
};

// Parses the `length` bytes that follow a prune record's header (the caller read them after
// checking `length` against PRUNE_FIXED_LENGTH and PRUNE_MAX_LENGTH). Returns nullptr with
// *out filled, or, for a record that is framed but cannot be used, the reason (with *out
// holding the flags and, when it could be read, the directory): a directory name past
// MAX_BATCH_NAME_LEN, past the record's end or holding a NUL byte; names that do not add up to
// the record's end; a name that is empty, longer than NAME_MAX, ".", "..", or holds '/' or NUL.
// Checks the directory's name against no destination: that is the receiver's.
const char* decode_prune(std::string_view body, PruneRecordView* out);

// Takes the next name off `names` (of a record decode_prune accepted) into *name. False once
// none is left.
bool next_prune_name(std::string_view* names, std::string_view* name);

// Appends one entry of a prune reply to `entries`: `name` (1 to UINT16_MAX bytes) and, for
// PRUNE_FAILED, `reason`, cut to RESULT_REASON_MAX bytes.
void append_prune_entry(std::string* entries, uint8_t status, uint8_t kind, std::string_view name,
                        std::string_view reason = {});

// The whole reply holding `count` entries appended as above, with `flags` (PRUNE_LAST).
std::string encode_prune_reply(uint32_t flags, uint32_t count, std::string_view entries);

// One entry of a parsed reply; the views point into the body it was parsed from.
struct PruneReplyItem {
  uint8_t status = 0;
  uint8_t kind = 0;
  std::string_view name;
  std::string_view reason;
};

// Parses the `length` bytes that follow a prune reply's header (the caller checked `length`
// against PRUNE_REPLY_FIXED_LENGTH and PRUNE_REPLY_MAX_LENGTH). Returns nullptr with *flags
// and *items filled, or why the reply cannot be trusted: entries that do not add up to its
// count and length, an unknown status or kind, an empty name, a NUL byte in a name, a reason
// past RESULT_REASON_MAX or on an entry that did not fail.
const char* decode_prune_reply(std::string_view body, uint32_t* flags,
                               std::vector<PruneReplyItem>* items);

}  // namespace korrin
