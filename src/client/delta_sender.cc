#include "client/delta_sender.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/big_file_sender.h"
#include "client/delta_matcher.h"
#include "client/link_rate.h"
#include "common/block_signature.h"
#include "common/content_hash.h"
#include "common/delta_format.h"
#include "common/io.h"
#include "common/wire.h"

namespace korrin {

namespace {

// Operations are gathered up to this many bytes (1 MiB) before they are written.
constexpr size_t OPS_FLUSH_AT = size_t(1) << 20;
// ... or once this long (250 ms) has passed since the last write: the receiver, which gives up
// on a peer silent for its --timeout, hears of a large file that changed little while it is
// still being read.
constexpr uint64_t OPS_FLUSH_AFTER_NS = 250'000'000;
// ... or at once after a reference to this much of the copy (1 MiB) or more.
constexpr uint64_t COPY_FLUSH_AT = uint64_t(1) << 20;

// Writes the delta's operations to the connection as the matcher finds them.
class WireSink : public DeltaSink {
 public:
  WireSink(Connection& conn, BatchBuffers* buffers, const std::string& path, uint32_t block_size)
      : conn_(conn), buffers_(buffers), path_(path), block_size_(block_size) {}

  bool copy(uint64_t first, uint32_t count) override {
    const DeltaOp op{DELTA_OP_COPY, count, first};
    buffers_->out.append(&op, sizeof op);
    // A reference to much of the copy goes at once: the receiver builds that part while the
    // rest is matched.
    return (uint64_t(count) * block_size_ < COPY_FLUSH_AT && buffers_->out.size() < OPS_FLUSH_AT &&
            monotonic_ns() - last_write_ns_ < OPS_FLUSH_AFTER_NS) ||
           flush();
  }

  bool literal(const char* data, size_t n) override {
    const uint32_t wire = pack_chunk(conn_, buffers_, data, uint32_t(n));
    const DeltaOp op{DELTA_OP_DATA, uint32_t(n), wire};
    buffers_->out.append(&op, sizeof op);
    if (wire == n) {
      buffers_->out.append(data, n);
    } else {
      buffers_->out.append(buffers_->block.data(), wire & ~BIG_CHUNK_ZSTD);
    }
    conn_.run().bytes_sent.fetch_add(n);
    return buffers_->out.size() < OPS_FLUSH_AT || flush();
  }

  // Writes what is gathered. False when the connection failed (reported).
  bool flush() {
    ByteBuffer& out = buffers_->out;
    const uint64_t t0 = monotonic_ns();
    if (conn_.write_all(out.data(), out.size()) != int64_t(out.size())) {
      report("write", path_);
      failed_ = true;
      return false;
    }
    last_write_ns_ = monotonic_ns();
    conn_.gauge.written(out.size(), double(last_write_ns_ - t0));
    conn_.gauge.link_sample(tcp_link_sample(conn_.tcp.get()));
    out.clear();
    return true;
  }

  // True once a write failed (reported).
  bool failed() const { return failed_; }

 private:
  bool failed_ = false;
  uint64_t last_write_ns_ = monotonic_ns();
  Connection& conn_;
  BatchBuffers* const buffers_;
  const std::string& path_;
  const uint32_t block_size_;
};

// Asks for the signatures of blocks [first, first + count). False (reported) when the
// connection failed.
bool ask_signatures(Connection& conn, const WorkItem& item, uint64_t copy_size, uint32_t first,
                    uint32_t count) {
  std::string out;
  encode_sig_request(copy_size, first, count, item.name, &out);
  if (conn.write_all(out.data(), out.size()) != int64_t(out.size())) {
    report("write signature request", conn.peer);
    return false;
  }
  conn.results.expect_sigs();
  return true;
}

// Reads the reply to the oldest signature request, which asked for blocks [first, first +
// count). Returns kDone with *answer filled (SIG_NO_COPY included), kEndConnection (reported)
// otherwise.
Outcome read_signatures(Connection& conn, const WorkItem& item, uint64_t copy_size,
                        uint32_t first, uint32_t count, SigAnswer* answer) {
  const int thread_index = conn.scope.index;
  std::string body;
  if (!conn.results.read_sigs(conn.stream(), &body)) {
    conn.note_failure();
    return Outcome::kEndConnection;
  }
  if (const char* why = decode_sig_reply(body, answer)) {
    errorf("[thread %d] Signature reply refused: %s\n", thread_index, why);
    return Outcome::kEndConnection;
  }
  const uint64_t blocks = delta_block_count(copy_size, delta_block_size(copy_size));
  const uint64_t want = std::min<uint64_t>(count, blocks > first ? blocks - first : 0);
  // A reply for another copy or other blocks than asked cannot be matched with anything.
  if (answer->copy_size != copy_size || answer->first_block != first ||
      (answer->status == SIG_OK &&
       (answer->block_size != delta_block_size(copy_size) || answer->sigs.size() != want))) {
    errorf("[thread %d] Signature reply for other blocks than asked: %s\n", thread_index,
           item.name.c_str());
    return Outcome::kEndConnection;
  }
  return Outcome::kDone;
}

}  // namespace

Outcome send_delta(Connection& conn, BatchBuffers* buffers, const WorkItem& item,
                   uint64_t copy_size, bool* whole) {
  *whole = false;
  const uint32_t bs = delta_block_size(copy_size);
  const uint64_t blocks = delta_block_count(copy_size, bs);
  if (bs == 0 || item.name.empty() || item.name.size() > MAX_NAME_LEN) {
    *whole = true;
    return Outcome::kDone;
  }
  UniqueFd fd(::open(item.path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) {
    report("open", item.path);
    return Outcome::kFileFailed;
  }
  if (!S_ISREG(st.st_mode)) {
    errorf("open: %s: no longer a regular file\n", item.path.c_str());
    return Outcome::kFileFailed;
  }
  const uint64_t size = uint64_t(st.st_size);

  // The probe: the copy's first blocks against the file's first bytes. The rest is asked for
  // at once: the receiver computes its signatures, and they travel, while the probe's are
  // matched, instead of a round trip and that time later. A file that changed completely pays
  // for it with the rest's signatures read and dropped.
  const uint32_t probe = uint32_t(std::min<uint64_t>(
      blocks, std::max<uint64_t>(DELTA_PROBE_MIN_BLOCKS, DELTA_PROBE_BYTES / bs)));
  const uint32_t rest_count = uint32_t(blocks - probe);
  if (!ask_signatures(conn, item, copy_size, 0, probe) ||
      (rest_count > 0 && !ask_signatures(conn, item, copy_size, probe, rest_count))) {
    return Outcome::kEndConnection;
  }
  SigAnswer first;
  Outcome r = read_signatures(conn, item, copy_size, 0, probe, &first);
  if (r != Outcome::kDone) return r;
  // What the probe found: kDone to go on as a delta, kFileFailed when the file could not be
  // read, and a delta that would not pay goes whole. Either way the rest's reply is read first,
  // so that the connection stays in step.
  Outcome probed_as = Outcome::kDone;
  bool go_whole = first.status != SIG_OK;
  std::vector<BlockSig> sigs = std::move(first.sigs);
  if (!go_whole) {
    const uint64_t probed = std::min<uint64_t>(size, uint64_t(probe) * bs + bs);
    SignatureIndex index(sigs, bs, copy_size);
    MatchStats stats;
    if (!match_file(fd.get(), probed, index, nullptr, nullptr, &stats)) {
      report("read", item.path);
      probed_as = Outcome::kFileFailed;
    } else if (stats.matched * 4 < probed) {
      go_whole = true;
    }
  }
  if (rest_count > 0) {
    SigAnswer rest;
    r = read_signatures(conn, item, copy_size, probe, rest_count, &rest);
    if (r != Outcome::kDone) return r;
    if (rest.status != SIG_OK) {
      go_whole = true;
    } else if (!go_whole) {
      sigs.insert(sigs.end(), rest.sigs.begin(), rest.sigs.end());
    }
  }
  if (probed_as != Outcome::kDone) return probed_as;
  if (go_whole) {
    *whole = true;
    return Outcome::kDone;
  }
  SignatureIndex index(std::move(sigs), bs, copy_size);

  DeltaHeader h{};
  h.magic = MAGIC_DELTA;
  h.length = DELTA_FIXED_LENGTH + uint32_t(item.name.size());
  h.file_size = size;
  h.copy_size = copy_size;
  const FileTrailer meta = make_trailer(st, conn.caps | CAP_META);
  h.mode = meta.mode;
  h.mtime_nsec = meta.mtime_nsec;
  h.mtime_sec = meta.mtime_sec;
  h.uid = meta.uid;
  h.gid = meta.gid;
  h.block_size = bs;
  h.name_len = uint32_t(item.name.size());
  // From here on the file is announced: any failure leaves the stream out of step.
  if (conn.caps & CAP_RESULTS) conn.results.expect(conn.next_seq++, item.name);
  ByteBuffer& out = buffers->out;
  out.clear();
  out.append(&h, sizeof h);
  out.append(item.name.data(), item.name.size());
  if (!buffers->hasher) buffers->hasher = std::make_unique<ContentHash>();
  ContentHash* hash = buffers->hasher.get();
  hash->reset();
  WireSink sink(conn, buffers, item.path, bs);
  MatchStats stats;
  if (!match_file(fd.get(), size, index, &sink, hash, &stats)) {
    if (!sink.failed()) report("read", item.path);
    return Outcome::kEndConnection;
  }
  FileTrailer t = make_trailer(st, conn.caps);
  hash->digest(t.hash);
  out.append(&t, sizeof t);
  if (!sink.flush()) return Outcome::kEndConnection;
  conn.run().files_sent.fetch_add(1);
  conn.run().delta_files.fetch_add(1);
  conn.run().delta_matched.fetch_add(stats.matched);
  if (!conn.scope.quiet) {
    outf("[thread] Sent (delta, %llu of %llu bytes as they are): %s\n",
         static_cast<unsigned long long>(stats.literal), static_cast<unsigned long long>(size),
         item.name.c_str());
  }
  return Outcome::kDone;
}

}  // namespace korrin
