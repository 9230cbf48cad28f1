/*
 * Encodes and decodes the records that list a directory's names and the replies that tell what
 * happened to each entry. Integers and fixed structures are copied as they lie in memory, and
 * variable text follows its length. The decoders walk a whole body and demand that its lengths end
 * exactly at its last byte; next_prune_name depends on that earlier walk. The encoders trust their
 * callers for name lengths and entry counts.
 */
#include "common/prune_format.h"

#include <limits.h>

#include <cstring>

namespace korrin {

namespace {

template <typename T>
void append_bytes(std::string* out, const T& value) {
  out->append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Why a name of a prune record cannot be one entry of a directory, or nullptr.
const char* refused_name(std::string_view name) {
  if (name.empty() || name.size() > NAME_MAX) return "Prune record with a name of no entry";
  // The explicit length 2 puts the NUL into the search set; a plain "/\0" literal would end before
  // it and let such names through.
  if (name == "." || name == ".." ||
      name.find_first_of(std::string_view("/\0", 2)) != std::string_view::npos) {
    return "Prune record with a name of no entry";
  }
  return nullptr;
}

}  // namespace

std::string encode_prune(std::string_view dir, std::span<const std::string> names, uint32_t flags) {
  size_t names_size = 0;
  // Each name costs its 16-bit length plus its bytes: "a" and "bcd" take 3 + 5 = 8.
  for (const std::string& n : names) names_size += sizeof(uint16_t) + n.size();
  PruneHeader h{MAGIC_PRUNE, uint32_t(PRUNE_FIXED_LENGTH + dir.size() + names_size), flags,
                uint32_t(dir.size())};
  std::string out;
  out.reserve(sizeof h + dir.size() + names_size);
  append_bytes(&out, h);
  out += dir;
  for (const std::string& n : names) {
    append_bytes(&out, uint16_t(n.size()));
    out += n;
  }
  return out;
}

std::vector<std::string> encode_prune_records(std::string_view dir,
                                              std::span<const std::string> names, uint32_t flags,
                                              uint32_t names_max) {
  std::vector<std::string> records;
  size_t first = 0;
  size_t bytes = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const size_t size = sizeof(uint16_t) + names[i].size();
    // Cuts before the name that would overflow the record. With names_max 10 and names of 3, 3 and
    // 4 bytes, the sizes 5 + 5 fill one record and the 6 starts the next. The i > first test lets
    // a name that is too large by itself travel alone instead of emitting an empty record ahead of
    // it.
    if (i > first && bytes + size > names_max) {
      records.push_back(encode_prune(dir, names.subspan(first, i - first), flags));
      first = i;
      bytes = 0;
    }
    bytes += size;
  }
  // Runs even when the loop cut nothing, so an empty list still yields one record, and the
  // remainder is where PRUNE_LAST is added.
  records.push_back(encode_prune(dir, names.subspan(first), flags | PRUNE_LAST));
  return records;
}

const char* decode_prune(std::string_view body, PruneRecordView* out) {
  *out = PruneRecordView{};
  if (body.size() < PRUNE_FIXED_LENGTH) return "Prune record too short";
  uint32_t fields[2];
  memcpy(fields, body.data(), sizeof fields);
  // Stored before the remaining checks, so that a caller can still read the flags of a record that
  // is refused.
  out->flags = fields[0];
  const uint32_t dir_len = fields[1];
  // The size check above keeps this subtraction from wrapping, and comparing against the remainder
  // avoids adding an untested length to anything.
  if (dir_len > MAX_BATCH_NAME_LEN || dir_len > body.size() - PRUNE_FIXED_LENGTH) {
    return "Prune record lengths do not add up";
  }
  out->dir = body.substr(PRUNE_FIXED_LENGTH, dir_len);
  // A name cut at a NUL would name another directory than the sender meant.
  if (out->dir.find('\0') != std::string_view::npos) return "NUL byte in prune directory name";
  std::string_view names = body.substr(PRUNE_FIXED_LENGTH + dir_len);
  out->names = names;
  // Consumes a local copy while out->names keeps the full list. Every name is checked here, before
  // the caller can act on the first one.
  while (!names.empty()) {
    uint16_t len;
    if (names.size() < sizeof len) return "Prune record lengths do not add up";
    memcpy(&len, names.data(), sizeof len);
    if (names.size() - sizeof len < len) return "Prune record lengths do not add up";
    if (const char* why = refused_name(names.substr(sizeof len, len))) return why;
    names.remove_prefix(sizeof len + len);
  }
  return nullptr;
}

// Does not test the name's length against the bytes left, because decode_prune has done so; call
// it only on names from a record that was accepted.
bool next_prune_name(std::string_view* names, std::string_view* name) {
  uint16_t len;
  if (names->size() < sizeof len) return false;
  memcpy(&len, names->data(), sizeof len);
  *name = names->substr(sizeof len, len);
  names->remove_prefix(sizeof len + name->size());
  return true;
}

void append_prune_entry(std::string* entries, uint8_t status, uint8_t kind, std::string_view name,
                        std::string_view reason) {
  // The reply decoder refuses a reason on an entry that did not fail, as well as one past the
  // limit, so both are prevented here.
  reason = status == PRUNE_FAILED ? reason.substr(0, RESULT_REASON_MAX) : std::string_view();
  // Cut before the entry is built, so the 16-bit name_len matches the bytes appended.
  name = name.substr(0, UINT16_MAX);
  append_bytes(entries,
               PruneReplyEntry{status, kind, uint16_t(name.size()), uint16_t(reason.size())});
  *entries += name;
  *entries += reason;
}

// `count` must equal the number of entries appended, since the decoder parses exactly that many
// and refuses leftover bytes.
std::string encode_prune_reply(uint32_t flags, uint32_t count, std::string_view entries) {
  std::string out;
  out.reserve(sizeof(PruneReplyHeader) + entries.size());
  append_bytes(
      &out, PruneReplyHeader{MAGIC_PRUNE_REPLY, uint32_t(PRUNE_REPLY_FIXED_LENGTH + entries.size()),
                             flags, count});
  out += entries;
  return out;
}

// On an error *items may already hold the entries parsed before the bad one, so use it only after
// a nullptr return.
const char* decode_prune_reply(std::string_view body, uint32_t* flags,
                               std::vector<PruneReplyItem>* items) {
  items->clear();
  if (body.size() < PRUNE_REPLY_FIXED_LENGTH) return "Prune reply too short";
  uint32_t fields[2];
  memcpy(fields, body.data(), sizeof fields);
  *flags = fields[0];
  std::string_view rest = body.substr(PRUNE_REPLY_FIXED_LENGTH);
  // Each entry takes at least its fixed fields and a byte of name: a count past that is false,
  // and is refused before anything is reserved for it.
  if (fields[1] > rest.size() / (sizeof(PruneReplyEntry) + 1)) {
    return "Prune reply entries do not add up";
  }
  items->reserve(fields[1]);
  for (uint32_t i = 0; i < fields[1]; ++i) {
    PruneReplyEntry e;
    if (rest.size() < sizeof e) return "Prune reply entries do not add up";
    memcpy(&e, rest.data(), sizeof e);
    rest.remove_prefix(sizeof e);
    // Added as size_t, so the sum of the two lengths is not cut to a narrower type.
    if (rest.size() < size_t(e.name_len) + e.reason_len) return "Prune reply entries do not add up";
    PruneReplyItem item{e.status, e.kind, rest.substr(0, e.name_len),
                        rest.substr(e.name_len, e.reason_len)};
    rest.remove_prefix(size_t(e.name_len) + e.reason_len);
    // Takes the statuses and the kinds each as one unbroken range; a new value outside these
    // bounds is refused until they are moved.
    if (item.status < PRUNE_DELETED || item.status > PRUNE_FAILED || item.kind < PRUNE_KIND_FILE ||
        item.kind > PRUNE_KIND_OTHER) {
      return "Prune reply entry of unknown status or kind";
    }
    if (item.name.empty() || item.name.find('\0') != std::string_view::npos) {
      return "Prune reply entry without a usable name";
    }
    if (item.reason.size() > RESULT_REASON_MAX ||
        (item.status != PRUNE_FAILED && !item.reason.empty())) {
      return "Prune reply entry with a reason it cannot have";
    }
    items->push_back(item);
  }
  if (!rest.empty()) return "Prune reply entries do not add up";
  return nullptr;
}

}  // namespace korrin
