#include "client/send_window.h"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace korrin {
namespace {

// Ring slots allocated up front: enough for a file of this many blocks without growing. The
// ring doubles as the window spans more, up to UDP_RECEIVER_WINDOW_BLOCKS (16 bytes a block).
constexpr uint32_t INITIAL_RING = 4096;

// The smallest pacing burst, in blocks, however slow the rate.
constexpr double PACING_BURST_MIN = 16;

// Pacing credit when nothing is paced yet: more than any plan asks for.
constexpr double UNPACED = 1e12;

// Transmission number `a` went before `b` (numbers wrap; a window holds far fewer than 2^31).
bool before(uint32_t a, uint32_t b) { return int32_t(a - b) < 0; }

}  // namespace

// ---------------------------------------------------------------------------------------------
// PathState

void PathState::on_rtt_sample(uint64_t rtt, uint64_t now) {
  if (rtt == 0) rtt = 1;
  if (srtt_ns == 0) {
    srtt_ns = rtt;
    rttvar_ns = rtt / 2;
  } else {
    const uint64_t diff = srtt_ns > rtt ? srtt_ns - rtt : rtt - srtt_ns;
    rttvar_ns = (3 * rttvar_ns + diff) / 4;
    srtt_ns = (7 * srtt_ns + rtt) / 8;
  }
  if (min_rtt_ns == 0 || rtt <= min_rtt_ns) {
    min_rtt_ns = rtt;
    min_rtt_stamp_ns = now;
    life_min_rtt_ns = 0;
  } else if (life_min_rtt_ns == 0 || rtt < life_min_rtt_ns) {
    life_min_rtt_ns = rtt;
  }
  if (round_min_rtt_ns == 0 || rtt < round_min_rtt_ns) round_min_rtt_ns = rtt;
  ++round_samples;
}

uint64_t PathState::base_rto_ns() const {
  return srtt_ns == 0 ? INITIAL_RTO_NS : std::max(srtt_ns + 4 * rttvar_ns, MIN_RTO_NS);
}

uint64_t PathState::rto_ns() const {
  uint64_t rto = base_rto_ns();
  for (uint32_t i = 0; i < rto_backoff && rto < MAX_RTO_NS; ++i) rto *= 2;
  return std::min(rto, MAX_RTO_NS);
}

uint64_t PathState::reorder_window_ns() const {
  return std::clamp<uint64_t>(min_rtt_ns / 4, 1 * NS_PER_MS, 10 * NS_PER_MS);
}

uint64_t PathState::flight_ns() const {
  return srtt_ns == 0 ? INITIAL_RTO_NS : srtt_ns + 2 * rttvar_ns;
}

uint64_t PathState::on_sent(uint64_t now) {
  if (marks.empty() || marks.back().ns != now) {
    marks.push_back({now, sent_total});
    const uint64_t keep = 3 * flight_ns() + std::max(srtt_ns, ROUND_MIN_NS);
    while (marks.front().ns + keep < now) marks.pop_front();
  }
  return sent_total++;
}

uint64_t PathState::sent_at(uint64_t index) const {
  // The last mark at or before the transmission.
  auto it = std::upper_bound(marks.begin(), marks.end(), index,
                             [](uint64_t i, const SendMark& m) { return i < m.sent_before; });
  return it == marks.begin() ? 0 : std::prev(it)->ns;
}

void PathState::align_trigger(uint64_t index, uint64_t now) {
  aligned = true;
  trigger_offset = int64_t(index) - int64_t(delivered_total);
  // The transmissions up to the trigger (index + 1 of them) less those that arrived.
  if (loss_marks.empty() || index > loss_marks.back().index) {
    loss_marks.push_back({now, index, trigger_offset + 1});
  }
}

uint64_t PathState::full_index(uint32_t low) const {
  return sent_total - 1 - uint32_t(uint32_t(sent_total - 1) - low);
}

void PathState::on_counted_ack(uint64_t now) {
  if (!aligned) return;
  const int64_t index = counted_trigger();
  if (index < 0 || uint64_t(index) >= sent_total) return;
  const uint64_t sent = sent_at(uint64_t(index));
  if (sent == 0 || sent > now) return;
  const uint64_t rtt = now - sent;
  // Shorter than the path allows: the count went wrong (a late block taken for a lost one).
  if (rtt < min_rtt_ns / 10 * 9) return;
  if (round_min_rtt_ns == 0 || rtt < round_min_rtt_ns) round_min_rtt_ns = rtt;
  ++round_samples;
}

uint64_t PathState::sent_before(uint64_t t) const {
  // The first mark at or after `t`: every transmission before it went before `t`.
  auto it = std::lower_bound(marks.begin(), marks.end(), t,
                             [](const SendMark& m, uint64_t x) { return m.ns < x; });
  return it == marks.end() ? sent_total : it->sent_before;
}

bool PathState::decrease(uint64_t now, double factor) {
  if (last_backoff_ns != 0 && now - last_backoff_ns < std::max(srtt_ns, ROUND_MIN_NS)) {
    return false;
  }
  window_max = cwnd;
  cwnd = std::max(MIN_CWND, cwnd * factor);
  last_backoff_ns = now;
  backoff_index = sent_total;
  return true;
}

void PathState::back_off(uint64_t now, bool end_slow_start) {
  if (decrease(now, BETA) && end_slow_start) slow_start = false;
}

void PathState::maybe_end_round(uint64_t now) {
  const uint64_t round = std::max(srtt_ns, ROUND_MIN_NS);
  if (now < round_start_ns + round) return;
  // The loss among the transmissions that ACKs with a known trigger covered over the last
  // rounds, counting only those sent after the latest back-off: their losses were answered
  // already.
  const uint64_t span = std::max(LOSS_WINDOW_ROUNDS * round, LOSS_WINDOW_MIN_NS);
  while (loss_marks.size() > 2 && loss_marks[1].ns + span <= now) loss_marks.pop_front();
  if (!loss_marks.empty()) {
    const LossMark& last = loss_marks.back();
    for (const LossMark& from : loss_marks) {
      if (&from == &last) break;
      if (from.index < backoff_index) continue;
      const uint64_t covered = last.index - from.index;
      if (covered < LOSS_SAMPLE_MIN_BLOCKS) {
        loss_low = true;  // too few blocks for an estimate: no sign of much loss either
      } else {
        const int64_t lost = std::max<int64_t>(0, last.lost - from.lost);
        loss_fraction = std::min(1.0, double(lost) / double(covered));
        loss_low = loss_fraction <= LOSS_GROWTH_FRACTION;
        if (loss_fraction > LOSS_EVENT_FRACTION) back_off(now, true);
      }
      break;
    }
  }
  // A queue shows in the round's smallest RTT sample: every sample is the RTT plus the queue,
  // and the smallest has the least of what a reverse path adds. A round with few samples may
  // show only what the reverse path added to them: it changes nothing.
  if (round_samples >= QUEUE_MIN_SAMPLES && min_rtt_ns != 0) {
    const uint64_t allowance = std::max(min_rtt_ns / 4, QUEUE_DELAY_MIN_NS);
    queue_building = round_min_rtt_ns > min_rtt_ns + allowance;
    // Slow start doubles the window per round while the RTT shows the queue a round late: at
    // half the queue the rest of the rules allow it grows by a quarter per round instead, and
    // ends when the queue stays for SLOW_START_CAUTION_ROUNDS rounds (a file's first round may
    // show only the receiver opening the file).
    if (slow_start) {
      if (round_min_rtt_ns > min_rtt_ns + allowance / 2) {
        if (++caution_rounds > SLOW_START_CAUTION_ROUNDS) {
          slow_start = false;
          window_max = cwnd;
        }
      } else {
        caution_rounds = 0;
      }
    }
    if (round_min_rtt_ns <= min_rtt_ns + 2 * allowance) {
      deep_queue_rounds = 0;
    } else if (++deep_queue_rounds >= DRAIN_ROUNDS) {
      decrease(now, DRAIN_FACTOR);
      // A queue that stays says the path delivers less than the rate the pacer keeps (the
      // largest of several rounds, one of them perhaps a burst of ACKs held back): the rate
      // starts afresh from this round's, what the queue lets through, but shrinks by no more
      // than DRAIN_FACTOR, as a host or a reverse path that stalled shows a queue too, and a
      // round with no ACKs at all.
      forget_rates = true;
    }
  }
  round_samples = 0;
  if (life_min_rtt_ns != 0 && now - min_rtt_stamp_ns > MIN_RTT_LIFE_NS) {
    min_rtt_ns = life_min_rtt_ns;
    min_rtt_stamp_ns = now;
    life_min_rtt_ns = 0;
  }
  // The delivery rate over this round and the one before; a round in which the sender did not
  // fill half its window says only that the rate is at least this.
  // ACKs held back on the reverse path and then let go at once would show a rate above the
  // path's: no more is taken than was sent over the same span, or over the span a round trip
  // before it, whose blocks the span's ACKs mostly report (capped by the same span alone, the
  // rate could never show what a probe sent, one round trip before its ACKs came).
  if (prev_round_start_ns != 0 && now > prev_round_start_ns) {
    const uint64_t lag = std::min(srtt_ns, prev_round_start_ns);
    const uint64_t sent_earlier =
        sent_before(now - lag) - sent_before(prev_round_start_ns - lag);
    const uint64_t sent = std::max(sent_total - prev_round_sent, sent_earlier);
    const double rate = double(std::min(delivered_total - prev_round_delivered, sent)) /
                        double(now - prev_round_start_ns);
    if (forget_rates) {
      rates.clear();
      rates.push_back(std::max(rate, delivery_rate * DRAIN_FACTOR));
    } else if (2.0 * double(round_max_pipe) >= cwnd || rate > delivery_rate) {
      rates.push_back(rate);
    }
  }
  forget_rates = false;
  while (rates.size() > RATE_WINDOW_ROUNDS) rates.pop_front();
  if (!rates.empty()) delivery_rate = *std::max_element(rates.begin(), rates.end());
  // Slow start ends, too, once the delivery rate has stopped growing by a quarter for
  // FULL_RATE_ROUNDS rounds in which the sender kept the window full: the path is full, whatever
  // the RTT samples say.
  if (slow_start && 2.0 * double(round_max_pipe) >= cwnd) {
    if (delivery_rate >= full_rate * 1.25) {
      full_rate = delivery_rate;
      full_rate_rounds = 0;
    } else if (++full_rate_rounds >= FULL_RATE_ROUNDS) {
      slow_start = false;
    }
  }
  next_pacing_gain();
  prev_round_start_ns = round_start_ns;
  prev_round_delivered = round_start_delivered;
  prev_round_sent = round_start_sent;
  round_start_delivered = delivered_total;
  round_start_sent = sent_total;
  prev_round_max_pipe = round_max_pipe;
  round_start_ns = now;
  round_max_pipe = 0;
  round_min_rtt_ns = 0;
}

void PathState::on_delivered(uint32_t blocks, uint64_t now) {
  delivered_total += blocks;
  // A window the sender does not fill says nothing about the path: it does not grow.
  if (2.0 * double(std::max(round_max_pipe, prev_round_max_pipe)) < cwnd) return;
  if (slow_start) {
    double grown = cwnd + (caution_rounds > 0 ? blocks * CA_GROWTH : blocks);
    // No more than SLOW_START_WINDOW_GAIN times the blocks the ACKs of the last minimum RTT
    // reported stored: once the path is full they stop growing, and so does the window.
    double rate = 0;
    if (min_rtt_ns != 0 && !delivery_marks.empty() && now > min_rtt_ns) {
      while (delivery_marks.size() > 1 && delivery_marks[1].ns <= now - min_rtt_ns) {
        delivery_marks.pop_front();
      }
      const DeliveryMark& from = delivery_marks.front();
      if (from.ns <= now - min_rtt_ns) {
        rate = double(delivered_total - from.delivered) / double(min_rtt_ns);
      }
    }
    if (delivery_marks.empty() || now >= delivery_marks.back().ns + min_rtt_ns / 16) {
      delivery_marks.push_back({now, delivered_total});
    }
    if (rate > 0 && min_rtt_ns != 0) {
      const double cap = SLOW_START_WINDOW_GAIN * rate * double(min_rtt_ns);
      grown = cwnd < cap ? std::min(grown, cap) : cwnd;
    }
    cwnd = grown;
  } else if (!queue_building && loss_low &&
             (delivery_rate == 0 ||
              cwnd < BDP_WINDOW_GAIN * delivery_rate * double(std::max(min_rtt_ns, srtt_ns)))) {
    // Fast well below the window that last met a queue or loss, and well past it (the path
    // changed), slow near it.
    if (cwnd > WINDOW_MAX_PAST * window_max) window_max = 0;
    const bool near = window_max > 0 && cwnd >= WINDOW_MAX_MARGIN * window_max;
    const double growth = near ? CA_GROWTH_NEAR : CA_GROWTH;
    cwnd += blocks * std::max(1.0, cwnd * growth) / cwnd;
  }
  cwnd = std::min(cwnd, double(UDP_RECEIVER_WINDOW_BLOCKS));
}

void PathState::next_pacing_gain() {
  if (slow_start) {
    pacing_phase = 0;
    pacing_gain = 1;
    probe_rate = delivery_rate;
    return;
  }
  pacing_phase = (pacing_phase + 1) % PACING_CYCLE_ROUNDS;
  if (delivery_rate >= PROBE_AGAIN_GROWTH * probe_rate) {
    // The path took more than the last probe's rate: it may take more again.
    pacing_phase = 0;
    probe_found_more = true;
  } else if (pacing_phase == 1 && probe_found_more && !queue_building) {
    // The probe before this one found more, and this one's ACKs come only in the next round:
    // unless a queue shows, no drain in between, so that a rate far below the path's (after a stall of the host or
    // the path) grows by up to a quarter per round, not per two.
    pacing_phase = 0;
    probe_found_more = false;
  } else if (pacing_phase == 0 && queue_building) {
    // No probe into a queue: the probe waits for a round that shows none.
    pacing_phase = PACING_CYCLE_ROUNDS - 1;
  }
  if (pacing_phase == 0) {
    probe_rate = delivery_rate;
  } else {
    probe_found_more = false;
  }
  pacing_gain = pacing_phase == 0 ? PROBE_GAIN : pacing_phase == 1 ? PROBE_DRAIN_GAIN : 1.0;
}

double PathState::pacing_rate() const {
  // By the minimum RTT: the smoothed one follows every delay the reverse path adds to the ACKs,
  // and would slow the pacer with it.
  if (min_rtt_ns == 0) return 0;
  if (slow_start) return cwnd * PACING_GAIN_SLOW_START / double(min_rtt_ns);
  const double by_window = cwnd * PACING_GAIN / double(min_rtt_ns);
  // At the rate the path delivers, by the round's gain: a window larger than the path holds
  // (after a tail's reply lists thousands of holes) does not go out in a burst that its queue
  // cannot take, and the queue a probe builds drains in the round after it.
  return delivery_rate > 0 ? std::min(by_window, delivery_rate * pacing_gain) : by_window;
}

// ---------------------------------------------------------------------------------------------
// SendWindow

SendWindow::SendWindow(uint32_t block_count, PathState* path, uint64_t now)
    : n_(block_count), path_(path), rto_anchor_ns_(now), pace_credit_(UNPACED), pace_ns_(now) {
  assert(n_ > 0);
  uint32_t size = 64;
  while (size < n_ && size < INITIAL_RING) size *= 2;
  ring_.resize(size);
  mask_ = size - 1;
  if (path_->round_start_ns == 0) path_->round_start_ns = now;
  hold_last_ = path_->last_loss_ns != 0 && now - path_->last_loss_ns < LOSS_MEMORY_NS;
}

uint32_t SendWindow::block_at(uint32_t pos) const {
  if (pos == n_ - 1) return n_ - 1;
  const uint32_t start = pos - pos % UDP_ACK_EVERY_BLOCKS;
  const uint32_t end = std::min(start + UDP_ACK_EVERY_BLOCKS - 1, n_ - 2);
  return end - (pos - start);
}

void SendWindow::extend_to(uint32_t last) {
  if (last < frontier_) return;
  const uint64_t span = uint64_t(last) - base_ + 1;
  if (span > ring_.size()) {
    uint64_t size = ring_.size();
    while (size < span) size *= 2;
    std::vector<Slot> bigger(size);
    for (uint32_t i = base_; i < frontier_; ++i) bigger[i & (size - 1)] = slot(i);
    ring_.swap(bigger);
    mask_ = uint32_t(size - 1);
  }
  for (uint32_t i = frontier_; i <= last; ++i) slot(i) = Slot{};
  frontier_ = last + 1;
}

double SendWindow::credit_at(uint64_t now) const {
  const double rate = path_->pacing_rate();
  if (rate == 0) return UNPACED;
  const double burst = std::max(PACING_BURST_MIN, rate * double(PACING_BURST_NS));
  return std::min(burst, std::min(pace_credit_, burst) + double(now - pace_ns_) * rate);
}

bool SendWindow::last_block_may_go() const {
  // Not while a query is on its way: the receiver may take the block first (it comes by UDP,
  // the query by TCP), complete the file and read the query as its next command.
  if (query_outstanding_) return false;
  if (!hold_last_ || n_ <= UDP_ACK_BITMAP_BLOCKS || n_ >= MAGIC_UDP_ACK) return true;
  const uint32_t unknown = n_ - 1 - stored_count();
  if (unknown == 0) return true;
  return tail_replied_ && unknown <= LAST_BLOCK_SLACK;
}

bool SendWindow::next_new_may_go() {
  blocked_by_receiver_ = false;
  if (positions_ >= n_) return false;
  const uint32_t b = block_at(positions_);
  if (b == n_ - 1 && n_ > 1 && !last_block_may_go()) return false;
  // The receiver drops blocks this far past its lowest missing one, which is at or past base_.
  if (b - base_ >= UDP_RECEIVER_WINDOW_BLOCKS) {
    blocked_by_receiver_ = true;
    return false;
  }
  return true;
}

bool SendWindow::still_lost(const LostEntry& e) const {
  return e.index >= base_ && slot(e.index).state == kLost && slot(e.index).sends == e.sends;
}

uint64_t SendWindow::resend_at(const Slot& s) const {
  if (s.sends < 2) return 0;
  uint64_t wait = path_->base_rto_ns();
  for (uint32_t k = 2; k < s.sends && wait < MAX_RTO_NS; ++k) wait *= 2;
  return s.sent_ns + std::min(wait, MAX_RTO_NS);
}

size_t SendWindow::plan(uint64_t now, Transmission* out, size_t max) {
  const double room = std::max(std::floor(path_->cwnd) - double(pipe(now)), double(probe_));
  const double credit = std::max(std::floor(credit_at(now)), double(probe_));
  const double limit_d = std::min({double(max), room, credit});
  const size_t limit = limit_d > 0 ? size_t(limit_d) : 0;
  size_t k = 0;
  // Entries no longer lost (stored meanwhile, or sent again) go from the front.
  while (!lost_.empty() && !still_lost(lost_.front())) lost_.pop_front();
  for (size_t j = 0; j < lost_.size() && k < limit; ++j) {
    if (still_lost(lost_[j]) && resend_at(slot(lost_[j].index)) <= now) {
      out[k++] = {lost_[j].index, true};
    }
  }
  // New blocks in their order; the first one checked decides (the rest follow it).
  uint32_t pos = positions_;
  const bool new_may_go = next_new_may_go();
  if (k < limit && new_may_go) {
    while (k < limit && pos < n_) {
      const uint32_t b = block_at(pos);
      if (b == n_ - 1 && n_ > 1 && !last_block_may_go()) break;
      if (b - base_ >= UDP_RECEIVER_WINDOW_BLOCKS) break;
      out[k++] = {b, false};
      ++pos;
    }
  }
  return k;
}

uint32_t SendWindow::pipe(uint64_t now) const {
  uint64_t in_flight = outstanding_ > credit_ ? outstanding_ - credit_ : 0;
  // On a path that keeps the order, what went after the latest ACK's trigger is on its way.
  if (path_->aligned) {
    const int64_t after = int64_t(path_->sent_total) - 1 - path_->counted_trigger();
    in_flight = std::min<uint64_t>(in_flight, uint64_t(std::max<int64_t>(0, after)));
  }
  if (path_->srtt_ns == 0) return uint32_t(in_flight);
  const uint64_t flight = path_->flight_ns();
  const uint64_t recent = path_->sent_total - path_->sent_before(now > flight ? now - flight : 0);
  return uint32_t(std::min<uint64_t>(in_flight, recent));
}

void SendWindow::on_sent(const Transmission& t, uint64_t now) {
  const uint64_t index = path_->on_sent(now);
  if (!t.retransmit) {
    assert(positions_ < n_ && t.index == block_at(positions_));
    extend_to(t.index);
    ++positions_;
  }
  Slot& s = slot(t.index);
  if (s.state == kLost) --lost_count_;
  if (outstanding_ == 0) rto_anchor_ns_ = now;  // the time-out counts from here after silence
  if (s.state != kInFlight) ++outstanding_;
  s.state = kInFlight;
  ++s.sends;
  s.sent_ns = now;
  // Transmission numbers are the path's, so that an ACK's trigger can be found among them.
  seq_ = uint32_t(index);
  s.seq = seq_;
  if (t.index == base_) dup_acks_ = 0;
  pace_credit_ = credit_at(now) - 1;
  pace_ns_ = now;
  if (probe_ > 0) --probe_;
  path_->round_max_pipe = std::max<uint64_t>(path_->round_max_pipe, pipe(now));
}

void SendWindow::mark_stored(uint32_t i, uint64_t now, bool from_ack) {
  Slot& s = slot(i);
  if (s.state == kInFlight) {
    --outstanding_;
  } else if (s.state == kLost) {
    if (!exhausted(s)) --lost_count_;
  } else {
    return;  // stored already, or never sent: nothing to learn
  }
  s.state = kStored;
  ++stored_above_;
  if (from_ack && (!rack_valid_ || before(rack_seq_, s.seq))) {
    rack_valid_ = true;
    rack_seq_ = s.seq;
    rack_rtt_ns_ = now - s.sent_ns;
  }
}

void SendWindow::mark_lost(uint32_t i, uint64_t now) {
  Slot& s = slot(i);
  assert(s.state == kInFlight);
  --outstanding_;
  s.state = kLost;
  path_->on_lost(now);
  // A path that loses blocks keeps the last one back for the tail's verify query.
  hold_last_ = true;
  if (exhausted(s)) {
    exhausted_.push_back({i, now + std::max(GIVE_UP_WAIT_NS, 4 * path_->rto_ns())});
  } else {
    ++lost_count_;
    lost_.push_back({i, s.sends});
  }
}

void SendWindow::advance_base() {
  const uint32_t old = base_;
  while (base_ < frontier_ && slot(base_).state == kStored) {
    ++base_;
    --stored_above_;
  }
  if (base_ != old) dup_acks_ = 0;
}

void SendWindow::detect_reordered_losses(uint64_t now) {
  rack_deadline_ = UINT64_MAX;
  if (!rack_valid_) return;
  const uint64_t reo = path_->reorder_window_ns();
  auto check = [&](uint32_t i) {
    const Slot& s = slot(i);
    if (s.state != kInFlight || !before(s.seq, rack_seq_)) return;
    const uint64_t due = s.sent_ns + rack_rtt_ns_ + reo;
    if (now >= due) {
      mark_lost(i, now);
    } else {
      rack_deadline_ = std::min(rack_deadline_, due);
    }
  };
  // Known missing: the block after the cumulative index, and every block the bitmap leaves out.
  if (base_ < frontier_ && base_ == acked_.base) check(base_);
  const uint32_t bitmap_end = std::min(frontier_, UDP_ACK_BITMAP_BLOCKS);
  for (uint32_t i = base_; i < bitmap_end; ++i) {
    if (!acked_.has(i)) check(i);
  }
}

void SendWindow::on_ack(const UdpAck& ack, uint64_t now) {
  path_->maybe_end_round(now);
  const uint32_t old_base = base_;
  const uint32_t old_acked_base = acked_.base;
  const uint32_t newly = apply_udp_ack(ack, n_, &acked_);
  // The cumulative index cannot move without acknowledging a block.
  const bool moved = newly > 0;

  // Name the blocks now stored. The RTT sample comes from the block that brought the ACK: the
  // old lowest missing one when the cumulative index moved (the receiver writes such an ACK as
  // it stores that block), else the newest transmission among the bitmap's new blocks.
  uint32_t identified = 0;
  bool sampled = false;
  uint32_t sample_seq = 0;
  uint64_t sample_sent = 0;
  bool retransmitted_trigger = false;
  if (acked_.base > old_acked_base && old_acked_base < frontier_ && old_acked_base >= base_) {
    const Slot& s = slot(old_acked_base);
    if (s.state == kInFlight || s.state == kLost) {
      sampled = true;
      sample_seq = s.seq;
      sample_sent = s.sent_ns;
      retransmitted_trigger = s.sends > 1;
    }
  }
  const bool by_cumulative = sampled;
  const uint32_t trigger_seq = sample_seq;
  auto store = [&](uint32_t i) {
    const Slot& s = slot(i);
    if (s.state != kInFlight && s.state != kLost) return;
    if (!by_cumulative && s.sends == 1 && (!sampled || before(sample_seq, s.seq))) {
      sampled = true;
      sample_seq = s.seq;
      sample_sent = s.sent_ns;
    }
    mark_stored(i, now, true);
    ++identified;
  };
  const uint32_t upto = std::min(acked_.base, frontier_);
  for (uint32_t i = base_; i < upto; ++i) store(i);
  const uint32_t bitmap_end = std::min(frontier_, UDP_ACK_BITMAP_BLOCKS);
  for (uint32_t i = std::max(base_, upto); i < bitmap_end; ++i) {
    if (acked_.has(i)) store(i);
  }
  advance_base();
  // A block sent more than once may have been stored by an earlier transmission that was only
  // late: its sample counts only when it is no shorter than the minimum known.
  const bool plausible =
      sampled && (!retransmitted_trigger ||
                  (path_->min_rtt_ns != 0 && now - sample_sent >= path_->min_rtt_ns));
  if (plausible) path_->on_rtt_sample(now - sample_sent, now);

  // Every ACK reports between 1 and UDP_ACK_EVERY_BLOCKS blocks stored since the previous one;
  // one that moves nothing reports exactly that many, all beyond the first missing block.
  uint32_t delivered;
  if (!moved) {
    delivered = UDP_ACK_EVERY_BLOCKS;
    credit_ = std::min(outstanding_, credit_ + delivered);
  } else {
    // A jump over blocks that earlier ACKs counted reports some of the last ten: half on
    // average.
    delivered = newly <= UDP_ACK_EVERY_BLOCKS ? newly : UDP_ACK_EVERY_BLOCKS / 2;
    // Blocks named now beyond those this ACK reports were counted by earlier ACKs.
    if (identified > delivered) credit_ -= std::min(credit_, identified - delivered);
  }
  if (base_ != old_base) dup_acks_ = 0;
  path_->on_delivered(delivered, now);
  if (by_cumulative && plausible) {
    path_->align_trigger(path_->full_index(trigger_seq), now);
  } else if (!moved) {
    path_->on_counted_ack(now);
    // An ACK that leaves the cumulative index before base_ counts against base_ only when it
    // was brought by a transmission sent after base_'s latest one: on a path that keeps the
    // order, base_ would have come first and moved the index. The count is an estimate, so the
    // ACK must also come a minimum RTT and the reordering allowance after base_ went; without a
    // count, a flight time after.
    if (base_ == acked_.base && base_ < frontier_ && slot(base_).state == kInFlight) {
      const Slot& s = slot(base_);
      const uint64_t mine = path_->full_index(s.seq);
      const bool later = path_->aligned
                             ? path_->counted_trigger() > int64_t(mine) &&
                                   now >= s.sent_ns + path_->min_rtt_ns + path_->reorder_window_ns()
                             : now >= s.sent_ns + path_->flight_ns();
      if (later && ++dup_acks_ >= DUP_ACKS_FOR_LOSS) {
        dup_acks_ = 0;
        mark_lost(base_, now);
      }
    }
  }
  rto_anchor_ns_ = now;
  path_->rto_backoff = 0;
  detect_reordered_losses(now);
}

bool SendWindow::lost_due(uint64_t now) const {
  if (lost_count_ == 0) return false;
  for (const LostEntry& e : lost_) {
    if (still_lost(e) && resend_at(slot(e.index)) <= now) return true;
  }
  return false;
}

bool SendWindow::wants_verify(uint64_t now) const {
  if (query_outstanding_ || n_ <= UDP_ACK_BITMAP_BLOCKS || n_ >= MAGIC_UDP_ACK) return false;
  // Once block n-1 went, the receiver may complete the file before a query arrives.
  if (positions_ >= n_ || lost_due(now)) return false;
  if (positions_ == n_ - 1) return !last_block_may_go() && outstanding_ > 0;
  if (blocked_by_receiver_) return true;
  if (credit_ == 0) return false;
  const uint64_t missing = n_ - stored_count() - std::min(credit_, n_ - stored_count());
  return 4 * (missing + 1) <= VERIFY_REPLY_MAX_BYTES;
}

void SendWindow::on_verify_sent(uint64_t now) {
  query_outstanding_ = true;
  query_ns_ = now;
  query_seq_ = seq_;
  query_covers_all_ = positions_ == n_ - 1;
}

bool SendWindow::on_missing_count(uint32_t count, uint64_t now) {
  if (!query_outstanding_ || reply_left_ != 0 || count == 0 || count > n_ - stored_count()) {
    return false;
  }
  reply_left_ = count;
  reply_cursor_ = base_;
  reply_now_ = now;
  return true;
}

bool SendWindow::on_missing(uint32_t index) {
  if (reply_left_ == 0 || index < reply_cursor_ || index >= n_) return false;
  if (index < frontier_ && slot(index).state == kStored) return false;
  // Every block the list skipped is stored.
  const uint32_t upto = std::min(index, frontier_);
  for (uint32_t i = reply_cursor_; i < upto; ++i) mark_stored(i, reply_now_, false);
  if (index < frontier_) {
    const Slot& s = slot(index);
    // Sent after the query, or so shortly before it that its path may have been slower than
    // the query's, it may still be on its way.
    if (s.state == kInFlight && !before(query_seq_, s.seq) &&
        s.sent_ns + path_->reorder_window_ns() <= query_ns_) {
      mark_lost(index, reply_now_);
    }
  }
  reply_cursor_ = index + 1;
  --reply_left_;
  return true;
}

void SendWindow::on_missing_end() {
  for (uint32_t i = reply_cursor_; i < frontier_; ++i) mark_stored(i, reply_now_, false);
  reply_cursor_ = frontier_;
  // The reply named every block the ACKs so far counted without naming.
  credit_ = 0;
  query_outstanding_ = false;
  if (query_covers_all_) tail_replied_ = true;
  advance_base();
}

void SendWindow::on_timeout(uint64_t now) {
  const uint64_t rto = path_->rto_ns();
  bool expired = false;
  auto expire = [&](uint32_t i) {
    const Slot& s = slot(i);
    if (s.state == kInFlight && now >= s.sent_ns + rto) {
      mark_lost(i, now);
      expired = true;
    }
  };
  // Only blocks whose arrival an ACK would name: the first missing one, and those in the bitmap.
  // Past the bitmap, blocks stored behind a hole look the same as lost ones.
  if (base_ < frontier_) expire(base_);
  const uint32_t bitmap_end = std::min(frontier_, UDP_ACK_BITMAP_BLOCKS);
  for (uint32_t i = base_; i < bitmap_end; ++i) {
    if (!acked_.has(i)) expire(i);
  }
  rto_anchor_ns_ = now;
  // Nothing whose ACK is due: the silence is the sender's own (a lost block waiting for its
  // time, blocks past the bitmap that the receiver may hold); only a time-out that expired a
  // block counts against the path.
  if (!expired) return;
  // A time-out says the path was silent, not how much it carries: slow start goes on.
  path_->back_off(now, false);
  if (path_->rto_backoff < 16) ++path_->rto_backoff;
  // A run sent in part may hold the window full of blocks the receiver stored without an ACK
  // (it answers the run once its lowest block comes): let the rest of a run go whatever the
  // window.
  probe_ = UDP_ACK_EVERY_BLOCKS;
}

void SendWindow::on_tick(uint64_t now) {
  path_->maybe_end_round(now);
  if (rack_deadline_ <= now) detect_reordered_losses(now);
  if (outstanding_ > 0 && now >= rto_anchor_ns_ + path_->rto_ns()) on_timeout(now);
  for (size_t j = 0; j < exhausted_.size();) {
    const uint32_t i = exhausted_[j].first;
    if (i < base_ || slot(i).state == kStored) {
      exhausted_[j] = exhausted_.back();
      exhausted_.pop_back();
      continue;
    }
    if (now >= exhausted_[j].second && !failed_) {
      failed_ = true;
      failed_block_ = i;
    }
    ++j;
  }
}

uint64_t SendWindow::next_deadline(uint64_t now) const {
  uint64_t d = rack_deadline_;
  if (outstanding_ > 0) d = std::min(d, rto_anchor_ns_ + path_->rto_ns());
  for (const auto& e : exhausted_) d = std::min(d, e.second);
  // Something waits for pacing credit alone, or a lost block for its time.
  const double room = std::max(std::floor(path_->cwnd) - double(pipe(now)), double(probe_));
  bool more = false;
  for (const LostEntry& e : lost_) {
    if (!still_lost(e)) continue;
    const uint64_t at = resend_at(slot(e.index));
    if (at <= now) {
      more = true;
      break;
    }
    d = std::min(d, at);
  }
  if (!more && positions_ < n_) {
    const uint32_t b = block_at(positions_);
    more =
        (b != n_ - 1 || n_ == 1 || last_block_may_go()) && b - base_ < UDP_RECEIVER_WINDOW_BLOCKS;
  }
  if (more && room >= 1) {
    const double rate = path_->pacing_rate();
    const double want = std::min(double(PACING_QUANTUM), room);
    const double have = credit_at(now);
    if (have >= want || rate == 0 || probe_ > 0) return now;
    d = std::min(d, now + uint64_t(std::ceil((want - have) / rate)));
  }
  return d;
}

}  // namespace korrin
