#include "client/batch_sender.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <thread>

#include "client/worker.h"
#include "common/batch_format.h"
#include "common/checksum.h"
#include "common/content_hash.h"
#include "common/wire.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::TempDir;
using test::write_file;

// A work item as the scanner makes it: the checksum is left to the sender, which computes it
// from the content it actually sends.
std::unique_ptr<WorkItem> item_for(const TempDir& dir, const std::string& name) {
  std::string path = dir / name;
  struct stat st {};
  stat(path.c_str(), &st);
  return std::make_unique<WorkItem>(WorkItem{path, name, {.size = uint64_t(st.st_size)}});
}

struct BatchRun {
  Outcome status;
  std::string wire;  // every byte the peer received
  uint64_t files_added;
  uint64_t bytes_added;
};

ClientOptions options(bool compress, bool raw = false) {
  ClientOptions opts;
  opts.compress = compress;
  opts.raw = raw;
  return opts;
}

// A connection counting in a run of its own, set as its worker would set it for `opts`.
struct TestConnection {
  explicit TestConnection(const ClientOptions& opts) : conn({&state, 0, opts.quiet}) {
    conn.raw = opts.raw;
    conn.compress = opts.compress;
  }
  RunState state;
  Connection conn;
};

// Sends the items over one end of a socket pair while a thread reads the other end to EOF,
// from `buffers` when given (as a worker reuses its own across batches), else from new ones;
// `caps` are the extensions the connection agreed.
BatchRun send(const std::vector<std::unique_ptr<WorkItem>>& items, const ClientOptions& opts,
              BatchBuffers* buffers = nullptr, uint32_t caps = 0) {
  BatchBuffers fresh;
  UniqueFd peer;
  TestConnection tc(opts);
  Connection& conn = tc.conn;
  conn.caps = caps;
  test::socket_pair(&conn.tcp, &peer);
  std::string wire;
  std::thread reader([&] {
    char buf[65536];
    int64_t n;
    while ((n = readn(peer.get(), buf, sizeof buf)) > 0) wire.append(buf, size_t(n));
  });
  Outcome status = send_batch_files(conn, buffers ? buffers : &fresh, items);
  conn.tcp.reset();  // EOF for the reader
  reader.join();
  return {status, wire, tc.state.files_sent, tc.state.bytes_sent};
}

// One file of a batch as the receiver would parse it.
struct ParsedFile {
  FileRecord rec;
  std::string name;
  std::string payload;
  FileTrailer trailer;  // when the batch has trailers
};

// Parses a whole batch, with a trailer after each payload when `trailers`; fails the test on
// any framing error.
std::vector<ParsedFile> parse_batch(const std::string& wire, BatchHeader* header,
                                    bool trailers = false) {
  std::vector<ParsedFile> files;
  size_t pos = 0;
  // A garbled stream (a length past its end) gives a failure, not an exception.
  auto take = [&](size_t n) {
    EXPECT_LE(pos + n, wire.size()) << "stream cut short";
    std::string s = pos < wire.size() ? wire.substr(pos, n) : std::string();
    pos += n;
    return s;
  };
  auto take_record = [&](void* out, size_t n) {
    std::string s = take(n);
    memset(out, 0, n);
    memcpy(out, s.data(), s.size());
  };
  take_record(header, sizeof *header);
  EXPECT_EQ(header->magic, MAGIC_BATCH);
  for (uint32_t i = 0; i < header->count && pos < wire.size(); ++i) {
    ParsedFile f;
    take_record(&f.rec, sizeof f.rec);
    f.name = take(f.rec.name_len);
    f.payload = take(payload_length(f.rec));
    if (trailers) {
      take_record(&f.trailer, sizeof f.trailer);
      EXPECT_EQ(f.trailer.magic, MAGIC_TRAILER);
      EXPECT_EQ(f.trailer.length, TRAILER_LENGTH);
    }
    files.push_back(std::move(f));
  }
  EXPECT_EQ(pos, wire.size()) << "bytes after the last file";
  return files;
}

TEST(BatchSender, ReproducesTheWorkedExampleByteForByte) {
  TempDir dir;
  write_file(dir / "a.txt", "abc", 0644);
  std::vector<std::unique_ptr<WorkItem>> items;
  items.push_back(item_for(dir, "a.txt"));
  // Compression is on, but the 3-byte file's block would not be shorter: it travels raw.
  BatchRun run = send(items, options(/*compress=*/true));
  EXPECT_EQ(run.status, Outcome::kDone);
  EXPECT_EQ(run.wire, test::worked_example_batch());
  EXPECT_EQ(run.files_added, 1u);
  EXPECT_EQ(run.bytes_added, 3u);
}

TEST(BatchSender, CompressesOnlyWhatGetsShorter) {
  TempDir dir;
  const std::string text = test::make_content(200000, 1, /*text=*/true);
  const std::string noise = test::make_content(8193, 2);
  write_file(dir / "empty", "");
  write_file(dir / "abc", "abc");
  write_file(dir / "d/text.txt", text, 0600);
  write_file(dir / "noise.bin", noise, 0755);
  const std::map<std::string, std::string> content = {
      {"empty", ""}, {"abc", "abc"}, {"d/text.txt", text}, {"noise.bin", noise}};
  const std::map<std::string, uint32_t> modes = {
      {"empty", 0100644}, {"abc", 0100644}, {"d/text.txt", 0100600}, {"noise.bin", 0100755}};

  // One set of buffers serves every run, as a worker's serves its batches: nothing of an
  // earlier batch may show in a later one.
  BatchBuffers buffers;
  for (auto [compress, raw] : {std::pair{true, false}, {false, false}, {true, true}}) {
    SCOPED_TRACE(std::string(compress ? "compression on" : "compression off") +
                 (raw ? ", raw mode" : ", sync mode"));
    std::vector<std::unique_ptr<WorkItem>> items;
    for (const char* name : {"empty", "abc", "noise.bin", "d/text.txt"}) {
      items.push_back(item_for(dir, name));
    }
    BatchRun run = send(items, options(compress, raw), &buffers);
    EXPECT_EQ(run.status, Outcome::kDone);
    EXPECT_EQ(run.files_added, 4u);
    // Compressed files count their uncompressed size.
    EXPECT_EQ(run.bytes_added, 3u + text.size() + noise.size());

    BatchHeader header;
    auto files = parse_batch(run.wire, &header);
    EXPECT_EQ(uint32_t(header.count), 4u);
    EXPECT_EQ(uint32_t(header.total_name_len), uint32_t(5 + 3 + 9 + 10));
    EXPECT_EQ(uint64_t(header.total_size), 3u + text.size() + noise.size());
    ASSERT_EQ(files.size(), 4u);
    for (size_t i = 0; i < files.size(); ++i) {
      const ParsedFile& f = files[i];
      SCOPED_TRACE(f.name);
      EXPECT_EQ(f.name, items[i]->name) << "files go out in the order given";
      const std::string& want = content.at(f.name);
      EXPECT_EQ(uint64_t(f.rec.file_size), want.size());
      EXPECT_EQ(uint32_t(f.rec.mode), modes.at(f.name));
      // Sync mode: the quick checksum of the file as sent; raw mode: none.
      uint64_t sum = raw ? 0 : quick_checksum(items[i]->path.c_str(), want.size());
      EXPECT_EQ(uint64_t(f.rec.checksum), sum);
      EXPECT_EQ(uint32_t(f.rec.reserved), 0u);
      bool expect_block = compress && f.name == "d/text.txt";
      EXPECT_EQ(payload_is_compressed(f.rec), expect_block);
      if (payload_is_compressed(f.rec)) {
        EXPECT_LT(uint64_t(f.rec.comp_size), uint64_t(f.rec.file_size));
        std::string out(want.size(), '\0');
        int n = LZ4_decompress_safe(f.payload.data(), out.data(), int(f.payload.size()),
                                    int(out.size()));
        EXPECT_EQ(n, int(want.size()));
        EXPECT_TRUE(out == want) << "the block does not decode to the file";
      } else {
        EXPECT_EQ(uint32_t(f.rec.compressed), 0u);
        EXPECT_EQ(uint64_t(f.rec.comp_size), 0u);
        EXPECT_TRUE(f.payload == want) << "raw payload differs from the file";
      }
    }
  }
}

TEST(BatchSender, FilesThatCannotBeOpenedAreLeftOutAndTheRestSent) {
  TempDir dir;
  write_file(dir / "first", "1111");
  write_file(dir / "last", "22");
  std::vector<std::unique_ptr<WorkItem>> items;
  items.push_back(item_for(dir, "first"));
  items.push_back(std::make_unique<WorkItem>(WorkItem{dir / "vanished", "vanished", {.size = 9}}));
  items.push_back(item_for(dir, "last"));

  testing::internal::CaptureStderr();
  BatchRun run = send(items, options(true));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.status, Outcome::kFileFailed);
  EXPECT_NE(err.find("open: " + (dir / "vanished") + ": No such file or directory"),
            std::string::npos)
      << err;
  BatchHeader header;
  auto files = parse_batch(run.wire, &header);
  EXPECT_EQ(uint32_t(header.count), 2u) << "the header counts the files actually sent";
  EXPECT_EQ(uint64_t(header.total_size), 6u);
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[0].name, "first");
  EXPECT_EQ(files[1].name, "last");
  EXPECT_EQ(run.files_added, 2u);
  EXPECT_EQ(run.bytes_added, 6u);

  // With no file left, nothing at all goes out: the stream stays in step.
  std::vector<std::unique_ptr<WorkItem>> gone;
  gone.push_back(std::make_unique<WorkItem>(WorkItem{dir / "nope", "nope", {.size = 1}}));
  testing::internal::CaptureStderr();
  run = send(gone, options(true));
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.status, Outcome::kFileFailed);
  EXPECT_EQ(run.wire, "");
  EXPECT_EQ(run.files_added, 0u);
}

// Each trailer carries the hash of the content it follows when the hash was agreed, for a file
// read whole and for one too large for that, which goes in pieces (the last one short) when
// hashed and by sendfile when not. Nothing else travels between them.
TEST(BatchSender, TrailersCarryTheHashOfTheContentTheyFollow) {
  TempDir dir;
  const std::string contents[] = {
      test::make_content(1000, 1),
      // Above the 4 MiB read whole; four and a half 1 MiB pieces and three bytes.
      test::make_content((9 << 19) + 3, 2),
      test::make_content(10, 3),
  };
  std::vector<std::unique_ptr<WorkItem>> items;
  for (size_t i = 0; i < 3; ++i) {
    write_file(dir / std::to_string(i), contents[i]);
    items.push_back(item_for(dir, std::to_string(i)));
  }
  for (uint32_t caps : {CAP_HASH | CAP_META, CAP_META}) {
    SCOPED_TRACE(caps);
    ClientOptions opts = options(/*compress=*/false);
    opts.quiet = true;
    BatchRun run = send(items, opts, nullptr, caps);
    EXPECT_EQ(run.status, Outcome::kDone);
    BatchHeader header;
    auto files = parse_batch(run.wire, &header, /*trailers=*/true);
    ASSERT_EQ(files.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_TRUE(files[i].payload == contents[i]);
      uint8_t expected[CONTENT_HASH_SIZE] = {};
      if (caps & CAP_HASH) content_hash_of(contents[i].data(), contents[i].size(), expected);
      EXPECT_EQ(memcmp(files[i].trailer.hash, expected, CONTENT_HASH_SIZE), 0);
    }
    EXPECT_EQ(run.files_added, 3u);
    EXPECT_EQ(run.bytes_added, contents[0].size() + contents[1].size() + contents[2].size());
  }
}

// A file that shrinks while it is sent in hashed pieces cannot fill the payload its record
// announced: the stream is out of step, and the report names the file.
TEST(BatchSender, FileThatShrinksWhileSentInPiecesEndsTheConnection) {
  TempDir dir;
  const std::string path = dir / "big";
  write_file(path, test::make_content(8 << 20, 4));
  std::vector<std::unique_ptr<WorkItem>> items;
  items.push_back(item_for(dir, "big"));
  BatchBuffers buffers;
  UniqueFd peer;
  TestConnection tc(options(/*compress=*/false));
  Connection& conn = tc.conn;
  conn.caps = CAP_HASH;
  test::socket_pair(&conn.tcp, &peer);
  // With little room on the way, the sender is still writing its first 1 MiB piece when the
  // reader has taken 64 KiB: the file shrinks before the pieces past its new end are read.
  int room = 64 << 10;
  setsockopt(conn.tcp.get(), SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
  std::thread reader([&] {
    char buf[65536];
    if (readn(peer.get(), buf, sizeof buf) == int64_t(sizeof buf)) {
      EXPECT_EQ(truncate(path.c_str(), (5 << 19) + 5), 0);  // inside the third piece
    }
    while (readn(peer.get(), buf, sizeof buf) > 0) {
    }
  });
  testing::internal::CaptureStderr();
  Outcome status = send_batch_files(conn, &buffers, items);
  const std::string err = testing::internal::GetCapturedStderr();
  conn.tcp.reset();
  reader.join();
  EXPECT_EQ(status, Outcome::kEndConnection);
  EXPECT_EQ(err, "read: " + path + ": file shrank while being sent\n");
}

TEST(BatchSender, ClosedPeerBreaksTheStreamWithoutEndingTheProcess) {
  TempDir dir;
  write_file(dir / "big", test::make_content(3 << 20, 5));
  write_file(dir / "huge", test::make_content(6 << 20, 6));
  struct Case {
    const char* name;
    const char* file;
    bool compress;
    uint32_t caps;
  } cases[] = {
      {"read whole, compression on", "big", true, 0},
      {"read whole, compression off", "big", false, 0},
      {"sent by sendfile", "huge", false, 0},
      {"sent in hashed pieces", "huge", false, CAP_HASH},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<WorkItem>> items;
    items.push_back(item_for(dir, c.file));
    BatchBuffers buffers;
    UniqueFd peer;
    TestConnection tc(options(c.compress));
    Connection& conn = tc.conn;
    conn.caps = c.caps;
    test::socket_pair(&conn.tcp, &peer);
    peer.reset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(send_batch_files(conn, &buffers, items), Outcome::kEndConnection);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(tc.state.files_sent, 0u);
  }
}

// A batch's lines are gathered and written after its bytes: whole, in order and complete,
// also when a full batch of long names makes them many times longer than one write.
TEST(BatchSender, PrintsOneWholeLinePerFileUnlessQuiet) {
  TempDir dir;
  // Names of about 1000 bytes, in components below the file system's 255-byte limit.
  const std::string deep = std::string(250, 'a') + "/" + std::string(250, 'b') + "/" +
                           std::string(250, 'c') + "/" + std::string(240, 'd');
  std::string expected;
  std::vector<std::unique_ptr<WorkItem>> items;
  for (uint32_t i = 0; i < BATCH_MAX_FILES; ++i) {
    const std::string name = deep + std::to_string(i);
    write_file(dir / name, std::to_string(i));
    items.push_back(item_for(dir, name));
    expected += "[thread] Sent (pipelined+sendfile): " + name + "\n";
  }
  for (bool quiet : {false, true}) {
    SCOPED_TRACE(quiet ? "quiet" : "not quiet");
    ClientOptions opts = options(/*compress=*/false);
    opts.quiet = quiet;
    testing::internal::CaptureStdout();
    BatchRun run = send(items, opts);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(run.status, Outcome::kDone);
    EXPECT_EQ(run.files_added, uint64_t(BATCH_MAX_FILES));
    EXPECT_TRUE(out == (quiet ? "" : expected)) << out.size() << " bytes:\n" << out;
  }
}

// Each worker sends from its own buffers: two batches going out at the same time on two
// connections must each carry exactly their own files. Buffers shared between workers would
// mix the two streams (and ThreadSanitizer reports the race).
TEST(ThreadedBatchSender, WorkersSendFromTheirOwnBuffers) {
  TempDir dir;
  // Above the size that gets a trial compression, so that the output, block and sample
  // buffers are all in use; different texts and lengths, so that mixed bytes show.
  const std::string text[2] = {test::make_content(300000, 11, /*text=*/true),
                               test::make_content(310001, 12, /*text=*/true)};
  const std::string small[2] = {test::make_content(100, 21), test::make_content(101, 22)};
  for (int w = 0; w < 2; ++w) {
    write_file(dir / ("w" + std::to_string(w) + "/big.txt"), text[w]);
    write_file(dir / ("w" + std::to_string(w) + "/small"), small[w]);  // travels raw
  }
  auto worker = [&](int w) {
    const std::string sub = "w" + std::to_string(w);
    BatchBuffers buffers;
    for (int round = 0; round < 20; ++round) {
      std::vector<std::unique_ptr<WorkItem>> items;
      items.push_back(item_for(dir, sub + "/small"));
      items.push_back(item_for(dir, sub + "/big.txt"));
      BatchRun run = send(items, options(/*compress=*/true), &buffers);
      EXPECT_EQ(run.status, Outcome::kDone);
      BatchHeader header;
      auto files = parse_batch(run.wire, &header);
      ASSERT_EQ(files.size(), 2u);
      EXPECT_EQ(files[0].payload, small[w]);
      ASSERT_TRUE(payload_is_compressed(files[1].rec));
      std::string out(text[w].size(), '\0');
      int n = LZ4_decompress_safe(files[1].payload.data(), out.data(),
                                  int(files[1].payload.size()), int(out.size()));
      EXPECT_EQ(n, int(text[w].size()));
      EXPECT_TRUE(out == text[w]) << "worker " << w << " round " << round;
    }
  };
  std::thread a(worker, 0);
  std::thread b(worker, 1);
  a.join();
  b.join();
}

}  // namespace
}  // namespace korrin
