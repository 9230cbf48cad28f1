// Whether compression pays on one connection, and which kind. Compressing a byte costs CPU
// time; it saves sending the bytes it removes. On a slow link that trade is good; on a fast one
// (loopback, 10 Gbit) LZ4 on one core is slower than the link and only delays the files. The
// gauge measures the costs as the connection runs and answers accordingly. Owned by one worker;
// not thread-safe.
//
// The link's cost per byte comes from the kernel's delivery rate of the connection where the
// sender reports it (link_rate), and from the time writes take otherwise. Write times alone
// mislead once compression is on: while a chunk is being compressed the socket's buffer drains,
// the next write returns at once, and the link looks faster than it is.
//
// A slow receiver (a disk that takes the bytes slower than the link carries them) slows the
// delivery rate too, but compressing cannot help there: the receiver still stores every
// content byte, and as the bytes on the wire shrink, so does their rate, which would only make
// the link look slower still. The kernel tells the two apart (link_sample): a receiver that
// falls behind keeps unread bytes in its buffer, so the window it offers shrinks below the
// largest it offered, and that window holds the sending back; a receiver that keeps up offers
// its whole window, however slow the link. While the receiver is the limit, nothing is
// compressed but the probes that follow a change.
#pragma once

#include <algorithm>
#include <cstdint>

#include "client/link_rate.h"

namespace korrin {

// How a chunk of content travels.
enum class Codec : uint8_t { kNone, kLz4, kZstd };

class CompressionGauge {
 public:
  // True when the next batch file should be LZ4-compressed: while either cost is still
  // unknown, when compressing is measured to pay (and the receiver is not the limit), and every PROBE_EVERY-th time otherwise, so
  // that the estimates follow a link whose speed changes.
  bool should_compress() {
    const double w = link_ns_per_byte();
    if (lz4_.bytes == 0 || w == 0) return true;
    if (lz4_.cost(w) < w && !receiver_bound()) return true;
    return ++declined_ % PROBE_EVERY == 0;
  }

  // The codec for the next chunk of a large file, of those on offer (zstd only when the peer
  // takes it). Sending as it is costs the link's time per byte; a codec, its measured time per
  // content byte (CodecCosts::cost). LZ4 is measured first. Where it does not pay, nothing
  // does (zstd is slower still), and it is tried again every PROBE_EVERY-th chunk. Where it
  // pays, zstd is measured too, and the codec taken is the one whose output is the smallest
  // among those costing at most a quarter more than the cheapest (and less than sending as it
  // is): the bytes it saves free the link for the other connections. While the receiver is
  // the limit (receiver_bound), nothing pays. Every
  // CHUNK_PROBE_EVERY-th chunk then tries the other codec: a chunk compressed by the slower
  // one costs little, and one measure taken while the machine was busy must not keep a codec
  // out for long.
  Codec choose(bool zstd) {
    const double w = link_ns_per_byte();
    if (lz4_.bytes == 0 || w == 0) return Codec::kLz4;
    const double lz4 = lz4_.cost(w);
    if (lz4 >= w || receiver_bound()) {
      return ++declined_ % PROBE_EVERY == 0 ? Codec::kLz4 : Codec::kNone;
    }
    if (!zstd) return Codec::kLz4;
    if (zstd_.bytes == 0) return Codec::kZstd;
    const double z = zstd_.cost(w);
    const double bound = std::min(w, std::min(lz4, z) * 1.25);
    const bool take_zstd = z <= bound && (lz4 > bound || zstd_.ratio() < lz4_.ratio());
    const bool probe = ++declined_ % CHUNK_PROBE_EVERY == 0;
    return take_zstd != probe ? Codec::kZstd : Codec::kLz4;
  }

  // A compression of `in` bytes into `out` bytes that took `ns` nanoseconds.
  void compressed(Codec codec, uint64_t in, uint64_t out, double ns) {
    (codec == Codec::kZstd ? zstd_ : lz4_).add(double(in), double(out), ns);
  }
  void compressed(uint64_t in, uint64_t out, double ns) { compressed(Codec::kLz4, in, out, ns); }

  // A write of `bytes` bytes to the connection that took `ns` nanoseconds.
  void written(uint64_t bytes, double ns) {
    write_ns_ = write_ns_ * DECAY + ns;
    write_bytes_ = write_bytes_ * DECAY + double(bytes);
  }

  // The kernel's measure of the connection's delivery rate, in bytes per second, at a moment
  // the sender kept it busy (a rate limited by the sender itself says nothing of the link).
  // The link's rate is the highest of the recent samples, each older one fading by RATE_FADE
  // per sample: a sample the sender limited (while it compressed) that the kernel did not
  // flag must not make the link look slower, and compressing still more, at once.
  void link_rate(uint64_t bytes_per_s) {
    if (bytes_per_s == 0) return;
    rate_ = std::max(double(bytes_per_s), rate_ * RATE_FADE);
  }

  // What the kernel said of the connection after a write: its delivery rate (link_rate), and
  // whether the receiver held the sending back since the sample before.
  void link_sample(const LinkSample& s) {
    link_rate(s.delivery_rate);
    if (!s.limits_known) return;
    const bool first = last_busy_us_ == 0 && last_rwnd_us_ == 0;
    const bool ordered = s.busy_us >= last_busy_us_ && s.rwnd_limited_us >= last_rwnd_us_;
    const double busy = ordered ? double(s.busy_us - last_busy_us_) : 0;
    const double held = ordered ? double(s.rwnd_limited_us - last_rwnd_us_) : 0;
    last_busy_us_ = s.busy_us;
    last_rwnd_us_ = s.rwnd_limited_us;
    max_window_ = std::max(max_window_, s.peer_window);
    if (first || busy <= 0) return;
    // Held back by a window well below the largest offered: bytes wait unread on the far side.
    const bool shrunk = s.peer_window < max_window_ * SHRUNK_WINDOW;
    busy_us_ = busy_us_ * DECAY + busy;
    receiver_us_ = receiver_us_ * DECAY + (shrunk ? std::min(held, busy) : 0);
  }

  // True while the receiver, not the link, sets the pace: most of the recent time spent
  // sending was held back by a window the receiver had shrunk.
  bool receiver_bound() const { return busy_us_ > 0 && receiver_us_ > busy_us_ * RECEIVER_SHARE; }

  // Nanoseconds the link takes per byte as measured; 0 while unknown.
  double link_ns_per_byte() const {
    if (rate_ > 0) return 1e9 / rate_;
    return write_bytes_ > 0 ? write_ns_ / write_bytes_ : 0;
  }

 private:
  // Older measurements fade, so the estimates follow the recent past.
  static constexpr double DECAY = 0.9;
  static constexpr unsigned PROBE_EVERY = 64;
  static constexpr unsigned CHUNK_PROBE_EVERY = 16;
  static constexpr double RATE_FADE = 0.97;
  // A window below this share of the largest the receiver offered counts as shrunk.
  static constexpr double SHRUNK_WINDOW = 0.5;
  // The share of the sending time that, held back by the receiver, makes it the limit.
  static constexpr double RECEIVER_SHARE = 0.5;

  // What one codec has been measured to cost and gain.
  struct CodecCosts {
    double ns = 0, bytes = 0, out = 0;
    void add(double in, double out_bytes, double t) {
      ns = ns * DECAY + t;
      bytes = bytes * DECAY + in;
      out = out * DECAY + out_bytes;
    }
    // Time per content byte: compressing it, or sending what is left at `w` per byte,
    // whichever takes longer. The two overlap: the socket's buffer carries the chunks written
    // before while the next one is being compressed.
    double cost(double w) const { return std::max(ns, out * w) / bytes; }
    double ratio() const { return out / bytes; }
  };

  CodecCosts lz4_, zstd_;
  double write_ns_ = 0, write_bytes_ = 0;
  double rate_ = 0;  // bytes per second
  // The receiver's part (link_sample): the kernel's totals at the last sample, the largest
  // window offered, and the fading sums of time spent sending and of the time a shrunk window
  // held it back.
  uint64_t last_busy_us_ = 0, last_rwnd_us_ = 0;
  uint32_t max_window_ = 0;
  double busy_us_ = 0, receiver_us_ = 0;
  unsigned declined_ = 0;
};

}  // namespace korrin
