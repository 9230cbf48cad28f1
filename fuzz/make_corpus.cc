// Writes the seed corpus of the fuzz targets from valid exchanges: make_corpus <dir> creates
// <dir>/session and <dir>/batch with one file per exchange.
#include <lz4.h>
#include <stdio.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/batch_format.h"
#include "common/entry_format.h"
#include "common/wire.h"

namespace {

using namespace korrin;

template <typename T>
std::string bytes_of(const T& v) {
  std::string s(sizeof v, '\0');
  memcpy(s.data(), &v, sizeof v);
  return s;
}

struct SeedFile {
  std::string name;
  std::string content;
  bool compress;
};

std::string options(uint32_t mode, uint32_t compress) { return bytes_of(ConnOptions{mode, compress}); }

std::string done() {
  DoneRecord d{};
  d.magic = MAGIC_DONE;
  return bytes_of(d);
}

// The batch after its magic, as the batch receiver reads it.
std::string batch_body(const std::vector<SeedFile>& files) {
  uint32_t names = 0;
  uint64_t total = 0;
  for (const auto& f : files) {
    names += uint32_t(f.name.size());
    total += f.content.size();
  }
  BatchHeader h = make_batch_header(uint32_t(files.size()), names, total);
  std::string s = bytes_of(h).substr(sizeof h.magic);
  for (const auto& f : files) {
    FileRecord rec = make_file_record(uint32_t(f.name.size()), f.content.size(), 0100644, 0);
    std::string payload = f.content;
    if (f.compress && !f.content.empty()) {
      std::string block(size_t(LZ4_compressBound(int(f.content.size()))), '\0');
      int n = LZ4_compress_default(f.content.data(), block.data(), int(f.content.size()),
                                   int(block.size()));
      if (n > 0 && size_t(n) < f.content.size()) {
        rec.compressed = 1;
        rec.comp_size = uint64_t(n);
        payload = block.substr(0, size_t(n));
      }
    }
    s += bytes_of(rec) + f.name + payload;
  }
  return s;
}

std::string batch(const std::vector<SeedFile>& files) {
  return bytes_of(MAGIC_BATCH) + batch_body(files);
}

std::string sync_file(const std::string& name, const std::string& content) {
  FileRecord rec = make_file_record(uint32_t(name.size()), content.size(), 0644, 0);
  return bytes_of(MAGIC_SYNC) + bytes_of(rec) + name + content;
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

  put(root / "session", "batch_sync_lz4", options(MAGIC_SYNC, 1) + batch(three) + done());
  put(root / "session", "batch_raw", options(MAGIC_RAW, 0) + batch(three) + batch(twice) + done());
  put(root / "session", "batch_refused", options(MAGIC_SYNC, 1) + batch(refused) + done());
  put(root / "session", "sync_tcp",
      options(MAGIC_SYNC, 0) + sync_file("d/file.bin", "0123456789") + sync_file("e", "") + done());
  put(root / "session", "udp_request",
      options(MAGIC_SYNC, 1) + bytes_of(MAGIC_UDP_REQUEST) + sync_file("u", "xyz") + done());
  put(root / "session", "done_only", options(MAGIC_SYNC, 1) + bytes_of(MAGIC_DONE));
  // With extensions: the greeting, then batches whose files get results.
  const std::string hello = bytes_of(HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION, CAP_RESULTS});
  // With trailers: each batch file's payload is followed by one (zero hash: stored files fail).
  std::string with_trailers = bytes_of(make_batch_header(2, 0, 0));
  for (const std::string& name : {std::string("t/one"), std::string("two")}) {
    FileTrailer t{MAGIC_TRAILER, TRAILER_LENGTH, 0100600, 5, 1600000000, 0, 0, {}};
    with_trailers += bytes_of(make_file_record(uint32_t(name.size()), 3, 0100644, 0)) + name +
                     "xyz" + bytes_of(t);
  }
  const std::string hello_all =
      bytes_of(HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION, CAP_RESULTS | CAP_HASH | CAP_META});
  put(root / "session", "ext_trailers", options(MAGIC_RAW, 0) + hello_all + with_trailers + done());
  put(root / "session", "ext_results",
      options(MAGIC_SYNC, 1) + hello + batch(three) + batch(refused) + batch(twice) + done());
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
      options(MAGIC_SYNC, 0) + hello_meta + entry(ENTRY_LINK, "out", "/") +
          entry(ENTRY_DIR, "made/sub", "") + entry(ENTRY_LINK, "made/l", "../made") + with_entries +
          entry(ENTRY_DIR, "made", "") + entry(ENTRY_DIR, "out/in", "") +
          entry(ENTRY_DIR, "../up", "") + entry(3, "odd", "") + done());

  put(root / "batch", "sync_lz4", std::string(1, '\0') + batch_body(three));
  put(root / "batch", "raw_two", std::string(1, '\1') + batch_body(three) + batch(twice));
  put(root / "batch", "sync_twice", std::string(1, '\0') + batch_body(twice));
  put(root / "batch", "refused", std::string(1, '\0') + batch_body(refused));
  return 0;
}
