// The summary for scripts (--json): how strings are escaped, and whole runs of the real programs
// whose standard output is parsed by a strict reader below: a run with failed files, --delete,
// --plain and -u.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "client/json_summary.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::ServerProcess;
using test::TempDir;
using test::write_file;

// ---------------------------------------------------------------------------------------------
// A strict JSON reader (RFC 8259) for what the client prints: objects, arrays, strings (with
// every escape, surrogate pairs joined, a lone surrogate refused), numbers, true, false, null.
// The text itself must be valid UTF-8.

struct Json {
  // Null is the starting kind, so value() has nothing to set for a null literal, and the
  // placeholder for a missing key reads as null.
  enum Kind { kNull, kBool, kNumber, kString, kArray, kObject } kind = kNull;
  bool boolean = false;
  double number = 0;
  std::string text;  // a string, as UTF-8
  std::vector<Json> items;
  // One Json per key. A map cannot show a repeated key, so object() refuses one before it stores
  // the value.
  std::map<std::string, Json> fields;

  // Never inserts and never throws: a missing key gives one shared null value, so lookups chain,
  // as in v["a"]["b"]. The price is that a missing field counts as 0 and as false, and only its
  // kind tells it from a real one.
  const Json& operator[](const std::string& key) const {
    static const Json missing;
    auto it = fields.find(key);
    return it == fields.end() ? missing : it->second;
  }
  bool has(const std::string& key) const { return fields.count(key) != 0; }
  // Drops a fraction, and is exact only up to 2^53, since the number is held as a double. Tests
  // that compare with 0 need a check of the kind as well.
  uint64_t count() const { return uint64_t(number); }
};

// Recursive descent over one text: parse() starts value(), which picks a reader by the first
// character, and array() and object() call value() again for what they hold. The readers share the
// position at_ and move it past what they took. Each returns false at the first error, and the
// callers pass that up without reading on, so a reader serves for one parse.
class JsonReader {
 public:
  explicit JsonReader(const std::string& text) : s_(text) {}
  // The one value the text holds (blanks around it allowed); false with why() set otherwise.
  bool parse(Json* out) {
    // Checked for the whole text first, because string() copies bytes of 0x80 and above without
    // looking at them.
    if (!valid_utf8()) return fail("not UTF-8");
    skip();
    if (!value(out, 0)) return false;
    skip();
    // A valid value is not enough: {"a":1}{} stops at the second brace and is refused here.
    return at_ == s_.size() || fail("text after the value");
  }
  const std::string& why() const { return why_; }

 private:
  bool valid_utf8() {
    for (size_t i = 0; i < s_.size();) {
      const unsigned char b = uint8_t(s_[i]);
      // The length follows from the leading bits of the first byte: 0xC3 gives 2, 0xE2 gives 3,
      // 0xF0 gives 4. A continuation byte such as 0x80, or 0xFF, matches none and gives 0, which
      // is refused.
      size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
      if (n == 0 || i + n > s_.size()) return false;
      // The mask keeps the payload bits of the first byte: 0x1F for two bytes, 0x0F for three,
      // 0x07 for four.
      uint32_t cp = n == 1 ? b : b & (0x7F >> n);
      for (size_t k = 1; k < n; ++k) {
        if ((uint8_t(s_[i + k]) & 0xC0) != 0x80) return false;
        cp = cp << 6 | (uint8_t(s_[i + k]) & 0x3F);
      }
      // Indexed by length: the smallest code point that needs that many bytes. Anything lower is
      // an overlong form; C0 AF decodes to 0x2F, below 0x80, and is refused. ED A0 80 is long
      // enough but decodes to 0xD800, a surrogate.
      const uint32_t lowest[] = {0, 0, 0x80, 0x800, 0x10000};
      if (cp < lowest[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
      i += n;
    }
    return true;
  }
  // Returns false so that a caller can fail in one statement. A later call replaces the reason of
  // an earlier one.
  bool fail(const std::string& why) {
    why_ = why + " at byte " + std::to_string(at_);
    return false;
  }
  void skip() {
    while (at_ < s_.size() && strchr(" \t\r\n", s_[at_]) != nullptr) ++at_;
  }
  // Moves at_ only on a match, so callers can try one word after another. Near the end of the text
  // compare() sees a shorter piece, which does not match.
  bool literal(const char* word) {
    const size_t n = strlen(word);
    if (s_.compare(at_, n, word) != 0) return false;
    at_ += n;
    return true;
  }
  bool value(Json* out, int depth) {
    // The outermost value has depth 0 and each array or object adds one. The limit bounds the
    // recursion, so a badly nested text ends in a failed check and not in an exhausted stack.
    if (depth > 32) return fail("too deep");
    if (at_ >= s_.size()) return fail("end of text");
    const char c = s_[at_];
    if (c == '{') return object(out, depth);
    if (c == '[') return array(out, depth);
    if (c == '"') {
      out->kind = Json::kString;
      return string(&out->text);
    }
    if (literal("true") || literal("false")) {
      out->kind = Json::kBool;
      // Looks back at what literal() just took: "true" ends in "ue", "false" in "se".
      out->boolean = s_[at_ - 1] == 'e' && s_[at_ - 2] == 'u';
      return true;
    }
    // Whatever is left must be a number, so a misspelt word such as "nul" is reported by number()
    // as not a value.
    if (literal("null")) return true;
    return number(out);
  }
  bool number(Json* out) {
    const size_t from = at_;
    if (at_ < s_.size() && s_[at_] == '-') ++at_;
    // Takes a run of digits and tells whether there was at least one; JSON wants one before the
    // point, after it and in the exponent.
    const auto digits = [&] {
      const size_t d = at_;
      while (at_ < s_.size() && isdigit(uint8_t(s_[at_]))) ++at_;
      return at_ > d;
    };
    // A leading zero stands alone. For 01 only the 0 is taken, and the caller then finds a 1 where
    // it expects a comma or a closing bracket.
    if (at_ < s_.size() && s_[at_] == '0') {
      ++at_;
    } else if (!digits()) {
      return fail("not a value");
    }
    // The comma expression steps over the point before digits() looks, so "1." fails for want of a
    // digit.
    if (at_ < s_.size() && s_[at_] == '.' && (++at_, !digits())) return fail("bad fraction");
    if (at_ < s_.size() && (s_[at_] == 'e' || s_[at_] == 'E')) {
      ++at_;
      if (at_ < s_.size() && (s_[at_] == '+' || s_[at_] == '-')) ++at_;
      if (!digits()) return fail("bad exponent");
    }
    out->kind = Json::kNumber;
    // The grammar is checked by hand above because stod is more lenient: it would also take "inf",
    // "0x10" or leading blanks.
    out->number = std::stod(s_.substr(from, at_ - from));
    return true;
  }
  // Expects a code point that is no surrogate; string() has refused or joined those. 0xE9 becomes
  // C3 A9, and 0x1F600 becomes F0 9F 98 80.
  static void put_utf8(std::string* out, uint32_t cp) {
    if (cp < 0x80) {
      *out += char(cp);
    } else if (cp < 0x800) {
      *out += char(0xC0 | cp >> 6);
      *out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += char(0xE0 | cp >> 12);
      *out += char(0x80 | (cp >> 6 & 0x3F));
      *out += char(0x80 | (cp & 0x3F));
    } else {
      *out += char(0xF0 | cp >> 18);
      *out += char(0x80 | (cp >> 12 & 0x3F));
      *out += char(0x80 | (cp >> 6 & 0x3F));
      *out += char(0x80 | (cp & 0x3F));
    }
  }
  bool hex4(uint32_t* out) {
    // Makes sure of all four digits at once, so that the loop can index without a check of its
    // own.
    if (at_ + 4 > s_.size()) return fail("short \\u");
    *out = 0;
    for (int i = 0; i < 4; ++i) {
      const char h = s_[at_++];
      if (!isxdigit(uint8_t(h))) return fail("bad \\u");
      *out = *out * 16 + uint32_t(isdigit(uint8_t(h)) ? h - '0' : tolower(h) - 'a' + 10);
    }
    return true;
  }
  // Called with at_ on the opening quote, for values and for keys alike. Appends the decoded text
  // to out, which callers pass in empty.
  bool string(std::string* out) {
    ++at_;  // the opening quote
    while (true) {
      if (at_ >= s_.size()) return fail("unterminated string");
      const char c = s_[at_++];
      if (c == '"') return true;
      // Only the controls below 0x20 must be escaped in JSON; a raw DEL is let through.
      if (uint8_t(c) < 0x20) return fail("raw control character in a string");
      if (c != '\\') {
        *out += c;
        continue;
      }
      if (at_ >= s_.size()) return fail("unterminated escape");
      const char e = s_[at_++];
      const char* from = "\"\\/bfnrt";
      const char* to = "\"\\/\b\f\n\r\t";
      // The two strings run in parallel: the place of the letter in the first gives its character
      // in the second, so n, at index 5, gives a newline. strchr also finds the terminating NUL,
      // hence the test of e.
      if (const char* p = strchr(from, e); p != nullptr && e != '\0') {
        *out += to[p - from];
        continue;
      }
      if (e != 'u') return fail("unknown escape");
      uint32_t cp = 0;
      if (!hex4(&cp)) return false;
      // A low half is legal only straight after a high one, and the branch below takes it there,
      // so one met here has no partner.
      if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone low surrogate");
      if (cp >= 0xD800 && cp <= 0xDBFF) {
        uint32_t low = 0;
        // The second escape must follow at once. The reason set here replaces the one hex4() may
        // have left.
        if (!literal("\\u") || !hex4(&low) || low < 0xDC00 || low > 0xDFFF) {
          return fail("lone high surrogate");
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      }
      put_utf8(out, cp);
    }
  }
  bool array(Json* out, int depth) {
    out->kind = Json::kArray;
    ++at_;
    skip();
    // The empty array is settled before the loop. Inside the loop a value must follow each comma,
    // so [1,] fails in value().
    if (literal("]")) return true;
    while (true) {
      // The element is made first and filled in place; nested values go into its own items, so the
      // reference to it stays valid meanwhile.
      out->items.emplace_back();
      skip();
      if (!value(&out->items.back(), depth + 1)) return false;
      skip();
      if (literal("]")) return true;
      if (!literal(",")) return fail("expected , or ]");
    }
  }
  bool object(Json* out, int depth) {
    out->kind = Json::kObject;
    ++at_;
    skip();
    if (literal("}")) return true;
    while (true) {
      skip();
      // Also what refuses a trailing comma: in {"a":1,} the closing brace stands where a key must
      // start.
      if (at_ >= s_.size() || s_[at_] != '"') return fail("expected a key");
      std::string key;
      if (!string(&key)) return false;
      // Stricter than the JSON grammar: with a repeated key one value would hide the other and a
      // test could pass on the wrong one. It also means that fields[key] below starts as a fresh
      // null.
      if (out->fields.count(key)) return fail("key twice: " + key);
      skip();
      if (!literal(":")) return fail("expected :");
      skip();
      if (!value(&out->fields[key], depth + 1)) return false;
      skip();
      if (literal("}")) return true;
      if (!literal(",")) return fail("expected , or }");
    }
  }

  // A copy and not a reference, because tests build the reader from temporaries such as
  // out.substr(1), which are gone before parse() runs.
  const std::string s_;
  // Never beyond s_.size(): literal() relies on it, as compare() throws for a start past the end.
  size_t at_ = 0;
  std::string why_;
};

// The reader itself, on what it must take and refuse: a check that accepted anything would
// prove nothing below.
TEST(JsonReaderForTests, TakesValidTextAndRefusesTheRest) {
  // Only the first text is valid; the others each break a single rule.
  struct Case {
    const char* text;
    bool ok;
  } cases[] = {
      {R"({"a":[1,-2.5e3,true,false,null],"b":"\u00e9\ud83d\ude00\n"})", true},
      {"{\"a\":1,}", false},
      {"{\"a\":1 \"b\":2}", false},
      {"{\"a\":\"\\ud800\"}", false},       // lone surrogate
      {"{\"a\":\"\\x41\"}", false},         // no such escape
      {"{\"a\":\"\x01\"}", false},          // raw control character
      {"{\"a\":\"\xff\"}", false},          // not UTF-8
      {"{\"a\":\"\xed\xa0\x80\"}", false},  // a surrogate encoded in UTF-8
      {"{\"a\":01}", false},
      {"{\"a\":1}{}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Json v;
    JsonReader r(c.text);
    EXPECT_EQ(r.parse(&v), c.ok) << r.why();
  }
}

// ---------------------------------------------------------------------------------------------
// Strings

TEST(JsonString, KeepsUtf8EscapesControlsAndReplacesInvalidBytes) {
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // quotes included
    // What append_json_string must return: false as soon as a byte was replaced by U+FFFD, since
    // the original can then not be had back from the string. Escaped controls lose nothing and
    // count as exact.
    bool exact;
  } cases[] = {
      {"plain", "dir/file.txt", "\"dir/file.txt\"", true},
      {"quote and backslash", "a\"b\\c", "\"a\\\"b\\\\c\"", true},
      {"short escapes", "\n\t\r\b\f", "\"\\n\\t\\r\\b\\f\"", true},
      {"other controls, DEL", std::string("\x01\x1f\x7f", 3), "\"\\u0001\\u001f\\u007f\"", true},
      {"a NUL byte", std::string("a\0b", 3), "\"a\\u0000b\"", true},
      {"C1 controls", "\xc2\x80\xc2\x9b\xc2\x9f", "\"\\u0080\\u009b\\u009f\"", true},
      {"UTF-8 kept", "\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80",
       "\"\xc2\xa0\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"", true},
      {"the highest code point", "\xf4\x8f\xbf\xbf", "\"\xf4\x8f\xbf\xbf\"", true},
      {"a stray byte", "a\xff\x62", "\"a\\ufffdb\"", false},
      {"a continuation alone", "\x80", "\"\\ufffd\"", false},
      {"cut short at the end", "ab\xe2\x82", "\"ab\\ufffd\\ufffd\"", false},
      {"cut short before ASCII", "\xe2\x82z", "\"\\ufffd\\ufffdz\"", false},
      {"overlong slash", "\xc0\xaf", "\"\\ufffd\\ufffd\"", false},
      {"overlong three bytes", "\xe0\x80\xaf", "\"\\ufffd\\ufffd\\ufffd\"", false},
      {"a surrogate", "\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\"", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", "\"\\ufffd\\ufffd\\ufffd\\ufffd\"", false},
      {"empty", "", "\"\"", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Something is already in the string, to show that the function appends and keeps what was
    // there.
    std::string out = "x";
    EXPECT_EQ(append_json_string(&out, c.in), c.exact);
    EXPECT_EQ(out, "x" + c.out);
    // Whatever the bytes, the result reads as a JSON string.
    Json v;
    // Without the leading x, which is no part of the JSON.
    JsonReader r(out.substr(1));
    EXPECT_TRUE(r.parse(&v)) << r.why();
  }
  // The length is given because the text starts with a NUL byte, and the blank keeps the a from
  // being read as a digit of the \xff escape. Two lower-case digits per byte: 00 7f ff 20 61.
  EXPECT_EQ(hex_of(std::string("\x00\x7f\xff a", 5)), "007fff2061");
}

// ---------------------------------------------------------------------------------------------
// The real programs

// The JSON object of a run: its stdout must be that one object on one line and nothing else.
Json summary_of(const test::RunResult& run) {
  Json v;
  // A newline within a name has to arrive escaped, so the only raw one is the end of the line.
  EXPECT_EQ(test::count_of(run.out, "\n"), 1u) << run.out;
  EXPECT_EQ(run.out.back(), '\n');
  JsonReader r(run.out);
  // EXPECT and not ASSERT, which gtest allows only in functions returning void. After a failure
  // the caller gets whatever was read so far.
  EXPECT_TRUE(r.parse(&v)) << r.why() << "\n" << run.out;
  EXPECT_EQ(v.kind, Json::kObject);
  return v;
}

std::vector<std::string> client_args(int port, const std::string& src,
                                     std::vector<std::string> more) {
  std::vector<std::string> args = {"-h", "127.0.0.1", "-p",    std::to_string(port),
                                   "-s", src,         "--json"};
  args.insert(args.end(), more.begin(), more.end());
  return args;
}

// Every field a script may rely on is there, with its kind.
void expect_every_field(const Json& v) {
  for (const char* key :
       {"format",         "exit_status",      "connections",         "bwlimit",
        "seconds",        "files_sent",       "bytes_sent",          "throughput_mbs",
        "wire_bytes",     "files_skipped",    "bytes_skipped",       "stored",
        "current",        "failed",           "entries_stored",      "entries_current",
        "entries_failed", "unconfirmed",      "resumed_files",       "resumed_bytes",
        "hole_bytes",     "delta_files",      "delta_bytes_matched", "deleted",
        "delete_failed",  "failures_omitted", "not_deleted_omitted"}) {
    // The kind is the real test here: a field that is absent reads as null, while its count would
    // pass for a zero.
    EXPECT_EQ(v[key].kind, Json::kNumber) << key;
  }
  for (const char* key : {"udp", "tls", "extensions", "results", "delete", "dry_run"}) {
    EXPECT_EQ(v[key].kind, Json::kBool) << key;
  }
  EXPECT_EQ(v["mode"].kind, Json::kString);
  EXPECT_EQ(v["failures"].kind, Json::kArray);
  EXPECT_EQ(v["not_deleted"].kind, Json::kArray);
  EXPECT_EQ(v["format"].count(), 1u);
}

// Two files fail on the receiver, one of them with a name that is not UTF-8. The object names
// each with its reason, the per-file lines go to stderr, and the exit status is 1.
TEST(JsonEndToEnd, NamesWhatFailedAndWhy) {
  TempDir src, dest;
  // Three troubles in one name: a byte that is not UTF-8, a newline and a quote. The last two need
  // escaping only; the first cannot be put into JSON at all.
  const std::string odd = "odd\xff\n\"name";
  write_file(src / "ok", "stored");
  write_file(src / "taken", "the receiver holds a directory here");
  write_file(src / odd, "and here");
  // A directory under the name of an incoming file makes storing that file fail, while "ok" shows
  // that the rest of the run goes on.
  std::filesystem::create_directories(dest / "taken/inside");
  std::filesystem::create_directories(dest / (odd + "/inside"));
  ServerProcess server(dest.path());
  const test::RunResult run = test::run_client(client_args(server.port(), src.path(), {"-n", "2"}));
  EXPECT_EQ(run.status, 1);
  const Json v = summary_of(run);
  expect_every_field(v);
  EXPECT_EQ(v["exit_status"].count(), 1u);
  EXPECT_TRUE(v["extensions"].boolean);
  EXPECT_TRUE(v["results"].boolean);
  EXPECT_EQ(v["stored"].count(), 1u);
  EXPECT_EQ(v["failed"].count(), 2u);
  // Keyed by name, so the order in which the failures are listed does not matter. The pointers
  // lead into v, which is const and lives to the end of the test.
  std::map<std::string, const Json*> failed;
  for (const Json& f : v["failures"].items) failed[f["name"].text] = &f;
  ASSERT_EQ(failed.size(), 2u) << run.out;
  // Must stop the test when it fails: failed["taken"] on a missing key would insert a null
  // pointer, and the next line dereferences it.
  ASSERT_TRUE(failed.count("taken"));
  EXPECT_EQ((*failed["taken"])["reason"].text, "Failed to open target file: Is a directory");
  // The hex form appears only where the name itself could not be given exactly.
  EXPECT_FALSE(failed["taken"]->has("name_hex"));
  // The name that is not UTF-8: its replacement in "name", its bytes in "name_hex".
  const std::string shown = "odd\xef\xbf\xbd\n\"name";
  ASSERT_TRUE(failed.count(shown)) << run.out;
  // The bytes as on disk: ff is the one that was replaced, 0a the newline, 22 the quote.
  EXPECT_EQ((*failed[shown])["name_hex"].text, "6f6464ff0a226e616d65");
  EXPECT_EQ((*failed[shown])["reason"].text, "Failed to open target file: Is a directory");
  EXPECT_EQ(v["failures_omitted"].count(), 0u);
  // The lines stdout would have had went to stderr.
  EXPECT_NE(run.err.find("Starting sync: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Failed on the receiver: taken: "), std::string::npos) << run.err;
  // The closing lines are not moved to stderr like the others; the object takes their place.
  EXPECT_EQ(run.err.find("=== Sync complete"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("BENCH:"), std::string::npos) << run.err;
  EXPECT_EQ(test::read_file(dest / "ok"), "stored");
}

// What the sender cannot read is named as well: a directory it cannot open and a file. The
// client runs as an unprivileged uid, for which they are unreadable (root would read them).
TEST(JsonEndToEnd, NamesWhatTheSenderCannotRead) {
  if (!test::can_run_as_nobody()) GTEST_SKIP() << "cannot run as an unprivileged uid";
  TempDir root;
  const std::string src = root / "src";
  write_file(src + "/ok", "fine");
  write_file(src + "/unreadable", "hidden", 0);
  write_file(src + "/locked/inside", "hidden");
  // The client's uid has to get through root and list src, so that only the two entries under test
  // are closed to it.
  for (const std::string& d : {root.path(), src}) chmod(d.c_str(), 0755);
  // Closed last, once the file inside exists.
  chmod((src + "/locked").c_str(), 0);
  TempDir dest;
  ServerProcess server(dest.path());
  const std::string client = test::reachable_copy(root, CLIENT_BIN);
  // Started by hand because the whole command line has to go through as_nobody; the result is then
  // put into a RunResult for summary_of.
  std::vector<std::string> argv = {client};
  for (const std::string& a : client_args(server.port(), src, {"-n", "2"})) argv.push_back(a);
  test::Process proc(test::as_nobody(argv));
  test::RunResult run;
  run.status = proc.wait();
  run.out = proc.out();
  run.err = proc.err();
  EXPECT_EQ(run.status, 1) << run.err;
  const Json v = summary_of(run);
  EXPECT_EQ(v["exit_status"].count(), 1u);
  std::map<std::string, std::string> failed;
  for (const Json& f : v["failures"].items) failed[f["name"].text] = f["reason"].text;
  // Comparing whole maps also shows that nothing else is listed: locked/inside has no entry, as
  // its directory could not be opened. Names are relative to the source, and the reason starts
  // with the call that failed.
  EXPECT_EQ(failed, (std::map<std::string, std::string>{{"locked", "opendir: Permission denied"},
                                                        {"unreadable", "open: Permission denied"}}))
      << run.out;
  EXPECT_EQ(test::read_file(dest / "ok"), "fine");
}

// --delete, then a dry run that would delete again; what a second run finds current.
TEST(JsonEndToEnd, CountsWhatIsDeletedAndWhatIsCurrent) {
  TempDir src, dest;
  write_file(src / "keep", "kept");
  write_file(dest / "gone/a", "removed");
  write_file(dest / "stale", "removed");
  ServerProcess server(dest.path());
  const test::RunResult first =
      test::run_client(client_args(server.port(), src.path(), {"--delete"}));
  EXPECT_EQ(first.status, 0) << first.err;
  Json v = summary_of(first);
  expect_every_field(v);
  EXPECT_EQ(v["exit_status"].count(), 0u);
  EXPECT_TRUE(v["delete"].boolean);
  EXPECT_FALSE(v["dry_run"].boolean);
  EXPECT_EQ(v["deleted"].count(), 3u);  // gone, gone/a, stale
  EXPECT_EQ(v["delete_failed"].count(), 0u);
  EXPECT_EQ(v["files_sent"].count(), 1u);
  EXPECT_EQ(v["bytes_sent"].count(), 4u);
  EXPECT_EQ(v["stored"].count(), 1u);
  EXPECT_TRUE(v["failures"].items.empty());
  EXPECT_FALSE(test::exists(dest / "stale"));

  write_file(dest / "new-stale", "would go");
  const test::RunResult second =
      test::run_client(client_args(server.port(), src.path(), {"--delete", "--dry-run"}));
  EXPECT_EQ(second.status, 0) << second.err;
  v = summary_of(second);
  EXPECT_TRUE(v["dry_run"].boolean);
  // In a dry run this counts what would be deleted: one entry, although the file is still there
  // below.
  EXPECT_EQ(v["deleted"].count(), 1u);
  EXPECT_NE(second.err.find("Would delete: new-stale\n"), std::string::npos) << second.err;
  EXPECT_TRUE(test::exists(dest / "new-stale"));

  // Without --delete the leftover new-stale plays no part. The one source file, 4 bytes, is
  // unchanged, so it counts as skipped and as current, not as sent.
  const test::RunResult third = test::run_client(client_args(server.port(), src.path(), {}));
  EXPECT_EQ(third.status, 0) << third.err;
  v = summary_of(third);
  EXPECT_EQ(v["files_sent"].count(), 0u);
  EXPECT_EQ(v["files_skipped"].count(), 1u);
  EXPECT_EQ(v["bytes_skipped"].count(), 4u);
  EXPECT_EQ(v["current"].count(), 1u);
}

// Over TLS (--secret-file) the object is the same, and says so; a deletion too.
TEST(JsonEndToEnd, OverTlsSaysSo) {
  TempDir keys, src, dest;
  const std::string secret = keys / "secret";
  {
    test::Process gen({SERVER_BIN, "--gen-secret", secret});
    // ASSERT, since server and client both need the finished secret file.
    ASSERT_EQ(gen.wait(), 0) << gen.err();
  }
  write_file(src / "a", "alpha");
  write_file(dest / "old", "removed");
  ServerProcess server(dest.path(), {"--secret-file", secret});
  const test::RunResult run = test::run_client(
      client_args(server.port(), src.path(), {"--secret-file", secret, "--delete"}));
  EXPECT_EQ(run.status, 0) << run.err;
  const Json v = summary_of(run);
  expect_every_field(v);
  EXPECT_TRUE(v["tls"].boolean);
  EXPECT_TRUE(v["extensions"].boolean);
  EXPECT_EQ(v["stored"].count(), 1u);
  EXPECT_EQ(v["deleted"].count(), 1u);
  EXPECT_FALSE(test::exists(dest / "old"));
}

// --plain (with -u too): no results and no extensions, yet the counts and the bytes on the
// wire; -u to our server agrees them as over TCP; the bytes on the wire follow compression.
TEST(JsonEndToEnd, PlainAndUdpRunsCountWhatWent) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool udp;
    bool compressed;  // the text below travels compressed
    bool extensions;
  } cases[] = {
      {"--plain", {"--plain"}, false, true, false},
      {"--plain, no compression", {"--plain", "-c"}, false, false, false},
      {"-u", {"-u", "--udp-min", "0"}, true, false, true},
      {"-u as the base sender", {"-u", "--plain"}, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir src, dest;
    // Repetitive enough to shrink, unlike the 5000 bytes of the second file, and by far the larger
    // part of the run: 200000 + 5000 = 205000 bytes.
    const std::string text = test::make_content(200000, 3, /*text=*/true);
    write_file(src / "a.txt", text);
    write_file(src / "d/b", test::make_content(5000, 4));
    ServerProcess server(dest.path());
    const test::RunResult run = test::run_client(client_args(server.port(), src.path(), c.args));
    EXPECT_EQ(run.status, 0) << run.err;
    const Json v = summary_of(run);
    expect_every_field(v);
    EXPECT_EQ(v["extensions"].boolean, c.extensions);
    EXPECT_EQ(v["results"].boolean, c.extensions);
    // The stored count rests on the receiver's results, which these runs have only along with the
    // extensions.
    if (c.extensions) {
      EXPECT_EQ(v["stored"].count(), 2u);
    }
    EXPECT_EQ(v["udp"].boolean, c.udp);
    EXPECT_EQ(v["files_sent"].count(), 2u);
    EXPECT_EQ(v["bytes_sent"].count(), 205000u);
    if (c.compressed) {
      // Half of the content, 102500 bytes, is a loose bound: it shows that compression took place
      // without fixing its ratio.
      EXPECT_LT(v["wire_bytes"].count(), 205000u / 2);
    } else {
      // Uncompressed, all the content travels and the protocol's own bytes come on top, so the
      // count must exceed 205000.
      EXPECT_GT(v["wire_bytes"].count(), 205000u);
    }
    EXPECT_EQ(test::read_file(dest / "a.txt"), text);
  }
}

}  // namespace
}  // namespace korrin
