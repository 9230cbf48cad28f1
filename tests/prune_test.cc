// The server's side of --delete (CAP_MIRROR): pruning a directory of the destination against
// the names the source holds there, on a fixture tree (what goes, what stays, links that lead
// out, our own files, the depth bound, a dry run), and the prune records of a session on the
// wire, against our server in this process.
#include "server/prune.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/prune_format.h"
#include "common/wire.h"
#include "local_session.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::bytes_of;
using test::conn_options;
using test::done_record;
using test::hello;
using test::LocalSession;
using test::TempDir;
using test::write_file;

// An event as a test compares it: status, kind, name, reason.
struct Seen {
  uint8_t status;
  uint8_t kind;
  std::string name;
  std::string reason;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << int(s.status) << ", " << int(s.kind) << ", " << s.name << ", " << s.reason
            << "}";
}

// Prunes `dir` of `dest` against `names`, returning what was reported.
std::vector<Seen> prune(const std::string& dest, const std::string& dir,
                        const std::vector<std::string>& names, bool dry_run) {
  Destination d;
  EXPECT_EQ(d.open(dest), 0);
  DirListing listing;
  EXPECT_EQ(listing.open(d, dir), 0) << strerror(errno);
  for (const std::string& n : names) listing.keep(n);
  std::vector<Seen> seen;
  listing.remove_rest(dry_run, [&](const PruneEvent& e) {
    seen.push_back(Seen{e.status, e.kind, e.name, e.reason});
  });
  return seen;
}

// A destination with something of every kind beside what the source holds: dest/keep.txt and
// dest/keepdir are the source's; everything else of dest is not, but our own files.
struct Fixture {
  Fixture() {
    const std::string& dest = linked.dest;
    write_file(dest + "/keep.txt", "source has it");
    write_file(dest + "/keepdir/inner", "below a kept directory: not looked at");
    write_file(dest + "/extra.txt", "gone");
    write_file(dest + "/old/a", "gone");
    write_file(dest + "/old/sub/b", "gone");
    write_file(dest + "/holds-partial/other", "gone");
    write_file(dest + "/holds-partial/.big.korrin-part.10.1.2", "kept, and so its directory");
    write_file(dest + "/" + own_temp, "a transfer of this server");
    write_file(dest + "/.f.korrin-part.3.4.5", "kept partial");
    if (symlink(linked.outside.c_str(), (dest + "/out-link").c_str()) != 0 ||
        symlink("../../../outside", (dest + "/old/sub/l").c_str()) != 0 ||
        mkfifo((dest + "/fifo").c_str(), 0644) != 0) {
      throw std::runtime_error("set-up");
    }
    // dest/a (absolute) and dest/d/l (relative) lead outside too: LinkedDestination.
  }
  // keep.txt, keepdir and a name the destination lacks.
  const std::vector<std::string> source = {"keep.txt", "keepdir", "ghost"};
  const std::string own_temp = ".f.korrin-tmp." + std::to_string(getpid()) + ".1";
  test::LinkedDestination linked;
};

TEST(Prune, RemovesWhatTheSourceLacksAndNothingElse) {
  Fixture f;
  const std::vector<std::string> before = test::tree_snapshot(f.linked.root.path());
  using K = std::pair<uint8_t, std::string>;
  // In the order reported: the top level by name, each directory after what it held.
  const std::vector<K> expected = {
      {PRUNE_KIND_LINK, "a"},
      {PRUNE_KIND_LINK, "d/l"},
      {PRUNE_KIND_FILE, "d/plain"},
      {PRUNE_KIND_DIR, "d"},
      {PRUNE_KIND_FILE, "extra.txt"},
      {PRUNE_KIND_OTHER, "fifo"},
      {PRUNE_KIND_FILE, "holds-partial/other"},
      {PRUNE_KIND_FILE, "old/a"},
      {PRUNE_KIND_FILE, "old/sub/b"},
      {PRUNE_KIND_LINK, "old/sub/l"},
      {PRUNE_KIND_DIR, "old/sub"},
      {PRUNE_KIND_DIR, "old"},
      {PRUNE_KIND_LINK, "out-link"},
  };
  for (bool dry_run : {true, false}) {
    SCOPED_TRACE(dry_run ? "dry run" : "for real");
    const uint8_t status = dry_run ? PRUNE_WOULD_DELETE : PRUNE_DELETED;
    std::vector<Seen> want;
    for (const auto& [kind, name] : expected) want.push_back(Seen{status, kind, name, ""});
    EXPECT_EQ(prune(f.linked.dest, "", f.source, dry_run), want);
    if (dry_run) {
      EXPECT_EQ(test::tree_snapshot(f.linked.root.path()), before);
    }
  }
  // What stays: the source's, our own files and the directory that holds one; outside, all.
  EXPECT_EQ(
      test::tree_snapshot(f.linked.dest),
      (std::vector<std::string>{".f.korrin-part.3.4.5: kept partial",
                                f.own_temp + ": a transfer of this server", "holds-partial/",
                                "holds-partial/.big.korrin-part.10.1.2: kept, and so its directory",
                                "keep.txt: source has it", "keepdir/",
                                "keepdir/inner: below a kept directory: not looked at"}));
  EXPECT_EQ(test::tree_snapshot(f.linked.outside), std::vector<std::string>{"keep: keep"});
}

TEST(Prune, ADirectoryThatIsALinkOrMissingIsNotPruned) {
  Fixture f;
  const std::vector<std::string> before = test::tree_snapshot(f.linked.root.path());
  struct Case {
    const char* dir;
    int error;
  } cases[] = {
      {"out-link", ELOOP}, {"old/sub/l", ELOOP},  {"a", ELOOP},        {"d/l", ELOOP},
      {"a/x", ELOOP},      {"keep.txt", ENOTDIR}, {"missing", ENOENT}, {"missing/deeper", ENOENT},
  };
  for (const auto& r : test::RESOLUTIONS) {
    test::UseResolution use(r);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(r.name) + ": " + c.dir);
      Destination d;
      ASSERT_EQ(d.open(f.linked.dest), 0);
      DirListing listing;
      errno = 0;
      EXPECT_EQ(listing.open(d, c.dir), -1);
      EXPECT_EQ(errno, c.error) << strerror(errno);
    }
  }
  EXPECT_EQ(test::tree_snapshot(f.linked.root.path()), before);
}

TEST(Prune, StopsAtTheDepthBoundAndKeepsWhatLiesAbove) {
  TempDir dest;
  std::string deep = "deep";
  for (int i = 0; i < MAX_PRUNE_DEPTH + 2; ++i) deep += "/d";
  write_file(dest / (deep + "/bottom"), "out of reach");
  write_file(dest / "deep/shallow", "within reach");
  std::string at_bound = "deep";
  for (int i = 0; i < MAX_PRUNE_DEPTH; ++i) at_bound += "/d";
  const std::vector<Seen> seen = prune(dest.path(), "", {}, false);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].status, PRUNE_FAILED);
  EXPECT_EQ(seen[0].name, at_bound);
  EXPECT_NE(seen[0].reason.find("levels below the pruned directory"), std::string::npos);
  EXPECT_EQ(seen[1], (Seen{PRUNE_DELETED, PRUNE_KIND_FILE, "deep/shallow", ""}));
  EXPECT_TRUE(test::exists(dest / (deep + "/bottom")));
}

TEST(Prune, OwnFileNamesAreTemporaryAndPartialFilesOnly) {
  struct Case {
    const char* name;
    bool own;
  } cases[] = {
      {".a.korrin-tmp.123.4", true}, {".a.korrin-part.5.6.7", true},
      {".a.korrin-part.", true},     {"a.korrin-part.5", false},
      {".a.korrin-tmp.x.4", false},  {"a.korrin-tmp.123.4", false},
      {".korrin-tmp", false},        {"plain", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_own_file_name(c.name), c.own) << c.name;
}

// ---------------------------------------------------------------------------------------------
// Prune records on the wire

constexpr uint32_t kMirror = CAP_RESULTS | CAP_MIRROR;

// The replies of a session's stream, as what each entry says, one list per reply; fails the
// test on anything else but results.
struct Reply {
  uint32_t flags;
  std::vector<Seen> entries;
};

std::vector<Reply> prune_replies(const std::string& stream) {
  std::vector<Reply> out;
  size_t at = 0;
  while (at + sizeof(ExtHeader) <= stream.size()) {
    ExtHeader h;
    memcpy(&h, stream.data() + at, sizeof h);
    if (at + sizeof h + h.length > stream.size()) break;
    const std::string_view body = std::string_view(stream).substr(at + sizeof h, h.length);
    at += sizeof h + h.length;
    if (h.magic == MAGIC_RESULT) continue;
    EXPECT_EQ(h.magic, MAGIC_PRUNE_REPLY);
    Reply r{};
    std::vector<PruneReplyItem> items;
    EXPECT_EQ(decode_prune_reply(body, &r.flags, &items), nullptr);
    for (const auto& i : items) {
      r.entries.push_back(Seen{i.status, i.kind, std::string(i.name), std::string(i.reason)});
    }
    out.push_back(std::move(r));
  }
  EXPECT_EQ(at, stream.size()) << "bytes after the last whole record";
  return out;
}

std::string greeted(LocalSession& s, uint32_t caps) {
  s.send(conn_options() + hello(caps));
  const std::string answer = s.recv(sizeof(HelloRecord));
  HelloRecord h{};
  if (answer.size() == sizeof h) memcpy(&h, answer.data(), sizeof h);
  return std::to_string(h.caps & CAP_MIRROR);
}

std::string record(const std::string& dir, const std::vector<std::string>& names,
                   uint32_t flags = PRUNE_LAST) {
  return encode_prune(dir, names, flags);
}

TEST(PruneSession, MirrorIsAgreedOnlyWithResults) {
  TempDir dest;
  for (const auto& [caps, granted] : {std::pair{kMirror, true}, std::pair{CAP_MIRROR, false}}) {
    LocalSession s(dest.path());
    EXPECT_EQ(greeted(s, caps), std::to_string(granted ? CAP_MIRROR : 0));
    s.send(done_record());
    EXPECT_EQ(s.rest(), "");
  }
}

TEST(PruneSession, RecordsArePrunedDirectoryByDirectoryInStep) {
  TempDir dest;
  for (const char* name : {"a", "b", "c", "d/x", "d/y", "e/x", "f/x", "g/x"}) {
    write_file(dest / name, name);
  }
  LocalSession s(dest.path());
  ASSERT_EQ(greeted(s, kMirror), std::to_string(CAP_MIRROR));
  using S = Seen;
  struct Step {
    const char* name;
    std::string bytes;
    std::vector<S> reply;  // the final reply this step gets; none when empty and not last
    bool last;
  } steps[] = {
      // d's names in two records: both count.
      {"names in two records",
       record("d", {"x"}, 0) + record("d", {"z"}),
       {S{PRUNE_DELETED, PRUNE_KIND_FILE, "d/y", ""}},
       true},
      // The destination itself: only what no record names goes (d as a whole stays).
      {"the destination",
       record("", {"a", "d", "e", "f", "g"}, PRUNE_DRY_RUN | PRUNE_LAST),
       {S{PRUNE_WOULD_DELETE, PRUNE_KIND_FILE, "b", ""},
        S{PRUNE_WOULD_DELETE, PRUNE_KIND_FILE, "c", ""}},
       true},
      {"a name of no entry keeps the whole directory",
       record("e", {"ok", ".."}),
       {S{PRUNE_FAILED, PRUNE_KIND_DIR, "e", "Prune record with a name of no entry"}},
       true},
      {"a directory outside",
       record("../up", {}),
       {S{PRUNE_FAILED, PRUNE_KIND_DIR, "../up", "Refused directory name outside the destination"}},
       true},
      {"a directory not there", record("missing", {}), {}, true},
      // f waits for its last record when g's comes: f is dropped, g pruned.
      {"another directory before the last record",
       record("f", {}, 0) + record("g", {}),
       {S{PRUNE_DELETED, PRUNE_KIND_FILE, "g/x", ""}},
       true},
  };
  std::string bytes;
  size_t replies = 0;
  for (const auto& step : steps) {
    bytes += step.bytes;
    replies += step.last;
  }
  s.send(bytes + done_record());
  const std::vector<Reply> got = prune_replies(s.rest());
  ASSERT_EQ(got.size(), replies);
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(steps[i].name);
    EXPECT_EQ(got[i].flags, PRUNE_LAST);
    EXPECT_EQ(got[i].entries, steps[i].reply);
  }
  EXPECT_EQ(test::list_tree(dest.path()),
            (std::vector<std::string>{"a", "b", "c", "d", "d/x", "e", "e/x", "f", "f/x", "g"}));
}

TEST(PruneSession, RecordsThatCannotBeFramedEndTheSession) {
  const std::string more = record("", {}) + done_record();
  struct Case {
    const char* name;
    uint32_t caps;
    std::string bytes;  // after the greeting
  } cases[] = {
      {"length below the fixed fields", kMirror,
       bytes_of(ExtHeader{MAGIC_PRUNE, PRUNE_FIXED_LENGTH - 1}) +
           std::string(PRUNE_FIXED_LENGTH - 1, '\0') + more},
      {"length past the bound", kMirror,
       bytes_of(ExtHeader{MAGIC_PRUNE, PRUNE_MAX_LENGTH + 1}) + more},
      {"cut short by the end of the stream", kMirror, record("", {"name"}).substr(0, 18)},
      // Without CAP_MIRROR agreed, XPRN is no command at all.
      {"mirror not agreed", CAP_RESULTS | CAP_META, more},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    write_file(dest / "stays", "x");
    LocalSession s(dest.path());
    greeted(s, c.caps);
    s.send(c.bytes);
    EXPECT_EQ(s.rest(), "") << "no reply: the session ended at the record";
    EXPECT_EQ(test::list_tree(dest.path()), std::vector<std::string>{"stays"});
  }
}

}  // namespace
}  // namespace korrin
