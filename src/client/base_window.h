// The base protocol's schedule for one file on the UDP data channel, which --plain follows to
// the letter (SendWindow is ours, for a connection that agreed nothing less plain): the first
// min(N, 16) blocks at once in ascending order; then, for each block by which an ACK moves the
// window base (the lowest block not acknowledged), the next block never sent, so that at most
// UDP_BASE_WINDOW blocks lie between the base and the next new block; a block that goes
// unacknowledged for longer than the retransmission timeout is sent again, at most
// UDP_MAX_RETRIES times, and when its timer runs out after that the file has failed.
//
// It does no I/O and reads no clock: the sender passes the time, in milliseconds of the
// monotonic clock, and sends what it is told, so the rules can be tested in simulated time. Not
// thread-safe: one worker owns it.
#pragma once

#include <cstdint>
#include <vector>

#include "common/udp_ack.h"
#include "common/wire.h"

namespace korrin {

// Blocks from the window base to the next block never sent: 22,400 bytes of payload, what a
// base receiver's socket buffer is sized many times over.
inline constexpr uint32_t UDP_BASE_WINDOW = 16;
// The retransmission timeout: 100 ms, 100 ms more for every 5 s the transfer has lasted, at
// most 5 s, so that a long transfer over a congested path backs off instead of flooding it.
inline constexpr uint64_t BASE_RETRANSMIT_MS = 100;
inline constexpr uint64_t BASE_RETRANSMIT_STEP_MS = 5000;
inline constexpr uint64_t BASE_RETRANSMIT_MAX_MS = 5000;
// The wait for ACKs between two sweeps: short while blocks are being sent again, so that their
// timers are looked at often; else long enough not to spin.
inline constexpr int BASE_WAIT_BUSY_MS = 10;
inline constexpr int BASE_WAIT_IDLE_MS = 50;

class BaseWindow {
 public:
  // A window for a file of `block_count` blocks (at least 1).
  explicit BaseWindow(uint32_t block_count);

  // The timeout for a transfer `age_ms` old (since start()).
  static uint64_t timeout_ms(uint64_t age_ms);

  // The next block to send for the first time, while the window has room for one: true with
  // *index set, and the block counts as sent from then on (report the send with on_sent).
  // Before start() these are the initial window's blocks, 0 to min(N, 16) - 1.
  bool next_new(uint32_t* index);
  // The first transmission of `index` went at `now_ms` (`ok`), or could not be sent: its timer
  // then stays at 0, so that the first sweep sends it again.
  void on_sent(uint32_t index, bool ok, uint64_t now_ms);
  // The transfer's clock starts, once the initial window has gone.
  void start(uint64_t now_ms);

  // The retransmission sweep at `now_ms`, only while blocks are outstanding: the blocks from
  // the base up to the last one sent, not acknowledged, whose latest transmission is more than
  // the timeout ago, in ascending order, appended to *resend; each counts as sent again now.
  // Returns false when a block among them had already been sent UDP_MAX_RETRIES + 1 times: the
  // sweep stops there (those appended before it still go) and the file has failed
  // (failed_block() names it).
  bool sweep(uint64_t now_ms, std::vector<uint32_t>* resend);

  // An ACK of this file (the caller checks its session and file id): blocks 0 to its
  // cumulative index and those its bitmap names are acknowledged for good, and the base moves
  // past the acknowledged ones.
  void on_ack(const UdpAck& ack);

  bool complete() const { return acked_count_ == n_; }
  uint32_t acked_count() const { return acked_count_; }
  uint32_t failed_block() const { return failed_block_; }
  // The lowest block not acknowledged, and the next one never sent.
  uint32_t base() const { return acked_.base; }
  uint32_t next() const { return next_; }

 private:
  // Block i (between the base and next_) keeps its timer in slot i % UDP_BASE_WINDOW.
  struct Slot {
    uint32_t sends = 0;    // transmissions so far; 0 until one succeeded
    uint64_t last_ms = 0;  // the latest of them; 0 before any
  };
  Slot& slot(uint32_t i) { return slots_[i % UDP_BASE_WINDOW]; }

  const uint32_t n_;
  AckedBlocks acked_;
  uint32_t acked_count_ = 0;
  uint32_t next_ = 0;
  uint64_t start_ms_ = 0;
  uint32_t failed_block_ = 0;
  Slot slots_[UDP_BASE_WINDOW];
};

}  // namespace korrin
