/*
 * Writes a run's counters, options and end state as one JSON object, built by appending text
 * member by member in the order of the calls. Strings go through a single escaper that checks each
 * UTF-8 sequence, so they come out as valid UTF-8 whatever bytes a file name holds; its false
 * return is what makes a failure entry carry the name in hexadecimal as well. The counters are
 * read one after another, not as one snapshot, so the workers must have finished.
 */
#include "client/json_summary.h"

#include <inttypes.h>
#include <stdio.h>

#include <cstdint>

namespace korrin {

namespace {

// The length of the valid UTF-8 sequence that starts text[i] (RFC 3629: no overlong forms, no
// surrogates, nothing above U+10FFFF), or 0 when none does.
size_t utf8_length(std::string_view text, size_t i) {
  const auto at = [&](size_t k) { return uint8_t(text[k]); };
  const uint8_t b = at(i);
  if (b < 0x80) return 1;
  size_t n;
  uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
  // 0xC0 and 0xC1 are left out: they could only start overlong forms of ASCII.
  if (b >= 0xC2 && b <= 0xDF) {
    n = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    n = 3;
    if (b == 0xE0) lo = 0xA0;  // below: overlong
    if (b == 0xED) hi = 0x9F;  // above: surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    n = 4;
    if (b == 0xF0) lo = 0x90;  // below: overlong
    if (b == 0xF4) hi = 0x8F;  // above: past U+10FFFF
  } else {
    return 0;
  }
  // The length test comes first, so a sequence cut short at the end, such as E2 82, returns 0
  // before anything past the text is read.
  if (text.size() - i < n || at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
  }
  return n;
}

void append_u_escape(std::string* out, unsigned code) {
  char buf[8];
  snprintf(buf, sizeof buf, "\\u%04x", code);
  *out += buf;
}

// Keys are written unescaped and repeats are not checked, so pass each key once, as a plain
// literal.
class JsonObject {
 public:
  JsonObject() { text_ = "{"; }
  void number(const char* key, uint64_t v) { field(key) += std::to_string(v); }
  void boolean(const char* key, bool v) { field(key) += v ? "true" : "false"; }
  void real(const char* key, double v, int decimals) {
    char buf[64];
    snprintf(buf, sizeof buf, "%.*f", decimals, v);
    field(key) += buf;
  }
  void string(const char* key, std::string_view v) { append_json_string(&field(key), v); }
  // A list of {"name", "reason"} objects, "name_hex" beside a name that is not valid UTF-8.
  void failures(const char* key, const std::vector<FailureList::Item>& items) {
    // The reference is to the object's whole text, so nothing may call field() until the list is
    // closed.
    std::string& out = field(key);
    out += '[';
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ',';
      out += "{\"name\":";
      if (!append_json_string(&out, items[i].name)) {
        out += ",\"name_hex\":\"" + hex_of(items[i].name) + "\"";
      }
      out += ",\"reason\":";
      append_json_string(&out, items[i].reason);
      out += '}';
    }
    out += ']';
  }
  std::string done() { return text_ + "}"; }

 private:
  std::string& field(const char* key) {
    // Only the opening '{' is there before the first member; a greater length calls for a comma.
    if (text_.size() > 1) text_ += ',';
    text_ += '"';
    text_ += key;
    text_ += "\":";
    return text_;
  }
  std::string text_;
};

}  // namespace

bool append_json_string(std::string* out, std::string_view text) {
  bool exact = true;
  *out += '"';
  for (size_t i = 0; i < text.size();) {
    const uint8_t b = uint8_t(text[i]);
    const size_t n = utf8_length(text, i);
    if (n == 0) {
      append_u_escape(out, 0xFFFD);
      exact = false;
      ++i;
      continue;
    }
    // After the lead byte C2 the second byte equals the code point: C2 85 is U+0085. This test
    // must precede the plain copy of longer sequences.
    if (n == 2 && b == 0xC2 && uint8_t(text[i + 1]) <= 0x9F) {
      append_u_escape(out, uint8_t(text[i + 1]));  // a C1 control
    } else if (n > 1) {
      out->append(text.data() + i, n);
    } else if (b == '"' || b == '\\') {
      *out += '\\';
      *out += char(b);
    } else if (b == '\n') {
      *out += "\\n";
    } else if (b == '\t') {
      *out += "\\t";
    } else if (b == '\r') {
      *out += "\\r";
    } else if (b == '\b') {
      *out += "\\b";
    } else if (b == '\f') {
      *out += "\\f";
    } else if (b < 0x20 || b == 0x7F) {
      append_u_escape(out, b);
    } else {
      *out += char(b);
    }
    i += n;
  }
  *out += '"';
  return exact;
}

std::string hex_of(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * bytes.size());
  for (const char c : bytes) {
    // Without the cast, a byte such as FF in a signed char would give a negative index; here it
    // gives "ff".
    hex += digits[uint8_t(c) >> 4];
    hex += digits[uint8_t(c) & 15];
  }
  return hex;
}

std::string json_summary(const RunState& run, const ClientOptions& opts, const RunEnd& end) {
  JsonObject o;
  // Read once, so that bytes_sent and the throughput come from the same value.
  const uint64_t bytes = run.bytes_sent.load();
  o.number("format", 1);
  o.number("exit_status", uint64_t(end.exit_status));
  o.string("mode", opts.raw ? "raw" : "sync");
  o.number("connections", uint64_t(opts.connections));
  o.boolean("udp", opts.udp);
  o.boolean("tls", end.tls);
  o.boolean("extensions", run.ext_state.load() == kExtOn);
  o.boolean("results", run.results_agreed.load());
  o.number("bwlimit", opts.bwlimit);
  o.real("seconds", end.ms / 1000.0, 3);
  o.number("files_sent", run.files_sent.load());
  o.number("bytes_sent", bytes);
  // A time of zero gives 0.0 instead of a division by zero, whose inf or nan is not JSON. For
  // 104857600 bytes in 2000 ms: 100 / 2, written 50.00.
  o.real("throughput_mbs", end.ms > 0 ? (double(bytes) / 1048576.0) / (end.ms / 1000.0) : 0.0, 2);
  o.number("wire_bytes", run.wire_bytes.load());
  o.number("files_skipped", run.files_skipped.load());
  o.number("bytes_skipped", run.bytes_skipped.load());
  o.number("stored", run.results_stored.load());
  o.number("current", run.results_current.load());
  o.number("failed", run.results_failed.load());
  o.number("entries_stored", run.entry_results_stored.load());
  o.number("entries_current", run.entry_results_current.load());
  o.number("entries_failed", run.entry_results_failed.load());
  o.number("xattrs_set", run.xattr_results_stored.load());
  o.number("xattrs_current", run.xattr_results_current.load());
  o.number("xattrs_failed", run.xattr_results_failed.load());
  o.number("unconfirmed", run.files_unconfirmed.load());
  o.number("resumed_files", run.resumed_files.load());
  o.number("resumed_bytes", run.resumed_bytes.load());
  o.number("hole_bytes", run.hole_bytes.load());
  o.number("delta_files", run.delta_files.load());
  o.number("delta_bytes_matched", run.delta_matched.load());
  o.boolean("delete", opts.mirror);
  o.boolean("dry_run", opts.dry_run);
  o.number("deleted", run.deleted.load());
  o.number("delete_failed", run.delete_failed.load());
  const std::vector<FailureList::Item> failures = run.failures.items();
  o.failures("failures", failures);
  // The items are copied before the total is read, and the total is never below their count, so
  // this cannot wrap: 10003 failures give 10000 listed and 3 omitted.
  o.number("failures_omitted", run.failures.total() - failures.size());
  const std::vector<FailureList::Item> not_deleted = run.not_deleted.items();
  o.failures("not_deleted", not_deleted);
  o.number("not_deleted_omitted", run.not_deleted.total() - not_deleted.size());
  return o.done();
}

}  // namespace korrin
