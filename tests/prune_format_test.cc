// Prune records and their replies: built and parsed back, a directory's names cut into records,
// and what each parser refuses in a record that is framed or cut short.
#include "common/prune_format.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/wire.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::bytes_of;

// The bytes after the 8-byte header, as a reader hands them to the parsers.
std::string body_of(const std::string& record) { return record.substr(sizeof(ExtHeader)); }

// Copies the header out with memcpy because the string's bytes carry no alignment guarantee for
// the struct. The record must hold at least sizeof(ExtHeader) bytes, or the copy reads past its
// end.
ExtHeader header_of(const std::string& record) {
  ExtHeader h{};
  memcpy(&h, record.data(), sizeof h);
  return h;
}

// Turns the packed name bytes of a decoded record into owned strings, so the result stays valid
// after the body that the view points into is gone.
std::vector<std::string> names_of(const PruneRecordView& rec) {
  std::vector<std::string> out;
  // next_prune_name works through this local copy of the view, which leaves rec.names at its full
  // extent.
  std::string_view names = rec.names;
  std::string_view name;
  while (next_prune_name(&names, &name)) out.emplace_back(name);
  return out;
}

TEST(PruneFormat, DirectoryNamesAreCutIntoRecordsAndParsedBack) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("name-" + std::to_string(i));
  names.push_back(std::string(NAME_MAX, 'x'));  // the longest name
  // Names are plain bytes: neither invalid UTF-8 nor a newline may be refused or altered on the
  // way through.
  names.push_back("with \xff and \n bytes");
  struct Case {
    const char* name;
    std::string dir;
    std::vector<std::string> names;
    uint32_t names_max;
    size_t records;
  } cases[] = {
      {"no names: one last record", "", {}, PRUNE_NAMES_MAX, 1},
      {"all in one", "a/b", names, PRUNE_NAMES_MAX, 1},
      // 100 names of 6 or 7 bytes (8 or 9 with the length), then 255 + 2, then 19 + 2.
      {"cut at 200 bytes", std::string(MAX_BATCH_NAME_LEN, 'd'), names, 200, 7},
      // A name larger than the limit still goes, alone.
      {"limit below one name", "d", names, 4, names.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> records =
        encode_prune_records(c.dir, c.names, PRUNE_DRY_RUN, c.names_max);
    // At 200 bytes, the ten 6-byte names take 80 and thirteen 7-byte names 117, so the first
    // record holds 23 names. Three records of 22 names (198 bytes) and one of 11 (99 bytes) finish
    // the hundred. The longest name and the one after it each take a record of their own, which
    // makes 7.
    ASSERT_EQ(records.size(), c.records);
    std::vector<std::string> back;
    for (size_t i = 0; i < records.size(); ++i) {
      const ExtHeader h = header_of(records[i]);
      EXPECT_EQ(h.magic, MAGIC_PRUNE);
      // The length counts the bytes after the header, not the header itself.
      EXPECT_EQ(h.length, records[i].size() - sizeof h);
      EXPECT_LE(h.length, PRUNE_MAX_LENGTH);
      const std::string body = body_of(records[i]);  // the views below point into it
      PruneRecordView rec;
      ASSERT_EQ(decode_prune(body, &rec), nullptr);
      // Each record repeats the directory, so it can be decoded without the ones before it.
      EXPECT_EQ(rec.dir, c.dir);
      // The caller's flags go on every record, but PRUNE_LAST is added by the encoder to the final
      // one only. With no names at all there is still one record, and it carries the flag.
      EXPECT_EQ(rec.flags, i + 1 == records.size() ? PRUNE_DRY_RUN | PRUNE_LAST : PRUNE_DRY_RUN);
      const std::vector<std::string> part = names_of(rec);
      // Within the limit, unless a single name passes it.
      size_t bytes = 0;
      // The limit covers the names with their 2-byte lengths; the directory and the fixed fields
      // do not count towards it.
      for (const auto& n : part) bytes += 2 + n.size();
      EXPECT_TRUE(bytes <= c.names_max || part.size() == 1) << bytes;
      back.insert(back.end(), part.begin(), part.end());
    }
    // Joining the parts in record order must give the input again, which catches a name lost,
    // repeated or reordered at a cut.
    EXPECT_EQ(back, c.names);
  }
}

// A prune record's body from its parts: flags, the directory as announced (dir_len may lie)
// and the names' bytes as given.
std::string prune_body(uint32_t flags, uint32_t dir_len, const std::string& dir,
                       const std::string& names) {
  // The two 4-byte fields make 8 fixed bytes, which is why the case with 7 is one short. No
  // ExtHeader is added, since decode_prune takes the body alone.
  return bytes_of(flags) + bytes_of(dir_len) + dir + names;
}

// The length goes out as 2 bytes, enough for the NAME_MAX + 1 case; a name over 65535 bytes would
// wrap.
std::string name_bytes(const std::string& name) { return bytes_of(uint16_t(name.size())) + name; }

TEST(PruneFormat, RecordsThatAreFramedButUnusableAreRefused) {
  const std::string ok_names = name_bytes("a") + name_bytes("b");
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // part of the reason; nullptr: accepted
    std::string dir;    // what the parser could still read of the directory
  } cases[] = {
      {"valid", prune_body(PRUNE_LAST, 3, "x/y", ok_names), nullptr, "x/y"},
      {"no names, the destination itself", prune_body(0, 0, "", ""), nullptr, ""},
      {"shorter than the fixed fields", std::string(7, '\0'), "too short", ""},
      {"directory past the end", prune_body(0, 9, "abc", ""), "do not add up", ""},
      {"directory past its limit",
       prune_body(0, MAX_BATCH_NAME_LEN + 1, std::string(MAX_BATCH_NAME_LEN + 1, 'd'), ""),
       "do not add up", ""},
      {"NUL in the directory", prune_body(0, 3, std::string("a\0b", 3), ""), "NUL",
       std::string("a\0b", 3)},
      {"name length cut short", prune_body(0, 1, "d", ok_names + "\x05"), "do not add up", "d"},
      {"name past the end", prune_body(0, 1, "d", bytes_of(uint16_t(9)) + "abc"), "do not add up",
       "d"},
      {"empty name", prune_body(0, 1, "d", name_bytes("")), "name of no entry", "d"},
      {"dot", prune_body(0, 1, "d", name_bytes(".")), "name of no entry", "d"},
      {"dot dot", prune_body(0, 1, "d", name_bytes("..")), "name of no entry", "d"},
      {"a path, not a name", prune_body(0, 1, "d", name_bytes("a/b")), "name of no entry", "d"},
      {"NUL in a name", prune_body(0, 1, "d", name_bytes(std::string("a\0", 2))),
       "name of no entry", "d"},
      {"name past NAME_MAX", prune_body(0, 1, "d", name_bytes(std::string(NAME_MAX + 1, 'n'))),
       "name of no entry", "d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh view for each case, so a directory read in an earlier case cannot satisfy the check
    // of rec.dir below.
    PruneRecordView rec;
    const char* why = decode_prune(c.body, &rec);
    if (c.error == nullptr) {
      EXPECT_EQ(why, nullptr) << why;
    } else {
      // Has to be an ASSERT, because the next line builds a std::string from the pointer, which
      // must not be null.
      ASSERT_NE(why, nullptr);
      EXPECT_NE(std::string(why).find(c.error), std::string::npos) << why;
    }
    // Checked for refused records too: once the directory's bounds hold, it is filled in even if
    // it contains a NUL or a later name is bad. If the bounds fail, it stays empty.
    EXPECT_EQ(rec.dir, c.dir);
  }
}

TEST(PruneFormat, RepliesRoundTripAndCutReasonsToTheirBound) {
  std::string entries;
  append_prune_entry(&entries, PRUNE_DELETED, PRUNE_KIND_FILE, "a/file");
  append_prune_entry(&entries, PRUNE_WOULD_DELETE, PRUNE_KIND_DIR, "a");
  // A reason on an entry that did not fail is dropped; a long one is cut.
  append_prune_entry(&entries, PRUNE_DELETED, PRUNE_KIND_LINK, "l", "not sent");
  append_prune_entry(&entries, PRUNE_FAILED, PRUNE_KIND_OTHER, "fifo",
                     std::string(RESULT_REASON_MAX + 10, 'r'));
  // The count is passed separately and must match the entries appended above, as the parser
  // refuses a reply where the two differ.
  const std::string reply = encode_prune_reply(PRUNE_LAST, 4, entries);
  const ExtHeader h = header_of(reply);
  EXPECT_EQ(h.magic, MAGIC_PRUNE_REPLY);
  EXPECT_EQ(h.length, reply.size() - sizeof h);
  uint32_t flags = 0;
  std::vector<PruneReplyItem> items;
  const std::string body = body_of(reply);  // the views below point into it
  ASSERT_EQ(decode_prune_reply(body, &flags, &items), nullptr);
  EXPECT_EQ(flags, PRUNE_LAST);
  // Stops the test here on a wrong count, since the checks below index up to items[3].
  ASSERT_EQ(items.size(), 4u);
  EXPECT_EQ(items[0].name, "a/file");
  EXPECT_EQ(items[1].status, PRUNE_WOULD_DELETE);
  EXPECT_EQ(items[1].kind, PRUNE_KIND_DIR);
  EXPECT_EQ(items[2].reason, "");
  EXPECT_EQ(items[3].status, PRUNE_FAILED);
  EXPECT_EQ(items[3].reason, std::string(RESULT_REASON_MAX, 'r'));
}

// One entry of a reply as given, whatever its fields say.
std::string raw_entry(uint8_t status, uint8_t kind, const std::string& name,
                      const std::string& reason = "") {
  // Written directly instead of through append_prune_entry, which drops a reason on a deletion and
  // cuts a long one, and so could not produce those two bad entries.
  return bytes_of(PruneReplyEntry{status, kind, uint16_t(name.size()), uint16_t(reason.size())}) +
         name + reason;
}

// The count is independent of the entries, so a case can announce too few, too many or UINT32_MAX.
std::string reply_body(uint32_t count, const std::string& entries) {
  return bytes_of(uint32_t(PRUNE_LAST)) + bytes_of(count) + entries;
}

// The cases for status 0 and 4 sit on either side of the accepted values. Cutting the "name" entry
// to 8 bytes leaves its fields whole but its name short, while 4 bytes end within the fields.
TEST(PruneFormat, RepliesThatCannotBeTrustedAreRefused) {
  const std::string good = raw_entry(PRUNE_DELETED, PRUNE_KIND_FILE, "x");
  struct Case {
    const char* name;
    std::string body;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"valid", reply_body(1, good), nullptr},
      {"no entries", reply_body(0, ""), nullptr},
      {"shorter than the fixed fields", std::string(7, '\0'), "too short"},
      {"fewer entries than counted", reply_body(2, good), "do not add up"},
      {"more entries than counted", reply_body(1, good + good), "do not add up"},
      {"a count no body could hold", reply_body(UINT32_MAX, good), "do not add up"},
      {"entry cut in its fields", reply_body(1, good.substr(0, 4)), "do not add up"},
      {"entry cut in its name", reply_body(1, raw_entry(1, 1, "name").substr(0, 8)),
       "do not add up"},
      {"unknown status", reply_body(1, raw_entry(4, PRUNE_KIND_FILE, "x")), "unknown"},
      {"status zero", reply_body(1, raw_entry(0, PRUNE_KIND_FILE, "x")), "unknown"},
      {"unknown kind", reply_body(1, raw_entry(PRUNE_DELETED, 5, "x")), "unknown"},
      {"empty name", reply_body(1, raw_entry(PRUNE_FAILED, PRUNE_KIND_FILE, "", "why")),
       "usable name"},
      {"NUL in a name",
       reply_body(1, raw_entry(PRUNE_DELETED, PRUNE_KIND_FILE, std::string("a\0b", 3))),
       "usable name"},
      {"reason on a deletion", reply_body(1, raw_entry(PRUNE_DELETED, PRUNE_KIND_FILE, "x", "why")),
       "reason"},
      {"reason past its bound",
       reply_body(1, raw_entry(PRUNE_FAILED, PRUNE_KIND_FILE, "x",
                               std::string(RESULT_REASON_MAX + 1, 'r'))),
       "reason"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint32_t flags = 0;
    std::vector<PruneReplyItem> items;
    // For a refused reply only the reason is checked; the test fixes nothing about what flags and
    // items then hold.
    const char* why = decode_prune_reply(c.body, &flags, &items);
    if (c.error == nullptr) {
      EXPECT_EQ(why, nullptr) << why;
    } else {
      ASSERT_NE(why, nullptr);
      EXPECT_NE(std::string(why).find(c.error), std::string::npos) << why;
    }
  }
}

}  // namespace
}  // namespace korrin
