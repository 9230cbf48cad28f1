// The memory that decoding may hold across every session of a server: an LZ4 block read whole
// and the content it decodes to, whose sizes the peer announces. One block may claim about
// 2 GiB, so a bound per block is none for the server: the server owns one budget and lends it
// to every session, which takes a lease for a block's buffers before it allocates them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <list>
#include <mutex>

namespace korrin {

class DecodeBudget {
 public:
  // `bytes`: what all leases together may hold. `wait`: how long a lease is waited for while
  // others hold too much (0: for as long as it takes).
  DecodeBudget(uint64_t bytes, std::chrono::milliseconds wait) : limit_(bytes), wait_(wait) {}
  DecodeBudget(const DecodeBudget&) = delete;
  DecodeBudget& operator=(const DecodeBudget&) = delete;

  uint64_t limit() const { return limit_; }
  std::chrono::milliseconds wait() const { return wait_; }

  // Bytes taken from the budget, given back when the lease is destroyed or released. Move-only;
  // used by one thread at a time. Must not outlive its budget.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& other) noexcept;
    Lease& operator=(Lease&& other) noexcept;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease() { release(); }

    uint64_t bytes() const { return bytes_; }
    // Gives back all but `keep` of its bytes (nothing when it holds no more than that).
    void shrink(uint64_t keep);
    void release() { shrink(0); }

   private:
    friend class DecodeBudget;
    DecodeBudget* budget_ = nullptr;
    uint64_t bytes_ = 0;
  };

  enum class Take {
    kTaken,     // *lease holds the bytes
    kTooLarge,  // more than the whole budget: never
    kNoRoom,    // the others did not leave room within wait()
  };
  // Takes `bytes` into *lease (which must hold nothing), waiting while the leases held leave
  // too little room. Waiters are served in the order they came, so a large lease is not kept
  // waiting for ever by smaller ones that keep fitting. Thread-safe.
  Take take(uint64_t bytes, Lease* lease);

  // Bytes held by all leases now. Thread-safe.
  uint64_t used() const;
  // Leases waiting for room now. Thread-safe.
  size_t waiting() const;

 private:
  void give_back(uint64_t bytes);

  const uint64_t limit_;
  const std::chrono::milliseconds wait_;
  mutable std::mutex lock_;          // guards used_ and waiters_
  std::condition_variable changed_;  // bytes were given back, or the first waiter left
  uint64_t used_ = 0;
  // The threads waiting for room, in the order they came: only the first may take.
  std::list<const void*> waiters_;
};

}  // namespace korrin
