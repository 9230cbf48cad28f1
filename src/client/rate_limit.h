// The client's sending rate (--bwlimit): one token bucket per run, which every connection of
// the run draws from before its bytes go out, TCP, TLS and the UDP channel alike, so that the
// run as a whole stays within the rate however many connections it has. The clock is passed
// in (monotonic nanoseconds), so the bucket itself never reads the time or sleeps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace korrin {

// The lowest rate --bwlimit takes (1000 bytes per second): below it a connection would sit
// silent for so long between its writes that a receiver could take it for a dead one.
inline constexpr uint64_t MIN_RATE = 1000;

// Parses a rate as --bwlimit takes it: a number (digits, optionally with a fraction: "1.5"),
// an optional multiplier (K, M, G, T: powers of 1000; Ki, Mi, Gi, Ti: powers of 1024; the
// first letter in either case) and an optional unit, "B" for bytes (the default) or "bit" for
// bits. "50M" and "400Mbit" are both 50,000,000 bytes per second. "0" means no limit. Sets
// *bytes_per_s and returns true; false with *why saying what is wrong for anything else, and
// for a rate above 0 but below MIN_RATE.
bool parse_rate(const char* text, uint64_t* bytes_per_s, std::string* why);

// A token bucket of bytes. It fills at the rate up to its capacity (burst()), starting full;
// take() draws from it, past zero if need be: the debt is what the taker, and every taker
// after it, waits out. The threads of all the run's connections share one instance; all
// members are thread-safe. A bucket made with rate 0 limits nothing.
class RateLimit {
 public:
  explicit RateLimit(uint64_t bytes_per_s = 0);
  RateLimit(const RateLimit&) = delete;
  RateLimit& operator=(const RateLimit&) = delete;

  bool limited() const { return rate_ != 0; }
  uint64_t rate() const { return rate_; }
  // The bucket's capacity in bytes: what may go at once after a pause. A twentieth of the
  // rate (50 ms of it), and at least two pieces.
  uint64_t burst() const { return burst_; }
  // The most a connection should write at once under the limit: a hundredth of the rate
  // (10 ms of it), 512 bytes to 256 KiB, so that the connections take turns in small steps and
  // a write never waits long. 0 when nothing is limited.
  size_t piece() const { return piece_; }

  // Takes `bytes` at time `now_ns` and returns how many nanoseconds from `now_ns` they must
  // wait before they go: 0 while the bucket held them.
  uint64_t take(uint64_t bytes, uint64_t now_ns);
  // The bytes the bucket holds at `now_ns` (0 while it is in debt; UINT64_MAX when it limits
  // nothing); when 0, *wait_ns is set to the nanoseconds until it holds some again, else to 0.
  // For a sender that must not block (the UDP loop): it sends what this allows, take()s what
  // went, and waits *wait_ns as for any timer.
  uint64_t available(uint64_t now_ns, uint64_t* wait_ns);

 private:
  // Adds what the time since last_ns_ filled, up to the capacity.
  void refill(uint64_t now_ns);

  const uint64_t rate_;
  const size_t piece_;
  const uint64_t burst_;
  std::mutex mu_;  // guards level_ and last_ns_
  // The bucket's level in billionths of a byte, so that a nanosecond adds exactly rate_ of
  // them; below zero while takers wait.
  int64_t level_;
  uint64_t last_ns_ = 0;
  bool started_ = false;  // last_ns_ has been set by a first call
};

// Takes `bytes` from `limit` and sleeps for as long as it says (nothing when `limit` limits
// nothing). For the connections' blocking writes.
void pace(RateLimit& limit, uint64_t bytes);

}  // namespace korrin
