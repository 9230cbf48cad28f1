/*
 * Turns queries and their replies into flat byte records and back. Encoders append a header, whose
 * length leaves out the leading ExtHeader, and then the entries; decoders take the body after that
 * ExtHeader and return nullptr or a reason. Structs are copied byte for byte without conversion,
 * so both sides must agree on layout and byte order. A decoder may already have written to its
 * outputs when it reports an error, so they are to be used only after nullptr.
 */
#include "common/query_format.h"

#include <cstring>

#include "common/entry_format.h"

namespace korrin {

void encode_query(uint32_t flags, const std::vector<QueryFile>& files, std::string* out) {
  // Summed in 64 bits and narrowed for the header; the limits on file count and name length are
  // the caller's to keep.
  uint64_t length = sizeof(QueryHeader) - sizeof(ExtHeader);
  for (const QueryFile& f : files) length += sizeof(QueryEntry) + f.name.size();
  QueryHeader h{MAGIC_QUERY, uint32_t(length), flags, uint32_t(files.size())};
  out->append(reinterpret_cast<const char*>(&h), sizeof h);
  for (const QueryFile& f : files) {
    // Zeroed first, so a field not set below never carries stray stack bytes to the peer.
    QueryEntry e{};
    e.size = f.facts.size;
    e.mtime_sec = f.facts.mtime_sec;
    e.mtime_nsec = f.facts.mtime_nsec;
    e.mode = f.facts.mode;
    e.uid = f.facts.uid;
    e.gid = f.facts.gid;
    e.name_len = uint32_t(f.name.size());
    memcpy(e.hash, f.hash, sizeof e.hash);
    out->append(reinterpret_cast<const char*>(&e), sizeof e);
    out->append(f.name);
  }
}

const char* decode_query(std::string_view body, uint32_t* flags, std::vector<QueryFile>* files) {
  files->clear();
  constexpr size_t fixed = sizeof(QueryHeader) - sizeof(ExtHeader);
  if (body.size() < fixed) return "Query record too short";
  uint32_t count = 0;
  memcpy(flags, body.data(), 4);
  memcpy(&count, body.data() + 4, 4);
  // Bounds the loop before any entry is read.
  if (count == 0 || count > BATCH_MAX_FILES) return "Query of no files or of too many";
  size_t at = fixed;
  for (uint32_t i = 0; i < count; ++i) {
    // `at` never passes body.size(), so the subtraction cannot wrap; comparing what remains also
    // avoids overflow in adding a length sent by the peer.
    if (body.size() - at < sizeof(QueryEntry)) return "Query record lengths do not add up";
    QueryEntry e;
    // Copied out rather than read in place, because names of varying length leave entries at
    // unaligned offsets.
    memcpy(&e, body.data() + at, sizeof e);
    at += sizeof e;
    if (e.name_len == 0 || e.name_len > MAX_BATCH_NAME_LEN || body.size() - at < e.name_len) {
      return "Query record lengths do not add up";
    }
    QueryFile f;
    f.facts.size = e.size;
    f.facts.mtime_sec = e.mtime_sec;
    f.facts.mtime_nsec = e.mtime_nsec;
    f.facts.mode = e.mode;
    f.facts.uid = e.uid;
    f.facts.gid = e.gid;
    memcpy(f.hash, e.hash, sizeof f.hash);
    f.name.assign(body.substr(at, e.name_len));
    at += e.name_len;
    // A name cut at a NUL would name another file than the sender meant.
    if (f.name.find('\0') != std::string::npos) return "NUL byte in a queried name";
    if (f.facts.mtime_nsec >= NSEC_PER_SEC) return "Invalid modification time in a query";
    files->push_back(std::move(f));
  }
  // Bytes left over after the last entry mean that the count and the length disagree.
  if (at != body.size()) return "Query record lengths do not add up";
  return nullptr;
}

void encode_query_reply(const std::vector<QueryVerdict>& verdicts, std::string* out) {
  const uint32_t length =
      uint32_t(sizeof(QueryReplyHeader) - sizeof(ExtHeader) + verdicts.size() * sizeof(QueryVerdict));
  QueryReplyHeader h{MAGIC_QUERY_REPLY, length, uint32_t(verdicts.size()), 0};
  out->append(reinterpret_cast<const char*>(&h), sizeof h);
  out->append(reinterpret_cast<const char*>(verdicts.data()), verdicts.size() * sizeof(QueryVerdict));
}

const char* decode_query_reply(std::string_view body, uint32_t asked,
                               std::vector<QueryVerdict>* verdicts, bool delta) {
  verdicts->clear();
  constexpr size_t fixed = sizeof(QueryReplyHeader) - sizeof(ExtHeader);
  if (body.size() < fixed) return "Query reply too short";
  uint32_t count = 0;
  memcpy(&count, body.data(), 4);
  // Checked before the resize, so the peer's count cannot make the vector larger than the query
  // that was sent.
  if (count != asked) return "Query reply for another number of files";
  // The size must match exactly: for 3 files, the fixed part and 3 verdicts, with nothing after
  // them.
  if (body.size() != fixed + uint64_t(count) * sizeof(QueryVerdict)) {
    return "Query reply lengths do not add up";
  }
  verdicts->resize(count);
  memcpy(verdicts->data(), body.data() + fixed, count * sizeof(QueryVerdict));
  for (const QueryVerdict& v : *verdicts) {
    // A range test, which relies on the verdict values being consecutive; `delta` raises the upper
    // end from VERDICT_PARTIAL to VERDICT_DELTA.
    if (v.verdict < VERDICT_SEND || v.verdict > (delta ? VERDICT_DELTA : VERDICT_PARTIAL)) {
      return "Unknown verdict";
    }
    // VERDICT_DELTA's partial_size is the size of the receiver's copy.
    if (v.verdict != VERDICT_PARTIAL && v.verdict != VERDICT_DELTA && v.partial_size != 0) {
      return "Partial size in a verdict that names no partial";
    }
  }
  return nullptr;
}

}  // namespace korrin
