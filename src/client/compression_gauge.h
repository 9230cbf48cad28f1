// Whether LZ4 pays on one connection. Compressing a byte costs CPU time; it saves sending the
// bytes it removes. On a slow link that trade is good; on a fast one (loopback, 10 Gbit) LZ4 on
// one core is slower than the link and only delays the files. The gauge measures both costs as
// the connection runs and answers accordingly. Owned by one worker; not thread-safe.
#pragma once

#include <cstdint>

namespace korrin {

class CompressionGauge {
 public:
  // True when the next file should be compressed: while either cost is still unknown, when
  // compressing is measured to pay, and every PROBE_EVERY-th time otherwise, so that the
  // estimates follow a link whose speed changes.
  bool should_compress() {
    if (compress_bytes_ == 0 || write_bytes_ == 0) return true;
    const double c = compress_ns_ / compress_bytes_;   // ns per input byte
    const double w = write_ns_ / write_bytes_;         // ns per byte sent
    const double r = out_bytes_ / compress_bytes_;     // compressed size / original size
    if (c < (1.0 - r) * w) return true;
    return ++declined_ % PROBE_EVERY == 0;
  }

  // A compression of `in` bytes into `out` bytes that took `ns` nanoseconds.
  void compressed(uint64_t in, uint64_t out, double ns) {
    decay(&compress_ns_, &compress_bytes_, ns, double(in));
    out_bytes_ = out_bytes_ * DECAY + double(out);
  }

  // A write of `bytes` bytes to the connection that took `ns` nanoseconds.
  void written(uint64_t bytes, double ns) { decay(&write_ns_, &write_bytes_, ns, double(bytes)); }

 private:
  // Older measurements fade, so the estimates follow the recent past.
  static constexpr double DECAY = 0.9;
  static constexpr unsigned PROBE_EVERY = 64;

  static void decay(double* ns_sum, double* bytes_sum, double ns, double bytes) {
    *ns_sum = *ns_sum * DECAY + ns;
    *bytes_sum = *bytes_sum * DECAY + bytes;
  }

  double compress_ns_ = 0, compress_bytes_ = 0, out_bytes_ = 0;
  double write_ns_ = 0, write_bytes_ = 0;
  unsigned declined_ = 0;
};

}  // namespace korrin
