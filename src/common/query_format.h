// Query records (CAP_SKIP): the client asks which files of a group the server already has, and
// the server answers with one verdict per file. Built by one side and parsed by the other; the
// layouts are in wire.h and docs/protocol.md.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/file_facts.h"
#include "common/wire.h"

namespace korrin {

// One file of a query, as both sides use it.
struct QueryFile {
  FileFacts facts;
  uint8_t hash[16] = {};  // with QUERY_BY_HASH; zero otherwise
  std::string name;
};

// The whole query record for `files` (1 to BATCH_MAX_FILES, names of 1 to MAX_BATCH_NAME_LEN
// bytes, the caller's to keep) with `flags` (QUERY_BY_HASH), appended to *out.
void encode_query(uint32_t flags, const std::vector<QueryFile>& files, std::string* out);

// Parses the `length` bytes that follow a query's 8-byte header (the caller read them after
// checking `length` against 8 and QUERY_MAX_LENGTH). Returns nullptr with *flags and *files
// filled, or why the record cannot be used: a count of 0 or above BATCH_MAX_FILES, lengths
// that do not add up, an empty name, one past MAX_BATCH_NAME_LEN or holding a NUL byte,
// nanoseconds of a second or more. Checks no name against the destination.
const char* decode_query(std::string_view body, uint32_t* flags, std::vector<QueryFile>* files);

// The whole reply record for `verdicts` (1 to BATCH_MAX_FILES), appended to *out.
void encode_query_reply(const std::vector<QueryVerdict>& verdicts, std::string* out);

// Parses the body of a reply (the bytes after its header, `length` of them, which the caller
// bounded by QUERY_REPLY_MAX_LENGTH) that answers a query of `asked` files. Returns nullptr with
// *verdicts filled, or why it cannot be used: a count other than `asked`, lengths that do not
// add up, an unknown verdict, a partial size where no partial is named. VERDICT_DELTA (whose
// partial_size is the copy's size) is known only with `delta` (CAP_DELTA agreed).
const char* decode_query_reply(std::string_view body, uint32_t asked,
                               std::vector<QueryVerdict>* verdicts, bool delta = false);

inline constexpr uint32_t QUERY_REPLY_MAX_LENGTH =
    8 + BATCH_MAX_FILES * uint32_t(sizeof(QueryVerdict));

}  // namespace korrin
