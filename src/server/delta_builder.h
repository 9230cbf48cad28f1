// The receiver's half of a delta transfer (CAP_DELTA): the new file written from the blocks of
// the receiver's copy that the delta references and from its literal bytes, in order, into a
// file of its own (the copy is only read, never changed), hashing what is written for the
// end-to-end check. Protocol-free, and bounds-checked: no reference reads outside the copy,
// and nothing is written past the announced size.
//
// Referenced blocks are copied by threads of the builder's own, a piece of at most 1 MiB at a
// time: writing a large file is mostly the kernel's work (pages allocated and filled), which
// one thread does at about 1 GB/s. The calling thread hashes each piece, in file order, from
// the buffer it was copied through, once it is written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/content_hash.h"

namespace korrin {

class DeltaBuilder {
 public:
  // Builds a file of `file_size` bytes into `out_fd` from the copy open as `copy_fd`, of
  // `copy_size` bytes cut into `block_size` blocks (delta_block_size), hashing the output
  // into `hash` (reset by the caller). Owns none of them; all must outlive it. `threads`
  // copy referenced blocks (0: the caller does, piece by piece).
  DeltaBuilder(int copy_fd, uint64_t copy_size, uint32_t block_size, int out_fd,
               uint64_t file_size, ContentHash* hash, int threads = BUILD_THREADS);
  // Waits for the pieces still being copied.
  ~DeltaBuilder();
  DeltaBuilder(const DeltaBuilder&) = delete;
  DeltaBuilder& operator=(const DeltaBuilder&) = delete;

  // Threads that copy referenced blocks by default, when the machine has cores to spare.
  static constexpr int BUILD_THREADS = 2;

  // The bytes blocks [first, first + count) of the copy hold, or -1 when they do not all lie
  // within the copy (count 0 included) or would pass the file's announced size: such a
  // reference is refused unread.
  int64_t copy_len(uint64_t first, uint64_t count) const;

  // Copies blocks [first, first + count) of the copy (copy_len() must have accepted them) to
  // the output's position, which moves on past them. The copy may still be under way on
  // return: settle() completes it. False with errno when the copy could not be read whole
  // (EIO when it ended first: it shrank since its signatures) or a write failed, here or in a
  // piece of an earlier call; the output is then of no use.
  bool copy(uint64_t first, uint64_t count);

  // Literal bytes at the output's position (after every copy before them settled). False with
  // errno when the write failed. At most remaining() bytes.
  bool literal(const void* data, uint64_t n);

  // Waits for every piece copied so far and hashes them, in order: after it, the output and
  // the hash hold every byte up to position(). False with errno as copy().
  bool settle();

  // The output's position, for a caller that writes literal bytes itself (and hashes them,
  // after settle()); advance() then moves it on by the n bytes written.
  uint64_t position() const { return pos_; }
  void advance(uint64_t n) { pos_ += n; }
  uint64_t remaining() const { return file_size_ - pos_; }

 private:
  // One piece of a copy: bytes [from, from + len) of the copy to [to, to + len) of the
  // output, through `buf`.
  struct Piece {
    uint64_t from = 0;
    uint64_t to = 0;
    size_t len = 0;
    std::unique_ptr<char[]> buf;
    bool done = false;
    int error = 0;  // errno of a failed piece
  };

  // Reads and writes one piece (any thread); its errno in p->error.
  void move_piece(Piece* p) const;
  // Waits for the oldest piece and hashes it. False with errno when it failed.
  bool finish_oldest();
  void work();

  const int copy_fd_;
  const uint64_t copy_size_;
  const uint32_t block_size_;
  const int out_fd_;
  const uint64_t file_size_;
  ContentHash* const hash_;
  const int threads_;
  uint64_t pos_ = 0;

  // A ring of pieces: [head_, tail_) are handed out (in file order), of which the threads take
  // them from next_ on. Guarded by mu_.
  std::mutex mu_;
  std::condition_variable work_cv_;  // a piece to take, or stop_
  std::condition_variable done_cv_;  // a piece done
  std::vector<Piece> ring_;
  uint64_t head_ = 0;
  uint64_t tail_ = 0;
  uint64_t next_ = 0;
  bool stop_ = false;
  int error_ = 0;  // the first failure, kept: the output is of no use after it
  std::vector<std::thread> pool_;
};

}  // namespace korrin
