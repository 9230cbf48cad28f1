#include "client/rate_limit.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/io.h"

namespace korrin {

namespace {

constexpr int64_t NANO = 1000000000;
// Rates above 2^50 bytes per second (a petabyte) are refused: no link comes near, and the
// bucket's arithmetic in billionths of a byte stays far from overflowing below it.
constexpr uint64_t MAX_RATE = uint64_t(1) << 50;
constexpr size_t MIN_PIECE = 512;
constexpr size_t MAX_PIECE = 256 << 10;

size_t piece_for(uint64_t rate) {
  if (rate == 0) return 0;
  return size_t(std::clamp<uint64_t>(rate / 100, MIN_PIECE, MAX_PIECE));
}

}  // namespace

bool parse_rate(const char* text, uint64_t* bytes_per_s, std::string* why) {
  const char* p = text;
  unsigned __int128 whole = 0;
  unsigned __int128 fraction = 0;  // the digits after the point, as an integer
  unsigned __int128 fraction_scale = 1;
  bool digits = false;
  for (; *p >= '0' && *p <= '9'; ++p, digits = true) {
    whole = whole * 10 + unsigned(*p - '0');
    if (whole > MAX_RATE * 8) {
      *why = "too large";
      return false;
    }
  }
  if (*p == '.') {
    ++p;
    for (; *p >= '0' && *p <= '9'; ++p, digits = true) {
      // Digits past the ninth cannot change a whole number of bytes.
      if (fraction_scale >= NANO) continue;
      fraction = fraction * 10 + unsigned(*p - '0');
      fraction_scale *= 10;
    }
  }
  if (!digits) {
    *why = "not a number";
    return false;
  }
  unsigned __int128 multiplier = 1;
  const char letter = char(*p >= 'a' && *p <= 'z' ? *p - 'a' + 'A' : *p);
  const char* prefixes = "KMGT";
  if (letter != '\0' && strchr(prefixes, letter) != nullptr) {
    const bool binary = p[1] == 'i';
    const int power = int(strchr(prefixes, letter) - prefixes) + 1;
    for (int i = 0; i < power; ++i) multiplier *= binary ? 1024 : 1000;
    p += binary ? 2 : 1;
  }
  bool bits = false;
  if (strcmp(p, "bit") == 0) {
    bits = true;
  } else if (strcmp(p, "B") != 0 && *p != '\0') {
    *why = "unknown unit '" + std::string(p) +
           "' (a rate is a number with K, M, G, T or Ki, Mi, "
           "Gi, Ti, and B for bytes or bit for bits)";
    return false;
  }
  unsigned __int128 rate = whole * multiplier + fraction * multiplier / fraction_scale;
  if (bits) rate /= 8;
  if (rate > MAX_RATE) {
    *why = "too large";
    return false;
  }
  if (rate != 0 && rate < MIN_RATE) {
    *why = "below the lowest rate, 1000 bytes per second";
    return false;
  }
  *bytes_per_s = uint64_t(rate);
  return true;
}

RateLimit::RateLimit(uint64_t bytes_per_s)
    : rate_(bytes_per_s),
      piece_(piece_for(bytes_per_s)),
      burst_(std::max<uint64_t>(bytes_per_s / 20, 2 * piece_)),
      level_(int64_t(burst_) * NANO) {}

void RateLimit::refill(uint64_t now_ns) {
  if (!started_ || now_ns < last_ns_) {
    // The first call starts the clock; a clock that went back adds nothing.
    started_ = true;
    last_ns_ = now_ns;
    return;
  }
  const int64_t full = int64_t(burst_) * NANO;
  // A long pause fills the bucket whatever its debt: no need to multiply all of it.
  const uint64_t elapsed = std::min<uint64_t>(now_ns - last_ns_, uint64_t(100) * NANO);
  const unsigned __int128 added = (unsigned __int128)elapsed * rate_;
  level_ = int64_t(std::min<__int128>(__int128(level_) + __int128(added), full));
  last_ns_ = now_ns;
}

uint64_t RateLimit::take(uint64_t bytes, uint64_t now_ns) {
  if (rate_ == 0) return 0;
  std::lock_guard<std::mutex> lock(mu_);
  refill(now_ns);
  level_ -= int64_t(std::min<uint64_t>(bytes, MAX_RATE)) * NANO;
  if (level_ >= 0) return 0;
  return (uint64_t(-level_) + rate_ - 1) / rate_;
}

uint64_t RateLimit::available(uint64_t now_ns, uint64_t* wait_ns) {
  *wait_ns = 0;
  if (rate_ == 0) return UINT64_MAX;
  std::lock_guard<std::mutex> lock(mu_);
  refill(now_ns);
  if (level_ > 0) return uint64_t(level_) / NANO + (uint64_t(level_) % NANO != 0);
  *wait_ns = std::max<uint64_t>((uint64_t(-level_) + rate_ - 1) / rate_, 1);
  return 0;
}

void pace(RateLimit& limit, uint64_t bytes) {
  if (!limit.limited()) return;
  // monotonic_ns is the steady clock, CLOCK_MONOTONIC on Linux.
  const uint64_t now_ns = monotonic_ns();
  const uint64_t wait = limit.take(bytes, now_ns);
  if (wait == 0) return;
  // Until a point of the same clock, so that a signal's interruption does not lengthen the wait.
  std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
      std::chrono::nanoseconds(now_ns + wait)));
}

}  // namespace korrin
