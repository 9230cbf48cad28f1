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

// Writes the delta's operations to the connection as the matcher finds them.
class WireSink : public DeltaSink {
 public:
  WireSink(Connection& conn, BatchBuffers* buffers, const std::string& path)
      : conn_(conn), buffers_(buffers), path_(path) {}

  bool copy(uint64_t first, uint32_t count) override {
    const DeltaOp op{DELTA_OP_COPY, count, first};
    buffers_->out.append(&op, sizeof op);
    return (buffers_->out.size() < OPS_FLUSH_AT &&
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
    conn_.gauge.link_rate(tcp_delivery_rate(conn_.tcp.get()));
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
};

// Asks for the signatures of blocks [first, first + count) and reads the reply. Returns
// kDone with *answer filled (SIG_NO_COPY included), kEndConnection (reported) otherwise.
Outcome ask_signatures(Connection& conn, const WorkItem& item, uint64_t copy_size, uint32_t first,
                       uint32_t count, SigAnswer* answer) {
  const int thread_index = conn.scope.index;
  std::string out;
  encode_sig_request(copy_size, first, count, item.name, &out);
  if (conn.write_all(out.data(), out.size()) != int64_t(out.size())) {
    report("write signature request", conn.peer);
    return Outcome::kEndConnection;
  }
  conn.results.expect_sigs();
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

  // The probe: the copy's first blocks against the file's first bytes.
  const uint32_t probe = uint32_t(std::min<uint64_t>(
      blocks, std::max<uint64_t>(DELTA_PROBE_MIN_BLOCKS, DELTA_PROBE_BYTES / bs)));
  SigAnswer first;
  Outcome r = ask_signatures(conn, item, copy_size, 0, probe, &first);
  if (r != Outcome::kDone) return r;
  if (first.status != SIG_OK) {
    *whole = true;
    return Outcome::kDone;
  }
  std::vector<BlockSig> sigs = std::move(first.sigs);
  {
    const uint64_t probed = std::min<uint64_t>(size, uint64_t(probe) * bs + bs);
    SignatureIndex index(sigs, bs, copy_size);
    MatchStats stats;
    if (!match_file(fd.get(), probed, index, nullptr, nullptr, &stats)) {
      report("read", item.path);
      return Outcome::kFileFailed;
    }
    if (stats.matched * 4 < probed) {
      *whole = true;
      return Outcome::kDone;
    }
  }
  if (probe < blocks) {
    SigAnswer rest;
    r = ask_signatures(conn, item, copy_size, probe, uint32_t(blocks - probe), &rest);
    if (r != Outcome::kDone) return r;
    if (rest.status != SIG_OK) {
      *whole = true;
      return Outcome::kDone;
    }
    sigs.insert(sigs.end(), rest.sigs.begin(), rest.sigs.end());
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
  WireSink sink(conn, buffers, item.path);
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
