// Metadata (CAP_META, CAP_OWNER): times, permission bits and owners of files, directories and
// symbolic links, on every way a file is stored by the receiver, and the entry records that
// carry directories and links. Against our server in this process with hand-made records, and
// between the real programs on loopback.
#include <fcntl.h>
#include <lz4.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "common/batch_format.h"
#include "common/checksum.h"
#include "common/entry_format.h"
#include "common/wire.h"
#include "local_session.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::bytes_of;
using test::conn_options;
using test::count_of;
using test::done_record;
using test::hello;
using test::LocalSession;
using test::parse_results;
using test::ServerProcess;
using test::TempDir;
using test::write_file;

using Results = std::map<uint64_t, std::pair<uint32_t, std::string>>;
using R = std::pair<uint32_t, std::string>;

constexpr uint32_t kMeta = CAP_RESULTS | CAP_META;

std::string entry(uint32_t kind, const std::string& name, uint32_t mode, int64_t sec, uint32_t nsec,
                  const std::string& target = "") {
  EntryFields e;
  e.kind = kind;
  e.name = name;
  e.facts.mode = mode;
  e.facts.mtime_sec = sec;
  e.facts.mtime_nsec = nsec;
  e.target = target;
  return encode_entry(e);
}

std::string dir_entry(const std::string& name, mode_t perms, int64_t sec, uint32_t nsec = 0) {
  return entry(ENTRY_DIR, name, S_IFDIR | perms, sec, nsec);
}

std::string link_entry(const std::string& name, const std::string& text, int64_t sec,
                       uint32_t nsec = 0) {
  return entry(ENTRY_LINK, name, S_IFLNK | 0777, sec, nsec, text);
}

// A file of a batch on a connection with CAP_META (and no hash): record, name, payload and a
// trailer with the file's mode and time.
struct MetaFile {
  std::string name;
  std::string content;
  uint32_t mode;
  int64_t sec;
  uint32_t nsec;
  bool lz4 = false;  // the payload is an LZ4 block
};

std::string batch_with_trailers(const std::vector<MetaFile>& files) {
  std::string s = bytes_of(make_batch_header(uint32_t(files.size()), 0, 0));
  for (const MetaFile& f : files) {
    FileRecord rec = make_file_record(
        uint32_t(f.name.size()), f.content.size(), f.mode,
        quick_checksum_buffer(reinterpret_cast<const unsigned char*>(f.content.data()),
                              f.content.size()));
    std::string payload = f.content;
    if (f.lz4) {
      std::string block(size_t(LZ4_compressBound(int(f.content.size()))), '\0');
      int n = LZ4_compress_default(f.content.data(), block.data(), int(f.content.size()),
                                   int(block.size()));
      EXPECT_GT(n, 0);
      EXPECT_LT(size_t(n), f.content.size()) << f.name << " does not compress";
      rec.compressed = 1;
      rec.comp_size = uint64_t(n);
      payload = block.substr(0, size_t(n));
    }
    FileTrailer t{};
    t.magic = MAGIC_TRAILER;
    t.length = TRAILER_LENGTH;
    t.mode = f.mode;
    t.mtime_sec = f.sec;
    t.mtime_nsec = f.nsec;
    s += bytes_of(rec) + f.name + payload + bytes_of(t);
  }
  return s;
}

// One session into `dest`: greets with `caps`, writes `bytes` and DONE, and returns the
// results the session wrote.
Results converse(const std::string& dest, const std::string& bytes, uint32_t caps = kMeta) {
  LocalSession s(dest);
  s.send(conn_options() + hello(caps));
  EXPECT_EQ(s.recv(sizeof(HelloRecord)).size(), sizeof(HelloRecord));
  s.send(bytes + done_record());
  return parse_results(s.rest());
}

struct stat lstat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(lstat(path.c_str(), &st), 0) << path << ": " << strerror(errno);
  return st;
}

// The permission bits and the modification time of `path`, not following a link.
void expect_meta(const std::string& path, mode_t perms, int64_t sec, uint32_t nsec) {
  SCOPED_TRACE(path);
  struct stat st = lstat_of(path);
  EXPECT_EQ(st.st_mode & 07777, perms);
  EXPECT_EQ(st.st_mtim.tv_sec, sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, long(nsec));
}

std::string link_text(const std::string& path) {
  char buf[PATH_MAX];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? "(not a link)" : std::string(buf, size_t(n));
}

// ---------------------------------------------------------------------------------------------
// Files: the trailer's mode and time on every way the receiver stores a file

TEST(ExtMetadata, TrailerModeAndTimeLandOnEveryWayAFileIsStored) {
  TempDir dest;
  const std::string same = "the same content on both sides";
  write_file(dest / "current.txt", same, 0600);
  write_file(dest / "replaced.bin", "an older copy", 0600);
  const ino_t current_inode = lstat_of(dest / "current.txt").st_ino;
  struct Case {
    MetaFile file;
    uint32_t status;
    const char* reason;
  } cases[] = {
      // Written from the read-ahead buffer.
      {{"small.txt", "small", 0100640, 1000000001, 1}, RESULT_STORED, ""},
      // Decoded from an LZ4 block; the sticky bit is kept.
      {{"packed.txt", test::make_content(20000, 1, true), 0101755, 1200000000, 999999999, true},
       RESULT_STORED,
       ""},
      // Set-ID bits only come with the owner: here the copy is the server's.
      {{"setid", "s", 0106755, 1250000000, 5}, RESULT_STORED, ""},
      // At least SPLICE_MIN bytes: spliced from the socket into the file.
      {{"big.bin", test::make_content((3 << 20) / 2, 2), 0100600, 1300000000, 500},
       RESULT_STORED,
       ""},
      {{"empty", "", 0100444, 0, 0}, RESULT_STORED, ""},
      {{"sub/dir/nested", "n", 0100755, 1400000000, 7}, RESULT_STORED, ""},
      // Replaces a copy whose permission bits differ: the sender's bits win.
      {{"replaced.bin", "newer", 0100644, 1500000000, 3}, RESULT_STORED, ""},
      // Current content: not rewritten, but the time and the bits are the sender's.
      {{"current.txt", same, 0100664, 1600000000, 123456789}, RESULT_CURRENT, ""},
      // Times before 1970 are negative seconds.
      {{"old.txt", "old", 0100644, -86400, 250}, RESULT_STORED, ""},
      // No instant has a billion nanoseconds: the file fails, nothing is stored.
      {{"bad-time", "never stored", 0100644, 1700000000, NSEC_PER_SEC},
       RESULT_FAILED,
       "Invalid modification time"},
  };
  std::vector<MetaFile> files;
  for (const auto& c : cases) files.push_back(c.file);
  // The umask must not reach the bits: a strict one shows it.
  const mode_t old_umask = umask(077);
  Results got = converse(dest.path(), batch_with_trailers(files));
  umask(old_umask);
  ASSERT_EQ(got.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.file.name);
    EXPECT_EQ(got[i], R(c.status, c.reason));
    const std::string path = dest / c.file.name;
    if (c.status == RESULT_FAILED) {
      EXPECT_FALSE(test::exists(path));
      continue;
    }
    EXPECT_EQ(test::read_file(path), c.file.content);
    expect_meta(path, c.file.mode & 01777, c.file.sec, c.file.nsec);
  }
  EXPECT_EQ(lstat_of(dest / "current.txt").st_ino, current_inode) << "rewritten";
  EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
}

// ---------------------------------------------------------------------------------------------
// Entry records

TEST(ExtEntries, EachEntryIsMadeKeptReplacedOrRefusedInStep) {
  TempDir dest;
  write_file(dest / "file-in-way", "f");
  write_file(dest / "dir-in-way/inner", "i");
  const int64_t t1 = 1100000000, t2 = 1200000000, t3 = 1300000000;
  struct Case {
    const char* name;
    std::string record;
    uint32_t status;
    const char* reason;
  } cases[] = {
      {"a directory the file made", dir_entry("new/deep", 0700, t1, 11), RESULT_STORED, ""},
      {"the parent made above gets its own bits", dir_entry("new", 0711, t2, 22), RESULT_STORED,
       ""},
      {"nothing to change", dir_entry("new", 0711, t2, 22), RESULT_CURRENT, ""},
      {"a link", link_entry("new/l", "../anywhere", t3, 33), RESULT_STORED, ""},
      {"the same link again", link_entry("new/l", "../anywhere", t3, 33), RESULT_CURRENT, ""},
      {"a link whose text changed is replaced", link_entry("new/l", "elsewhere", t3, 33),
       RESULT_STORED, ""},
      {"a link replaces a file", link_entry("file-in-way", "new", t3), RESULT_STORED, ""},
      // The link just made leads to a directory: it must not be followed to it.
      {"a directory where a link stands", dir_entry("file-in-way", 0755, t3), RESULT_FAILED,
       "Failed to make directory: File exists"},
      {"a link where a directory stands", link_entry("dir-in-way", "x", t3), RESULT_FAILED,
       "Failed to make symbolic link: Is a directory"},
      {"unknown kind", entry(9, "k", 0, t3, 0), RESULT_FAILED, "Unknown entry kind"},
      {"name that climbs out", dir_entry("../escape", 0755, t3), RESULT_FAILED,
       "Refused entry name outside the destination"},
      {"absolute name", dir_entry("/abs", 0755, t3), RESULT_FAILED,
       "Refused entry name outside the destination"},
      {"name ending in a dot", dir_entry("new/.", 0755, t3), RESULT_FAILED,
       "Refused entry name that names no entry"},
      {"empty name", dir_entry("", 0755, t3), RESULT_FAILED,
       "Refused entry name that names no entry"},
      {"link without text", link_entry("nolink", "", t3), RESULT_FAILED, "Link entry without text"},
      {"name with a NUL", dir_entry(std::string("a\0b", 3), 0755, t3), RESULT_FAILED,
       "NUL byte in entry name or link text"},
      {"no such time", dir_entry("late", 0755, t3, NSEC_PER_SEC), RESULT_FAILED,
       "Invalid modification time"},
  };
  // A file first, into the directory of the first entry: it is in place before the entry
  // sets the directory's time, which its rename would change.
  std::string bytes = batch_with_trailers({{"new/deep/first", "1", 0100600, t1, 0}});
  for (const auto& c : cases) bytes += c.record;
  // Numbers run on into a batch: the stream is still in step after every failure.
  bytes += batch_with_trailers({{"after.txt", "after", 0100600, t1, 0}});
  Results got = converse(dest.path(), bytes);
  ASSERT_EQ(got.size(), std::size(cases) + 2);
  EXPECT_EQ(got[0], R(RESULT_STORED, ""));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i + 1], R(cases[i].status, cases[i].reason));
  }
  EXPECT_EQ(got[std::size(cases) + 1], R(RESULT_STORED, ""));

  expect_meta(dest / "new/deep", 0700, t1, 11);
  EXPECT_EQ(lstat_of(dest / "new").st_mode & 07777, 0711u) << "changed through a link";
  EXPECT_EQ(link_text(dest / "new/l"), "elsewhere");
  expect_meta(dest / "new/l", 0777, t3, 33);
  EXPECT_EQ(link_text(dest / "file-in-way"), "new");
  EXPECT_EQ(test::read_file(dest / "dir-in-way/inner"), "i");
  EXPECT_EQ(test::read_file(dest / "after.txt"), "after");
  for (const char* absent : {"late", "nolink", "k", "a"}) {
    EXPECT_FALSE(test::exists(dest / absent)) << absent;
  }
  EXPECT_FALSE(test::exists(dest.path() + "/../escape"));
  EXPECT_EQ(test::temp_files(dest.path()), std::vector<std::string>{});
}

std::string hard_link_entry(const std::string& name, const std::string& first, int64_t sec,
                            uint32_t nsec = 0) {
  return entry(ENTRY_HARDLINK, name, S_IFREG | 0644, sec, nsec, first);
}

// Hard-link entries (CAP_HARDLINK): a further name of a file the run sent, made or kept in
// place, never of a file it did not send, nor through a link, nor outside the destination.
TEST(ExtEntries, EachHardLinkIsMadeKeptOrRefusedInStep) {
  TempDir root;
  const std::string dest = root / "dest";
  write_file(dest + "/in-way", "old");
  write_file(dest + "/dir-in-way/inner", "i");
  write_file(dest + "/stale", "an earlier run's copy");
  write_file(root / "outside", "not ours");
  ASSERT_EQ(symlink("sub", (dest + "/sub-link").c_str()), 0);
  const int64_t t1 = 1100000000, t2 = 1200000000;
  test::set_mtime(dest + "/stale", t2, 0);
  struct Case {
    const char* name;
    std::string record;
    uint32_t status;
    const char* reason;
  } cases[] = {
      {"a name in another directory", hard_link_entry("other/b", "sub/a", t1, 7), RESULT_STORED,
       ""},
      {"a name beside it", hard_link_entry("sub/c", "sub/a", t1, 7), RESULT_STORED, ""},
      {"again: linked already", hard_link_entry("other/b", "sub/a", t1, 7), RESULT_CURRENT, ""},
      {"a file in the way is replaced", hard_link_entry("in-way", "sub/a", t1, 7), RESULT_STORED,
       ""},
      {"a directory in the way", hard_link_entry("dir-in-way", "sub/a", t1, 7), RESULT_FAILED,
       "Failed to make hard link: Is a directory"},
      // What stands there is not what this run sent: another time, or nothing.
      {"a file of another time", hard_link_entry("to-stale", "stale", t1, 7), RESULT_FAILED,
       "Linked file stale is not in place"},
      {"a file that did not arrive", hard_link_entry("to-missing", "missing", t1, 7),
       RESULT_FAILED, "Linked file missing is not in place"},
      {"a symbolic link is no file", hard_link_entry("to-link", "sub-link", t1, 7), RESULT_FAILED,
       "Linked file sub-link is not in place"},
      {"a file reached through a link", hard_link_entry("via-link", "sub-link/a", t1, 7),
       RESULT_FAILED, "Failed to look up the linked file: Too many levels of symbolic links"},
      {"a name reached through a link", hard_link_entry("sub-link/planted", "sub/a", t1, 7),
       RESULT_FAILED, "Failed to create parent directory path: Too many levels of symbolic links"},
      {"a file outside", hard_link_entry("escape", "../outside", t1), RESULT_FAILED,
       "Refused entry name outside the destination (linked file)"},
      {"an absolute file", hard_link_entry("abs", "/etc/passwd", t1), RESULT_FAILED,
       "Refused entry name outside the destination (linked file)"},
      {"a name outside", hard_link_entry("../escape", "sub/a", t1, 7), RESULT_FAILED,
       "Refused entry name outside the destination"},
      {"a server's own file", hard_link_entry("own", ".x.korrin-tmp.1.1", t1), RESULT_FAILED,
       "Refused entry name reserved for the server's own files (linked file)"},
      {"without its file", entry(ENTRY_HARDLINK, "empty", 0100644, t1, 0), RESULT_FAILED,
       "Hard link entry without its file"},
  };
  std::string bytes = batch_with_trailers({{"sub/a", "linked", 0100640, t1, 7}});
  for (const auto& c : cases) bytes += c.record;
  bytes += batch_with_trailers({{"after.txt", "after", 0100600, t1, 0}});
  Results got = converse(dest, bytes, kMeta | CAP_HARDLINK);
  ASSERT_EQ(got.size(), std::size(cases) + 2);
  EXPECT_EQ(got[0], R(RESULT_STORED, ""));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(got[i + 1], R(cases[i].status, cases[i].reason));
  }
  EXPECT_EQ(got[std::size(cases) + 1], R(RESULT_STORED, ""));

  const struct stat a = lstat_of(dest + "/sub/a");
  EXPECT_EQ(a.st_nlink, 4u);
  for (const char* name : {"other/b", "sub/c", "in-way"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(lstat_of(dest + "/" + name).st_ino, a.st_ino);
  }
  EXPECT_EQ(test::read_file(dest + "/dir-in-way/inner"), "i");
  EXPECT_EQ(lstat_of(root / "outside").st_nlink, 1u);
  EXPECT_EQ(lstat_of(dest + "/stale").st_nlink, 1u);
  for (const char* absent : {"to-stale", "to-missing", "to-link", "via-link", "sub/planted",
                             "escape", "abs", "own", "empty"}) {
    EXPECT_FALSE(test::exists(dest + "/" + absent)) << absent;
  }
  EXPECT_FALSE(test::exists(root / "escape"));
  EXPECT_EQ(test::temp_files(dest), std::vector<std::string>{});

  // Without the bit agreed, the same record makes nothing, in step.
  got = converse(dest, hard_link_entry("unasked", "sub/a", t1, 7) +
                           batch_with_trailers({{"after2.txt", "a", 0100600, t1, 0}}));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], R(RESULT_FAILED, "Hard link entry without the hard-link extension"));
  EXPECT_EQ(got[1], R(RESULT_STORED, ""));
  EXPECT_FALSE(test::exists(dest + "/unasked"));
}

TEST(ExtEntries, RecordsThatCannotBeFramedEndTheSession) {
  // What would follow a record that can be framed.
  const std::string more = dir_entry("after", 0755, 1) + done_record();
  struct Case {
    const char* name;
    uint32_t caps;
    std::string bytes;  // after the greeting
  } cases[] = {
      {"length below the fixed fields", kMeta,
       bytes_of(ExtHeader{MAGIC_ENTRY, ENTRY_FIXED_LENGTH - 1}) +
           std::string(ENTRY_FIXED_LENGTH - 1, '\0') + more},
      {"length past the bound", kMeta,
       bytes_of(ExtHeader{MAGIC_ENTRY, ENTRY_MAX_LENGTH + 1}) +
           std::string(ENTRY_MAX_LENGTH + 1, '\0') + more},
      {"cut short by the end of the stream", kMeta, dir_entry("cut", 0755, 1).substr(0, 30)},
      // Without CAP_META agreed, XENT is no command at all.
      {"metadata not agreed", CAP_RESULTS, dir_entry("unasked", 0755, 1) + more},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    LocalSession s(dest.path());
    s.send(conn_options() + hello(c.caps));
    ASSERT_EQ(s.recv(sizeof(HelloRecord)).size(), sizeof(HelloRecord));
    s.send(c.bytes);
    EXPECT_EQ(s.rest(), "") << "no result: the session ended at the record";
    EXPECT_EQ(test::list_tree(dest.path()), std::vector<std::string>{});
  }
}

// A link an entry makes is only ever made: a later file, directory or link whose path goes
// through it fails, and whatever the link leads to is neither written nor changed.
TEST(ExtEntries, ALinkNeverLeadsALaterEntryOutOfTheDestination) {
  for (const auto& resolution : test::RESOLUTIONS) {
    SCOPED_TRACE(resolution.name);
    test::UseResolution use(resolution);
    test::LinkedDestination t;  // dest/a and dest/d/l lead to `outside`
    const struct stat outside_before = lstat_of(t.outside);
    const std::string via_link =
        "Failed to create parent directory path: Too many levels of symbolic links";
    struct Case {
      const char* name;
      std::string bytes;
      uint32_t status;
      std::string reason;
    } cases[] = {
        {"absolute link to outside", link_entry("x", t.outside, 1), RESULT_STORED, ""},
        {"relative link to outside", link_entry("d/y", "../../outside", 1), RESULT_STORED, ""},
        {"file below the absolute link", batch_with_trailers({{"x/escaped", "no", 0100644, 1, 0}}),
         RESULT_FAILED, via_link},
        {"file below a planted link", batch_with_trailers({{"a/escaped", "no", 0100644, 1, 0}}),
         RESULT_FAILED, via_link},
        {"directory below the link", dir_entry("x/sub", 0755, 1), RESULT_FAILED, via_link},
        {"link below the relative link", link_entry("d/y/l2", "/", 1), RESULT_FAILED, via_link},
        {"link below a planted link", link_entry("d/l/z", "/", 1), RESULT_FAILED, via_link},
        // Its mode and time would land on `outside` if the link were followed.
        {"directory entry on a planted link", dir_entry("a", 0700, 1), RESULT_FAILED,
         "Failed to make directory: File exists"},
    };
    std::string bytes;
    for (const auto& c : cases) bytes += c.bytes;
    Results got = converse(t.dest, bytes);
    ASSERT_EQ(got.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      SCOPED_TRACE(cases[i].name);
      EXPECT_EQ(got[i], R(cases[i].status, cases[i].reason));
    }
    EXPECT_EQ(test::list_tree(t.root.path()), t.tree_with({"x", "d/y"}));
    EXPECT_EQ(link_text(t.dest + "/x"), t.outside);
    const struct stat outside_after = lstat_of(t.outside);
    EXPECT_EQ(outside_after.st_mode, outside_before.st_mode);
    EXPECT_EQ(outside_after.st_mtim.tv_sec, outside_before.st_mtim.tv_sec);
    EXPECT_EQ(outside_after.st_mtim.tv_nsec, outside_before.st_mtim.tv_nsec);
  }
}

// ---------------------------------------------------------------------------------------------
// The real programs

// How an entry of a tree reads, for comparing trees: its type, permission bits, modification
// time to the nanosecond, owner, and a link's text.
std::string describe(const struct stat& st, const std::string& path) {
  char buf[128];
  snprintf(buf, sizeof buf, "%c %04o %lld.%09ld %u:%u",
           S_ISDIR(st.st_mode)   ? 'd'
           : S_ISLNK(st.st_mode) ? 'l'
           : S_ISREG(st.st_mode) ? 'f'
                                 : '?',
           unsigned(st.st_mode & 07777), static_cast<long long>(st.st_mtim.tv_sec),
           st.st_mtim.tv_nsec, unsigned(st.st_uid), unsigned(st.st_gid));
  std::string d = buf;
  if (S_ISLNK(st.st_mode)) d += " -> " + link_text(path);
  return d;
}

// Every entry below `dir` (not `dir` itself), described; `leave_out` is not listed.
std::map<std::string, std::string> snapshot(const std::string& dir,
                                            const std::string& leave_out = "") {
  std::map<std::string, std::string> out;
  for (const std::string& rel : test::list_tree(dir)) {
    if (rel != leave_out) out[rel] = describe(lstat_of(dir + "/" + rel), dir + "/" + rel);
  }
  return out;
}

// Sets the modification time of `path` without following a link.
void set_mtime(const std::string& path, int64_t sec, long nsec) {
  KernelTime times[2] = {{0, UTIME_OMIT}, {time_t(sec), nsec}};
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A source tree with what a copy must keep: odd permission bits on files and directories,
// nested empty directories, links of every sort, a FIFO, and files that take each of the
// client's ways (read whole, compressed, sent by sendfile), all with their own time to the
// nanosecond.
struct MetaTree {
  TempDir root;
  const std::string src = root / "src";
  MetaTree() {
    write_file(src + "/plain.txt", "plain", 0644);
    write_file(src + "/secret", "s", 0600);
    write_file(src + "/tool", "#!/bin/sh\n", 04755);
    write_file(src + "/packed.txt", test::make_content(200000, 1, true), 0640);
    write_file(src + "/big.bin", test::make_content(5 << 20, 2), 0644);
    write_file(src + "/deep/er/file", "x", 0644);
    write_file(src + "/exec-only/inside", "y", 0644);
    std::filesystem::create_directories(src + "/empty/nested/leaf");
    std::filesystem::create_directories(src + "/shared");
    if (chmod((src + "/exec-only").c_str(), 0711) != 0 ||
        chmod((src + "/empty/nested/leaf").c_str(), 0700) != 0 ||
        chmod((src + "/shared").c_str(), 02775) != 0 ||
        symlink("plain.txt", (src + "/rel-link").c_str()) != 0 ||
        symlink("/nonexistent/abs", (src + "/abs-link").c_str()) != 0 ||
        symlink("missing", (src + "/deep/dangling").c_str()) != 0 ||
        symlink("deep", (src + "/dir-link").c_str()) != 0 ||
        mkfifo((src + "/pipe").c_str(), 0644) != 0) {
      throw std::runtime_error("cannot build the tree");
    }
    // Every entry its own time; directories last, the deepest first, as their contents
    // were made before.
    int64_t sec = 1000000000;
    long nsec = 1;
    for (const char* rel :
         {"plain.txt", "secret", "tool", "packed.txt", "big.bin", "deep/er/file",
          "exec-only/inside", "rel-link", "abs-link", "deep/dangling", "dir-link",
          "empty/nested/leaf", "empty/nested", "deep/er", "empty", "deep", "exec-only", "shared"}) {
      set_mtime(src + "/" + rel, sec += 86401, nsec = nsec * 7 % 999999937);
    }
  }
  // Its regular files, and its directories and links (the FIFO is not copied).
  static constexpr size_t kFiles = 7;
  size_t entries() const { return snapshot(src, "pipe").size() - kFiles; }
  // What a copy without --owner reads like: the source without the FIFO, and tool without its
  // set-user-ID bit.
  std::map<std::string, std::string> expected_copy() const {
    std::map<std::string, std::string> want = snapshot(src, "pipe");
    std::string& tool = want["tool"];
    const size_t at = tool.find(" 4755 ");
    if (at != std::string::npos) tool.replace(at, 6, " 0755 ");
    return want;
  }
};

std::vector<std::string> client_args(int port, const std::string& src) {
  return {"-h", "127.0.0.1", "-p", std::to_string(port), "-s", src, "-n", "3"};
}

TEST(ExtMetadataEndToEnd, ATreeArrivesAsItIsAndAgainFindsItCurrent) {
  MetaTree tree;
  TempDir dest;
  ServerProcess server(dest.path());
  const auto args = client_args(server.port(), tree.src);
  const std::string files = std::to_string(MetaTree::kFiles);
  const std::string entries = std::to_string(tree.entries());
  test::RunResult run = test::run_client(args);
  EXPECT_EQ(run.status, 0) << run.err;
  // The FIFO is passed over, said once, and no failure.
  EXPECT_EQ(run.err, "Passed over " + tree.src + "/pipe: a FIFO is not copied\n");
  // Files are counted as files: those sent are those stored.
  EXPECT_NE(run.out.find("=== Sync complete: " + files + " files, "), std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("; " + files + " stored, 0 already current, 0 failed on the receiver; "
                         "directories and links: " + entries + " stored, 0 already current, 0 "
                         "failed ==="),
            std::string::npos)
      << run.out;
  EXPECT_EQ(snapshot(dest.path()), tree.expected_copy());
  for (const char* f : {"packed.txt", "big.bin", "tool"}) {
    EXPECT_TRUE(test::read_file(dest / f) == test::read_file(tree.src + "/" + f)) << f;
  }

  // Again: every file, link and directory is current, and nothing is rewritten.
  const ino_t big_inode = lstat_of(dest / "big.bin").st_ino;
  run = test::run_client(args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("=== Sync complete: 0 files, 0 bytes, "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("; 0 stored, " + files + " already current, 0 failed on the receiver; "
                         "directories and links: 0 stored, " + entries + " already current, 0 "
                         "failed ==="),
            std::string::npos)
      << run.out;
  EXPECT_EQ(snapshot(dest.path()), tree.expected_copy());

  // A file whose content is the same but whose time and bits are not: current, not rewritten,
  // and the new time and bits land on it.
  ASSERT_EQ(chmod((tree.src + "/big.bin").c_str(), 0664), 0);
  set_mtime(tree.src + "/big.bin", 1700000000, 424242424);
  run = test::run_client(args);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.out.find("[thread] Already current: big.bin\n"), std::string::npos) << run.out;
  EXPECT_EQ(lstat_of(dest / "big.bin").st_ino, big_inode);
  expect_meta(dest / "big.bin", 0664, 1700000000, 424242424);
  EXPECT_EQ(snapshot(dest.path()), tree.expected_copy());
}

// A copy in the destination that is a hard link to a file elsewhere (here outside it, private
// and root's when the test is) must not let a run change that file: wherever the sender's
// metadata differs from the copy's, on whichever way the receiver finds the copy current, a
// new file takes the copy's name, and the other name keeps its content, bits, owner and time.
// A linked copy that needs no change keeps its link.
TEST(ExtMetadataEndToEnd, AHardLinkedCopyIsReplacedNotChangedInPlace) {
  const bool root = geteuid() == 0;
  const std::string content = test::make_content(5000, 3);
  constexpr int64_t T0 = 1500000000;
  constexpr long N0 = 123456789;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    mode_t mode;    // the source file's permission bits
    int64_t sec;    // and time
    uid_t uid = 0;  // and owner, with --owner (as root only)
  } cases[] = {
      // Current by size and time: the query's answer would apply the bits.
      {"same size and time, other bits", {}, 0666, T0},
      // Sent, and found the same on arrival: the trailer's time and bits would land on it.
      {"same content, a new time", {}, 0640, T0 + 60},
      // Current by content hash: the query's answer would apply time and bits.
      {"--checksum, a new time and bits", {"--checksum"}, 0777, T0 + 60},
      // The owner first, then bits the kept owner makes dangerous.
      {"--owner, same size and time", {"--owner"}, 04777, T0, 12345},
      {"--checksum --owner, a new time", {"--checksum", "--owner"}, 04777, T0 + 60, 12345},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool owner = c.uid != 0;
    if (owner && !root) continue;  // owners can only be given away by root
    TempDir root_dir;
    const std::string outside = root_dir / "outside", dest = root_dir / "dest";
    const std::string src = root_dir / "src";
    write_file(outside + "/secret", content, 0640);
    write_file(outside + "/kept", "never changes", 0640);
    set_mtime(outside + "/secret", T0, N0);
    set_mtime(outside + "/kept", T0, N0);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(link((outside + "/secret").c_str(), (dest + "/f").c_str()), 0);
    ASSERT_EQ(link((outside + "/kept").c_str(), (dest + "/same").c_str()), 0);
    write_file(src + "/f", content, c.mode);
    write_file(src + "/same", "never changes", 0640);
    if (owner) {
      ASSERT_EQ(chown((src + "/f").c_str(), c.uid, c.uid), 0);
    }
    ASSERT_EQ(chmod((src + "/f").c_str(), c.mode), 0);  // after the change of owner
    set_mtime(src + "/f", c.sec, N0);
    set_mtime(src + "/same", T0, N0);
    const struct stat outside_before = lstat_of(outside + "/secret");

    ServerProcess server(dest);
    auto args = client_args(server.port(), src);
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    for (int run = 0; run < 2; ++run) {  // the second run finds everything current
      SCOPED_TRACE(run == 0 ? "first run" : "second run");
      const test::RunResult r = test::run_client(args);
      EXPECT_EQ(r.status, 0) << r.err;

      const struct stat out = lstat_of(outside + "/secret");
      EXPECT_EQ(out.st_ino, outside_before.st_ino);
      EXPECT_EQ(describe(out, ""), describe(outside_before, "")) << "changed through the link";
      EXPECT_EQ(out.st_nlink, 1u) << "the destination's name still leads to it";
      EXPECT_TRUE(test::read_file(outside + "/secret") == content);

      const struct stat copy = lstat_of(dest + "/f");
      EXPECT_EQ(describe(copy, ""), describe(lstat_of(src + "/f"), ""));
      EXPECT_TRUE(test::read_file(dest + "/f") == content);
      EXPECT_EQ(lstat_of(dest + "/same").st_ino, lstat_of(outside + "/kept").st_ino)
          << "a linked copy that is current keeps its link";
    }
    EXPECT_EQ(test::temp_files(dest), std::vector<std::string>{});
  }
}

// The same for a symbolic link that is a hard link to a link elsewhere: an entry with the same
// text but another time replaces it rather than change the other name's time.
TEST(ExtEntries, AHardLinkedLinkIsReplacedNotChangedInPlace) {
  TempDir root_dir;
  const std::string outside = root_dir / "outside", dest = root_dir / "dest";
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
  for (const char* name : {"changed", "current"}) {
    const std::string there = outside + "/" + name;
    ASSERT_EQ(symlink("text", there.c_str()), 0);
    set_mtime(there, 1100000000, 5);
    // A hard link to the link itself, not to what it names.
    ASSERT_EQ(linkat(AT_FDCWD, there.c_str(), AT_FDCWD, (dest + "/" + name).c_str(), 0), 0);
  }
  const struct stat before = lstat_of(outside + "/changed");
  const Results got = converse(dest, link_entry("changed", "text", 1200000000, 7) +
                                         link_entry("current", "text", 1100000000, 5));
  EXPECT_EQ(got, (Results{{0, R(RESULT_STORED, "")}, {1, R(RESULT_CURRENT, "")}}));
  const struct stat after = lstat_of(outside + "/changed");
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec) << "changed through the link";
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_nlink, 1u);
  EXPECT_EQ(link_text(dest + "/changed"), "text");
  expect_meta(dest + "/changed", 0777, 1200000000, 7);
  EXPECT_EQ(lstat_of(dest + "/current").st_ino, lstat_of(outside + "/current").st_ino);
  EXPECT_EQ(test::temp_files(dest), std::vector<std::string>{});
}

TEST(ExtMetadataEndToEnd, OwnersTravelWithOwnerToARootServer) {
  if (geteuid() != 0) GTEST_SKIP() << "owners can only be given away by root";
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    uid_t uid;  // what the copies are owned by
    gid_t gid;
    mode_t file_perms;
  } cases[] = {
      // The owner is changed before the bits are set: a change of owner clears set-ID bits.
      {"--owner", {"--owner"}, 1234, 5678, 06750},
      // Set-ID bits would hand out the server's rights: dropped without the owner.
      {"without --owner, the server's own", {}, 0, 0, 0750},
  };
  TempDir src;
  write_file(src / "dir/file", "owned");
  ASSERT_EQ(symlink("file", (src / "dir/link").c_str()), 0);
  for (const char* rel : {"dir/file", "dir/link", "dir"}) {
    ASSERT_EQ(lchown((src / rel).c_str(), 1234, 5678), 0) << rel;
  }
  // After the change of owner, which would have cleared them.
  ASSERT_EQ(chmod((src / "dir/file").c_str(), 06750), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    ServerProcess server(dest.path());
    auto args = client_args(server.port(), src.path());
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    test::RunResult run = test::run_client(args);
    EXPECT_EQ(run.status, 0) << run.err;
    for (const char* rel : {"dir/file", "dir/link", "dir"}) {
      struct stat st = lstat_of(dest / rel);
      EXPECT_EQ(st.st_uid, c.uid) << rel;
      EXPECT_EQ(st.st_gid, c.gid) << rel;
    }
    EXPECT_EQ(lstat_of(dest / "dir/file").st_mode & 07777, c.file_perms);
  }
}

}  // namespace
}  // namespace korrin
