#include "client/base_window.h"

#include <algorithm>
#include <cassert>

namespace korrin {

BaseWindow::BaseWindow(uint32_t block_count) : n_(block_count) { assert(n_ > 0); }

uint64_t BaseWindow::timeout_ms(uint64_t age_ms) {
  return std::min(BASE_RETRANSMIT_MS * (1 + age_ms / BASE_RETRANSMIT_STEP_MS),
                  BASE_RETRANSMIT_MAX_MS);
}

bool BaseWindow::next_new(uint32_t* index) {
  // Blocks an ACK named before they were sent need no sending (a base receiver never names
  // one, but a receiver out of step might).
  next_ = std::max(next_, acked_.base);
  if (next_ >= n_ || next_ - acked_.base >= UDP_BASE_WINDOW) return false;
  *index = next_++;
  // The slot's last block lies below the base: acknowledged, done with.
  slot(*index) = Slot{};
  return true;
}

void BaseWindow::on_sent(uint32_t index, bool ok, uint64_t now_ms) {
  if (!ok) return;
  Slot& s = slot(index);
  s.sends = 1;
  s.last_ms = now_ms;
}

void BaseWindow::start(uint64_t now_ms) { start_ms_ = now_ms; }

bool BaseWindow::sweep(uint64_t now_ms, std::vector<uint32_t>* resend) {
  const uint64_t timeout = timeout_ms(now_ms - start_ms_);
  for (uint32_t i = acked_.base; i < next_; ++i) {
    Slot& s = slot(i);
    // A block whose first send failed has a time of 0: it goes in the first sweep.
    if (acked_.has(i) || now_ms - s.last_ms <= timeout) continue;
    if (s.sends > UDP_MAX_RETRIES) {
      failed_block_ = i;
      return false;
    }
    resend->push_back(i);
    s.last_ms = now_ms;
    ++s.sends;
  }
  return true;
}

void BaseWindow::on_ack(const UdpAck& ack) { acked_count_ += apply_udp_ack(ack, n_, &acked_); }

}  // namespace korrin
