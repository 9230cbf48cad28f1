// Writes the seed corpus of the fuzz targets from valid exchanges: make_corpus <dir> creates
// <dir>/session and <dir>/batch with one file per exchange.
#include <stdio.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/batch_format.h"
#include "common/entry_format.h"
#include "common/prune_format.h"
#include "common/query_format.h"
#include "common/wire.h"
#include "tests/peer_util.h"

namespace {

using namespace korrin;
using test::bytes_of;
using test::conn_options;
using test::done_record;

struct SeedFile {
  std::string name;
  std::string content;
  bool compress;
};

// The batch after its magic, as the batch receiver reads it. A file to be compressed travels
// as an LZ4 block when that is shorter, as the client sends it.
std::string batch_body(const std::vector<SeedFile>& files) {
  test::Batch b;
  for (const auto& f : files) {
    std::string block = f.compress ? test::lz4_block(f.content) : std::string();
    if (!block.empty() && block.size() < f.content.size()) {
      b.lz4(f.name, f.content);
    } else {
      b.raw(f.name, f.content);
    }
  }
  return b.bytes();
}

std::string batch(const std::vector<SeedFile>& files) {
  return bytes_of(MAGIC_BATCH) + batch_body(files);
}

std::string sync_file(const std::string& name, const std::string& content) {
  return test::sync_header(name, content.size()) + content;
}

void put(const std::filesystem::path& dir, const std::string& name, const std::string& data) {
  std::filesystem::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(data.data(), std::streamsize(data.size()));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <corpus dir>\n", argv[0]);
    return 1;
  }
  std::filesystem::path root = argv[1];
  std::string text;
  for (int i = 0; i < 40; ++i) text += "alpha beta gamma delta\n";
  const std::vector<SeedFile> three = {
      {"a.txt", "abc", true}, {"sub/dir/text", text, true}, {"empty", "", true}};
  const std::vector<SeedFile> refused = {
      {"../x", "1", false}, {"a/../../y", "2", false}, {"/abs", "3", false}, {"ok", "4", false}};
  // The same file twice: in a sync session the second copy is skipped.
  const std::vector<SeedFile> twice = {{"same", text, false}, {"same", text, false}};

  put(root / "session", "batch_sync_lz4",
      conn_options(MAGIC_SYNC, 1) + batch(three) + done_record());
  put(root / "session", "batch_raw",
      conn_options(MAGIC_RAW, 0) + batch(three) + batch(twice) + done_record());
  put(root / "session", "batch_refused",
      conn_options(MAGIC_SYNC, 1) + batch(refused) + done_record());
  put(root / "session", "sync_tcp",
      conn_options(MAGIC_SYNC, 0) + sync_file("d/file.bin", "0123456789") + sync_file("e", "") +
          done_record());
  put(root / "session", "udp_request",
      conn_options(MAGIC_SYNC, 1) + bytes_of(MAGIC_UDP_REQUEST) + sync_file("u", "xyz") +
          done_record());
  put(root / "session", "done_only", conn_options(MAGIC_SYNC, 1) + bytes_of(MAGIC_DONE));
  // With extensions: the greeting, then batches whose files get results.
  const std::string hello =
      bytes_of(HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION, CAP_RESULTS});
  // With trailers: each batch file's payload is followed by one (zero hash: stored files fail).
  std::string with_trailers = bytes_of(make_batch_header(2, 0, 0));
  for (const std::string& name : {std::string("t/one"), std::string("two")}) {
    FileTrailer t{MAGIC_TRAILER, TRAILER_LENGTH, 0100600, 5, 1600000000, 0, 0, {}};
    with_trailers += bytes_of(make_file_record(uint32_t(name.size()), 3, 0100644, 0)) + name +
                     "xyz" + bytes_of(t);
  }
  const std::string hello_all = bytes_of(
      HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION, CAP_RESULTS | CAP_HASH | CAP_META});
  put(root / "session", "ext_trailers",
      conn_options(MAGIC_RAW, 0) + hello_all + with_trailers + done_record());
  // A trailer refused inside a batch (another magic, and nothing of its fields): the session
  // ends there, so neither the valid batch nor the prune record behind it may be read.
  std::string refused_trailer = bytes_of(make_batch_header(1, 0, 0)) +
                                bytes_of(make_file_record(5, 3, 0100644, 0)) + "first" + "xyz" +
                                "ABCD" + bytes_of(TRAILER_LENGTH);
  put(root / "session", "ext_trailer_refused",
      conn_options(MAGIC_RAW, 0) +
          bytes_of(HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION,
                               CAP_RESULTS | CAP_HASH | CAP_META | CAP_MIRROR}) +
          refused_trailer + with_trailers +
          encode_prune("", std::vector<std::string>{}, PRUNE_LAST) + done_record());
  put(root / "session", "ext_results",
      conn_options(MAGIC_SYNC, 1) + hello + batch(three) + batch(refused) + batch(twice) +
          done_record());
  // With metadata: entry records for directories and links, good and refused, around a batch
  // whose files go through a link (refused) and into a directory made by an entry.
  auto entry = [](uint32_t kind, const std::string& name, const std::string& target) {
    EntryFields e;
    e.kind = kind;
    e.mode = kind == ENTRY_DIR ? 040750 : 0120777;
    e.mtime_sec = 1609459200;
    e.mtime_nsec = 250000000;
    e.name = name;
    e.target = target;
    return encode_entry(e);
  };
  std::string with_entries = bytes_of(make_batch_header(2, 0, 0));
  for (const std::string& name : {std::string("made/file"), std::string("out/escaped")}) {
    FileTrailer t{MAGIC_TRAILER, TRAILER_LENGTH, 0100640, 1, 1500000000, 0, 0, {}};
    with_entries += bytes_of(make_file_record(uint32_t(name.size()), 3, 0100644, 0)) + name +
                    "xyz" + bytes_of(t);
  }
  const std::string hello_meta =
      bytes_of(HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION, CAP_RESULTS | CAP_META});
  put(root / "session", "ext_entries",
      conn_options(MAGIC_SYNC, 0) + hello_meta + entry(ENTRY_LINK, "out", "/") +
          entry(ENTRY_DIR, "made/sub", "") + entry(ENTRY_LINK, "made/l", "../made") + with_entries +
          entry(ENTRY_DIR, "made", "") + entry(ENTRY_DIR, "out/in", "") +
          entry(ENTRY_DIR, "../up", "") + entry(3, "odd", "") + done_record());

  // Queries: by time, by hash, one naming a file outside the destination, then the batch of
  // what was asked.
  std::vector<QueryFile> asked(3);
  for (size_t i = 0; i < asked.size(); ++i) {
    asked[i].size = 3;
    asked[i].mtime_sec = 1500000000;
    asked[i].mode = 0100644;
  }
  asked[0].name = "made/file";
  asked[1].name = "../up";
  asked[2].name = "plain";
  std::string queries;
  encode_query(0, asked, &queries);
  encode_query(QUERY_BY_HASH, {asked[0]}, &queries);
  const std::string hello_skip = bytes_of(
      HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION, CAP_RESULTS | CAP_META | CAP_SKIP});
  put(root / "session", "ext_queries",
      conn_options(MAGIC_SYNC, 0) + hello_skip + queries + with_entries + queries +
          done_record());

  // Large files sent alone: one whole in small chunks, raw and LZ4; one resumed that has no
  // partial file (it fails, in step); one cut by the end of the input, whose partial file stays.
  // A batch with trailers between them.
  test::BigFileBytes whole{"big/one", text + text};
  whole.chunk = 300;
  whole.lz4 = true;
  test::BigFileBytes resumed{"big/two", text};
  resumed.offset = 100;
  const test::BigFileBytes cut{"big/three", text};
  const std::string hello_resume = bytes_of(HelloRecord{
      MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION, CAP_RESULTS | CAP_HASH | CAP_META | CAP_RESUME});
  const std::string cut_bytes = cut.bytes();
  put(root / "session", "ext_big_files",
      conn_options(MAGIC_SYNC, 0) + hello_resume + whole.bytes() + with_trailers +
          resumed.bytes() + cut_bytes.substr(0, cut_bytes.size() / 2));

  // The same with zstd chunks (CAP_ZSTD), and one such chunk where zstd was not agreed.
  test::BigFileBytes packed{"big/four", text + text};
  packed.chunk = 300;
  packed.zstd = true;
  put(root / "session", "ext_big_zstd",
      conn_options(MAGIC_SYNC, 0) +
          bytes_of(HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION,
                               CAP_RESULTS | CAP_HASH | CAP_META | CAP_RESUME | CAP_ZSTD}) +
          packed.bytes() + with_trailers + done_record());
  put(root / "session", "ext_big_zstd_unagreed",
      conn_options(MAGIC_SYNC, 0) + hello_resume + packed.bytes() + done_record());

  // Ranges of large files (CAP_RANGES): a file in three ranges, the last first; a file whose
  // second range overlaps its first; and a range cut by the end of the input.
  const std::string spread = text + text + text;
  auto range = [&](const std::string& name, uint64_t offset, uint64_t len, uint64_t id) {
    test::BigFileBytes r{name, spread};
    r.offset = offset;
    r.range_len = len;
    r.transfer_id = id;
    r.chunk = 200;
    return r.bytes();
  };
  const uint64_t third = spread.size() / 3;
  const std::string cut_range = range("big/cut", 0, third, 3);
  put(root / "session", "ext_ranges",
      conn_options(MAGIC_SYNC, 0) +
          bytes_of(HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION,
                               CAP_RESULTS | CAP_HASH | CAP_META | CAP_RESUME | CAP_RANGES}) +
          range("big/whole", 2 * third, spread.size() - 2 * third, 1) +
          range("big/whole", 0, third, 1) + range("big/whole", third, third, 1) +
          range("big/overlap", 0, 2 * third, 2) + range("big/overlap", third, third, 2) +
          with_trailers + cut_range.substr(0, cut_range.size() / 2));

  // With the mirror: files into two directories, then what the source holds: the destination
  // in an opening record and a last one, a directory in two records, a dry run, a directory
  // that is missing, one outside, a record with a name of no entry, and one left without its
  // last record when another directory's comes.
  auto prune = [](const std::string& dir, std::vector<std::string> names, uint32_t flags) {
    return encode_prune(dir, names, flags);
  };
  const std::string hello_mirror = bytes_of(HelloRecord{
      MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION, CAP_RESULTS | CAP_META | CAP_MIRROR});
  put(root / "session", "ext_prune",
      conn_options(MAGIC_SYNC, 1) + hello_mirror + batch(three) +
          batch({{"gone/x", "1", false}, {"sub/extra", "2", false}}) + prune("", {}, 0) +
          prune("", {"a.txt", "sub", "empty"}, PRUNE_LAST) + prune("sub", {"dir"}, 0) +
          prune("sub", {"more"}, PRUNE_LAST) +
          prune("sub/dir", {}, PRUNE_DRY_RUN | PRUNE_LAST) + prune("missing", {}, PRUNE_LAST) +
          prune("../up", {}, PRUNE_LAST) + prune("sub", {".."}, PRUNE_LAST) +
          prune("sub", {}, 0) + prune("", {}, PRUNE_LAST) + done_record());

  put(root / "batch", "sync_lz4", std::string(1, '\0') + batch_body(three));
  put(root / "batch", "raw_two", std::string(1, '\1') + batch_body(three) + batch(twice));
  put(root / "batch", "sync_twice", std::string(1, '\0') + batch_body(twice));
  put(root / "batch", "refused", std::string(1, '\0') + batch_body(refused));
  // The UDP channel's setup (udp_fuzz.cc, mode 2 in the last byte): datagrams of a flags byte
  // (1: from another host, 2: put the session id in, 4: put the knock magic in), a length byte
  // and the bytes. Stray datagrams before the knock: three random bytes, a knock of another
  // session, a data datagram's magic, the knock from another host, then the knock and a copy.
  auto datagram = [](uint8_t flags, std::string bytes) {
    return std::string(1, char(flags)) + std::string(1, char(bytes.size())) + bytes;
  };
  const std::string knock = bytes_of(KnockDatagram{0, 0x1122334455667788ull, {}});
  const std::string data_magic = bytes_of(MAGIC_UDP_DATA) + std::string(36, '\0');
  const std::string strays = datagram(0, std::string("\x07\x00\x09", 3)) + datagram(4, knock) +
                             datagram(2, data_magic) + datagram(1 | 2 | 4, knock);
  put(root / "udp", "knock_after_strays",
      strays + datagram(2 | 4, knock) + datagram(2 | 4, knock.substr(0, 12)) + "\x02");
  put(root / "udp", "no_knock", strays + datagram(2 | 4, knock.substr(0, 8)) + "\x02");
  return 0;
}
