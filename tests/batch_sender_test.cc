#include "client/batch_sender.h"

#include <gtest/gtest.h>
#include <lz4.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <thread>

#include "common/batch_format.h"
#include "common/checksum.h"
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
  return std::make_unique<WorkItem>(WorkItem{path, name, uint64_t(st.st_size), 0});
}

struct BatchRun {
  BatchStatus status;
  std::string wire;  // every byte the peer received
  uint64_t files_added;
  uint64_t bytes_added;
};

// Sends the items over one end of a socket pair while a thread reads the other end to EOF.
BatchRun send(const std::vector<std::unique_ptr<WorkItem>>& items, bool compress,
              bool raw = false) {
  UniqueFd peer;
  Connection conn;
  conn.compress = compress;
  conn.raw = raw;
  test::socket_pair(&conn.tcp, &peer);
  std::string wire;
  std::thread reader([&] {
    char buf[65536];
    int64_t n;
    while ((n = readn(peer.get(), buf, sizeof buf)) > 0) wire.append(buf, size_t(n));
  });
  uint64_t files0 = g_files_sent, bytes0 = g_bytes_sent;
  BatchStatus status = send_batch_files(conn, items);
  conn.tcp.reset();  // EOF for the reader
  reader.join();
  return {status, wire, g_files_sent - files0, g_bytes_sent - bytes0};
}

// One file of a batch as the receiver would parse it.
struct ParsedFile {
  FileRecord rec;
  std::string name;
  std::string payload;
};

// Parses a whole batch; fails the test on any framing error.
std::vector<ParsedFile> parse_batch(const std::string& wire, BatchHeader* header) {
  std::vector<ParsedFile> files;
  size_t pos = 0;
  auto take = [&](size_t n) {
    EXPECT_LE(pos + n, wire.size()) << "stream cut short";
    std::string s = wire.substr(pos, n);
    pos += n;
    return s;
  };
  memcpy(header, take(sizeof *header).data(), sizeof *header);
  EXPECT_EQ(header->magic, MAGIC_BATCH);
  for (uint32_t i = 0; i < header->count && pos < wire.size(); ++i) {
    ParsedFile f;
    memcpy(&f.rec, take(sizeof f.rec).data(), sizeof f.rec);
    f.name = take(f.rec.name_len);
    f.payload = take(payload_length(f.rec));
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
  BatchRun run = send(items, /*compress=*/true);
  EXPECT_EQ(run.status, BatchStatus::kSent);
  const unsigned char expected[68] = {
      0x43, 0x54, 0x41, 0x42, 0x01, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00, 0x03, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x05, 0x00, 0x00, 0x00,
      0x03, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xA4, 0x81, 0x00, 0x00, 0x49, 0xBF,
      0xBC, 0x8D, 0x4A, 0x0E, 0xE8, 0x43, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x00, 0x61, 0x2E, 0x74, 0x78, 0x74, 0x61, 0x62, 0x63};
  EXPECT_EQ(run.wire, std::string(reinterpret_cast<const char*>(expected), sizeof expected));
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

  for (auto [compress, raw] : {std::pair{true, false}, {false, false}, {true, true}}) {
    SCOPED_TRACE(std::string(compress ? "compression on" : "compression off") +
                 (raw ? ", raw mode" : ", sync mode"));
    std::vector<std::unique_ptr<WorkItem>> items;
    for (const char* name : {"empty", "abc", "noise.bin", "d/text.txt"}) {
      items.push_back(item_for(dir, name));
    }
    BatchRun run = send(items, compress, raw);
    EXPECT_EQ(run.status, BatchStatus::kSent);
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
  items.push_back(std::make_unique<WorkItem>(WorkItem{dir / "vanished", "vanished", 9, 0}));
  items.push_back(item_for(dir, "last"));

  testing::internal::CaptureStderr();
  BatchRun run = send(items, true);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.status, BatchStatus::kFailedInStep);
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
  gone.push_back(std::make_unique<WorkItem>(WorkItem{dir / "nope", "nope", 1, 0}));
  testing::internal::CaptureStderr();
  run = send(gone, true);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(run.status, BatchStatus::kFailedInStep);
  EXPECT_EQ(run.wire, "");
  EXPECT_EQ(run.files_added, 0u);
}

TEST(BatchSender, ClosedPeerBreaksTheStreamWithoutEndingTheProcess) {
  TempDir dir;
  write_file(dir / "big", test::make_content(3 << 20, 5));
  for (bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "compression on" : "compression off");
    std::vector<std::unique_ptr<WorkItem>> items;
    items.push_back(item_for(dir, "big"));
    UniqueFd peer;
    Connection conn;
    conn.compress = compress;
    test::socket_pair(&conn.tcp, &peer);
    peer.reset();
    uint64_t files0 = g_files_sent;
    testing::internal::CaptureStderr();
    EXPECT_EQ(send_batch_files(conn, items), BatchStatus::kStreamBroken);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_files_sent, files0);
  }
}

}  // namespace
}  // namespace korrin
