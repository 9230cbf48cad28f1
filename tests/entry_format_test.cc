// Entry records: built and parsed back, every field; what the parser refuses in a record that
// is framed; and a record cut at every length.
#include "common/entry_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>

#include "common/wire.h"

namespace korrin {
namespace {

// A symbolic link whose values sit at awkward edges: a negative time, the largest nanosecond
// count, a uid with its top bit set, and a target holding a space, ".." parts and a byte that is
// not valid UTF-8. The tests below change single fields of it, so it must itself stay acceptable
// to decode_entry.
EntryFields sample_link() {
  EntryFields e;
  e.kind = ENTRY_LINK;
  e.facts.mode = 0120777;
  e.facts.mtime_sec = -1234567890123;  // negative seconds: before 1970
  e.facts.mtime_nsec = 999999999;
  e.facts.uid = 0xFFFFFFFEu;
  e.facts.gid = 7;
  e.name = "dir/link name";
  e.target = "../target/../with \xff bytes";
  return e;
}

// The bytes after the 8-byte header, as the receiver hands them to decode_entry.
std::string body_of(const std::string& record) { return record.substr(sizeof(ExtHeader)); }

// A field left out here would go unchecked by the round trip.
bool same(const EntryFields& a, const EntryFields& b) {
  return a.kind == b.kind && a.facts == b.facts && a.name == b.name && a.target == b.target;
}

TEST(EntryFormat, RoundTripsEveryField) {
  EntryFields dir;
  dir.kind = ENTRY_DIR;
  // Directory type plus 02755, so the set-group-ID bit has to survive as well as the permissions.
  dir.facts.mode = 042755;
  dir.facts.mtime_sec = 1609459200;
  dir.name = std::string(MAX_BATCH_NAME_LEN, 'n');  // the longest name
  EntryFields link = sample_link();
  link.target = std::string(MAX_LINK_TARGET_LEN, 't');  // the longest text
  EntryFields hard = sample_link();
  hard.kind = ENTRY_HARDLINK;
  hard.facts.mode = 0100640;
  hard.target = "first/name";
  for (const EntryFields& e : {dir, sample_link(), link, hard}) {
    SCOPED_TRACE(e.name.substr(0, 20));
    const std::string record = encode_entry(e);
    // Name and target follow the fixed part directly, with no terminator or padding.
    ASSERT_EQ(record.size(), sizeof(EntryRecord) + e.name.size() + e.target.size());
    ExtHeader h;
    memcpy(&h, record.data(), sizeof h);
    EXPECT_EQ(h.magic, MAGIC_ENTRY);
    // The length counts what follows the header, not the 8 header bytes themselves.
    EXPECT_EQ(h.length, record.size() - sizeof h);
    EXPECT_LE(h.length, ENTRY_MAX_LENGTH);
    EntryFields back;
    // A null return means the body was accepted; otherwise decode_entry returns the text of the
    // reason.
    EXPECT_EQ(decode_entry(body_of(record), &back), nullptr);
    EXPECT_TRUE(same(back, e));
  }
}

// Field offsets within the body (after magic and length).
constexpr size_t KIND_AT = 0;
constexpr size_t NSEC_AT = 16;
constexpr size_t NAME_LEN_AT = 28;
constexpr size_t TARGET_LEN_AT = 32;

// Overwrites four bytes in place, in host byte order. There is no bounds check: the body must
// reach at least to `at` + 4.
void put32(std::string* body, size_t at, uint32_t v) { memcpy(body->data() + at, &v, sizeof v); }

TEST(EntryFormat, FramedRecordsThatCannotBeUsedAreRefusedWithAReason) {
  const std::string link = body_of(encode_entry(sample_link()));
  const uint32_t name_len = uint32_t(sample_link().name.size());
  const uint32_t target_len = uint32_t(sample_link().target.size());
  EntryFields dir_fields = sample_link();
  dir_fields.kind = ENTRY_DIR;
  // Without its text this is a valid directory body, so changing only the kind to a link or hard
  // link leaves the empty text as the one fault.
  dir_fields.target.clear();
  const std::string dir = body_of(encode_entry(dir_fields));
  struct Case {
    const char* name;
    std::string body;
    std::function<void(std::string*)> damage;
    const char* reason;
  } cases[] = {
      {"name one byte longer than the record", link,
       [&](std::string* b) { put32(b, NAME_LEN_AT, name_len + 1); },
       "Entry record lengths do not add up"},
      {"text one byte shorter than the record", link,
       [&](std::string* b) { put32(b, TARGET_LEN_AT, target_len - 1); },
       "Entry record lengths do not add up"},
      // Lengths whose 32-bit sum would wrap round to the record's.
      {"lengths that wrap", link,
       [&](std::string* b) {
         put32(b, NAME_LEN_AT, 0xFFFFFFFFu);
         // The name has 13 bytes and the target 25, so this writes 39: 0xFFFFFFFF + 39 is 38 in 32
         // bits, exactly the true sum. Only a wider sum or a check of each length catches it.
         put32(b, TARGET_LEN_AT, name_len + target_len + 1);
       },
       "Entry record lengths do not add up"},
      {"name past the limit", std::string(ENTRY_FIXED_LENGTH + MAX_BATCH_NAME_LEN + 1, 'x'),
       [&](std::string* b) {
         // The body is all 'x' filler, so kind, nanoseconds and both lengths are set to values
         // that fit its size. That leaves the name's limit as the only ground for refusal.
         put32(b, KIND_AT, ENTRY_DIR);
         put32(b, NSEC_AT, 0);
         put32(b, NAME_LEN_AT, MAX_BATCH_NAME_LEN + 1);
         put32(b, TARGET_LEN_AT, 0);
       },
       "Entry record lengths do not add up"},
      {"unknown kind", link, [](std::string* b) { put32(b, KIND_AT, 4); }, "Unknown entry kind"},
      {"hard link without its file", dir,
       [](std::string* b) { put32(b, KIND_AT, ENTRY_HARDLINK); },
       "Hard link entry without its file"},
      {"directory with text", link, [](std::string* b) { put32(b, KIND_AT, ENTRY_DIR); },
       "Directory entry with link text"},
      {"link without text", dir, [](std::string* b) { put32(b, KIND_AT, ENTRY_LINK); },
       "Link entry without text"},
      {"NUL in the name", link, [](std::string* b) { (*b)[ENTRY_FIXED_LENGTH + 3] = '\0'; },
       "NUL byte in entry name or link text"},
      {"NUL in the text", link, [](std::string* b) { b->back() = '\0'; },
       "NUL byte in entry name or link text"},
      {"a billion nanoseconds", link, [](std::string* b) { put32(b, NSEC_AT, NSEC_PER_SEC); },
       "Invalid modification time"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases are const, so the damage goes into a copy.
    std::string body = c.body;
    c.damage(&body);
    EntryFields out;
    const char* why = decode_entry(body, &out);
    // Stops the whole test on an accepted body, since there would be no reason to compare.
    ASSERT_NE(why, nullptr);
    EXPECT_STREQ(why, c.reason);
  }
}

TEST(EntryFormat, ARecordCutAtAnyLengthIsRefused) {
  const std::string body = body_of(encode_entry(sample_link()));
  // Runs from the empty body to one byte short of the full one, so cuts fall inside the fixed
  // fields, the name and the target. Any reason will do.
  for (size_t n = 0; n < body.size(); ++n) {
    EntryFields out;
    EXPECT_NE(decode_entry(std::string_view(body).substr(0, n), &out), nullptr) << n;
  }
}

}  // namespace
}  // namespace korrin
