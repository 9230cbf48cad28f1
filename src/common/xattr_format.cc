/*
 * Sorts attribute keys into namespaces, decides from the agreed capabilities which are managed,
 * and converts an entry's attribute set to and from its record. The encoder writes the lengths it
 * is given without checking them. The decoder treats each length as untrue until compared with the
 * bytes left, and consumes the body from front to back.
 */
#include "common/xattr_format.h"

#include <algorithm>
#include <cstring>

namespace korrin {

XattrSpace xattr_space(std::string_view key) {
  auto under = [&](std::string_view prefix) {
    // The key must be longer than the prefix: a bare "user." has no name after it and falls to
    // kOther.
    return key.size() > prefix.size() && key.substr(0, prefix.size()) == prefix;
  };
  if (under("user.")) return XattrSpace::kUser;
  if (under("security.") || under("trusted.") || key == "system.posix_acl_access" ||
      key == "system.posix_acl_default") {
    return XattrSpace::kSystem;
  }
  return XattrSpace::kOther;
}

bool xattr_managed(std::string_view key, uint32_t caps) {
  // CAP_XATTRS_SYSTEM alone manages nothing; it only widens CAP_XATTRS.
  if (!(caps & CAP_XATTRS)) return false;
  switch (xattr_space(key)) {
    case XattrSpace::kUser:
      return true;
    case XattrSpace::kSystem:
      return (caps & CAP_XATTRS_SYSTEM) != 0;
    case XattrSpace::kOther:
      break;
  }
  return false;
}

std::string encode_xattrs(std::string_view name, const std::vector<Xattr>& items) {
  // For the name "a" and one attribute "user.k" = "v", this is XATTR_FIXED_LENGTH + 1 +
  // sizeof(XattrItem) + 7. The ExtHeader is not counted, so the reserve below adds it.
  uint64_t length = XATTR_FIXED_LENGTH + name.size();
  for (const Xattr& x : items) length += xattr_set_bytes(x);
  XattrRecord rec{MAGIC_XATTRS, uint32_t(length), uint32_t(name.size()), uint32_t(items.size())};
  std::string out(sizeof rec, '\0');
  out.reserve(sizeof(ExtHeader) + length);
  memcpy(out.data(), &rec, sizeof rec);
  out += name;
  for (const Xattr& x : items) {
    const XattrItem item{uint32_t(x.key.size()), uint32_t(x.value.size())};
    out.append(reinterpret_cast<const char*>(&item), sizeof item);
    out += x.key;
    out += x.value;
  }
  return out;
}

const char* decode_xattrs(std::string_view body, std::string* name, std::vector<Xattr>* items) {
  name->clear();
  items->clear();
  if (body.size() < XATTR_FIXED_LENGTH) return "Extended attribute record too short";
  XattrRecord rec{};
  // The body starts after the ExtHeader, so the copy lands past it and rec's header fields stay
  // zero.
  memcpy(reinterpret_cast<char*>(&rec) + sizeof(ExtHeader), body.data(), XATTR_FIXED_LENGTH);
  // The size check above keeps this subtraction from wrapping below zero.
  if (rec.name_len > MAX_BATCH_NAME_LEN || rec.name_len > body.size() - XATTR_FIXED_LENGTH) {
    return "Extended attribute record lengths do not add up";
  }
  name->assign(body.substr(XATTR_FIXED_LENGTH, rec.name_len));
  if (name->find('\0') != std::string::npos) return "NUL byte in entry name";
  std::string_view rest = body.substr(XATTR_FIXED_LENGTH + rec.name_len);
  if (rest.size() > XATTR_SET_MAX) return "Extended attributes past their bound";
  // Every item takes at least its header and a key byte: a count beyond that cannot fit.
  if (rec.count > rest.size() / (sizeof(XattrItem) + 1)) {
    return "Extended attribute record lengths do not add up";
  }
  items->reserve(rec.count);
  // A failure in this loop leaves the items parsed so far in *items, so callers must use them only
  // on nullptr.
  for (uint32_t i = 0; i < rec.count; ++i) {
    XattrItem item{};
    if (rest.size() < sizeof item) return "Extended attribute record lengths do not add up";
    memcpy(&item, rest.data(), sizeof item);
    rest.remove_prefix(sizeof item);
    if (item.key_len == 0 || item.key_len > XATTR_KEY_MAX) return "Invalid extended attribute name";
    if (item.value_len > XATTR_VALUE_MAX) return "Extended attribute value past its bound";
    // 64-bit sum: two 32-bit lengths must not wrap round to a fit.
    if (uint64_t(item.key_len) + item.value_len > rest.size()) {
      return "Extended attribute record lengths do not add up";
    }
    Xattr x;
    x.key.assign(rest.substr(0, item.key_len));
    x.value.assign(rest.substr(item.key_len, item.value_len));
    rest.remove_prefix(item.key_len + item.value_len);
    if (x.key.find('\0') != std::string::npos) return "Invalid extended attribute name";
    items->push_back(std::move(x));
  }
  if (!rest.empty()) return "Extended attribute record lengths do not add up";
  // One key given twice would leave which value counts to the order of the steps.
  std::vector<std::string_view> keys;
  keys.reserve(items->size());
  // Sorting views instead of the items keeps *items in record order. The views point into its
  // strings, so it must not change before the check ends.
  for (const Xattr& x : *items) keys.push_back(x.key);
  std::sort(keys.begin(), keys.end());
  if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) {
    return "Extended attribute given twice";
  }
  return nullptr;
}

}  // namespace korrin
