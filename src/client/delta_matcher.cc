#include "client/delta_matcher.h"

#include <errno.h>
#include <string.h>

#include <algorithm>

#include "common/block_signature.h"
#include "common/io.h"

namespace korrin {

namespace {

// The window over the file holds at least this much (8 MiB), and at least 4 blocks: a literal
// run (at most DELTA_LITERAL_MAX) and the block being tried always fit, and a refill is one
// large read.
constexpr size_t WINDOW_MIN = size_t(8) << 20;
// Candidates of one weak checksum tried by their strong hash, at most: a copy made of many
// blocks with one weak checksum and other contents costs the search no more than this per
// byte.
constexpr int CHAIN_MAX = 64;
// A run of consecutive blocks goes as references of at most this many bytes (8 MiB) each: a
// large file that changed little still sends something now and then, and the receiver, which
// gives up on a peer silent for its --timeout, hears from it while the rest is read and matched.
constexpr uint64_t RUN_MAX_BYTES = uint64_t(8) << 20;
constexpr uint32_t NO_BLOCK = UINT32_MAX;
constexpr uint32_t HEAD_SLOTS = uint32_t(1) << 17;
constexpr uint32_t FILTER_BITS = uint32_t(1) << 20;

class Matcher {
 public:
  Matcher(int fd, uint64_t end, const SignatureIndex& index, DeltaSink* sink, ContentHash* hash,
          MatchStats* stats)
      : fd_(fd), end_(end), index_(index), sink_(sink), hash_(hash), stats_(stats) {
    cap_ = std::max<size_t>(WINDOW_MIN, size_t(4) * index.block_size());
    run_max_ = uint32_t(std::max<uint64_t>(1, RUN_MAX_BYTES / std::max(index.block_size(), 1u)));
  }

  bool run();

 private:
  // Bytes [p, p + n) in the window, keeping the pending literal [lit_, p) there too; null when
  // the file could not be read (errno). p + n never passes end_.
  const uint8_t* at(uint64_t p, size_t n) {
    if (p + n <= buf_off_ + buf_len_ && lit_ >= buf_off_) return buf_.data() + (p - buf_off_);
    return refill(p, n);
  }
  const uint8_t* refill(uint64_t p, size_t n);
  bool flush_literal(uint64_t p);
  bool flush_copies();
  // Block k (of `len` bytes) matches the bytes at p.
  bool take_block(uint64_t k, uint64_t p, uint32_t len);

  const int fd_;
  const uint64_t end_;
  const SignatureIndex& index_;
  DeltaSink* const sink_;
  ContentHash* const hash_;
  MatchStats* const stats_;
  size_t cap_;
  uint32_t run_max_;  // blocks of one reference at most
  std::vector<uint8_t> buf_;
  uint64_t buf_off_ = 0;  // the window holds bytes [buf_off_, buf_off_ + buf_len_)
  size_t buf_len_ = 0;
  uint64_t lit_ = 0;  // first byte of the literal not yet handed on
  uint64_t run_first_ = 0;  // a run of consecutive blocks not yet handed on
  uint32_t run_count_ = 0;
  bool ok_ = true;
};

const uint8_t* Matcher::refill(uint64_t p, size_t n) {
  if (buf_.empty()) buf_.resize(cap_);
  const uint64_t keep_from = std::min(lit_, p);
  // What the window holds from keep_from on moves to its start; the rest is read.
  size_t kept = 0;
  if (keep_from >= buf_off_ && keep_from < buf_off_ + buf_len_) {
    kept = size_t(buf_off_ + buf_len_ - keep_from);
    memmove(buf_.data(), buf_.data() + (keep_from - buf_off_), kept);
  }
  buf_off_ = keep_from;
  buf_len_ = kept;
  const size_t want = size_t(std::min<uint64_t>(cap_ - kept, end_ - (buf_off_ + kept)));
  errno = 0;
  const size_t got = pread_full(fd_, buf_.data() + kept, want, buf_off_ + kept);
  buf_len_ += got;
  if (p + n > buf_off_ + buf_len_) {
    if (errno == 0) errno = EIO;  // the file ended before its size
    ok_ = false;
    return nullptr;
  }
  return buf_.data() + (p - buf_off_);
}

bool Matcher::flush_copies() {
  if (run_count_ == 0) return true;
  const uint32_t count = run_count_;
  run_count_ = 0;
  return sink_ == nullptr || sink_->copy(run_first_, count);
}

bool Matcher::flush_literal(uint64_t p) {
  if (p == lit_) return true;
  if (!flush_copies()) return false;
  const uint8_t* d = at(lit_, size_t(p - lit_));
  if (d == nullptr) return false;
  const size_t n = size_t(p - lit_);
  if (hash_) hash_->update(d, n);
  stats_->literal += n;
  lit_ = p;
  return sink_ == nullptr || sink_->literal(reinterpret_cast<const char*>(d), n);
}

bool Matcher::take_block(uint64_t k, uint64_t p, uint32_t len) {
  if (!flush_literal(p)) return false;
  const uint8_t* d = at(p, len);
  if (d == nullptr) return false;
  if (hash_) hash_->update(d, len);
  stats_->matched += len;
  lit_ = p + len;
  if (run_count_ > 0 && k == run_first_ + run_count_ && run_count_ < run_max_) {
    ++run_count_;
    return true;
  }
  if (!flush_copies()) return false;
  run_first_ = k;
  run_count_ = 1;
  return true;
}

bool Matcher::run() {
  const uint32_t bs = index_.block_size();
  const uint64_t blocks = index_.blocks();
  uint64_t p = 0;
  uint64_t expect = 0;  // the block after the last match
  while (p < end_) {
    // The next block at this very place: what an in-place change leaves.
    if (expect < blocks) {
      const uint32_t len = index_.block_len(expect);
      if (len <= end_ - p) {
        const uint8_t* d = at(p, len);
        if (d == nullptr) return false;
        if (strong_sum(d, len) == index_.sig(expect).strong) {
          if (!take_block(expect, p, len)) return false;
          p += len;
          ++expect;
          continue;
        }
      }
    }
    if (bs == 0 || end_ - p < bs) break;
    // Rolls the weak checksum until a block matches again.
    const uint8_t* d = at(p, bs);
    if (d == nullptr) return false;
    RollingSum sum;
    sum.init(d, bs);
    int64_t found = -1;
    while (true) {
      const uint32_t weak = sum.value();
      if (index_.may_have(weak)) {
        d = at(p, bs);
        if (d == nullptr) return false;
        found = index_.find(weak, d, expect);
        if (found >= 0) break;
      }
      if (end_ - p == bs) break;
      d = at(p, size_t(bs) + 1);
      if (d == nullptr) return false;
      sum.roll(d[0], d[bs]);
      ++p;
      if (p - lit_ >= DELTA_LITERAL_MAX && !flush_literal(p)) return false;
    }
    if (found < 0) break;
    if (!take_block(uint64_t(found), p, bs)) return false;
    p += bs;
    expect = uint64_t(found) + 1;
  }
  if (!ok_) return false;
  // The rest holds no full block that matched: the copy's last block, when short, may still
  // end the file.
  if (p < end_ && blocks > 0) {
    const uint64_t last = blocks - 1;
    const uint32_t len = index_.block_len(last);
    if (len < bs && len <= end_ - p) {
      const uint64_t q = end_ - len;
      const uint8_t* d = at(q, len);
      if (d == nullptr) return false;
      if (strong_sum(d, len) == index_.sig(last).strong) {
        // The literal before it, in runs the sink takes.
        while (q - lit_ > DELTA_LITERAL_MAX) {
          if (!flush_literal(lit_ + DELTA_LITERAL_MAX)) return false;
        }
        if (!take_block(last, q, len)) return false;
        p = end_;
      }
    }
  }
  while (lit_ < end_) {
    if (!flush_literal(std::min(end_, lit_ + DELTA_LITERAL_MAX))) return false;
  }
  return flush_copies() && ok_;
}

}  // namespace

SignatureIndex::SignatureIndex(std::vector<BlockSig> sigs, uint32_t block_size,
                               uint64_t copy_size)
    : sigs_(std::move(sigs)), block_size_(block_size), copy_size_(copy_size) {
  heads_.assign(HEAD_SLOTS, NO_BLOCK);
  next_.assign(sigs_.size(), NO_BLOCK);
  filter_.assign(FILTER_BITS / 64, 0);
  // Last first, so that each slot's chain runs in block order.
  for (uint64_t i = sigs_.size(); i-- > 0;) {
    if (block_len(i) != block_size_) continue;  // only full blocks roll
    const uint32_t w = sigs_[i].weak;
    const uint32_t h = head_slot(w);
    next_[i] = heads_[h];
    heads_[h] = uint32_t(i);
    const uint32_t f = filter_slot(w);
    filter_[f >> 6] |= uint64_t(1) << (f & 63);
  }
}

uint32_t SignatureIndex::block_len(uint64_t i) const {
  const uint64_t at = i * block_size_;
  return at >= copy_size_ ? 0 : uint32_t(std::min<uint64_t>(block_size_, copy_size_ - at));
}

int64_t SignatureIndex::find(uint32_t weak, const uint8_t* data, uint64_t hint) const {
  bool have_strong = false;
  uint64_t strong = 0;
  auto strong_is = [&](uint64_t want) {
    if (!have_strong) {
      strong = strong_sum(data, block_size_);
      have_strong = true;
    }
    return strong == want;
  };
  if (hint < sigs_.size() && sigs_[hint].weak == weak && block_len(hint) == block_size_ &&
      strong_is(sigs_[hint].strong)) {
    return int64_t(hint);
  }
  int tried = 0;
  for (uint32_t k = heads_[head_slot(weak)]; k != NO_BLOCK && tried < CHAIN_MAX; k = next_[k]) {
    if (sigs_[k].weak != weak) continue;
    ++tried;
    if (strong_is(sigs_[k].strong)) return k;
  }
  return -1;
}

bool match_file(int fd, uint64_t end, const SignatureIndex& index, DeltaSink* sink,
                ContentHash* hash, MatchStats* stats) {
  *stats = MatchStats{};
  Matcher m(fd, end, index, sink, hash, stats);
  return m.run();
}

}  // namespace korrin
