// Writes the seed corpus of the fuzz targets from valid exchanges: make_corpus <dir> creates
// <dir>/session and <dir>/batch with one file per exchange.
#include <stdio.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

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

  put(root / "batch", "sync_lz4", std::string(1, '\0') + batch_body(three));
  put(root / "batch", "raw_two", std::string(1, '\1') + batch_body(three) + batch(twice));
  put(root / "batch", "sync_twice", std::string(1, '\0') + batch_body(twice));
  put(root / "batch", "refused", std::string(1, '\0') + batch_body(refused));
  return 0;
}
