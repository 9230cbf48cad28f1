// Large files sent alone and resumed (CAP_RESUME): the partial files' names, the server's
// receiver against literal records (whole files, cut ones resumed, partial files that cannot be
// used, records that cannot be framed), the client's sender and its choice of offset, and the
// real programs with a client killed in the middle of a file.
#include <fcntl.h>
#include <inttypes.h>
#include <limits.h>
#include <lz4.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client/big_file_sender.h"
#include "client/connection.h"
#include "client/results.h"
#include "common/content_hash.h"
#include "common/wire.h"
#include "local_session.h"
#include "server/partial_file.h"
#include "server/stale_temp.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::BigFileBytes;
using test::bytes_of;
using test::conn_options;
using test::done_record;
using test::hello;
using test::LocalSession;
using test::parse_results;
using test::small_batch;
using test::TempDir;

// Being 64 bits wide, it keeps products and offsets built from it in 64 bits; the 32-bit length
// fields of a chunk need an explicit cast, as in uint32_t(MiB).
constexpr uint64_t MiB = uint64_t(1) << 20;
// zstd is left out on purpose of the common set: tests that send zstd chunks add CAP_ZSTD to it,
// and one framing case takes CAP_RESUME out again.
constexpr uint32_t kResumeCaps = CAP_RESULTS | CAP_HASH | CAP_META | CAP_RESUME;

// Greets the session asking for `caps` and checks the answer grants them all.
void greet(LocalSession& s, uint32_t caps = kResumeCaps) {
  // ASSERT_ macros need a function that returns void. A failed one leaves only this function, so
  // the calling test goes on and its later checks fail as well.
  s.send(conn_options() + hello(caps));
  HelloRecord reply{};
  std::string got = s.recv(sizeof reply);
  // The length is checked before the copy because a session that ended early gives a shorter
  // string, and memcpy would read past it.
  ASSERT_EQ(got.size(), sizeof reply);
  memcpy(&reply, got.data(), sizeof reply);
  ASSERT_EQ(reply.caps, caps);
}

// The partial files below `dir`, relative names.
std::vector<std::string> partials(const std::string& dir) {
  std::vector<std::string> found;
  for (const std::string& rel : test::list_tree(dir)) {
    // Names are judged by their last component. For "d/x" rfind gives 1 and the name starts at 2;
    // for a file at the top rfind gives npos, and npos + 1 wraps to 0, so the whole string is
    // taken.
    if (is_partial_name(rel.substr(rel.rfind('/') + 1))) found.push_back(rel);
  }
  return found;
}

// The partial file's path for the source `f` describes, its target in `dir`.
std::string partial_path(const std::string& dir, const std::string& base, const BigFileBytes& f) {
  // The size in the name is that of `f.content`, so a test that changes the content's length also
  // changes which partial file this points to. `base` is the target's last component, not the
  // whole of `f.name`: for "d/big" callers pass the directory "d" and the base "big".
  return dir + "/" + partial_name(base, f.content.size(), f.mtime_sec, f.mtime_nsec);
}

// It returns a value, so it can only use EXPECT_: when stat fails the test is marked failed and
// the caller goes on with a zeroed record, whose size is 0.
struct stat stat_of(const std::string& path) {
  struct stat st{};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st;
}

// ---------------------------------------------------------------------------------------------
// Names

TEST(PartialFile, NamesTellTheSourceApartAndFitNameMax) {
  // The fields after the mark are the size, the seconds and the nanoseconds, in decimal and
  // without padding. Seconds before 1970 keep their minus sign.
  EXPECT_EQ(partial_name("a.iso", 5, 1700000000, 7), ".a.iso.korrin-part.5.1700000000.7");
  EXPECT_EQ(partial_name("a", 1, -2, 999999999), ".a.korrin-part.1.-2.999999999");
  // Every target, size and time has a name of its own, long names included.
  std::set<std::string> seen;
  // Both are 255 bytes long and differ in the last byte alone. Nothing can be added to them within
  // NAME_MAX, and merely cutting them short would give both the same partial name.
  const std::string long_a = std::string(254, 'n') + "a", long_b = std::string(254, 'n') + "b";
  // 190 and 191 sit on either side of the limit. With the longest numbers a name adds 65 bytes:
  // the dot, the 13 of ".korrin-part.", 20 digits of size, 20 characters of seconds, 9 of
  // nanoseconds and two dots. 190 + 65 is exactly 255, while 191 would need 256 and has to be
  // shortened.
  for (const std::string& base :
       {std::string("movie.mkv"), std::string("x.korrin-part.1.2.3"), std::string(190, 'n'),
        std::string(191, 'n'), long_a, long_b}) {
    for (uint64_t size : {uint64_t(1), UINT64_MAX}) {
      for (int64_t sec : {int64_t(0), INT64_MIN}) {
        const std::string name = partial_name(base, size, sec, 999999999);
        SCOPED_TRACE(name);
        EXPECT_LE(name.size(), size_t(NAME_MAX));
        EXPECT_TRUE(is_partial_name(name));
        EXPECT_EQ(temp_file_owner(name), 0);  // never taken for a temporary file
        // insert() reports false for a name already in the set. The set lives outside the loops,
        // so each name is compared with those of every earlier base, size and time.
        EXPECT_TRUE(seen.insert(name).second) << "two sources share a name";
      }
    }
  }
  // The accepted form is a dot, a non-empty target name, the mark and exactly three numbers with
  // nothing after them. Seconds may be negative but take no plus sign. A name wrongly accepted
  // here matters, since the start-up sweep deletes files on the strength of their names.
  struct Case {
    const char* name;
    bool partial;
  } cases[] = {
      {".a.korrin-part.1.2.3", true},
      {".a.korrin-part.0.-2.0", true},
      {".x.korrin-part.1.2.3.korrin-part.4.5.6", true},  // the last mark counts
      {"a.korrin-part.1.2.3", false},                    // not hidden
      {"..korrin-part.1.2.3", false},                    // no target name
      {".a.korrin-part.1.2", false},
      {".a.korrin-part.1.2.3.4", false},
      {".a.korrin-part.1.2.", false},
      {".a.korrin-part.x.2.3", false},
      {".a.korrin-part.1.+2.3", false},
      {".a.korrin-part.1.2.1234567890", false},  // ten digits of nanoseconds
      {".a.korrin-tmp.12.5", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_partial_name(c.name), c.partial);
  }
}

// ---------------------------------------------------------------------------------------------
// The receiver

TEST(BigFile, ReassemblesTheExactFile) {
  // `chunk` is how much content one chunk record holds. With 4099, the MiB + 17 bytes become 255
  // full chunks and a last one of 3348, so chunk borders never fall on the receiver's MiB steps.
  // The mixed cases hold 1 MiB that compresses, 1 MiB that does not and half a MiB that does, so
  // the receiver must choose the decoding chunk by chunk.
  struct Case {
    const char* name;
    std::string content;
    uint32_t chunk;
    bool lz4;
    bool zstd = false;
  } cases[] = {
      {"one chunk", test::make_content(MiB - 3, 1), uint32_t(MiB), false},
      {"whole chunks and a short one", test::make_content(3 * MiB + 5, 2), uint32_t(MiB), false},
      {"chunks of an odd size", test::make_content(MiB + 17, 3), 4099, false},
      {"LZ4 chunks among raw ones",
       test::make_content(MiB, 4, true) + test::make_content(MiB, 5) +
           test::make_content(MiB / 2, 6, true),
       uint32_t(MiB), true},
      {"zstd chunks among raw ones",
       test::make_content(MiB, 4, true) + test::make_content(MiB, 5) +
           test::make_content(MiB / 2, 6, true),
       uint32_t(MiB), false, true},
      {"empty", "", uint32_t(MiB), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    // An older target with other content is in place first, so the checks below can only pass if
    // it was replaced, along with its mode and time.
    test::write_file(dest / "sub/big", "the old copy");
    BigFileBytes f{"sub/big", c.content};
    f.chunk = c.chunk;
    f.lz4 = c.lz4;
    f.zstd = c.zstd;
    LocalSession s(dest.path());
    // zstd chunks must be agreed on in the greeting; without CAP_ZSTD the session would end at the
    // first one.
    greet(s, c.zstd ? kResumeCaps | CAP_ZSTD : kResumeCaps);
    // The batch follows the trailer directly. It is stored only if the receiver consumed the large
    // file's records to the exact byte, neither more nor less.
    s.send(f.bytes() + small_batch("after", "in step") + done_record());
    auto got = parse_results(s.rest());
    // Results go by the order of the commands: 0 is the large file, however many chunks it took,
    // and 1 is the batch.
    EXPECT_EQ(got[0], std::make_pair(RESULT_STORED, std::string()));
    EXPECT_EQ(got[1], std::make_pair(RESULT_STORED, std::string()));
    // Comparing inside EXPECT_TRUE keeps a failure from printing megabytes of content, which
    // EXPECT_EQ on the strings would do.
    EXPECT_TRUE(test::read_file(dest / "sub/big") == c.content);
    const struct stat st = stat_of(dest / "sub/big");
    // The mask drops the file type bits, so that only the permissions are compared.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(st.st_mtim.tv_sec, f.mtime_sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, long(f.mtime_nsec));
    EXPECT_EQ(test::read_file(dest / "after"), "in step");
    EXPECT_EQ(partials(dest.path()), std::vector<std::string>{});
  }
}

TEST(BigFile, CutTransferKeepsItsPartialFileAndResumesFromIt) {
  const std::string content = test::make_content(5 * MiB + 123, 7);
  const size_t chunk = MiB + sizeof(BigFileChunk);
  // Where the stream ends, in bytes after the header, and the whole MiB a query then offers.
  // (Cut before any content was stored, right after the header or inside the first chunk, it
  // leaves no partial file: BigFile.RecordsThatCannotBeFramedEndTheSession.)
  struct Case {
    const char* name;
    size_t cut;
    uint64_t offered;
  } cases[] = {
      {"between two chunks", 2 * chunk, 2 * MiB},
      {"inside the fourth chunk", 3 * chunk + 1000, 3 * MiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    test::write_file(dest / "d/big", "the old copy");
    BigFileBytes f{"d/big", content};
    // Left by an earlier version of the source: of no use once the target is complete.
    const std::string older =
        dest / ("d/" + partial_name("big", content.size(), f.mtime_sec - 60, 0));
    test::write_file(older, "older");
    {
      LocalSession s(dest.path());
      greet(s);
      s.send(f.bytes().substr(0, f.header().size() + c.cut));
      EXPECT_EQ(s.rest(), "");  // no result: the connection ended first
    }
    EXPECT_EQ(test::read_file(dest / "d/big"), "the old copy");
    const std::string partial = partial_path(dest / "d", "big", f);
    ASSERT_TRUE(test::exists(partial));
    EXPECT_GE(stat_of(partial).st_size, off_t(c.offered));

    // What a query offers of it: whole MiB, and their hash; for another source, nothing.
    UniqueFd dir(open((dest / "d").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const PartialPrefix offered =
        find_partial(dir.get(), "big", content.size(), f.mtime_sec, f.mtime_nsec);
    ASSERT_EQ(offered.size, c.offered);
    if (c.offered > 0) {
      uint8_t want[CONTENT_HASH_SIZE];
      content_hash_of(content.data(), c.offered, want);
      EXPECT_EQ(memcmp(offered.hash, want, sizeof want), 0);
    }
    EXPECT_EQ(find_partial(dir.get(), "big", content.size() + 1, f.mtime_sec, f.mtime_nsec).size,
              0u);
    EXPECT_EQ(find_partial(dir.get(), "big", content.size(), f.mtime_sec + 1, f.mtime_nsec).size,
              0u);
    EXPECT_EQ(
        find_partial(dir.get(), "big", content.size(), f.mtime_sec, f.mtime_nsec + 1).size, 0u);
    EXPECT_EQ(
        find_partial(dir.get(), "bigger", content.size(), f.mtime_sec, f.mtime_nsec).size, 0u);

    f.offset = offered.size;
    {
      LocalSession s(dest.path());
      greet(s);
      s.send(f.bytes() + done_record());
      EXPECT_EQ(parse_results(s.rest())[0], std::make_pair(RESULT_STORED, std::string()));
    }
    EXPECT_TRUE(test::read_file(dest / "d/big") == content);
    EXPECT_EQ(stat_of(dest / "d/big").st_mtim.tv_sec, f.mtime_sec);
    // The partial file became the target; the older one is gone with it.
    EXPECT_EQ(partials(dest.path()), std::vector<std::string>{});
  }
}

// A client that connects again right after a cut may find its old session still holding the
// partial file: the new session waits for it to let go, and resumes.
TEST(BigFile, ResumeWaitsForTheCutSessionToLetGoOfThePartial) {
  TempDir dest;
  const std::string content = test::make_content(3 * MiB + 5, 9);
  BigFileBytes f{"big", content};
  {
    LocalSession s(dest.path());
    greet(s);
    // Two whole chunks get through, which makes 2 MiB the offset to resume from below.
    s.send(f.bytes().substr(0, f.header().size() + 2 * (MiB + sizeof(BigFileChunk))));
    EXPECT_EQ(s.rest(), "");
  }
  // The descriptor plays the old session. flock locks belong to the open file description, so one
  // taken through this separate open conflicts with the receiver's even inside one process;
  // read-only access is enough for an exclusive lock.
  UniqueFd held(open(partial_path(dest.path(), "big", f).c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(held.valid());
  // LOCK_NB makes this fail at once, instead of hanging, if the first session still held the file.
  ASSERT_EQ(flock(held.get(), LOCK_EX | LOCK_NB), 0);
  // Closing the only descriptor drops the lock. Until join() `held` belongs to this thread. Do not
  // put an ASSERT_ directly between here and the join: returning with a joinable thread calls
  // std::terminate.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    held.reset();
  });
  f.offset = 2 * MiB;
  {
    LocalSession s(dest.path());
    greet(s);
    s.send(f.bytes() + done_record());
    EXPECT_EQ(parse_results(s.rest())[0], std::make_pair(RESULT_STORED, std::string()));
  }
  release.join();
  EXPECT_TRUE(test::read_file(dest / "big") == content);
}

// Whatever keeps a file from being stored fails it alone: its chunks are read and dropped, the
// next command is read, and no partial file of that source is left that could mislead a query.
TEST(BigFile, FilesThatCannotBeStoredFailInStep) {
  const std::string content = test::make_content(2 * MiB + 9, 8);
  // Resuming at 2 MiB leaves a single chunk of 9 bytes to send, so whether these cases pass
  // depends almost wholly on what lies in the partial file's place.
  const BigFileBytes resume = [&] {
    BigFileBytes f{"big", content};
    f.offset = 2 * MiB;
    return f;
  }();
  // A partial file of `prefix` for the source `f` describes.
  auto put_partial = [](const TempDir& dest, const BigFileBytes& f, const std::string& prefix) {
    test::write_file(partial_path(dest.path(), "big", f), prefix, 0600);
  };
  std::string flipped = content.substr(0, 2 * MiB);
  // One bit changes at the start of the second MiB. The length stays right, so nothing but the
  // prefix hash can tell this file from a good one.
  flipped[MiB] ^= 0x20;
  // Both copies serve to build partial files under other names. The sizes in the names are 2097161
  // for `resume` and 2097162 for `other_size`, and one second separates `other_time`.
  BigFileBytes other_time = resume, other_size = resume;
  other_time.mtime_sec += 1;
  other_size.content += "!";
  struct Case {
    const char* name;
    // It runs on a fresh destination before the session starts, so what it puts there is already
    // in place when the header arrives.
    std::function<std::string(const TempDir&)> setup;  // returns the bytes to send
    std::string reason;
    std::vector<std::string> left;  // partial files that stay
  } cases[] = {
      {"partial file holding other bytes",
       [&](const TempDir& d) {
         put_partial(d, resume, flipped);
         return resume.bytes();
       },
       "Partial file does not match the sender's prefix hash", {}},
      {"partial file shorter than the offset",
       [&](const TempDir& d) {
         // 1 MiB of right bytes is still useless: the sender will not send the second MiB, so
         // accepting the offset would leave a hole. The file is removed and not kept for later.
         put_partial(d, resume, content.substr(0, MiB));
         return resume.bytes();
       },
       "Partial file holds 1048576 bytes, fewer than the offset 2097152", {}},
      {"no partial file", [&](const TempDir&) { return resume.bytes(); },
       "No partial file to resume from", {}},
      {"partial file of a source with another time",
       [&](const TempDir& d) {
         // The bytes would fit, but the name says they come from a source with another time. The
         // receiver must neither use that file nor remove it, as another transfer may still resume
         // from it.
         put_partial(d, other_time, content.substr(0, 2 * MiB));
         return resume.bytes();
       },
       "No partial file to resume from",
       {partial_name("big", content.size(), other_time.mtime_sec, other_time.mtime_nsec)}},
      {"partial file of a source with another size",
       [&](const TempDir& d) {
         put_partial(d, other_size, content.substr(0, 2 * MiB));
         return resume.bytes();
       },
       "No partial file to resume from",
       {partial_name("big", content.size() + 1, resume.mtime_sec, resume.mtime_nsec)}},
      {"symbolic link in the partial file's place",
       [&](const TempDir& d) {
         // The link's target holds exactly the right first bytes, so following the link would
         // appear to work and then write to "outside". The open has to refuse the link itself; the
         // last check of the loop makes sure "outside" is unchanged.
         test::write_file(d / "outside", content.substr(0, 2 * MiB));
         EXPECT_EQ(symlink((d / "outside").c_str(), partial_path(d.path(), "big", resume).c_str()),
                   0);
         return resume.bytes();
       },
       "Failed to open partial file: Too many levels of symbolic links",
       {partial_name("big", content.size(), resume.mtime_sec, resume.mtime_nsec)}},
      {"whole content that differs from the trailer's hash",
       [&](const TempDir& d) {
         put_partial(d, resume, content.substr(0, 2 * MiB));
         // The prefix matches and the chunks are correct, so the fault shows only once the whole
         // content has been hashed. The partial file must go then: kept, it would be offered
         // again.
         FileTrailer t = resume.trailer_record();
         t.hash[0] ^= 1;
         return resume.header() + resume.chunks() + bytes_of(t);
       },
       "Content does not match the sender's hash", {}},
      {"LZ4 chunk that does not decode",
       [&](const TempDir&) {
         // The record is well framed, 10 bytes carried for 300 of content, so the receiver knows
         // where the next record starts although the bytes are no valid LZ4 block.
         BigFileBytes f{"big", std::string(300, 'z')};
         return f.header() + bytes_of(BigFileChunk{300, 10}) + std::string(10, '\xff') +
                bytes_of(f.trailer_record());
       },
       "Decompression failed", {}},
      {"zstd chunk that decodes to another size",
       [&](const TempDir&) {
         BigFileBytes f{"big", std::string(300, 'z')};
         // The frame itself decodes, but to 299 bytes where the chunk record announces 300.
         // Success of the decoder is not enough; the length has to agree too.
         const std::string frame = test::zstd_frame(std::string(299, 'z'));
         return f.header() + bytes_of(BigFileChunk{300, uint32_t(frame.size()) | BIG_CHUNK_ZSTD}) +
                frame + bytes_of(f.trailer_record());
       },
       "Decompression failed", {}},
      {"time no clock shows",
       [&](const TempDir&) {
         BigFileBytes f{"big", "abc"};
         // One more than the largest valid count of nanoseconds, 999999999.
         f.mtime_nsec = 1000000000;
         return f.bytes();
       },
       "Invalid modification time", {}},
      {"directory at the target",
       [&](const TempDir& d) {
         std::filesystem::create_directory(d / "big");
         return BigFileBytes{"big", "abc"}.bytes();
       },
       "Failed to open target file: Is a directory", {}},
      {"name outside the destination",
       [&](const TempDir&) { return BigFileBytes{"../big", "abc"}.bytes(); },
       "Refused file name outside the destination", {}},
      {"name length the record's length does not hold",
       [&](const TempDir&) {
         BigFileBytes f{"big", "abc"};
         BigFileHeader h = f.header_record();
         // `length` stays as it was and still covers the fields and the name, so the receiver can
         // find the chunks, and the wrong `name_len` costs only this file.
         h.name_len += 1;
         return bytes_of(h) + f.name + f.chunks() + bytes_of(f.trailer_record());
       },
       "Invalid name length", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    const std::string bytes = c.setup(dest);
    LocalSession s(dest.path());
    greet(s, kResumeCaps | CAP_ZSTD);
    // The batch behind the failed file shows that the failure used up all of its chunks and its
    // trailer.
    s.send(bytes + small_batch("after", "in step") + done_record());
    auto got = parse_results(s.rest());
    EXPECT_EQ(got[0], std::make_pair(RESULT_FAILED, c.reason));
    EXPECT_EQ(got[1], std::make_pair(RESULT_STORED, std::string()));
    EXPECT_EQ(test::read_file(dest / "after"), "in step");
    // The directory case leaves a directory named "big" of its own making; in the others nothing
    // may stand at the target.
    EXPECT_FALSE(test::exists(dest / "big") && !std::filesystem::is_directory(dest / "big"));
    EXPECT_EQ(partials(dest.path()), c.left);
    if (test::exists(dest / "outside")) {
      EXPECT_TRUE(test::read_file(dest / "outside") == content.substr(0, 2 * MiB));
    }
  }
}

// What stands at a partial file's name and is no partial file of ours would fail the file on
// every run, as the sender, offered nothing to resume from, sends it from the first byte each
// time: from the first byte, it is removed as a name (never followed, its other names keep
// their content) and the file stored. Other such names of the target go once it is in place.
TEST(BigFile, ALinkAtThePartialFilesNameGivesWayToAFreshOne) {
  const std::string content = test::make_content(2 * MiB + 9, 10);
  const BigFileBytes f{"big", content};
  BigFileBytes older = f;
  older.mtime_sec -= 60;
  const std::string kept = "not to be touched";
  struct Case {
    const char* name;
    // What it puts at `at` (a partial file's name), with `outside` at hand.
    std::function<void(const std::string& at, const std::string& outside)> plant;
  } cases[] = {
      {"a symbolic link to a file elsewhere",
       [](const std::string& at, const std::string& outside) {
         ASSERT_EQ(symlink(outside.c_str(), at.c_str()), 0);
       }},
      {"a dangling symbolic link",
       [](const std::string& at, const std::string&) {
         ASSERT_EQ(symlink("nowhere", at.c_str()), 0);
       }},
      // As a `cp -al` snapshot of the destination leaves a cut transfer's partial file.
      {"a second name of the file elsewhere",
       [](const std::string& at, const std::string& outside) {
         ASSERT_EQ(link(outside.c_str(), at.c_str()), 0);
       }},
      {"a FIFO",
       [](const std::string& at, const std::string&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string dest = root / "dest", outside = root / "outside";
    test::write_file(outside, kept, 0640);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    c.plant(partial_path(dest, "big", f), outside);
    // The same at the partial name of an older source of the target.
    c.plant(partial_path(dest, "big", older), outside);
    LocalSession s(dest);
    greet(s);
    s.send(f.bytes() + done_record());
    EXPECT_EQ(parse_results(s.rest())[0], std::make_pair(RESULT_STORED, std::string()));
    EXPECT_TRUE(test::read_file(dest + "/big") == content);
    EXPECT_EQ(stat_of(dest + "/big").st_mode & 07777, 0640u);
    EXPECT_EQ(test::read_file(outside), kept);
    EXPECT_EQ(stat_of(outside).st_nlink, 1u);
    EXPECT_EQ(test::list_tree(dest), std::vector<std::string>{"big"});
  }
}

TEST(BigFile, RecordsThatCannotBeFramedEndTheSession) {
  const BigFileBytes f{"big", test::make_content(MiB + 10, 9)};
  const BigFileBytes small{"big", std::string(100, 's')};
  auto with_header = [](BigFileHeader h, const std::string& name) { return bytes_of(h) + name; };
  BigFileHeader short_length = small.header_record();
  short_length.length = BIG_FILE_FIXED_LENGTH - 1;
  BigFileHeader long_length = small.header_record();
  long_length.length = BIG_FILE_MAX_LENGTH + 1;
  BigFileHeader past_size = small.header_record();
  past_size.offset = 101;
  auto chunk = [&](uint32_t raw, uint32_t wire) {
    return small.header() + bytes_of(BigFileChunk{raw, wire}) +
           std::string(wire & ~BIG_CHUNK_ZSTD, 's');
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool cut = false;  // the stream ends there
    uint32_t caps = kResumeCaps;
    // Content arrived before the end: the partial file stays, to resume from. One that holds
    // nothing is removed.
    bool partial_kept = false;
  } cases[] = {
      {"cut right after the header", small.header(), true},
      {"length below the fields", with_header(short_length, "big")},
      {"length past the bound", with_header(long_length, "big") + std::string(5000, 'n')},
      {"offset past the size", with_header(past_size, "big")},
      {"cut inside the header", small.header().substr(0, 30), true},
      {"chunk of no bytes", chunk(0, 0)},
      {"chunk past 1 MiB",  // refused before its bytes are read
       f.header() + bytes_of(BigFileChunk{uint32_t(MiB) + 1, uint32_t(MiB) + 1}) +
           std::string(100, 'x')},
      {"chunk past the file's end", chunk(101, 101)},
      {"chunk carried in no bytes", chunk(100, 0)},
      {"chunk carried in more bytes than it holds", chunk(50, 51)},
      {"zstd chunk where zstd was not agreed", chunk(100, 40 | BIG_CHUNK_ZSTD)},
      {"zstd chunk no shorter than its content", chunk(100, 100 | BIG_CHUNK_ZSTD), false,
       kResumeCaps | CAP_ZSTD},
      {"zstd chunk carried in no bytes", chunk(100, BIG_CHUNK_ZSTD), false,
       kResumeCaps | CAP_ZSTD},
      {"trailer of another kind",
       small.header() + small.chunks() + bytes_of(ExtHeader{MAGIC_RESULT, 40}) +
           std::string(40, '\0'),
       false, kResumeCaps, true},
      // A chunk is stored only once it is whole.
      {"cut inside the first chunk", f.bytes().substr(0, f.header().size() + 5000), true},
      {"cut inside the second chunk",
       f.bytes().substr(0, f.header().size() + sizeof(BigFileChunk) + MiB + 5), true,
       kResumeCaps, true},
      {"large file where resuming was not agreed", small.bytes(), false,
       kResumeCaps & ~CAP_RESUME},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    LocalSession s(dest.path());
    greet(s, c.caps);
    s.send(c.cut ? c.bytes : c.bytes + small_batch("after", "never read") + done_record());
    // No result: the session ended at the record (and has let go of its files).
    EXPECT_EQ(s.rest(), "");
    EXPECT_FALSE(test::exists(dest / "after"));
    EXPECT_FALSE(test::exists(dest / "big"));
    const std::vector<std::string> left = partials(dest.path());
    EXPECT_EQ(left.size(), c.partial_kept ? 1u : 0u);
    for (const std::string& p : left) EXPECT_GT(stat_of(dest / p).st_size, 0) << p;
  }
}

// ---------------------------------------------------------------------------------------------
// The sender

// Reads everything written to `fd` until the writer closes, on a thread of its own.
class Recorder {
 public:
  // The reader needs a thread of its own: the sender writes more than a MiB, and with nobody
  // reading it would block once the socket's buffers are full. The thread keeps `this`, so the
  // object must not be moved.
  explicit Recorder(UniqueFd fd) : fd_(std::move(fd)) {
    thread_ = std::thread([this] {
      char buf[65536];
      // The loop ends on 0, the writer's close, and on a read error alike.
      for (ssize_t n; (n = read(fd_.get(), buf, sizeof buf)) > 0;) bytes_.append(buf, size_t(n));
    });
  }
  // Waits for the writer to close, then returns all it wrote.
  std::string bytes() {
    // Until the join `bytes_` belongs to the thread. Call this once and only after the writing end
    // is closed: before that it waits without end, and a second join throws.
    thread_.join();
    return bytes_;
  }

 private:
  UniqueFd fd_;
  std::string bytes_;
  std::thread thread_;
};

TEST(BigFileSender, WritesHeaderChunksAndTrailerFromTheOffset) {
  TempDir src;
  // A chunk of text that LZ4 shortens, then random bytes that it does not.
  const std::string content = test::make_content(MiB, 10, true) + test::make_content(MiB + 500, 11);
  test::write_file(src / "big", content, 0640);
  ASSERT_TRUE(test::set_mtime(src / "big", 1700000000, 123));
  const WorkItem item{src / "big", "dir/big", {.size = content.size()}};
  for (uint64_t offset : {uint64_t(0), MiB}) {
    SCOPED_TRACE(offset);
    RunState run;
    Connection conn({&run, 0, /*quiet=*/true});
    UniqueFd peer;
    test::socket_pair(&conn.tcp, &peer);
    conn.caps = kResumeCaps;
    Recorder recorder(std::move(peer));
    BatchBuffers buffers;
    ASSERT_EQ(send_big_file(conn, &buffers, item, offset), Outcome::kDone);
    EXPECT_EQ(conn.next_seq, 1u);
    EXPECT_EQ(run.resumed_bytes.load(), offset);
    conn.tcp.reset();
    const std::string out = recorder.bytes();

    BigFileHeader h;
    ASSERT_GE(out.size(), sizeof h + item.name.size());
    memcpy(&h, out.data(), sizeof h);
    EXPECT_EQ(h.magic, MAGIC_BIG_FILE);
    EXPECT_EQ(h.length, BIG_FILE_FIXED_LENGTH + item.name.size());
    EXPECT_EQ(h.file_size, content.size());
    EXPECT_EQ(h.offset, offset);
    EXPECT_EQ(h.mode, 0100640u);
    EXPECT_EQ(h.mtime_sec, 1700000000);
    EXPECT_EQ(h.mtime_nsec, 123u);
    EXPECT_EQ(h.name_len, item.name.size());
    uint8_t prefix[CONTENT_HASH_SIZE] = {};
    if (offset > 0) content_hash_of(content.data(), offset, prefix);
    EXPECT_EQ(memcmp(h.prefix_hash, prefix, sizeof prefix), 0);
    EXPECT_EQ(out.substr(sizeof h, item.name.size()), item.name);

    size_t at = sizeof h + item.name.size();
    std::string got;
    int compressed = 0;
    while (got.size() < content.size() - offset) {
      BigFileChunk c;
      ASSERT_LE(at + sizeof c, out.size());
      memcpy(&c, out.data() + at, sizeof c);
      at += sizeof c;
      ASSERT_LE(c.raw_len, MiB);
      ASSERT_LE(c.wire_len, c.raw_len);
      ASSERT_LE(at + c.wire_len, out.size());
      if (c.wire_len == c.raw_len) {
        got.append(out, at, c.raw_len);
      } else {
        ++compressed;
        std::string raw(c.raw_len, '\0');
        ASSERT_EQ(LZ4_decompress_safe(out.data() + at, raw.data(), int(c.wire_len),
                                      int(c.raw_len)),
                  int(c.raw_len));
        got += raw;
      }
      at += c.wire_len;
    }
    EXPECT_TRUE(got == content.substr(offset));
    // The text, when it is sent: compression is on, and the connection's costs are unknown.
    EXPECT_EQ(compressed, offset == 0 ? 1 : 0);
    FileTrailer t;
    ASSERT_EQ(out.size() - at, sizeof t);
    memcpy(&t, out.data() + at, sizeof t);
    EXPECT_EQ(t.magic, MAGIC_TRAILER);
    EXPECT_EQ(t.mode, 0100640u);
    EXPECT_EQ(t.mtime_sec, 1700000000);
    uint8_t whole[CONTENT_HASH_SIZE];
    content_hash_of(content.data(), content.size(), whole);
    EXPECT_EQ(memcmp(t.hash, whole, sizeof whole), 0);
  }
}

// The client resumes only from bytes it holds itself: it hashes its own first bytes and sends
// from the offset the verdict names when they match, from the first byte otherwise. Either way
// the receiver ends up with the source's bytes.
TEST(BigFileSender, ResumesOnlyFromAPrefixItHolds) {
  TempDir src;
  const std::string content = test::make_content(3 * MiB + 7, 12);
  test::write_file(src / "big", content);
  ASSERT_TRUE(test::set_mtime(src / "big", 1650000000, 5));
  WorkItem item{src / "big", "big", {.size = content.size()}};
  item.facts.mtime_sec = 1650000000;
  item.facts.mtime_nsec = 5;
  std::string other = content.substr(0, 2 * MiB + 100);
  other[77] ^= 1;
  struct Case {
    const char* name;
    std::string partial;  // what the receiver kept
    uint64_t offset;
  } cases[] = {
      {"partial file of the source's first bytes", content.substr(0, 2 * MiB + 100), 2 * MiB},
      {"partial file of other bytes", other, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    test::write_file(dest / partial_name("big", content.size(), 1650000000, 5), c.partial);
    UniqueFd dir(open(dest.path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    const PartialPrefix p = find_partial(dir.get(), "big", content.size(), 1650000000, 5);
    ASSERT_EQ(p.size, 2 * MiB);
    QueryVerdict v{VERDICT_PARTIAL, 0, p.size, {}};
    memcpy(v.partial_hash, p.hash, sizeof v.partial_hash);
    ContentHash prefix;
    const uint64_t offset = resume_offset(item, v, &prefix);
    EXPECT_EQ(offset, c.offset);

    LocalSession s(dest.path());
    greet(s);
    RunState run;
    Connection conn({&run, 0, /*quiet=*/true});
    conn.tcp.reset(dup(s.client_fd()));
    conn.caps = kResumeCaps;
    BatchBuffers buffers;
    ASSERT_EQ(send_big_file(conn, &buffers, item, offset, offset > 0 ? &prefix : nullptr),
              Outcome::kDone);
    EXPECT_EQ(run.resumed_files.load(), offset > 0 ? 1u : 0u);
    s.send(done_record());
    testing::internal::CaptureStdout();
    EXPECT_TRUE(conn.results.read(conn.stream(), true));
    testing::internal::GetCapturedStdout();
    EXPECT_FALSE(conn.results.any_failed());
    conn.tcp.reset();
    s.rest();
    EXPECT_TRUE(test::read_file(dest / "big") == content);
    EXPECT_EQ(partials(dest.path()), std::vector<std::string>{});
  }

  // Verdicts it never resumes from.
  const QueryVerdict partial{VERDICT_PARTIAL, 0, MiB, {}};
  QueryVerdict send = partial, past_end = partial;
  send.verdict = VERDICT_SEND;
  past_end.partial_size = content.size() + 1;
  WorkItem changed = item;
  changed.facts.mtime_nsec = 6;  // the walk saw another time: the receiver chose by that
  ContentHash prefix;
  content_hash_of(content.data(), MiB, send.partial_hash);
  memcpy(past_end.partial_hash, send.partial_hash, CONTENT_HASH_SIZE);
  QueryVerdict right = partial;
  memcpy(right.partial_hash, send.partial_hash, CONTENT_HASH_SIZE);
  EXPECT_EQ(resume_offset(item, right, &prefix), MiB);  // the control
  EXPECT_EQ(resume_offset(item, send, &prefix), 0u);
  EXPECT_EQ(resume_offset(item, past_end, &prefix), 0u);
  EXPECT_EQ(resume_offset(changed, right, &prefix), 0u);
}

// ---------------------------------------------------------------------------------------------
// The start-up sweep

TEST(PartialFile, SweepRemovesThoseUntouchedForAWeekThatNoOneWrites) {
  TempDir dest;
  const int64_t now = int64_t(time(nullptr));
  // A minute past the limit, so that the test does not depend on the exact second.
  const int64_t old = now - PARTIAL_STALE_AFTER_S - 60;
  // The 1 in the name is the source's time, in 1970. The sweep must go by the partial file's own
  // modification time instead, or `fresh` would be removed too.
  const std::string stale = dest / ("d/" + partial_name("a", 10, 1, 0));
  const std::string fresh = dest / ("d/" + partial_name("b", 10, 1, 0));
  const std::string held = dest / ("d/" + partial_name("c", 10, 1, 0));
  // It is as old as the stale one but lacks the three numbers, so it may be a user's file and must
  // stay.
  const std::string lookalike = dest / "d/.e.korrin-part.x";
  for (const std::string& path : {stale, fresh, held, lookalike}) {
    test::write_file(path, "some bytes");
    ASSERT_TRUE(test::set_mtime(path, path == fresh ? now : old, 0));
  }
  // A session resuming it right now holds its lock.
  UniqueFd writing(open(held.c_str(), O_RDWR | O_CLOEXEC));
  // The lock is held until the test ends, so a sweep that waited for it, instead of trying and
  // passing on, would hang here.
  ASSERT_EQ(flock(writing.get(), LOCK_EX), 0);
  std::atomic<bool> stop{false};
  StaleSweepResult r = remove_stale_temp_files(dest.path(), stop);
  EXPECT_EQ(r.partials_removed, 1u);
  // A file that is locked is skipped and does not count as a failure.
  EXPECT_EQ(r.failures, 0u);
  EXPECT_FALSE(test::exists(stale));
  EXPECT_TRUE(test::exists(fresh));
  EXPECT_TRUE(test::exists(held));
  EXPECT_TRUE(test::exists(lookalike));
}

// ---------------------------------------------------------------------------------------------
// The real programs

// A file of `size` bytes that takes little space: zeros, with 64 KiB of random bytes every
// 16 MiB, so that a piece out of place shows.
void make_spotted(const std::string& path, uint64_t size) {
  test::write_file(path, "");
  // Extending the empty file leaves a hole that reads as zeros, so 192 MiB need only twelve spots
  // of 64 KiB on disk.
  ASSERT_EQ(truncate(path.c_str(), off_t(size)), 0);
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CLOEXEC));
  // The seed is the spot's position in MiB: 0, 16, 32 and so on, so no two spots are seeded alike.
  // `size` must leave 64 KiB after the last spot's start, or the write would make the file longer
  // than asked.
  for (uint64_t at = 0; at < size; at += 16 * MiB) {
    const std::string spot = test::make_content(64 << 10, uint32_t(at / MiB));
    ASSERT_EQ(pwrite(fd.get(), spot.data(), spot.size(), off_t(at)), ssize_t(spot.size()));
  }
}

TEST(ResumeEndToEnd, ClientKilledInTheMiddleResumesOnTheNextRun) {
  TempDir src, dest;
  const uint64_t size = 192 * MiB;
  make_spotted(src / "big.bin", size);
  test::write_file(src / "small.txt", "sent in a batch");
  test::write_file(dest / "big.bin", "the old copy");
  test::ServerProcess server(dest.path());
  const std::vector<std::string> args = {"-h", "127.0.0.1", "-p", std::to_string(server.port()),
                                         "-s", src.path(), "-n", "1", "-c",
                                         // Its holes as zeros: holes would go too fast to cut.
                                         "--no-sparse"};
  {
    std::vector<std::string> argv = {CLIENT_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    test::Process client(argv);
    // Stopped once the partial file holds a few MiB, then killed: cut in the middle.
    ASSERT_TRUE(test::wait_until(
        [&] {
          auto found = partials(dest.path());
          return !found.empty() && stat_of(dest / found[0]).st_size >= off_t(4 * MiB);
        },
        60000))
        << server.process().out() << server.process().err();
    kill(client.pid(), SIGSTOP);
    kill(client.pid(), SIGKILL);
    client.wait(10000);
  }
  ASSERT_TRUE(test::wait_until(
      [&] {
        // A client killed with results unread in its socket resets the connection: no EOF.
        const std::string err = server.process().err();
        return err.find("large file chunk") != std::string::npos ||
               err.find("Unexpected socket EOF") != std::string::npos ||
               err.find("Socket read error") != std::string::npos;
      },
      30000))
      << server.process().out() << server.process().err();
  EXPECT_NE(server.process().out().find("Receiving (large file): big.bin"), std::string::npos);
  EXPECT_EQ(test::read_file(dest / "big.bin"), "the old copy");
  ASSERT_EQ(partials(dest.path()).size(), 1u);
  // The line comes as the session meets the cut; the session is over once the batch before it
  // is in place and the partial file is no longer locked. Until then a new session could not
  // resume it.
  ASSERT_TRUE(test::wait_until(
      [&] {
        if (!test::exists(dest / "small.txt")) return false;
        UniqueFd fd(open((dest / partials(dest.path())[0]).c_str(), O_RDONLY | O_CLOEXEC));
        return fd.valid() && flock(fd.get(), LOCK_EX | LOCK_NB) == 0;
      },
      30000));
  const off_t kept = stat_of(dest / partials(dest.path())[0]).st_size;
  EXPECT_LT(kept, off_t(size)) << "the whole file arrived: the client was not cut in the middle";

  test::RunResult run = test::run_client(args);
  EXPECT_EQ(run.status, 0) << run.err;
  uint64_t sent_files = 0, sent = 0, current = 0, resumed = 0, not_sent = 0;
  const size_t line = run.out.find("Files: ");
  ASSERT_NE(line, std::string::npos) << run.out;
  ASSERT_EQ(sscanf(run.out.c_str() + line,
                   "Files: %" SCNu64 " sent (%" SCNu64 " bytes), %" SCNu64
                   " already current (%*[0-9] bytes not sent), %" SCNu64 " resumed (%" SCNu64,
                   &sent_files, &sent, &current, &resumed, &not_sent),
            5)
      << run.out;
  // big.bin resumed from the whole MiB it kept; small.txt already current.
  EXPECT_EQ(sent_files, 1u);
  EXPECT_EQ(current, 1u);
  EXPECT_EQ(resumed, 1u);
  EXPECT_EQ(not_sent, uint64_t(kept) / MiB * MiB);
  EXPECT_EQ(sent, size - not_sent);
  EXPECT_NE(run.out.find("[thread] Sent (resumed from " + std::to_string(not_sent) +
                         " bytes): big.bin\n"),
            std::string::npos)
      << run.out;
  EXPECT_TRUE(test::wait_until(
      [&] {
        return server.process().out().find("Saved (resumed from " + std::to_string(not_sent) +
                                           " bytes): " + dest.path() + "/big.bin\n") !=
               std::string::npos;
      },
      10000))
      << server.process().out();
  EXPECT_TRUE(test::read_file(dest / "big.bin") == test::read_file(src / "big.bin"));
  EXPECT_EQ(partials(dest.path()), std::vector<std::string>{});
  EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace korrin
