// Writes the seed corpus of the fuzz targets from valid exchanges: make_corpus <dir> creates
// <dir>/session, <dir>/batch and <dir>/replies with one file per exchange.
#include <stdio.h>
#include <string.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/batch_format.h"
#include "common/block_signature.h"
#include "common/content_hash.h"
#include "common/delta_format.h"
#include "common/entry_format.h"
#include "common/prune_format.h"
#include "common/query_format.h"
#include "common/wire.h"
#include "common/xattr_format.h"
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

// A delta of `copy_size` bytes' copy named `name` that builds `content`: its header, the
// operations as given, and the trailer over `content` (a zero hash when `bad_hash`).
std::string delta(const std::string& name, uint64_t copy_size, const std::string& content,
                  const std::string& ops, bool bad_hash = false) {
  DeltaHeader h{};
  h.magic = MAGIC_DELTA;
  h.length = DELTA_FIXED_LENGTH + uint32_t(name.size());
  h.file_size = content.size();
  h.copy_size = copy_size;
  h.mode = 0100644;
  h.mtime_sec = 1609459200;
  h.block_size = delta_block_size(copy_size);
  h.name_len = uint32_t(name.size());
  FileTrailer t{MAGIC_TRAILER, TRAILER_LENGTH, 0100644, 0, 1609459200, 0, 0, {}};
  if (!bad_hash) content_hash_of(content.data(), content.size(), t.hash);
  return bytes_of(h) + name + ops + bytes_of(t);
}

std::string copy_op(uint64_t first, uint32_t count) {
  return bytes_of(DeltaOp{DELTA_OP_COPY, count, first});
}

// Literal bytes as they are, or as an LZ4 block or a zstd frame where that is shorter.
std::string data_op(const std::string& raw, char codec = 0) {
  const std::string packed =
      codec == 'l' ? test::lz4_block(raw) : codec == 'z' ? test::zstd_frame(raw) : std::string();
  if (packed.empty() || packed.size() >= raw.size()) {
    return bytes_of(DeltaOp{DELTA_OP_DATA, uint32_t(raw.size()), raw.size()}) + raw;
  }
  const uint64_t flag = codec == 'z' ? BIG_CHUNK_ZSTD : 0;
  return bytes_of(DeltaOp{DELTA_OP_DATA, uint32_t(raw.size()), packed.size() | flag}) + packed;
}

std::string sig_request(const std::string& name, uint64_t copy_size, uint32_t first,
                        uint32_t count) {
  std::string out;
  encode_sig_request(copy_size, first, count, name, &out);
  return out;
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
  // A greeting that agrees files over the UDP channel (CAP_UDP), a batch file, a channel
  // request (no knock comes) and a SYNC file, whose answer waits for the batch file's result.
  put(root / "session", "udp_extended",
      conn_options(MAGIC_SYNC, 1) +
          bytes_of(HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION,
                               CAP_RESULTS | CAP_HASH | CAP_META | CAP_SKIP | CAP_RESUME |
                                   CAP_UDP}) +
          test::batch_header(1, 1, 10) + test::file_header("b", 10) + "batch file" + [] {
            FileTrailer t{MAGIC_TRAILER, TRAILER_LENGTH, 0100644, 0, 1609459200, 0, 0, {}};
            content_hash_of("batch file", 10, t.hash);
            return bytes_of(t);
          }() + bytes_of(MAGIC_UDP_REQUEST) + sync_file("u", "xyz") + done_record());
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
    e.facts.mode = kind == ENTRY_DIR ? 040750 : 0120777;
    e.facts.mtime_sec = 1609459200;
    e.facts.mtime_nsec = 250000000;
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
  // With hard links: further names of the batch's file made, found current, and refused (a
  // file outside, one through a link, one missing, one of another time).
  auto hard_link = [](const std::string& name, const std::string& first, uint32_t nsec) {
    EntryFields e;
    e.kind = ENTRY_HARDLINK;
    e.facts.mode = 0100640;
    e.facts.mtime_sec = 1500000000;
    e.facts.mtime_nsec = nsec;
    e.name = name;
    e.target = first;
    return encode_entry(e);
  };
  put(root / "session", "ext_hard_links",
      conn_options(MAGIC_SYNC, 0) +
          bytes_of(HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION,
                               CAP_RESULTS | CAP_META | CAP_HARDLINK}) +
          entry(ENTRY_LINK, "out", "/") + with_entries + hard_link("other/a", "made/file", 1) +
          hard_link("other/a", "made/file", 1) + hard_link("b", "../up", 1) +
          hard_link("c", "out/escaped", 1) + hard_link("d", "missing", 1) +
          hard_link("e", "made/file", 2) + hard_link("out/f", "made/file", 1) + done_record());

  // Extended attributes: a set given to the batch's file and changed, a link's own, and records
  // refused (through the link, outside, a namespace not managed, a key given twice, a name
  // with nothing there), then a record cut short of its items.
  const std::string hello_xattrs =
      bytes_of(HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION,
                           CAP_RESULTS | CAP_META | CAP_XATTRS | CAP_XATTRS_SYSTEM});
  std::string cut_xattrs = encode_xattrs("made/file", {{"user.cut", "value"}});
  cut_xattrs.resize(cut_xattrs.size() - 3);
  put(root / "session", "ext_xattrs",
      conn_options(MAGIC_SYNC, 0) + hello_xattrs + entry(ENTRY_LINK, "out", "/") + with_entries +
          encode_xattrs("made/file", {{"user.a", "1"}, {"user.b", std::string(300, 'b')}}) +
          encode_xattrs("made/file", {{"user.a", "2"}}) +
          encode_xattrs("out", {{"trusted.link", "own"}}) +
          encode_xattrs("out/escaped", {{"user.a", "1"}}) + encode_xattrs("../up", {}) +
          encode_xattrs("made", {{"system.nfs4_acl", "x"}}) +
          encode_xattrs("made", {{"user.a", ""}, {"user.a", ""}}) +
          encode_xattrs("missing", {}) + cut_xattrs + done_record());

  // Queries: by time, by hash, one naming a file outside the destination, then the batch of
  // what was asked.
  std::vector<QueryFile> asked(3);
  for (size_t i = 0; i < asked.size(); ++i) {
    asked[i].facts.size = 3;
    asked[i].facts.mtime_sec = 1500000000;
    asked[i].facts.mode = 0100644;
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

  // Holes (CAP_SPARSE): a file of data, a hole, data and a hole at its end; then a hole that
  // reaches past its file's end.
  {
    const std::string zeros_a(5000, '\0');
    const std::string zeros_b(3000, '\0');
    const test::BigFileBytes sparse{"big/sparse", text + zeros_a + text + zeros_b};
    auto raw = [](const std::string& bytes) {
      return bytes_of(BigFileChunk{uint32_t(bytes.size()), uint32_t(bytes.size())}) + bytes;
    };
    auto hole = [](size_t n) { return bytes_of(BigFileChunk{uint32_t(n), BIG_CHUNK_HOLE}); };
    const test::BigFileBytes over{"big/over", text + zeros_a};
    put(root / "session", "ext_big_sparse",
        conn_options(MAGIC_SYNC, 0) +
            bytes_of(HelloRecord{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION,
                                 CAP_RESULTS | CAP_HASH | CAP_META | CAP_RESUME | CAP_SPARSE}) +
            sparse.header() + raw(text) + hole(zeros_a.size()) + raw(text) +
            hole(zeros_b.size()) + bytes_of(sparse.trailer_record()) + with_trailers +
            over.header() + raw(text) + hole(zeros_a.size() + 1) +
            bytes_of(over.trailer_record()) + done_record());
  }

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

  // Deltas (CAP_DELTA): a copy of three blocks (the last one short) made by a large file sent
  // alone, which is in place once its command is read; its signatures (all, a run past its
  // end, a copy of another size, no copy); a delta of copy and data operations (raw, LZ4,
  // zstd); one that takes every block in order (the copy is current); one whose hash differs
  // (fails in step); then, each ending its session, a reference past the copy, a literal past
  // the file, a block size that is not the rule's and an unknown operation.
  std::string copy;
  for (int i = 0; copy.size() < 2 * DELTA_BLOCK_MIN + 808; ++i) {
    copy += "line " + std::to_string(i * 7919 % 10007) + " of the copy\n";
  }
  copy.resize(2 * DELTA_BLOCK_MIN + 808);
  test::BigFileBytes made{"d/copy", copy};
  made.lz4 = true;
  const std::string block0 = copy.substr(0, DELTA_BLOCK_MIN);
  const std::string block1 = copy.substr(DELTA_BLOCK_MIN, DELTA_BLOCK_MIN);
  const std::string block2 = copy.substr(2 * DELTA_BLOCK_MIN);
  const std::string fresh = "bytes the copy never held";
  const std::string text_part = text.substr(0, 500);
  const std::string built = block1 + fresh + block0 + text_part + text + block2;
  const std::string mixed = copy_op(1, 1) + data_op(fresh) + copy_op(0, 1) +
                            data_op(text_part, 'l') + data_op(text, 'z') + copy_op(2, 1);
  const std::string hello_delta = bytes_of(HelloRecord{
      MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION,
      CAP_RESULTS | CAP_HASH | CAP_META | CAP_SKIP | CAP_RESUME | CAP_ZSTD | CAP_DELTA});
  const std::string delta_start = conn_options(MAGIC_SYNC, 0) + hello_delta + made.bytes();
  put(root / "session", "ext_delta",
      delta_start + sig_request("d/copy", copy.size(), 0, 16) +
          sig_request("d/copy", copy.size(), 2, 5) + sig_request("d/copy", 77, 0, 1) +
          sig_request("d/none", copy.size(), 0, 3) +
          delta("d/copy", copy.size(), built, mixed) +
          delta("d/same", copy.size(), copy, copy_op(0, 3)) + done_record());
  put(root / "session", "ext_delta_current",
      delta_start + delta("d/copy", copy.size(), copy, copy_op(0, 3)) +
          delta("d/copy", copy.size(), built, mixed, true) + done_record());
  put(root / "session", "ext_delta_refused",
      delta_start + delta("d/copy", copy.size(), copy, copy_op(1, 3)) + done_record());
  {
    std::string past_file = delta("d/copy", copy.size(), fresh, data_op(fresh + "!"));
    std::string wrong_size = delta("d/copy", copy.size(), copy, copy_op(0, 3));
    DeltaHeader h{};
    memcpy(&h, wrong_size.data(), sizeof h);
    h.block_size = DELTA_BLOCK_MIN * 2;
    memcpy(wrong_size.data(), &h, sizeof h);
    const std::string odd_kind =
        delta("d/copy", copy.size(), copy, bytes_of(DeltaOp{3, 1, 0}));
    put(root / "session", "ext_delta_literal_past", delta_start + past_file + done_record());
    put(root / "session", "ext_delta_block_size", delta_start + wrong_size + done_record());
    put(root / "session", "ext_delta_op_kind", delta_start + odd_kind + done_record());
  }

  // What a server answers a client that agreed deltas (replies_fuzz.cc; the first byte says
  // what the client waits for: 1 + bits 0-1 signature replies, bits 2-3 entries, bit 4 a query
  // of two files): signatures of a copy of three blocks, none of a missing copy, results among
  // them, a query reply that offers a delta; then lengths that do not add up, a status of no
  // known kind, signatures with "no copy", and a reply above its bound.
  {
    std::vector<BlockSig> three_sigs;
    for (int i = 0; i < 3; ++i) {
      const std::string b = copy.substr(size_t(i) * DELTA_BLOCK_MIN, DELTA_BLOCK_MIN);
      three_sigs.push_back(BlockSig{weak_sum(b.data(), b.size()), strong_sum(b.data(), b.size())});
    }
    auto reply = [](uint32_t status, uint32_t block_size, uint64_t copy_size, uint32_t first,
                    const std::vector<BlockSig>& sigs) {
      std::string out;
      encode_sig_reply(status, block_size, copy_size, first, sigs, &out);
      return out;
    };
    auto result = [](uint64_t seq, uint32_t status, const std::string& reason) {
      ResultRecord r{MAGIC_RESULT, RESULT_FIXED_LENGTH + uint32_t(reason.size()), seq, status};
      return bytes_of(r) + reason;
    };
    std::vector<QueryVerdict> verdicts(2);
    verdicts[0].verdict = VERDICT_DELTA;
    verdicts[0].partial_size = copy.size();
    verdicts[1].verdict = VERDICT_SEND;
    std::string query_reply;
    encode_query_reply(verdicts, &query_reply);
    const std::string good = reply(SIG_OK, DELTA_BLOCK_MIN, copy.size(), 0, three_sigs);
    const std::string none = reply(SIG_NO_COPY, 0, copy.size(), 0, {});
    put(root / "replies", "sigs", std::string(1, '\x01') + good + none);
    put(root / "replies", "sigs_among_results",
        std::string(1, '\x1d') + result(0, RESULT_STORED, "") + query_reply + good +
            result(1, RESULT_FAILED, "File write error: No space left on device") + none +
            result(2, RESULT_CURRENT, ""));
    // One byte short, its length saying so: framed, but its count does not add up.
    std::string short_by_one = good;
    short_by_one.pop_back();
    const uint32_t short_length = uint32_t(short_by_one.size() - sizeof(ExtHeader));
    memcpy(short_by_one.data() + 4, &short_length, sizeof short_length);
    std::string odd_status = good;
    odd_status[8] = 7;
    std::string sigs_of_none = good;
    sigs_of_none[8] = char(SIG_NO_COPY);
    SigReplyHeader huge{};
    huge.magic = MAGIC_SIG_REPLY;
    huge.length = SIG_REPLY_MAX_LENGTH + 12;
    put(root / "replies", "refused",
        std::string(1, '\x03') + short_by_one + odd_status + sigs_of_none + bytes_of(huge));
  }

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
