// The receiver's half of a delta transfer (CAP_DELTA): the new file written from the blocks of
// the receiver's copy that the delta references and from its literal bytes, in order, into a
// file of its own (the copy is only read, never changed), hashing what is written for the
// end-to-end check. Protocol-free, and bounds-checked: no reference reads outside the copy,
// and nothing is written past the announced size.
//
// Referenced blocks are read from the copy and written by threads of the builder's own, a
// piece of 1 MiB each at a time, and hashed in order on the caller's thread: reading the copy
// and writing the new file (on tmpfs mostly the kernel's copying and allocating pages) then
// take more than one core, and the hash stays the one of the bytes in file order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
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
  // into `hash` (reset by the caller). Owns none of them; all must outlive it.
  DeltaBuilder(int copy_fd, uint64_t copy_size, uint32_t block_size, int out_fd,
               uint64_t file_size, ContentHash* hash)
      : copy_fd_(copy_fd), copy_size_(copy_size), block_size_(block_size), out_fd_(out_fd),
        file_size_(file_size), hash_(hash) {}
  DeltaBuilder(const DeltaBuilder&) = delete;
  DeltaBuilder& operator=(const DeltaBuilder&) = delete;
  // Stops the threads; pieces not read or written yet are dropped.
  ~DeltaBuilder();

  // The bytes blocks [first, first + count) of the copy hold, or -1 when they do not all lie
  // within the copy (count 0 included) or would pass the file's announced size: such a
  // reference is refused unread.
  int64_t copy_len(uint64_t first, uint64_t count) const;

  // Hands blocks [first, first + count) of the copy (copy_len() must have accepted them) to
  // the threads, to be read and written at the output's position on, and hashes, in order,
  // the pieces read so far; the buffers (COPY_PIECES of 1 MiB) are made at the first call.
  // False with errno when a piece could not be read whole (EIO when the copy ended first: it
  // shrank since its signatures) or written; the output is then of no use. A piece of these
  // blocks that fails shows in a later call, in settle() or in finish().
  bool copy(uint64_t first, uint64_t count);

  // Waits until every piece handed over is read and hashed: the bytes a caller writes and
  // hashes itself (literals) come after them. False with errno as copy().
  bool settle();

  // settle(), then waits until every piece is written. False with errno as copy().
  bool finish();

  // Literal bytes at the output's position, written and hashed here (settle() first). False
  // with errno when the write failed. At most remaining() bytes.
  bool literal(const void* data, uint64_t n);

  // The output's position, for a caller that writes literal bytes itself (and hashes them);
  // advance() then moves it on by the n bytes written.
  uint64_t position() const { return pos_; }
  void advance(uint64_t n) { pos_ += n; }
  uint64_t remaining() const { return file_size_ - pos_; }

 private:
  const int copy_fd_;
  const uint64_t copy_size_;
  const uint32_t block_size_;
  const int out_fd_;
  const uint64_t file_size_;
  ContentHash* const hash_;
  uint64_t pos_ = 0;

  // One piece of the copy on its way: read from `from`, hashed, written at `at`.
  struct Piece {
    char* data = nullptr;
    size_t n = 0;
    uint64_t from = 0;
    uint64_t at = 0;
    bool read = false;     // by a thread: `data` holds its bytes, or it failed
    bool written = false;  // by a thread, or dropped after a failure
    bool hashed = false;
  };
  // Makes the buffers and starts the threads at the first copy. False with errno when the
  // buffers cannot be had; where no thread can be started, copy() reads and writes itself.
  bool start();
  // Hashes the oldest pieces that are read; with `all`, waits for each until none is left
  // unhashed. Frees pieces both hashed and written. False with the first failure's errno.
  bool hash_ready(std::unique_lock<std::mutex>& lock, bool all);
  void work();

  std::unique_ptr<char[]> pool_;
  std::vector<std::thread> threads_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::vector<char*> free_;      // buffers no piece holds
  std::deque<Piece> pieces_;     // in file order, from the oldest not yet both hashed and written
  size_t next_job_ = 0;          // index in pieces_ of the first piece no thread has taken
  int failed_errno_ = 0;         // of the first read or write that failed
  bool stop_ = false;
};

}  // namespace korrin
