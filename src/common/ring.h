// A small io_uring for one owner: many opens, reads, closes or renames handed to the kernel in
// one system call instead of one call each. A ring belongs to the object or thread that uses
// it and is never shared. Where the kernel has no io_uring, refuses to set one up
// (io_uring_disabled, a seccomp filter, memory limits) or KORRIN_NO_URING is set in the
// environment, ready() is false and the callers make the plain system calls instead, with the
// same results.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

struct io_uring;

namespace korrin {

class Ring {
 public:
  // Sets up a ring of `entries` submission slots; ready() says whether that worked.
  explicit Ring(unsigned entries);
  ~Ring();
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  bool ready() const { return ring_ != nullptr; }

  // Queue one operation, to be done by run(). The caller keeps the names, buffers and
  // descriptors valid until run() returns. Returns false (nothing queued) when the ring is not
  // ready() or every slot is taken (run() first).
  bool close(int fd, uint64_t tag);
  // With `then_next`, the operation queued next starts only once this one is done, whether it
  // failed or not: a chain runs in its order, and chains run side by side.
  bool rename(int dir, const char* from, const char* to, uint64_t tag, bool then_next = false);
  // As openat(2) (the result is the descriptor, owned by the caller) and pread(2) (the result
  // is the count read, which may be short).
  bool open(int dir, const char* path, int flags, uint64_t tag);
  bool read(int fd, void* into, unsigned n, uint64_t offset, uint64_t tag);

  // Submits what is queued, in one system call, and waits for all of it; `done` is called once
  // per operation, with its tag and its result: what the system call returns (0, a
  // descriptor, a count), or -errno as it would have failed. An operation the kernel did not
  // take (the ring failed) is reported with NOT_DONE: it did not happen, and the caller makes
  // the plain system call instead (one it took whose completion never came, which cannot
  // happen short of a kernel fault, fails with -EIO); the ring is then given up, and ready()
  // is false from then on. The tags of operations that are done come in no particular order.
  // Not thread-safe: the owner's thread only.
  static constexpr int NOT_DONE = -1000000;
  void run(const std::function<void(uint64_t tag, int res)>& done);

  // Free submission slots.
  unsigned space() const;

 private:
  std::unique_ptr<io_uring> ring_;
  std::vector<uint64_t> tags_;  // of the operations queued, in their order
};

// False when KORRIN_NO_URING is set in the environment: tests run the plain path with it.
bool uring_wanted();

}  // namespace korrin
