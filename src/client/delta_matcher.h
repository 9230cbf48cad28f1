// The sender's half of a delta transfer (CAP_DELTA): finding, in the file to send, the blocks
// the receiver's copy already holds, at any offset, from the copy's block signatures
// (block_signature.h). Protocol-free: what it finds goes to a DeltaSink, in file order, as
// references to the copy's blocks and literal bytes; the wire form is the caller's.
//
// The search first tries the block that follows the last match at the same place (an
// in-place change leaves the blocks aligned: one strong hash per block), and only where that
// fails rolls the weak checksum byte by byte until a block matches again, so that an
// insertion or a deletion shifts the rest without losing it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/content_hash.h"
#include "common/wire.h"

namespace korrin {

// Where the matcher's findings go, in the order of the file's bytes. A false return stops
// the match (the sink reports why).
class DeltaSink {
 public:
  virtual ~DeltaSink() = default;
  // Blocks [first, first + count) of the copy come next (count >= 1).
  virtual bool copy(uint64_t first, uint32_t count) = 0;
  // `n` literal bytes come next (1 to DELTA_LITERAL_MAX).
  virtual bool literal(const char* data, size_t n) = 0;
};

// Literal bytes go to the sink in runs of at most this many (1 MiB): one large file chunk.
inline constexpr size_t DELTA_LITERAL_MAX = BIG_CHUNK_MAX;

// The copy's signatures, looked up by weak checksum. Holds 12 bytes per block plus a table of
// 4 bytes per block and 2^17 heads and a filter of 128 KiB: some 2.5 MiB for DELTA_MAX_BLOCKS
// blocks. Read-only once built: thread-safe to share.
class SignatureIndex {
 public:
  // The signatures of blocks [0, sigs.size()) of a copy of `copy_size` bytes cut into
  // `block_size` blocks (the last may be shorter: it is only matched at the file's end or
  // right after its predecessor). sigs.size() may be less than the copy's block count (a
  // probe's first blocks).
  SignatureIndex(std::vector<BlockSig> sigs, uint32_t block_size, uint64_t copy_size);

  uint32_t block_size() const { return block_size_; }
  uint64_t blocks() const { return sigs_.size(); }
  // Bytes of block `i`.
  uint32_t block_len(uint64_t i) const;
  const BlockSig& sig(uint64_t i) const { return sigs_[i]; }
  // True when some full block may have the weak checksum `weak` (no false negatives).
  bool may_have(uint32_t weak) const {
    const uint32_t h = filter_slot(weak);
    return (filter_[h >> 6] >> (h & 63)) & 1;
  }
  // A full block with the weak checksum `weak` and the strong hash of the `block_size` bytes
  // at `data`, preferring `hint` when it is one; -1 when there is none.
  int64_t find(uint32_t weak, const uint8_t* data, uint64_t hint) const;

 private:
  static uint32_t filter_slot(uint32_t weak) { return (weak * 0x9E3779B1u) >> 12; }
  static uint32_t head_slot(uint32_t weak) { return (weak * 0x85EBCA6Bu) >> 15; }

  std::vector<BlockSig> sigs_;
  uint32_t block_size_;
  uint64_t copy_size_;
  std::vector<uint32_t> heads_;  // first block of each slot, UINT32_MAX for none
  std::vector<uint32_t> next_;   // next block of the same slot
  std::vector<uint64_t> filter_;  // 2^20 bits, one per filter_slot
};

// What a match found.
struct MatchStats {
  uint64_t matched = 0;  // bytes sent as references to the copy
  uint64_t literal = 0;  // bytes sent as they are
};

// Matches bytes [0, end) of the file open as `fd` (of at least `end` bytes) against `index`,
// reading it with positioned reads into a window of its own (max(8 MiB, 4 blocks)). Each byte
// goes, in order, to `hash` when given and to `sink` when given (a probe passes neither). Fills
// *stats. Returns false when the file could not be read whole (errno; EIO when it ended first)
// or the sink refused.
bool match_file(int fd, uint64_t end, const SignatureIndex& index, DeltaSink* sink,
                ContentHash* hash, MatchStats* stats);

}  // namespace korrin
