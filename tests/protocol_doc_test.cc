// The examples of docs/protocol.md, byte for byte. Every ```hex name=...``` block of the
// document must equal what our own code builds for the same record (the packed structs of
// wire.h, the batch helpers, LZ4 and the quick checksum), and every record built here must have
// its block in the document: the reference for other peers cannot drift from the code.
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <lz4.h>
#include <xxhash.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "client/udp_sender.h"
#include "common/batch_format.h"
#include "common/block_signature.h"
#include "common/delta_format.h"
#include "common/checksum.h"
#include "common/content_hash.h"
#include "common/entry_format.h"
#include "common/prune_format.h"
#include "common/query_format.h"
#include "common/udp_seal.h"
#include "common/wire.h"
#include "common/xattr_format.h"
#include "server/partial_file.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::bytes_of;
using test::checksum_of;
using test::lz4_block;
using test::zstd_frame;

std::string read_doc() {
  std::ifstream in(std::string(DOC_DIR) + "/protocol.md");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct HexBlock {
  std::string bytes;
  int line = 0;  // of the opening fence, for messages
};

// Parses the example blocks of a document. A block opens with the line "```hex name=NAME" and
// closes with "```"; each line inside is "OFFSET: XX XX ..." with OFFSET in decimal and equal
// to the number of bytes before the line, optionally followed by "# comment"; blank lines are
// allowed. Returns false, with `*error` naming the line, on anything else, including a
// duplicate name or a block left open.
bool parse_hex_blocks(const std::string& text, std::map<std::string, HexBlock>* out,
                      std::string* error) {
  static const std::string kOpen = "```hex name=";
  std::istringstream in(text);
  std::string line;
  int number = 0;
  std::string name;  // the open block's, empty outside a block
  HexBlock block;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(number) + ": " + why + ": " + line;
    return false;
  };
  while (std::getline(in, line)) {
    ++number;
    if (name.empty()) {
      if (line.rfind(kOpen, 0) != 0) continue;
      name = line.substr(kOpen.size());
      if (name.empty() || name.find_first_of(" \t") != std::string::npos) {
        return fail("a block needs one name");
      }
      if (out->count(name) != 0) return fail("duplicate block name");
      block = HexBlock{"", number};
      continue;
    }
    if (line == "```") {
      if (block.bytes.empty()) return fail("empty block");
      (*out)[name] = block;
      name.clear();
      continue;
    }
    std::string body = line.substr(0, line.find('#'));
    std::istringstream words(body);
    std::string word;
    if (!(words >> word)) continue;  // blank or comment only
    if (word.size() < 2 || word.back() != ':' ||
        word.find_first_not_of("0123456789") != word.size() - 1) {
      return fail("expected a decimal offset and a colon");
    }
    if (std::stoul(word) != block.bytes.size()) {
      return fail("offset should be " + std::to_string(block.bytes.size()));
    }
    while (words >> word) {
      if (word.size() != 2 ||
          word.find_first_not_of("0123456789ABCDEFabcdef") != std::string::npos) {
        return fail("expected bytes as two hex digits");
      }
      block.bytes += char(std::stoul(word, nullptr, 16));
    }
  }
  if (!name.empty()) return fail("block " + name + " is not closed");
  return true;
}

// The bytes as a dump in the document's format, 16 to a line.
std::string as_block(const std::string& bytes) {
  std::string out;
  char b[32];
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) {
      snprintf(b, sizeof b, "%s%3zu:", i == 0 ? "" : "\n", i);
      out += b;
    }
    snprintf(b, sizeof b, " %02X", (unsigned char)bytes[i]);
    out += b;
  }
  return out;
}

std::string hex_value(uint64_t v) {
  char b[24];
  snprintf(b, sizeof b, "0x%016llX", static_cast<unsigned long long>(v));
  return b;
}

std::string modulo_251(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char(i % 251);
  return s;
}

// The cast of the examples: one small file per record kind, one UDP channel.
const std::string kAbc = "abc";
const std::string kHello = "hello hello hello hello hello hello hello hello";

// The header of the large file video/raw.bin (3 MiB and 3 bytes, mode 0100644, modified at
// 2021-01-01 00:00:00.5 UTC) sent from its second MiB, without prefix hash or flags.
BigFileHeader raw_bin_from_second_mib() {
  BigFileHeader h{};
  h.magic = MAGIC_BIG_FILE;
  h.length = BIG_FILE_FIXED_LENGTH + 13;
  h.file_size = (3 << 20) + 3;
  h.offset = 1 << 20;
  h.mode = 0100644;
  h.mtime_sec = 1609459200;
  h.mtime_nsec = 500000000;
  h.name_len = 13;
  return h;
}
constexpr uint64_t kSessionId = 0x1122334455667788ull;
constexpr uint32_t kUdpPort = 40000;
constexpr uint32_t kFileId = 1;

// The knock and the data datagram of block 0 of "abc", sealed in that order on one channel
// whose key is 00 01 .. 0F and IV 10 11 .. 1B.
std::pair<std::string, std::string> sealed_pair() {
  uint8_t key[UdpSeal::KEY_SIZE], iv[UdpSeal::IV_SIZE];
  for (size_t i = 0; i < sizeof key; ++i) key[i] = uint8_t(i);
  for (size_t i = 0; i < sizeof iv; ++i) iv[i] = uint8_t(0x10 + i);
  UdpSeal seal(key, iv);
  auto sealed = [&](const std::string& plain) {
    std::string out(plain.size() + UDP_SEAL_OVERHEAD, '\0');
    out.resize(seal.seal(reinterpret_cast<const uint8_t*>(plain.data()), plain.size(),
                         reinterpret_cast<uint8_t*>(out.data())));
    return out;
  };
  std::string knock = sealed(bytes_of(KnockDatagram{MAGIC_UDP_KNOCK, kSessionId, {}}));
  DataHeader h{MAGIC_UDP_DATA, kSessionId, kFileId, 0, 0, 3, 0, UDP_DATA_FLAG_LAST};
  return {knock, sealed(bytes_of(h) + "abc")};
}

// a.txt, 3 bytes "abc", rw-r--r--, as a batch carries it.
FileRecord abc_record() {
  return make_file_record(5, kAbc.size(), 0100644, checksum_of(kAbc));
}

// The trailer of a.txt with CAP_HASH | CAP_META, modified at 2021-01-01 00:00:00.5 UTC.
FileTrailer abc_trailer() {
  FileTrailer t{};
  t.magic = MAGIC_TRAILER;
  t.length = TRAILER_LENGTH;
  t.mode = 0100644;
  t.mtime_sec = 1609459200;
  t.mtime_nsec = 500000000;
  content_hash_of(kAbc.data(), kAbc.size(), t.hash);
  return t;
}

// Each block of the document and the code that builds its bytes.
std::map<std::string, std::function<std::string()>> builders() {
  return {
      {"magics",
       [] {
         std::string s;
         for (uint32_t m : {MAGIC_SYNC, MAGIC_RAW, MAGIC_BATCH, MAGIC_DONE, MAGIC_UDP_REQUEST,
                            MAGIC_UDP_KNOCK, MAGIC_UDP_DATA, MAGIC_UDP_ACK, MAGIC_VERIFY}) {
           s += bytes_of(m);
         }
         return s;
       }},
      {"options-sync",
       [] {
         return bytes_of(ConnOptions{MAGIC_SYNC, 1});
       }},
      {"options-raw",
       [] {
         return bytes_of(ConnOptions{MAGIC_RAW, 0});
       }},
      {"file-record", [] { return bytes_of(abc_record()); }},
      // As the client announces a private file on the UDP channel: its permission bits only.
      {"sync-header",
       [] {
         test::TempDir dir;
         test::write_file(dir / "a.txt", kAbc, 0600);
         WorkItem item{dir / "a.txt", "a.txt", {.size = kAbc.size()}};
         item.facts.mode = S_IFREG | 0600;
         return bytes_of(MAGIC_SYNC) + bytes_of(sync_record(item, false)) + item.name;
       }},
      {"file-response-udp",
       [] {
         return bytes_of(FileResponse{RESP_USE_UDP, kFileId, 0});
       }},
      {"file-response-tcp",
       [] {
         return bytes_of(FileResponse{RESP_USE_TCP, 0, 0});
       }},
      {"file-response-refused",
       [] {
         return bytes_of(FileResponse{RESP_ERROR, 0, 0});
       }},
      {"code-ok", [] { return bytes_of(RESP_OK); }},
      {"batch-header", [] { return bytes_of(make_batch_header(1, 5, 3)); }},
      {"batch-file-lz4",
       [] {
         std::string block = lz4_block(kHello);
         // The sender uses a block only when it is shorter than the content.
         EXPECT_GT(block.size(), 0u);
         EXPECT_LT(block.size(), kHello.size());
         FileRecord rec = make_file_record(9, kHello.size(), 0100644, checksum_of(kHello));
         rec.compressed = 1;
         rec.comp_size = block.size();
         return bytes_of(rec) + "hello.txt" + block;
       }},
      {"done",
       [] {
         return bytes_of(DoneRecord{MAGIC_DONE, {}});
       }},
      {"udp-request", [] { return bytes_of(MAGIC_UDP_REQUEST); }},
      {"udp-reply",
       [] {
         return bytes_of(RESP_USE_UDP) + bytes_of(ChannelReply{kUdpPort, kSessionId});
       }},
      {"knock",
       [] {
         return bytes_of(KnockDatagram{MAGIC_UDP_KNOCK, kSessionId, {}});
       }},
      // The last block of a 1401-byte file, first transmission: its one byte is a newline.
      {"data-datagram",
       [] {
         DataHeader h{MAGIC_UDP_DATA, kSessionId, kFileId, 1, UDP_BLOCK_SIZE, 1, 1,
                      UDP_DATA_FLAG_LAST};
         return bytes_of(h) + "\n";
       }},
      // Built field by field: blocks 1 to 10 of a 20-block file stored, block 0 missing.
      {"udp-ack",
       [] {
         UdpAck ack{};
         ack.magic = MAGIC_UDP_ACK;
         ack.session_id = kSessionId;
         ack.file_id = kFileId;
         ack.cumulative = -1;
         for (uint32_t b = 1; b <= 10; ++b) ack.bitmap[b / 32] |= 1u << (b % 32);
         return bytes_of(ack);
       }},
      {"verify-query",
       [] {
         return bytes_of(VerifyQuery{MAGIC_VERIFY, kFileId});
       }},
      {"verify-reply",
       [] { return bytes_of(uint32_t(2)) + bytes_of(uint32_t(3)) + bytes_of(uint32_t(7)); }},
      {"checksum-empty", [] { return bytes_of(checksum_of("")); }},
      {"checksum-abc", [] { return bytes_of(checksum_of(kAbc)); }},
      {"checksum-10000", [] { return bytes_of(checksum_of(modulo_251(10000))); }},
      {"ext-magics",
       [] {
         std::string s;
         for (uint32_t m :
              {MAGIC_HELLO, MAGIC_HELLO_REPLY, MAGIC_RESULT, MAGIC_TRAILER, MAGIC_ENTRY,
               MAGIC_QUERY, MAGIC_QUERY_REPLY, MAGIC_BIG_FILE}) {
           s += bytes_of(m);
         }
         return s;
       }},
      {"hello",
       [] {
         return bytes_of(HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION,
                                     CAP_RESULTS | CAP_HASH | CAP_META | CAP_SKIP | CAP_RESUME |
                                         CAP_RANGES | CAP_ZSTD | CAP_DELTA | CAP_HARDLINK |
                                         CAP_SPARSE});
       }},
      {"hello-reply",
       [] {
         return bytes_of(HelloRecord{MAGIC_HELLO_REPLY, HELLO_LENGTH, EXT_VERSION,
                                     CAP_RESULTS | CAP_HASH | CAP_META | CAP_SKIP | CAP_RESUME |
                                         CAP_RANGES | CAP_ZSTD | CAP_DELTA | CAP_HARDLINK |
                                         CAP_SPARSE});
       }},
      {"result-stored",
       [] {
         return bytes_of(ResultRecord{MAGIC_RESULT, RESULT_FIXED_LENGTH, 0, RESULT_STORED});
       }},
      {"result-failed",
       [] {
         const std::string reason = "Failed to open target file: Is a directory";
         return bytes_of(ResultRecord{MAGIC_RESULT, uint32_t(RESULT_FIXED_LENGTH + reason.size()),
                                      3, RESULT_FAILED}) +
                reason;
       }},
      {"trailer", [] { return bytes_of(abc_trailer()); }},
      // With CAP_UDP: the final code of a file over the channel, and its result after it.
      {"udp-ext-end",
       [] {
         return bytes_of(RESP_OK) +
                bytes_of(ResultRecord{MAGIC_RESULT, RESULT_FIXED_LENGTH, 0, RESULT_STORED});
       }},
      {"hello-udp",
       [] {
         return bytes_of(HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION,
                                     CAP_RESULTS | CAP_HASH | CAP_META | CAP_SKIP | CAP_RESUME |
                                         CAP_ZSTD | CAP_HARDLINK | CAP_SPARSE | CAP_UDP});
       }},
      // a.txt as a batch with trailers carries it: the base file, then its trailer.
      {"batch-file-trailer",
       [] { return bytes_of(abc_record()) + "a.txt" + kAbc + bytes_of(abc_trailer()); }},
      {"trailer-owner",
       [] {
         FileTrailer t{};
         t.magic = MAGIC_TRAILER;
         t.length = TRAILER_LENGTH;
         t.mode = 0100755;
         t.mtime_sec = 1700000000;
         t.mtime_nsec = 250000000;
         t.uid = 1000;
         t.gid = 100;
         return bytes_of(t);
       }},
      {"entry-dir",
       [] {
         EntryFields e;
         e.kind = ENTRY_DIR;
         e.facts.mode = 040750;
         e.facts.mtime_sec = 1609459200;
         e.facts.mtime_nsec = 250000000;
         e.name = "photos/2021";
         return encode_entry(e);
       }},
      {"entry-link",
       [] {
         EntryFields e;
         e.kind = ENTRY_LINK;
         e.facts.mode = 0120777;
         e.facts.mtime_sec = 1609459260;
         e.facts.uid = 1000;
         e.facts.gid = 100;
         e.name = "photos/latest";
         e.target = "2021";
         return encode_entry(e);
       }},
      {"entry-hardlink",
       [] {
         EntryFields e;
         e.kind = ENTRY_HARDLINK;
         e.facts.mode = 0100644;
         e.facts.mtime_sec = 1609459200;
         e.name = "backup/2/notes.txt";
         e.target = "backup/1/notes.txt";
         return encode_entry(e);
       }},
      {"xattrs", [] { return encode_xattrs("notes.txt", {{"user.comment", "draft"}}); }},
      {"xattrs-empty", [] { return encode_xattrs("old", {}); }},
      {"query",
       [] {
         QueryFile f;
         f.facts.size = 3;
         f.facts.mtime_sec = 1609459200;
         f.facts.mtime_nsec = 500000000;
         f.facts.mode = 0100644;
         f.name = "a.txt";
         std::string s;
         encode_query(0, {f}, &s);
         return s;
       }},
      {"query-reply",
       [] {
         std::vector<QueryVerdict> v(2);
         v[0].verdict = VERDICT_SEND;
         v[1].verdict = VERDICT_CURRENT;
         std::string s;
         encode_query_reply(v, &s);
         return s;
       }},
      // Resuming video/raw.bin (3 MiB and 3 bytes) after its first MiB, all zero bytes.
      {"big-file-header",
       [] {
         BigFileHeader h = raw_bin_from_second_mib();
         const std::string zeros(1 << 20, '\0');
         content_hash_of(zeros.data(), zeros.size(), h.prefix_hash);
         return bytes_of(h) + "video/raw.bin";
       }},
      // The second MiB of the same file, as one of three ranges.
      {"big-file-range-header",
       [] {
         BigFileHeader h = raw_bin_from_second_mib();
         set_big_file_range(&h, BigFileRange{1 << 20, 0x1122334455667788});
         h.flags = BIG_FLAG_RANGE;
         return bytes_of(h) + "video/raw.bin";
       }},
      // "abc" raw, then kHello as the LZ4 block of batch-file-lz4.
      {"big-file-chunks",
       [] {
         const std::string block = lz4_block(kHello);
         return bytes_of(BigFileChunk{3, 3}) + kAbc +
                bytes_of(BigFileChunk{uint32_t(kHello.size()), uint32_t(block.size())}) + block;
       }},
      {"big-file-hole",
       [] {
         return bytes_of(BigFileChunk{3 << 20, BIG_CHUNK_HOLE}) + bytes_of(BigFileChunk{3, 3}) +
                kAbc;
       }},
      {"big-file-chunk-zstd",
       [] {
         const std::string frame = zstd_frame(kHello);
         return bytes_of(BigFileChunk{uint32_t(kHello.size()),
                                      uint32_t(frame.size()) | BIG_CHUNK_ZSTD}) +
                frame;
       }},
      // The server kept the first MiB of that file: all zero bytes.
      {"verdict-partial",
       [] {
         std::vector<QueryVerdict> v(1);
         v[0].verdict = VERDICT_PARTIAL;
         v[0].partial_size = 1 << 20;
         const std::string zeros(1 << 20, '\0');
         content_hash_of(zeros.data(), zeros.size(), v[0].partial_hash);
         std::string s;
         encode_query_reply(v, &s);
         return s;
       }},
      {"delta-magics",
       [] { return bytes_of(MAGIC_SIG_REQUEST) + bytes_of(MAGIC_SIG_REPLY) + bytes_of(MAGIC_DELTA); }},
      // The receiver holds a copy of 1 GiB at the name.
      {"verdict-delta",
       [] {
         std::vector<QueryVerdict> v(1);
         v[0].verdict = VERDICT_DELTA;
         v[0].partial_size = uint64_t(1) << 30;
         std::string s;
         encode_query_reply(v, &s);
         return s;
       }},
      // The probe of that copy: its first 512 blocks of 16 KiB.
      {"sig-request",
       [] {
         std::string s;
         encode_sig_request(uint64_t(1) << 30, 0, 512, "vm/disk.img", &s);
         return s;
       }},
      // The signatures of a copy "abc": one block of 3 bytes.
      {"sig-reply",
       [] {
         std::string s;
         encode_sig_reply(SIG_OK, 4096, 3, 0, {BlockSig{weak_sum(kAbc.data(), 3),
                                                        strong_sum(kAbc.data(), 3)}},
                          &s);
         return s;
       }},
      // a.txt, now "abcdef", built from its copy "abc": the copy's block 0, then "def".
      {"delta",
       [] {
         DeltaHeader h{};
         h.magic = MAGIC_DELTA;
         h.length = DELTA_FIXED_LENGTH + 5;
         h.file_size = 6;
         h.copy_size = 3;
         h.mode = 0100644;
         h.mtime_nsec = 500000000;
         h.mtime_sec = 1609459200;
         h.block_size = 4096;
         h.name_len = 5;
         return bytes_of(h) + "a.txt" + bytes_of(DeltaOp{DELTA_OP_COPY, 1, 0}) +
                bytes_of(DeltaOp{DELTA_OP_DATA, 3, 3}) + "def";
       }},
      {"prune-magics", [] { return bytes_of(MAGIC_PRUNE) + bytes_of(MAGIC_PRUNE_REPLY); }},
      {"prune",
       [] {
         const std::vector<std::string> names = {"2021", "latest"};
         return encode_prune("photos", names, PRUNE_LAST);
       }},
      // What the client sends first: the source directory, no names, not its last record.
      {"prune-opening", [] { return encode_prune("", {}, 0); }},
      {"prune-reply",
       [] {
         std::string entries;
         append_prune_entry(&entries, PRUNE_DELETED, PRUNE_KIND_FILE, "photos/x.jpg");
         append_prune_entry(&entries, PRUNE_DELETED, PRUNE_KIND_DIR, "photos/old");
         return encode_prune_reply(PRUNE_LAST, 2, entries);
       }},
      {"prune-reply-failed",
       [] {
         std::string entries;
         append_prune_entry(&entries, PRUNE_FAILED, PRUNE_KIND_LINK, "l",
                            "Failed to remove: Permission denied");
         return encode_prune_reply(PRUNE_LAST, 1, entries);
       }},
      // The encrypted mode's sealed datagrams under the key 00..0F and the IV 10..1B: the knock
      // first (counter 0), then block 0 of "abc" (counter 1).
      {"sealed-knock", [] { return sealed_pair().first; }},
      {"sealed-data", [] { return sealed_pair().second; }},
      // Everything the client writes to store a.txt in a batch; the server answers nothing.
      {"exchange-batch",
       [] {
         return bytes_of(ConnOptions{MAGIC_SYNC, 1}) + bytes_of(make_batch_header(1, 5, 3)) +
                bytes_of(abc_record()) + "a.txt" + kAbc + bytes_of(DoneRecord{MAGIC_DONE, {}});
       }},
  };
}

TEST(ProtocolDoc, EveryExampleMatchesTheCode) {
  const std::string doc = read_doc();
  ASSERT_FALSE(doc.empty()) << "cannot read " << DOC_DIR << "/protocol.md";
  std::map<std::string, HexBlock> blocks;
  std::string error;
  ASSERT_TRUE(parse_hex_blocks(doc, &blocks, &error)) << error;

  const auto table = builders();
  for (const auto& [name, build] : table) {
    SCOPED_TRACE(name);
    auto it = blocks.find(name);
    if (it == blocks.end()) {
      ADD_FAILURE() << "the document has no ```hex name=" << name << "``` block";
      continue;
    }
    // Compared as dumps, so a failure shows the block as it should read.
    EXPECT_EQ(as_block(it->second.bytes), as_block(build()))
        << "block at line " << it->second.line;
  }
  for (const auto& [name, block] : blocks) {
    EXPECT_EQ(table.count(name), 1u)
        << "block " << name << " at line " << block.line << " has no builder in this test";
  }
}

// A size the text gives an example ("these N bytes" just before its block) is the size of the
// block: section 14's whole exchange, and the file of that exchange with its trailer.
TEST(ProtocolDoc, SizesStatedBeforeExamples) {
  const std::string doc = read_doc();
  std::map<std::string, HexBlock> blocks;
  std::string error;
  ASSERT_TRUE(parse_hex_blocks(doc, &blocks, &error)) << error;
  static const std::regex stated(R"(these (\d+)\s+bytes)");
  std::map<std::string, size_t> sizes;  // block -> size stated before it
  for (auto it = std::sregex_iterator(doc.begin(), doc.end(), stated); it != std::sregex_iterator();
       ++it) {
    // The size belongs to the block that the next fence opens, if that is one.
    const size_t fence = doc.find("```", size_t(it->position()));
    static const std::string kOpen = "```hex name=";
    if (fence == std::string::npos || doc.compare(fence, kOpen.size(), kOpen) != 0) continue;
    const size_t name_at = fence + kOpen.size();
    sizes[doc.substr(name_at, doc.find('\n', name_at) - name_at)] = std::stoul((*it)[1]);
  }
  EXPECT_EQ(sizes.count("exchange-batch"), 1u);
  EXPECT_EQ(sizes.count("batch-file-trailer"), 1u);
  for (const auto& [name, size] : sizes) {
    SCOPED_TRACE(name);
    ASSERT_EQ(blocks.count(name), 1u);
    EXPECT_EQ(blocks[name].bytes.size(), size);
  }
}

// The canonical form the document shows: the library's 128-bit value, high half first, each
// half most significant byte first, as xxh128sum prints it.
TEST(ProtocolDoc, ContentHashIsCanonicalXxh3) {
  const std::string data = "abc";
  uint8_t h[CONTENT_HASH_SIZE];
  content_hash_of(data.data(), data.size(), h);
  XXH128_hash_t v = XXH3_128bits(data.data(), data.size());
  char hex[40];
  snprintf(hex, sizeof hex, "%016llx%016llx", static_cast<unsigned long long>(v.high64),
           static_cast<unsigned long long>(v.low64));
  std::string ours;
  char b[3];
  for (uint8_t byte : h) {
    snprintf(b, sizeof b, "%02x", byte);
    ours += b;
  }
  EXPECT_EQ(ours, hex);
  EXPECT_NE(read_doc().find(hex), std::string::npos) << hex;
  // Pieces give the digest of the whole.
  ContentHash pieces;
  pieces.update("a", 1);
  pieces.update("bc", 2);
  uint8_t joined[CONTENT_HASH_SIZE];
  pieces.digest(joined);
  EXPECT_EQ(memcmp(joined, h, sizeof h), 0);
}

// The check values and the worked steps that the text gives in hexadecimal.
TEST(ProtocolDoc, ChecksumValuesInTheText) {
  const std::string doc = read_doc();
  ASSERT_FALSE(doc.empty());
  for (const std::string& content : {kAbc, modulo_251(10000)}) {
    SCOPED_TRACE(content.size());
    EXPECT_NE(doc.find(hex_value(checksum_of(content))), std::string::npos);
  }
  // The fold of "abc" one byte at a time, from the multipliers the code uses.
  uint64_t h = kAbc.size() * CHECKSUM_INIT_MULT;
  EXPECT_NE(doc.find(hex_value(h)), std::string::npos) << "initial value";
  for (unsigned char c : kAbc) {
    h = h * CHECKSUM_STEP_MULT + c;
    EXPECT_NE(doc.find(hex_value(h)), std::string::npos) << "after " << c;
  }
  EXPECT_EQ(h, checksum_of(kAbc));
  EXPECT_NE(doc.find(hex_value(CHECKSUM_INIT_MULT)), std::string::npos);
  EXPECT_NE(doc.find(hex_value(CHECKSUM_STEP_MULT)), std::string::npos);
}

// The names of partial files that the text gives, and where it says a name is shortened.
TEST(ProtocolDoc, PartialFileNamesInTheText) {
  const std::string doc = read_doc();
  ASSERT_FALSE(doc.empty());
  const std::string raw_bin = partial_name("raw.bin", 3145731, 1609459200, 500000000);
  EXPECT_NE(doc.find("`" + raw_bin + "`"), std::string::npos) << raw_bin;
  // 190 bytes are kept whole, however short the size and time; 191 are cut to 150.
  EXPECT_NE(doc.find("A NAME of more than 190 bytes is shortened"), std::string::npos);
  EXPECT_EQ(partial_name(std::string(190, 'n'), 1, 2, 3),
            "." + std::string(190, 'n') + ".korrin-part.1.2.3");
  const std::string cut = partial_name(std::string(191, 'n'), 1, 2, 3);
  ASSERT_EQ(cut.substr(0, 152), "." + std::string(150, 'n') + "~");
  const std::string shown = ".nnn…n" + cut.substr(151);
  EXPECT_NE(doc.find("`" + shown + "` (150 times `n`)"), std::string::npos) << shown;
}

// The parser reports what would otherwise let a block drift unnoticed.
TEST(ProtocolDoc, ParserRejectsMalformedBlocks) {
  struct Case {
    const char* name;
    const char* text;
    const char* error;  // part of the expected message; null when the text is valid
  } cases[] = {
      {"valid, with comments and a blank line",
       "```hex name=a\n  0: 01 02  # two\n\n  2: ff\n```\n", nullptr},
      {"offset that does not count the bytes before", "```hex name=a\n0: 01\n2: 02\n```\n",
       "offset should be 1"},
      {"byte of one digit", "```hex name=a\n0: 1\n```\n", "two hex digits"},
      {"line without an offset", "```hex name=a\n01 02\n```\n", "decimal offset"},
      {"duplicate name", "```hex name=a\n0: 01\n```\n```hex name=a\n0: 01\n```\n", "duplicate"},
      {"block left open", "```hex name=a\n0: 01\n", "not closed"},
      {"empty block", "```hex name=a\n```\n", "empty block"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, HexBlock> blocks;
    std::string error;
    bool ok = parse_hex_blocks(c.text, &blocks, &error);
    if (c.error == nullptr) {
      ASSERT_TRUE(ok) << error;
      EXPECT_EQ(blocks["a"].bytes, std::string("\x01\x02\xff", 3));
    } else {
      EXPECT_FALSE(ok);
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

}  // namespace
}  // namespace korrin
