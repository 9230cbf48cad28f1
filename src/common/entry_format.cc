/*
 * Packs a directory, symbolic link or hard link into one record and unpacks it again. Name and
 * target lie back to back without a separator, so decode_entry splits them by the two length
 * fields alone and checks these against the body before it cuts. It fills its result while still
 * checking, so only a null return makes that result usable.
 */
#include "common/entry_format.h"

#include <cstring>

namespace korrin {

std::string encode_entry(const EntryFields& e) {
  EntryRecord rec{};
  rec.magic = MAGIC_ENTRY;
  rec.length = uint32_t(ENTRY_FIXED_LENGTH + e.name.size() + e.target.size());
  rec.kind = e.kind;
  rec.mode = e.facts.mode;
  rec.mtime_sec = e.facts.mtime_sec;
  rec.mtime_nsec = e.facts.mtime_nsec;
  rec.uid = e.facts.uid;
  rec.gid = e.facts.gid;
  rec.name_len = uint32_t(e.name.size());
  rec.target_len = uint32_t(e.target.size());
  std::string out(sizeof rec, '\0');
  memcpy(out.data(), &rec, sizeof rec);
  out += e.name;
  out += e.target;
  return out;
}

const char* decode_entry(std::string_view body, EntryFields* out) {
  if (body.size() < ENTRY_FIXED_LENGTH) return "Entry record too short";
  EntryRecord rec{};
  memcpy(reinterpret_cast<char*>(&rec) + sizeof(ExtHeader), body.data(), ENTRY_FIXED_LENGTH);
  // facts.size is not set here: it keeps what the caller's struct held.
  out->kind = rec.kind;
  out->facts.mode = rec.mode;
  out->facts.mtime_sec = rec.mtime_sec;
  out->facts.mtime_nsec = rec.mtime_nsec;
  out->facts.uid = rec.uid;
  out->facts.gid = rec.gid;
  // Cleared before the length check, so a reused *out does not keep an earlier entry's name on
  // refusal.
  out->name.clear();
  out->target.clear();
  // 64-bit sum: two 32-bit lengths near their maximum must not wrap round to a match.
  if (rec.name_len > MAX_BATCH_NAME_LEN || rec.target_len > MAX_LINK_TARGET_LEN ||
      uint64_t(ENTRY_FIXED_LENGTH) + rec.name_len + rec.target_len != body.size()) {
    return "Entry record lengths do not add up";
  }
  out->name.assign(body.substr(ENTRY_FIXED_LENGTH, rec.name_len));
  out->target.assign(body.substr(ENTRY_FIXED_LENGTH + rec.name_len, rec.target_len));
  if (rec.kind != ENTRY_DIR && rec.kind != ENTRY_LINK && rec.kind != ENTRY_HARDLINK) {
    return "Unknown entry kind";
  }
  // Unequal in two cases: a directory with text, or either kind of link without it.
  if ((rec.kind == ENTRY_DIR) != out->target.empty()) {
    if (rec.kind == ENTRY_DIR) return "Directory entry with link text";
    return rec.kind == ENTRY_LINK ? "Link entry without text" : "Hard link entry without its file";
  }
  // A name or text cut at a NUL would name something else than the sender meant.
  if (out->name.find('\0') != std::string::npos || out->target.find('\0') != std::string::npos) {
    return "NUL byte in entry name or link text";
  }
  if (rec.mtime_nsec >= NSEC_PER_SEC) return "Invalid modification time";
  return nullptr;
}

}  // namespace korrin
