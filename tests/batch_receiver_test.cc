// The batch receiver fed byte streams over a socket pair (and, for the worked example, the real
// server): what lands on disk, what is refused or skipped, and that the stream stays in step.
#include "server/batch_receiver.h"

#include <fcntl.h>
#include <lz4.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/checksum.h"
#include "common/wire.h"
#include "server/decode_budget.h"
#include "server/destination.h"
#include "server/existing_copy.h"
#include "server/flusher.h"
#include "server/payload_reader.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::Batch;
using test::bytes_of;
using test::checksum_of;
using test::current_umask;
using test::lz4_block;
using test::TempDir;

// Follows every batch on the stream: whoever reads it after the batch proves the receiver
// consumed exactly the batch's bytes.
const std::string NEXT = "NEXT";

struct Received {
  Outcome result;
  uint32_t count = UINT32_MAX;
  std::string after;  // what the stream still held when receive_batch returned
  std::string out;
  std::string err;
};

// A pause of the writer: once the first `at` bytes of the stream are sent and the receiver has
// read them all, `then` runs, and the rest follows.
struct Pause {
  size_t at;
  std::function<void()> then;
};

// Waits up to 20 s until the receiving end `fd` holds no byte that was not read.
void wait_until_read(int fd) {
  int unread = 1;
  for (int i = 0; i < 20000 && ioctl(fd, FIONREAD, &unread) == 0 && unread > 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(unread, 0) << "the receiver stopped reading";
}

// Writes `stream` (and NEXT unless `cut`) into one end of a socket pair and runs receive_batch
// on the other with a flusher of its own and `dest` (an existing directory) as the
// destination, until the batch's files are in place; the writer closes its side, so every
// read ends.
Received receive(const std::string& dest, const std::string& stream, uint32_t mode = MAGIC_SYNC,
                 bool cut = false, const Pause* pause = nullptr, DecodeBudget* decode = nullptr) {
  Received r;
  Destination destination;
  if (destination.open(dest) != 0) {
    ADD_FAILURE() << "cannot open the destination " << dest;
    return r;
  }
  UniqueFd ours, theirs;
  test::socket_pair(&ours, &theirs);
  timeval tv{20, 0};  // a stuck receiver fails the test instead of hanging it
  setsockopt(theirs.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::thread writer([&] {
    std::string all = cut ? stream : stream + NEXT;
    size_t first = pause ? std::min(pause->at, all.size()) : 0;
    writen(ours.get(), all.data(), first);
    if (pause) {
      wait_until_read(theirs.get());
      pause->then();
    }
    writen(ours.get(), all.data() + first, all.size() - first);
    ::shutdown(ours.get(), SHUT_WR);
  });
  Flusher flusher;
  EXPECT_EQ(flusher.start(), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  {
    PayloadReader in{Stream(theirs.get())};
    SessionGroups groups(flusher);
    r.result = receive_batch(in, destination, mode, groups, &r.count, {}, decode);
    EXPECT_EQ(in.buffered(), 0u);  // nothing of the next command was read ahead
    groups.finish();
  }
  r.err = testing::internal::GetCapturedStderr();
  r.out = testing::internal::GetCapturedStdout();
  char buf[4096];
  for (ssize_t n; (n = ::read(theirs.get(), buf, sizeof buf)) > 0;) r.after.append(buf, size_t(n));
  writer.join();
  return r;
}

struct stat stat_of(const std::string& path) {
  struct stat st{};
  stat(path.c_str(), &st);
  return st;
}

// Leaves `path` with an old mtime, so that a rewrite shows.
void age(const std::string& path) {
  struct timeval times[2] = {{946684800, 0}, {946684800, 0}};
  utimes(path.c_str(), times);
}

bool same_file_untouched(const struct stat& before, const std::string& path) {
  struct stat now = stat_of(path);
  return now.st_ino == before.st_ino && now.st_mtim.tv_sec == before.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == before.st_mtim.tv_nsec;
}

TEST(BatchReceiverTest, StoresBatches) {
  const mode_t mask = current_umask();
  const std::string text = test::make_content(100000, 1, true);
  const std::string noise = test::make_content(70000, 2);
  const std::string large = test::make_content(5 << 20, 3);     // spliced to the file
  const std::string odd = test::make_content((1 << 20) + 12345, 4);
  FileRecord comp_zero{};  // compressed 1 but comp_size 0: the payload is raw
  comp_zero.name_len = 4;
  comp_zero.file_size = 5;
  comp_zero.mode = 0100644;
  comp_zero.compressed = 1;
  FileRecord comp_two = comp_zero;  // only 1 means compressed
  comp_two.compressed = 2;
  comp_two.comp_size = 3;

  struct Case {
    const char* name;
    Batch batch;
    std::vector<std::pair<std::string, std::string>> files;  // expected name and content
  } cases[] = {
      {"compressed and raw mixed",
       Batch().lz4("t/text", text).raw("noise", noise).lz4("t/again", text).raw("empty", ""),
       {{"t/text", text}, {"noise", noise}, {"t/again", text}, {"empty", ""}}},
      {"compressed without a block size, or not 1, is raw",
       Batch().file(comp_zero, "zero", "hello").file(comp_two, "two2", "world"),
       {{"zero", "hello"}, {"two2", "world"}}},
      {"empty batch", Batch(), {}},
      {"large raw payloads between small files",
       Batch().raw("a", "before").raw("big", large).raw("odd", odd).raw("b", "after"),
       {{"a", "before"}, {"big", large}, {"odd", odd}, {"b", "after"}}},
      {"64 files", [] {
         Batch b;
         for (int i = 0; i < 64; ++i) b.raw("many/" + std::to_string(i), std::to_string(i));
         return b;
       }(),
       {{"many/0", "0"}, {"many/63", "63"}}},
      // More directories than a group may hold open: the batch goes over in several groups.
      {"64 files, each in a directory of its own", [] {
         Batch b;
         for (int i = 0; i < 64; ++i) b.raw("dirs/" + std::to_string(i) + "/f", std::to_string(i));
         return b;
       }(),
       {{"dirs/0/f", "0"}, {"dirs/16/f", "16"}, {"dirs/17/f", "17"}, {"dirs/63/f", "63"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    std::string stream = c.batch.bytes();
    Received r = receive(dest.path(), stream);
    EXPECT_EQ(r.result, Outcome::kDone);
    uint32_t count;
    memcpy(&count, stream.data(), sizeof count);
    EXPECT_EQ(r.count, count);
    EXPECT_EQ(r.after, NEXT);
    EXPECT_EQ(r.err, "");
    for (const auto& [name, content] : c.files) {
      EXPECT_EQ(test::read_file(dest / name), content) << name;
      EXPECT_EQ(stat_of(dest / name).st_mode & 07777, 0644 & ~mask) << name;
    }
  }
}

// A group spanning two file systems is flushed on each: files on both are stored. Needs a
// tmpfs mounted below the destination, so it runs only where mounting is allowed.
TEST(BatchReceiverTest, GroupOnTwoFileSystems) {
  TempDir dest;
  ASSERT_EQ(mkdir((dest / "mnt").c_str(), 0755), 0);
  if (mount("korrin-test", (dest / "mnt").c_str(), "tmpfs", 0, "size=1m") != 0) {
    GTEST_SKIP() << "cannot mount a tmpfs here: " << strerror(errno);
  }
  struct Unmount {
    std::string at;
    ~Unmount() { umount2(at.c_str(), MNT_DETACH); }
  } unmount{dest / "mnt"};
  Batch b;
  std::vector<std::string> names;
  for (int i = 0; i < 6; ++i) {
    names.push_back((i % 3 == 0 ? "mnt/" : "top/") + std::to_string(i));
    b.raw(names.back(), "content " + names.back());
  }
  Received r = receive(dest.path(), b.bytes());
  EXPECT_EQ(r.after, NEXT);
  EXPECT_EQ(r.err, "");
  for (const std::string& name : names) {
    EXPECT_EQ(test::read_file(dest / name), "content " + name) << name;
  }
  EXPECT_TRUE(test::temp_files(dest.path()).empty());
}

TEST(BatchReceiverTest, PermissionBits) {
  TempDir dest;
  const mode_t mask = current_umask();
  test::write_file(dest / "kept", "old", 0600);
  Received r =
      receive(dest.path(), Batch().raw("suid", "x", 0104755).raw("kept", "new", 0100777).bytes());
  EXPECT_EQ(r.after, NEXT);
  // Nine permission bits less the umask for a new file, never set-user-ID.
  EXPECT_EQ(stat_of(dest / "suid").st_mode & 07777, 0755 & ~mask);
  // An existing file keeps its own.
  EXPECT_EQ(test::read_file(dest / "kept"), "new");
  EXPECT_EQ(stat_of(dest / "kept").st_mode & 07777, 0600u);
}

// In a sync session a current copy (size and quick checksum) is left alone; otherwise, and
// always in a raw session, the file is rewritten.
TEST(BatchReceiverTest, SkipsCurrentCopiesOnlyInSyncSessions) {
  const std::string content = "the same content";
  const std::string other = "not same content";  // same size, other checksum
  ASSERT_EQ(content.size(), other.size());
  struct Case {
    const char* name;
    uint32_t mode;
    std::string sent;
    bool skipped;
  } cases[] = {
      {"sync, current copy", MAGIC_SYNC, content, true},
      {"raw, identical copy rewritten", MAGIC_RAW, content, false},
      {"sync, same size other content", MAGIC_SYNC, other, false},
      {"sync, other size", MAGIC_SYNC, content + "!", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    test::write_file(dest / "f", content);
    test::write_file(dest / "empty", "");
    age(dest / "f");
    age(dest / "empty");
    struct stat before = stat_of(dest / "f");
    struct stat empty_before = stat_of(dest / "empty");
    uint64_t sum = c.mode == MAGIC_RAW ? 0 : checksum_of(c.sent);
    Batch batch = Batch().raw("f", c.sent, 0100644, sum).raw("empty", "").raw("g", "next");
    Received r = receive(dest.path(), batch.bytes(), c.mode);
    EXPECT_EQ(r.after, NEXT);
    EXPECT_EQ(test::read_file(dest / "f"), c.sent);
    EXPECT_EQ(same_file_untouched(before, dest / "f"), c.skipped);
    // An empty copy is current in any sync session: both checksums are 0.
    EXPECT_EQ(same_file_untouched(empty_before, dest / "empty"), c.mode != MAGIC_RAW);
    EXPECT_EQ(test::read_file(dest / "g"), "next");
  }
}

// A copy of the same size and quick checksum is kept only when the payload holds the same
// bytes to the last; any difference stores the sent content. The checksum samples only the head
// and the tail, so a change between them (the middle of a large file) is a real case; for a
// change in the first or last byte the record carries the old copy's checksum, which takes the
// payload through the comparison all the same. Payloads of every kind: read ahead whole,
// compressed (compared in memory, once as one read of the copy, once in chunks), and large
// (compared chunk by chunk from the stream, where it would otherwise be spliced).
TEST(BatchReceiverTest, SyncKeepsOnlyByteIdenticalCopies) {
  struct Kind {
    const char* name;
    size_t size;
    bool compressed;
  } kinds[] = {
      {"read ahead", 20000, false},
      {"compressed, small", 20000, true},
      {"compressed, large", 300000, true},
      {"large", (1 << 20) + 4097, false},
  };
  for (const Kind& k : kinds) {
    const std::string old = test::make_content(k.size, 11, k.compressed);
    struct Change {
      const char* name;
      size_t at;      // first byte changed
      size_t length;  // bytes changed (none: the same content)
    };
    std::vector<Change> changes = {
        {"same content", 0, 0},
        {"first byte", 0, 1},
        {"7 bytes in the middle", k.size / 2, 7},
        {"last byte", k.size - 1, 1},
    };
    if (k.size > COPY_CHUNK) {
      changes.push_back({"last byte of the first chunk", COPY_CHUNK - 1, 1});
      changes.push_back({"first byte of the second chunk", COPY_CHUNK, 1});
    }
    for (const Change& c : changes) {
      SCOPED_TRACE(std::string(k.name) + ", " + c.name);
      std::string sent = old;
      for (size_t i = c.at; i < c.at + c.length; ++i) sent[i] = char(sent[i] ^ 0x5a);
      if (c.at > CHECKSUM_SAMPLE && c.at + c.length < k.size - CHECKSUM_SAMPLE) {
        EXPECT_EQ(checksum_of(sent), checksum_of(old)) << "the samples do not see the change";
      }
      TempDir dest;
      test::write_file(dest / "f", old);
      age(dest / "f");
      struct stat before = stat_of(dest / "f");
      Batch batch;
      if (k.compressed) {
        batch.lz4("f", sent, 0100644, checksum_of(old));
      } else {
        batch.raw("f", sent, 0100644, checksum_of(old));
      }
      Received r = receive(dest.path(), batch.raw("next", "stored").bytes());
      EXPECT_EQ(r.after, NEXT);
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(test::read_file(dest / "f") == sent);  // up to 1 MiB: not printed
      EXPECT_EQ(test::read_file(dest / "next"), "stored");
      EXPECT_TRUE(test::temp_files(dest.path()).empty());
      const bool same = c.length == 0;
      EXPECT_EQ(same_file_untouched(before, dest / "f"), same);
      EXPECT_EQ(test::count_of(r.out, "Skip (checksum match): " + dest / "f\n"), same ? 1u : 0u)
          << r.out;
      EXPECT_EQ(test::count_of(r.out, "Saved (pipelined TCP): " + dest / "f\n"), same ? 0u : 1u)
          << r.out;
    }
  }
}

// The copy is cut short by someone else while a large payload is compared with it: where it
// ends, the payload differs. Cut beyond the part already compared, the file is stored from the
// copy's matching part and the rest of the payload; cut within it, the part that matched is
// gone from the copy as well, so the file fails with a report and the copy stays as it was
// left. Either way the stream stays in step.
TEST(BatchReceiverTest, CopyCutShortDuringTheComparison) {
  const size_t size = 3 << 20;
  const std::string content = test::make_content(size, 12);
  // The receiver has compared the first 16 chunks when the copy is cut.
  const size_t sent_first = 16 + sizeof(FileRecord) + 1 + 16 * COPY_CHUNK + 5000;
  struct Case {
    const char* name;
    size_t cut_to;
    bool stored;
  } cases[] = {
      {"beyond the compared part", 2 << 20, true},
      {"within the compared part", 100000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    test::write_file(dest / "f", content);
    const std::string copy = dest / "f";
    Pause pause{sent_first, [&] { ASSERT_EQ(truncate(copy.c_str(), off_t(c.cut_to)), 0); }};
    Batch batch = Batch().raw("f", content, 0100644, checksum_of(content)).raw("next", "stored");
    Received r = receive(dest.path(), batch.bytes(), MAGIC_SYNC, false, &pause);
    EXPECT_EQ(r.after, NEXT);
    EXPECT_EQ(test::read_file(dest / "next"), "stored");
    EXPECT_TRUE(test::temp_files(dest.path()).empty());
    EXPECT_EQ(test::count_of(r.out, "Skip (checksum match)"), 0u) << r.out;
    if (c.stored) {
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(test::read_file(copy) == content);
    } else {
      EXPECT_NE(r.err.find("Failed to copy the unchanged part of the existing file: " + copy +
                           ": No data available\n"),
                std::string::npos)
          << r.err;
      EXPECT_TRUE(test::read_file(copy) == content.substr(0, c.cut_to));
    }
  }
}

// Files that are refused or fail leave the target as it was and no temporary file, and the
// next file of the batch is stored.
TEST(BatchReceiverTest, RefusalsAndFailuresStayInStep) {
  const std::string text = test::make_content(5000, 4, true);
  const std::string block = lz4_block(text);

  FileRecord short_decode{};  // a valid block of 5000 bytes announced as 6000
  short_decode.name_len = 3;
  short_decode.file_size = 6000;
  short_decode.compressed = 1;
  short_decode.comp_size = block.size();

  FileRecord huge_output = short_decode;  // claims a content no block can hold
  huge_output.file_size = uint64_t(1) << 40;
  huge_output.comp_size = 10;

  FileRecord huge_block{};  // longer than any block for 100 bytes can be
  huge_block.name_len = 3;
  huge_block.file_size = 100;
  huge_block.compressed = 1;
  huge_block.comp_size = uint64_t(LZ4_compressBound(100)) + 1;

  FileRecord huge_name{};  // a name no path can hold is read past, never into memory
  huge_name.name_len = 5000;
  huge_name.file_size = 7;

  struct Case {
    const char* name;
    Batch batch;
    const char* err;
  } cases[] = {
      {"../x", Batch().raw("../x", "bad"), "../x"},
      {"a/../../x", Batch().raw("a/../../x", "bad"), "a/../../x"},
      {"/abs", Batch().raw("/abs", "bad"), "/abs"},
      {"short decoding", Batch().file(short_decode, "old", block),
       "Decompression failed: expected 6000, got 5000"},
      {"file_size beyond any block", Batch().file(huge_output, "old", std::string(10, 'z')),
       "Decompression failed: expected 1099511627776, got -1"},
      {"comp_size beyond the bound",
       Batch().file(huge_block, "old", std::string(huge_block.comp_size, 'z')),
       "Decompression failed: expected 100, got -1"},
      {"name longer than a path", Batch().file(huge_name, std::string(5000, 'n'), "payload"),
       "Filename too long: 5000 bytes"},
      {"a parent is a regular file", Batch().raw("old/deeper/sub", "bad"),
       "Failed to create parent directory path"},
      {"target is a directory", Batch().raw("dir", "bad"), "Failed to open target file"},
      {"empty name targets the destination itself", Batch().raw("", "bad"),
       "Failed to open target file"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string dest = root / "dest";
    test::write_file(dest + "/old", "the good old copy");
    mkdir((dest + "/dir").c_str(), 0755);
    c.batch.raw("next", "stored");
    Received r = receive(dest, c.batch.bytes());
    EXPECT_EQ(r.result, Outcome::kDone);
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.after, NEXT);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(test::read_file(dest + "/old"), "the good old copy");
    EXPECT_EQ(test::read_file(dest + "/next"), "stored");
    EXPECT_EQ(test::list_tree(root.path()),
              (std::vector<std::string>{"dest", "dest/dir", "dest/next", "dest/old"}));
  }
}

// With the server's decode budget, a compressed file whose block and content do not fit fails in
// step, and one that fits is stored, its lease given back once it is written.
TEST(BatchReceiverTest, DecodingStaysWithinTheServersBudget) {
  const uint64_t kBudget = 1 << 20;
  const std::string large = test::make_content(kBudget, 8, true);  // content alone fills it
  const std::string small = test::make_content(300000, 9, true);
  struct Case {
    const char* name;
    std::string content;
    uint64_t held;         // taken by another session for the whole batch
    const char* err;       // null: stored
    bool current = false;  // the copy holds the content already (compared, not rewritten)
  } cases[] = {
      {"fits", small, 0, nullptr},
      {"fits, compared with a current copy", small, 0, nullptr, true},
      {"fits beside what others hold", small, kBudget / 2, nullptr},
      {"needs more than the whole budget", large, 0,
       "bytes to decode, more than the server's decode memory (1048576 bytes)"},
      {"no room in time", small, kBudget - 100000, "no room in the server's decode memory for "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    test::write_file(dest / "old", c.current ? c.content : "the good old copy");
    DecodeBudget budget(kBudget, std::chrono::milliseconds(50));
    DecodeBudget::Lease other;
    if (c.held > 0) {
      ASSERT_EQ(budget.take(c.held, &other), DecodeBudget::Take::kTaken);
    }
    Received r = receive(dest.path(),
                         Batch()
                             .lz4("old", c.content, 0100644, checksum_of(c.content))
                             .raw("next", "stored")
                             .bytes(),
                         MAGIC_SYNC, false, nullptr, &budget);
    EXPECT_EQ(r.result, Outcome::kDone);
    EXPECT_EQ(r.after, NEXT);
    EXPECT_EQ(test::read_file(dest / "old"), c.err ? "the good old copy" : c.content);
    if (c.err) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    EXPECT_EQ(test::read_file(dest / "next"), "stored");
    EXPECT_EQ(r.out.find("Skip (checksum match)") != std::string::npos, c.current) << r.out;
    EXPECT_EQ(budget.used(), c.held);
  }
}

// A name through a planted directory link fails like a parent that cannot be made: nothing
// appears on either side of the link, and the batch goes on with the next file.
TEST(BatchReceiverTest, DirectoryLinksAreNotFollowed) {
  for (const auto& way : test::RESOLUTIONS) {
    test::UseResolution use(way);
    for (const char* name : {"a/x", "a/sub/x", "d/l/x", "d/l/sub/deeper/x"}) {
      SCOPED_TRACE(std::string(way.name) + ": " + name);
      test::LinkedDestination t;
      Received r = receive(t.dest, Batch().raw(name, "bad").raw("d/next", "stored").bytes());
      EXPECT_EQ(r.after, NEXT);
      EXPECT_NE(r.err.find("Failed to create parent directory path: " + t.dest + "/" + name),
                std::string::npos)
          << r.err;
      EXPECT_EQ(test::read_file(t.dest + "/d/next"), "stored");
      EXPECT_EQ(test::list_tree(t.root.path()), t.tree_with({"d/next"}));
    }
  }
}

// A link standing at the target's own place is never a current copy, even when what it points
// to matches, and is replaced by the new file with the sent permission bits; what it points to
// stays as it was.
TEST(BatchReceiverTest, LinkAtTargetIsReplacedNotFollowed) {
  const mode_t mask = current_umask();
  const std::string content = "the linked content";
  const std::string other = "other same-sized!!";
  ASSERT_EQ(content.size(), other.size());
  struct Case {
    const char* name;
    uint32_t mode;
    std::string sent;
  } cases[] = {
      {"sync, same content as the linked file", MAGIC_SYNC, content},
      {"sync, other content", MAGIC_SYNC, other},
      {"raw", MAGIC_RAW, other},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const std::string dest = root / "dest";
    test::write_file(root / "outside/file", content, 0600);
    ASSERT_EQ(mkdir(dest.c_str(), 0755), 0);
    ASSERT_EQ(symlink((root / "outside/file").c_str(), (dest + "/f").c_str()), 0);
    uint64_t sum = c.mode == MAGIC_RAW ? 0 : checksum_of(c.sent);
    Received r = receive(dest, Batch().raw("f", c.sent, 0100644, sum).bytes(), c.mode);
    EXPECT_EQ(r.after, NEXT);
    struct stat st{};
    ASSERT_EQ(lstat((dest + "/f").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644 & ~mask);
    EXPECT_EQ(test::read_file(dest + "/f"), c.sent);
    EXPECT_EQ(test::read_file(root / "outside/file"), content);
    EXPECT_EQ(stat_of(root / "outside/file").st_mode & 07777, 0600u);
  }
}

// The directory of a large file being received is changed under it: moved away with a link to
// outside put in its place, or removed. Nothing lands outside the destination, no temporary
// file is left anywhere, and the session ends normally. The test sends the payload in two
// parts through the real server and changes the directory between them.
TEST(BatchReceiverTest, DirectoryChangedDuringLargeFile) {
  const std::string big = test::make_content(6 << 20, 8);
  const std::string stream =
      bytes_of(ConnOptions{MAGIC_SYNC, 1}) + bytes_of(MAGIC_BATCH) +
      Batch().raw("a/big", big).raw("a/after", "after").raw("a/sub/deeper", "deeper").bytes() +
      test::done_record();
  // Options, magic, batch header, the first record and name, and 1 MiB of its payload.
  const size_t first_part = sizeof(ConnOptions) + 4 + 16 + sizeof(FileRecord) + 5 + (1 << 20);
  for (bool removed : {false, true}) {
    SCOPED_TRACE(removed ? "removed" : "moved away, a link in its place");
    TempDir root;
    const std::string dest = root / "dest";
    const std::string outside = root / "outside";
    ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);
    test::write_file(dest + "/a/old", "old");
    test::ServerProcess server(dest);
    UniqueFd conn = test::connect_loopback(server.port());
    ASSERT_TRUE(conn.valid());
    timeval tv{20, 0};
    setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(writen(conn.get(), stream.data(), first_part), int64_t(first_part));
    // The temporary file of a/big shows that the server is inside the payload.
    for (int i = 0; i < 1000 && test::temp_files(dest).empty(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(test::temp_files(dest).size(), 1u);
    if (removed) {
      std::filesystem::remove_all(dest + "/a");
    } else {
      ASSERT_EQ(rename((dest + "/a").c_str(), (dest + "/moved").c_str()), 0);
      ASSERT_EQ(symlink(outside.c_str(), (dest + "/a").c_str()), 0);
    }
    const size_t rest = stream.size() - first_part;
    ASSERT_EQ(writen(conn.get(), stream.data() + first_part, rest), int64_t(rest));
    char c;
    EXPECT_EQ(::read(conn.get(), &c, 1), 0);  // the session ends on DONE

    EXPECT_EQ(test::list_tree(outside), std::vector<std::string>{});
    EXPECT_EQ(test::temp_files(root.path()), std::vector<std::string>{});
    const std::string err = server.process().err();
    if (removed) {
      // The file lost its directory; the names after it get a new one.
      EXPECT_NE(err.find("Failed to replace target file: " + dest + "/a/big"), std::string::npos)
          << err;
      EXPECT_EQ(test::list_tree(dest),
                (std::vector<std::string>{"a", "a/after", "a/sub", "a/sub/deeper"}));
      EXPECT_EQ(test::read_file(dest + "/a/sub/deeper"), "deeper");
    } else {
      // The file being received stays with its directory; a later name in it is stored there
      // too or refused, never followed.
      struct stat st{};
      ASSERT_EQ(lstat((dest + "/a").c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_TRUE(test::read_file(dest + "/moved/big") == big);  // 6 MiB: not printed
      EXPECT_TRUE(test::read_file(dest + "/moved/after") == "after" ||
                  err.find(dest + "/a/after") != std::string::npos)
          << err;
    }
    EXPECT_NE(server.process().out().find("Sync completed successfully."), std::string::npos);
  }
}

// A connection lost inside a payload: the existing copy stays, no temporary file is left, the
// batch ends there, and the next file, if the batch announced one, is reported unreadable once.
TEST(BatchReceiverTest, ConnectionCutInsidePayload) {
  const std::string content = test::make_content(200000, 5, true);
  const std::string large = test::make_content(3 << 20, 6);  // spliced to the file
  struct Case {
    const char* name;
    Batch batch;
    const char* err;
  } cases[] = {
      {"raw payload", Batch().raw("old", content).raw("next", "x"), "Unexpected socket EOF\n"},
      {"large raw payload", Batch().raw("old", large).raw("next", "x"),
       "Unexpected socket EOF\n"},
      {"compressed payload", Batch().lz4("old", content).raw("next", "x"),
       "Unexpected socket EOF (compressed)\n"},
      {"payload of a refused name", Batch().raw("../", content).raw("next", "x"),
       "Refused file name outside the destination: ../\n"},
      {"last file of the batch", Batch().raw("old", content), "Unexpected socket EOF\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    test::write_file(dest / "old", "the good old copy");
    std::string stream = c.batch.bytes();
    uint32_t count;
    memcpy(&count, stream.data(), sizeof count);
    // Cut in the middle of the first payload.
    stream.resize(16 + 40 + 3 + 1000);
    Received r = receive(dest.path(), stream, MAGIC_SYNC, /*cut=*/true);
    EXPECT_EQ(r.result, Outcome::kEndConnection);
    EXPECT_EQ(r.count, count);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    // Only the file after the cut one is named; nothing when the cut one was the last.
    EXPECT_EQ(test::count_of(r.err, "Failed to read pipelined file meta"), count - 1) << r.err;
    if (count > 1) {
      EXPECT_NE(r.err.find("Failed to read pipelined file meta 1\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(test::read_file(dest / "old"), "the good old copy");
    EXPECT_EQ(test::list_tree(dest.path()), std::vector<std::string>{"old"});
  }
}

TEST(BatchReceiverTest, UnreadableHeadersEndTheSession) {
  struct Case {
    const char* name;
    std::string stream;
    Outcome result;
    const char* err;
  } cases[] = {
      {"count 65", Batch().count(65).bytes(), Outcome::kEndConnection,
       "Batch count 65 exceeds max 64"},
      {"header cut short", Batch().bytes().substr(0, 10), Outcome::kEndConnection,
       "Failed to read batch header"},
      {"record cut short", Batch().raw("a", "1").bytes().substr(0, 30), Outcome::kEndConnection,
       "Failed to read pipelined file meta 0"},
      {"name cut short", Batch().raw("abcdef", "1").bytes().substr(0, 16 + 40 + 3),
       Outcome::kEndConnection, "Failed to read pipelined filename 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dest;
    Received r = receive(dest.path(), c.stream, MAGIC_SYNC, /*cut=*/true);
    EXPECT_EQ(r.result, c.result);
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    EXPECT_EQ(test::list_tree(dest.path()), std::vector<std::string>{});
  }
}

// The worked example of the batch format, byte for byte, through the real server; sent again in
// a second sync session it is a current copy and skipped.
TEST(BatchReceiverTest, WorkedExampleThroughServer) {
  TempDir dest;
  test::ServerProcess server(dest.path());
  const mode_t mask = current_umask();
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    UniqueFd conn = test::connect_loopback(server.port());
    ASSERT_TRUE(conn.valid());
    timeval tv{20, 0};
    setsockopt(conn.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ConnOptions opts{MAGIC_SYNC, 1};
    std::string stream = bytes_of(opts) + test::worked_example_batch() + test::done_record();
    ASSERT_EQ(writen(conn.get(), stream.data(), stream.size()), int64_t(stream.size()));
    char c;
    // The server sends nothing and ends on DONE, once it has read the whole record: an
    // orderly close (a reset, had it left bytes unread).
    EXPECT_EQ(::read(conn.get(), &c, 1), 0);
    EXPECT_EQ(test::read_file(dest / "a.txt"), "abc");
    EXPECT_EQ(stat_of(dest / "a.txt").st_mode & 07777, 0644 & ~mask);
  }
  const std::string out = server.process().out();
  EXPECT_NE(out.find("Receiving (pipelined): a.txt (3 bytes)"), std::string::npos);
  EXPECT_NE(out.find("Saved (pipelined TCP): " + dest.path() + "/a.txt"), std::string::npos);
  EXPECT_NE(out.find("Skip (checksum match): " + dest.path() + "/a.txt"), std::string::npos);
}

}  // namespace
}  // namespace korrin
