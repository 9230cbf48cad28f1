// The sender's schedule for one file on the UDP data channel: which block goes next and when,
// which blocks are lost, and how much may be in flight. It does no I/O and reads no clock: the
// block sender feeds it ACKs, verify replies and the time, and transmits what it plans, so the
// rules below can be tested with scripted ACK sequences. Not thread-safe: one worker owns it.
//
// The rules are our sender's choice, not part of the wire format (docs/protocol.md, section 9).
// What the sender learns is little: an ACK's cumulative index (every block below it stored, the
// next one missing), its bitmap (blocks 0 to 127 exactly), the receiver's rule for writing one
// (after storing the lowest missing block, or ten blocks after the previous ACK), and a verify
// reply (every missing block up to the end of the file, 4 bytes each).
//
// Order. Blocks 0 to N-2 go out for the first time in runs of UDP_ACK_EVERY_BLOCKS, each run
// highest block first, so that the receiver answers a run with one ACK (at its lowest block)
// instead of ten: on a lossy reverse path the ACKs are what limits the rate. Block N-1 goes
// last. Retransmissions go before new blocks.
//
// Window. cwnd (blocks; in PathState, kept from file to file on one connection) bounds the
// blocks in flight: sent, not known to be stored nor taken for lost, less those that ACKs which
// left the cumulative index alone reported stored (ten each); no more than were sent after the
// latest ACK's trigger (see RTT below), and never more than were sent in the last flight time
// (srtt + 2 rttvar), which keeps blocks lost unseen past the bitmap from filling the window.
// It starts at INITIAL_CWND and never leaves [MIN_CWND, UDP_RECEIVER_WINDOW_BLOCKS]; no block
// goes UDP_RECEIVER_WINDOW_BLOCKS past the lowest block not known to be stored.
//  - Growth, only while the sender fills at least half the window: in slow start by every
//    block delivered, but to no more than SLOW_START_WINDOW_GAIN times the blocks delivered in
//    the last minimum RTT (half again per round trip); after it by a quarter of cwnd per round trip,
//    a thirty-second near the window that last met a queue or a back-off (CUBIC's idea), and
//    none while a queue shows, the loss estimate exceeds LOSS_GROWTH_FRACTION, or cwnd holds
//    BDP_WINDOW_GAIN times the path's delivery rate over its RTT (the smoothed one, if longer
//    than the minimum).
//  - Queue: a round trip (a round) is one srtt, at least ROUND_MIN_NS. A round with at least
//    QUEUE_MIN_SAMPLES RTT samples shows a queue when its smallest sample exceeds the minimum
//    RTT by the allowance (a quarter of the minimum, at least QUEUE_DELAY_MIN_NS); with twice
//    that for DRAIN_ROUNDS rounds in a row, cwnd shrinks by DRAIN_FACTOR and the delivery
//    rate starts afresh from the round's (by DRAIN_FACTOR at most). Slow start grows by a quarter per round once a round
//    shows half the allowance, and ends when SLOW_START_CAUTION_ROUNDS more do, when the
//    delivery rate stops growing by a quarter for FULL_RATE_ROUNDS rounds, or on a back-off.
//  - Loss: at each round's end the loss is estimated over the last LOSS_WINDOW_ROUNDS rounds
//    (at least LOSS_WINDOW_MIN_NS) from the ACKs whose trigger is known: on a path that keeps
//    the order, every transmission sent before the trigger has arrived or is lost when the
//    trigger arrives, so the trigger's transmission number less the blocks the ACKs reported
//    stored counts the lost transmissions. Lost blocks need not be named for this, which past
//    the bitmap only a verify reply could do, and ACKs held back on the reverse path change
//    nothing. Above LOSS_EVENT_FRACTION (of at least LOSS_SAMPLE_MIN_BLOCKS transmissions sent
//    since the latest decrease), cwnd shrinks by BETA: random loss below it is taken as noise
//    of the path, a path that loses more, most of all one that loses most packets, sees the
//    window shrink round after round to MIN_CWND.
//  - The window shrinks at most once per round trip, whatever the reason (loss, time-out or
//    queue).
//  - Pacing: in slow start at 2 cwnd / minimum RTT; after it at the delivery rate (the largest
//    of the last RATE_WINDOW_ROUNDS two-round averages) times a gain that cycles: PROBE_GAIN
//    for one round, PROBE_DRAIN_GAIN for the next, 1 for the rest of PACING_CYCLE_ROUNDS; a
//    round that shows a queue holds the probe back, a probe after which the rate grew by
//    PROBE_AGAIN_GROWTH is followed by probes without a drain between them while it grows; never faster than 1.25 cwnd / minimum RTT;
//    bursts of at most PACING_BURST_NS. The pacer, not the window, keeps the router's queue
//    short; the window bounds the flight when ACKs stop.
//
// RTT. A sample comes from the block that brought an ACK: the old lowest missing block when the
// cumulative index moved, else the newest transmission among the bitmap's new blocks; a block
// sent more than once counts only if its sample is no shorter than the minimum (its earlier copy
// may be the one that came). An ACK that moved nothing is matched to a transmission by counting:
// the receiver stores blocks as they arrive, so on a path that keeps the order the ACK came from
// the transmission as many deliveries after the last known trigger. Such samples serve the queue
// rule only.
//
// Loss detection. A block is taken for lost:
//  - when it is known to be missing (the next after the cumulative index, or left out of the
//    bitmap) and a transmission sent after it was acknowledged, once a reordering allowance (a
//    quarter of the minimum RTT, 1 ms to 10 ms) has passed beyond that transmission's RTT
//    (RACK, as in TCP);
//  - when it is the next after the cumulative index and DUP_ACKS_FOR_LOSS ACKs that left the
//    index alone were brought by transmissions sent after it, a minimum RTT and the reordering
//    allowance or more after it went;
//  - when a verify reply lists it and it was last sent at least the reordering allowance before
//    the query went out (the receiver takes every datagram queued before it answers, and on a
//    path shared by both the datagram comes first);
//  - on a retransmission time-out, no ACK for RTO = srtt + 4 rttvar (at least MIN_RTO_NS;
//    INITIAL_RTO_NS before any sample), doubled after each time-out in a row: the blocks an
//    ACK would name once stored (the next after the cumulative index, and those below 128) sent
//    an RTO ago or more. Then up to a run of blocks may go whatever the window. A time-out that
//    finds no such block changes nothing: the silence is the sender's own.
// A lost block is sent again: at once the first time, then an RTO after its latest transmission,
// doubled for each one more, so that a moment of heavy loss (a receiver's overflowing buffer)
// cannot take all of a block's transmissions. A block goes at most UDP_MAX_RETRIES + 1 times;
// when the last of them is taken for lost too, the sender waits GIVE_UP_WAIT_NS (or four RTOs,
// if longer) for its ACK, and then the file has failed.
//
// Verify queries. A query is sent only while block N-1 has not been sent: the receiver cannot
// complete the file then, so it is still in the transfer when the query comes (after the file
// it would take the query for a command and end the session). It goes when no other is
// outstanding and no lost block is due to be sent again (one whose next transmission waits for
// its time-out does not hold it back: the reply lists it again, which changes nothing, while
// the rest of the tail waits a round trip less), for a file of more than 128 blocks and fewer
// than MAGIC_UDP_ACK (a reply's count must not read as an ACK), when
//  - every block but the last has been sent and some are not known to be stored (the tail), or
//  - ACKs reported blocks stored beyond the first missing one and the reply would be at most
//    VERIFY_REPLY_MAX_BYTES long, or
//  - the receiver's window keeps the next block back.
// Block N-1 never goes while a query is outstanding (the receiver could take it before the
// query, which travels on the other channel, complete the file and read the query as a command).
// It waits at the tail while the path has lost blocks in the last LOSS_MEMORY_NS: until
// every other block is known to be stored, or a reply to a query sent after all of them leaves
// at most LAST_BLOCK_SLACK not known to be stored. On a path without losses it goes at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "common/udp_ack.h"
#include "common/wire.h"

namespace korrin {

inline constexpr uint64_t NS_PER_MS = 1000000;

// Blocks in flight before anything is known of the path: 45 KB, one round trip's worth for a
// file of up to 32 blocks.
inline constexpr double INITIAL_CWND = 32;
// The smallest window, two runs of blocks: a path that loses most packets still moves a few
// blocks per round trip, and the receiver answers a run only once its lowest block, sent last,
// is there, so a window smaller than a run would wait for a time-out every run.
inline constexpr double MIN_CWND = 2 * UDP_ACK_EVERY_BLOCKS;
// Window after a back-off, as a fraction of the window before: 0.7, as CUBIC in TCP.
inline constexpr double BETA = 0.7;
// Growth after slow start while no queue builds: a quarter per round trip while the window is
// below WINDOW_MAX_MARGIN of the window that last met a queue or a loss event, so that it
// regains a back-off in two round trips and grows tenfold in ten; a thirty-second per round trip
// near and past it, where the queue is likely to begin again.
inline constexpr double CA_GROWTH = 1.0 / 4;
inline constexpr double CA_GROWTH_NEAR = 1.0 / 32;
inline constexpr double WINDOW_MAX_MARGIN = 0.85;
// After slow start the window grows no further than this many times what the path delivers in
// an RTT: room for ACKs that the reverse path or a busy receiver holds back for up to a round
// trip. The smoothed RTT counts when it is the longer: on the emulated 1 Gbit/s x 40 ms link
// at 1% loss both ways it stays near 65 ms with the router's queue empty (ACKs held behind
// lost segments of the control connection), and a window of twice the rate over the minimum
// held the sender below 600 Mbit/s. The pacer keeps the queue short; the window is the bound
// when the rate it paces at is wrong.
inline constexpr double BDP_WINDOW_GAIN = 2.0;
// Past this multiple of that window the path has changed: growth is fast again.
inline constexpr double WINDOW_MAX_PAST = 1.1;
// In slow start the window grows to at most this many times what the ACKs of the last minimum
// RTT reported stored: by half again per round trip while the path has room, and to a queue of
// half the bandwidth-delay product once it is full. (Doubling, the window would hold twice the
// product by then, and a buffer of one product overflows: the RTT shows the queue a round trip
// late.)
inline constexpr double SLOW_START_WINDOW_GAIN = 1.5;
// Rounds in a row that slow start sees a queue, growing by CA_GROWTH, before it ends.
inline constexpr uint32_t SLOW_START_CAUTION_ROUNDS = 2;
// RTT samples a round needs before its smallest one counts: on a lossy reverse path an ACK
// held back a round trip can be a round's only sample.
inline constexpr uint32_t QUEUE_MIN_SAMPLES = 4;
// A round whose smallest RTT shows twice the allowed queue, after DRAIN_ROUNDS - 1 such rounds
// in a row, shrinks the window by this factor: what slow start overshot drains within a few
// round trips.
inline constexpr double DRAIN_FACTOR = 0.9;
// Rounds in a row that must show that much before the window drains. A segment of the control
// connection lost on a lossy reverse path holds every ACK behind it back for a round trip or
// more, and a receiver that waited for a CPU answers late: either delays every sample of one
// round, by as much as a full queue or more. A queue stays for several rounds.
inline constexpr uint32_t DRAIN_ROUNDS = 2;
// Loss up to 10% of the blocks is taken as noise of the path, not congestion: a path that
// loses at random (a radio link, a lossy emulated one) keeps its rate. A path that loses more,
// most of all one that loses most packets, and a receiver whose socket buffer overflows, back
// off. On a lossy reverse path the estimate jitters by a few hundredths.
inline constexpr double LOSS_EVENT_FRACTION = 0.10;
// The window grows only while the estimate is at most this.
inline constexpr double LOSS_GROWTH_FRACTION = 0.075;
// Rounds the loss estimate spans, and the time at least: enough blocks for a fraction to mean
// something, recent enough to follow a path that changes.
inline constexpr size_t LOSS_WINDOW_ROUNDS = 16;
inline constexpr uint64_t LOSS_WINDOW_MIN_NS = 250 * NS_PER_MS;
// Fewer transmissions than this in the estimate's span say nothing about the loss rate.
inline constexpr uint64_t LOSS_SAMPLE_MIN_BLOCKS = 512;
// A queue builds when the round's smallest RTT is this far above the minimum (or a quarter of
// the minimum, if more): 1 ms is well above the noise of a host's scheduling.
inline constexpr uint64_t QUEUE_DELAY_MIN_NS = 1 * NS_PER_MS;
// A round lasts at least this long, so that on a host-local path of a few microseconds it
// holds enough blocks for a loss fraction to mean something.
inline constexpr uint64_t ROUND_MIN_NS = 1 * NS_PER_MS;
// Rounds whose delivery rates the pacer takes the largest of: enough to span a round trip in
// which the reverse path held the ACKs back.
inline constexpr size_t RATE_WINDOW_ROUNDS = 10;
inline constexpr double PACING_GAIN_SLOW_START = 2.0;
inline constexpr double PACING_GAIN = 1.25;
// After slow start the pacer goes at the delivery rate times a gain that cycles over
// PACING_CYCLE_ROUNDS rounds: PROBE_GAIN for one round, to find a rate the path gained (the
// rate filter keeps what it delivered), PROBE_DRAIN_GAIN for the next, which drains the queue
// the probe built, then 1. A round that shows a queue (see Queue) is followed by one at
// QUEUE_DRAIN_GAIN, and the cycle starts over without a probe: the queue stays far below what a
// router's buffer holds, where a pacer that kept half again the delivery rate let the window
// alone bound the flight and held the emulated 1 Gbit/s x 40 ms link's buffer full.
inline constexpr double PROBE_GAIN = 1.25;
inline constexpr double PROBE_DRAIN_GAIN = 0.75;
inline constexpr double PROBE_AGAIN_GROWTH = 1.1;
inline constexpr uint32_t PACING_CYCLE_ROUNDS = 8;
// Rounds without the delivery rate growing by a quarter that end slow start.
inline constexpr uint32_t FULL_RATE_ROUNDS = 3;
// Pacing credit never exceeds this much time's worth of blocks (nor less than 16 blocks): a
// sender woken late does not burst more into the path than 4 ms' worth (500 KB at 1 Gbit/s,
// a tenth of a BDP buffer at 40 ms), and one that a busy host wakes a few milliseconds late
// still catches up with its rate (with 1 ms it could not, at a load of 8 on two cores).
inline constexpr uint64_t PACING_BURST_NS = 4 * NS_PER_MS;
// The pacer wakes the sender when this many blocks may go, not for every block.
inline constexpr uint32_t PACING_QUANTUM = 16;
// Retransmission time-out before any RTT sample, and its bounds: the floor keeps a host's
// scheduling hiccups from firing it, the cap bounds the back-off of repeated time-outs.
inline constexpr uint64_t INITIAL_RTO_NS = 100 * NS_PER_MS;
inline constexpr uint64_t MIN_RTO_NS = 5 * NS_PER_MS;
inline constexpr uint64_t MAX_RTO_NS = 5000 * NS_PER_MS;
// After a block's last allowed transmission is lost too, this long (or four RTOs) for its ACK
// before the file fails: long enough for a receiver that was busy for a moment.
inline constexpr uint64_t GIVE_UP_WAIT_NS = 2000 * NS_PER_MS;
// ACKs beyond the first missing block that make it lost (each reports ten blocks stored).
inline constexpr uint32_t DUP_ACKS_FOR_LOSS = 2;
// Before the tail, a query goes only when its reply would be at most this long (2047 missing
// blocks): every ACK waits behind a reply on the control connection, and a lossy reverse path
// may carry only a few hundred KB/s.
inline constexpr uint64_t VERIFY_REPLY_MAX_BYTES = 8192;
// The minimum RTT is taken afresh once it is this old, as the smallest sample of its lifetime:
// a path whose delay grew for good must not look like a standing queue for ever, and a round
// that met a queue (or ACKs held back on the reverse path) must not become the minimum.
inline constexpr uint64_t MIN_RTT_LIFE_NS = 10000 * NS_PER_MS;
// The last block waits for the tail's losses only if the path lost blocks this recently.
inline constexpr uint64_t LOSS_MEMORY_NS = 1000 * NS_PER_MS;
// After the tail's reply, the last block goes once at most this many blocks are not known
// stored (retransmissions in flight): losing one of them again costs a round trip or two.
inline constexpr uint32_t LAST_BLOCK_SLACK = 16;

// A connection's knowledge of its path, carried from one file to the next: the window, the
// RTT, and the counts the loss estimate compares. The window of the file in transfer updates
// it; tests read it.
struct PathState {
  double cwnd = INITIAL_CWND;   // blocks
  bool slow_start = true;       // until the first back-off, or a queue builds
  double window_max = 0;        // cwnd when it last met a queue or a back-off; 0: none
  uint32_t caution_rounds = 0;  // rounds in a row slow start saw a queue
  uint32_t deep_queue_rounds = 0;  // rounds in a row that showed twice the allowed queue
  uint64_t srtt_ns = 0;         // 0: no sample yet
  uint64_t rttvar_ns = 0;
  uint64_t min_rtt_ns = 0;        // 0: no sample yet
  uint64_t min_rtt_stamp_ns = 0;  // when min_rtt_ns was taken; it expires after MIN_RTT_LIFE_NS
  uint64_t life_min_rtt_ns = 0;   // the smallest sample after it; 0: none (it stays then)
  uint32_t rto_backoff = 0;       // time-outs in a row
  uint64_t last_loss_ns = 0;      // when a block was last taken for lost; 0: never
  uint64_t last_backoff_ns = 0;   // the latest decrease; the loss estimate starts afresh then
  uint64_t sent_total = 0;        // transmissions so far
  uint64_t delivered_total = 0;   // blocks the ACKs reported stored so far
  double loss_fraction = 0;       // the latest loss estimate (0 to 1)
  // The latest estimate is at most LOSS_GROWTH_FRACTION: only then does the window grow after
  // slow start.
  bool loss_low = true;
  // When transmissions went: one entry per distinct time, with the transmissions before it;
  // kept for two flight times and a round.
  struct SendMark {
    uint64_t ns;
    uint64_t sent_before;
  };
  std::deque<SendMark> marks;
  // At each ACK whose trigger is known: when, the trigger's transmission number, and how many
  // transmissions up to it never arrived (on a path that keeps the order, every one sent
  // before the trigger has arrived or is lost when the trigger arrives).
  struct LossMark {
    uint64_t ns;
    uint64_t index;
    int64_t lost;
  };
  std::deque<LossMark> loss_marks;
  uint64_t backoff_index = 0;  // the first transmission after the latest decrease
  bool aligned = false;        // trigger_offset is known
  int64_t trigger_offset = 0;  // the trigger's transmission number less delivered_total
  // Blocks delivered per nanosecond: the largest of the last rounds' two-round averages; 0
  // until one is known.
  double delivery_rate = 0;
  std::deque<double> rates;
  uint64_t prev_round_start_ns = 0;
  uint64_t prev_round_delivered = 0;
  uint64_t prev_round_sent = 0;
  uint64_t round_start_delivered = 0;
  uint64_t round_start_sent = 0;
  double full_rate = 0;           // the delivery rate slow start last grew past by a quarter
  uint32_t full_rate_rounds = 0;  // full rounds since
  uint64_t round_start_ns = 0;
  uint64_t round_min_rtt_ns = 0;  // the round's smallest RTT sample; 0: none yet
  uint64_t round_max_pipe = 0;    // the most blocks in flight in the round, and the round before
  uint64_t prev_round_max_pipe = 0;
  uint32_t round_samples = 0;   // RTT samples in the round
  bool queue_building = false;  // the last round with enough samples showed a queue
  // This round's multiple of the delivery rate for the pacer after slow start, and the round's
  // place in the cycle of gains.
  double pacing_gain = 1;
  uint32_t pacing_phase = 0;
  double probe_rate = 0;  // the delivery rate when the latest probe began
  bool probe_found_more = false;  // the rate grew by PROBE_AGAIN_GROWTH after the last probe
  bool forget_rates = false;  // a queue stayed: the rate filter starts afresh at the round's end
  // In slow start, delivered_total as ACKs came, a mark every sixteenth of the minimum RTT,
  // kept for one minimum RTT.
  struct DeliveryMark {
    uint64_t ns;
    uint64_t delivered;
  };
  std::deque<DeliveryMark> delivery_marks;

  // Takes one RTT sample (RFC 6298 smoothing) and keeps the minimum.
  void on_rtt_sample(uint64_t rtt_ns, uint64_t now);
  // srtt + 4 rttvar, at least MIN_RTO_NS (INITIAL_RTO_NS before any sample).
  uint64_t base_rto_ns() const;
  // base_rto_ns() times 2 per time-out in a row, at most MAX_RTO_NS.
  uint64_t rto_ns() const;
  // Reordering allowance: a quarter of the minimum RTT, 1 ms to 10 ms.
  uint64_t reorder_window_ns() const;
  // srtt + 2 rttvar: a transmission older than this has reached the receiver or is lost.
  // INITIAL_RTO_NS before any sample.
  uint64_t flight_ns() const;
  // One transmission at `now` (never earlier than the previous one). Returns its number (the
  // transmissions before it).
  uint64_t on_sent(uint64_t now);
  // Transmissions sent before `t`.
  uint64_t sent_before(uint64_t t) const;
  // When transmission `index` went; 0 when that is no longer kept.
  uint64_t sent_at(uint64_t index) const;
  // The ACK just counted at `now` was brought by transmission `index`: later ACKs that name no
  // block are matched to transmissions by counting, and the loss up to it is noted.
  void align_trigger(uint64_t index, uint64_t now);
  // The transmission that brought the ACK just counted, by counting deliveries from the last
  // known trigger (see on_counted_ack); meaningful only when `aligned`.
  int64_t counted_trigger() const { return int64_t(delivered_total) + trigger_offset; }
  // The full number of a transmission from its low 32 bits (a window holds far fewer than 2^32
  // transmissions). At least one transmission must have been made.
  uint64_t full_index(uint32_t low) const;
  // An ACK that moved nothing was just counted: the receiver stores blocks in the order they
  // arrive, so on a path that keeps the order the ACK was brought by the transmission as many
  // deliveries after the last known trigger (later than that by the losses since, which only
  // lengthens the sample). Its RTT counts for the round's queue, not for srtt.
  void on_counted_ack(uint64_t now);
  // Multiplies cwnd by `factor` (not below MIN_CWND) unless it was decreased less than a round
  // ago: the window shrinks at most once per round trip, whatever the reason. Returns whether
  // it did.
  bool decrease(uint64_t now, double factor);
  // A decrease by BETA; ends slow start too if `end_slow_start`.
  void back_off(uint64_t now, bool end_slow_start);
  // Ends the round when it has lasted long enough: a back-off when the loss estimate says so,
  // else the end of slow start when a queue built.
  void maybe_end_round(uint64_t now);
  // `blocks` newly stored, reported at `now`: counts them and grows cwnd as the rules say.
  void on_delivered(uint32_t blocks, uint64_t now);
  void on_lost(uint64_t now) { last_loss_ns = now; }
  // Blocks per nanosecond the pacer lets go; 0 before any RTT sample (no pacing).
  double pacing_rate() const;
  // At a round's end: the next round's pacing gain.
  void next_pacing_gain();
};

// One datagram to send: block `index`, and whether it went before.
struct Transmission {
  uint32_t index;
  bool retransmit;
};

class SendWindow {
 public:
  // A window for a file of `block_count` blocks (at least 1) on a path whose state `path`
  // outlives the window. `now` is the time the file's transfer starts.
  SendWindow(uint32_t block_count, PathState* path, uint64_t now);
  SendWindow(const SendWindow&) = delete;
  SendWindow& operator=(const SendWindow&) = delete;

  // Writes to `out` up to `max` transmissions that may go now, in the order they should go,
  // without changing anything: retransmissions, then new blocks, within the window, the pacing
  // credit and the rules of the last block. The caller reports each one it sent with
  // on_sent(), in this order; those it could not send are planned again.
  size_t plan(uint64_t now, Transmission* out, size_t max);
  void on_sent(const Transmission& t, uint64_t now);

  // An ACK of this file (the caller checks session and file id).
  void on_ack(const UdpAck& ack, uint64_t now);

  // Whether a verify query should go at `now`, by the rules above; on_verify_sent() once it
  // went.
  bool wants_verify(uint64_t now) const;
  void on_verify_sent(uint64_t now);
  bool verify_outstanding() const { return query_outstanding_; }
  // The reply to the outstanding query, as it arrives: its count, then each index in order,
  // then its end. Each returns false, changing nothing more, when the reply cannot be true
  // (no query outstanding, a count of 0 or above the blocks not acknowledged, an index out of
  // order, past the file, or of a block an ACK or the reply itself named stored): the receiver
  // is out of step.
  bool on_missing_count(uint32_t count, uint64_t now);
  bool on_missing(uint32_t index);
  void on_missing_end();

  // Runs the timers that are due: round end, reordering allowance, retransmission time-out,
  // the wait after a block's last transmission.
  void on_tick(uint64_t now);
  // The next time something is due (a timer, or pacing credit for a planned transmission);
  // UINT64_MAX when only an ACK can move the transfer on.
  uint64_t next_deadline(uint64_t now) const;

  // Every block known to be stored.
  bool complete() const { return base_ == n_; }
  // A block went UDP_MAX_RETRIES + 1 times and was not acknowledged in the time allowed after
  // its last transmission: the file has failed. failed_block() names it.
  bool failed() const { return failed_; }
  uint32_t failed_block() const { return failed_block_; }
  // Blocks known to be stored.
  uint32_t stored_count() const { return base_ + stored_above_; }
  // Blocks in flight as the window counts them at `now`: sent, not known stored, not taken for
  // lost, less the blocks ACKs reported stored without naming them; no more than went after
  // the latest ACK's trigger (by counting, on a path that keeps the order); and never more than
  // were sent in the last flight time (PathState::flight_ns). Past the bitmap a lost block
  // stays unknown until a reply or the cumulative index names it: without the last two bounds
  // the unknown lost blocks would fill the window and stall the sender until a time-out.
  uint32_t pipe(uint64_t now) const;
  // The lowest block not known to be stored.
  uint32_t base() const { return base_; }

 private:
  enum : uint8_t { kUnsent, kInFlight, kLost, kStored };
  struct Slot {
    uint64_t sent_ns = 0;  // latest transmission
    uint32_t seq = 0;      // transmission number of the latest transmission
    uint8_t state = kUnsent;
    uint8_t sends = 0;
  };

  Slot& slot(uint32_t i) { return ring_[i & mask_]; }
  const Slot& slot(uint32_t i) const { return ring_[i & mask_]; }
  // The block sent first at position `pos` (0..n-1): runs highest first, block n-1 last.
  uint32_t block_at(uint32_t pos) const;
  // Makes slots of blocks up to `last` exist.
  void extend_to(uint32_t last);
  // `from_ack`: an ACK named it, so its transmission counts for RACK.
  void mark_stored(uint32_t i, uint64_t now, bool from_ack);
  void mark_lost(uint32_t i, uint64_t now);
  void advance_base();
  // Takes for lost the known-missing blocks that a later transmission overtook (RACK).
  void detect_reordered_losses(uint64_t now);
  void on_timeout(uint64_t now);
  // Whether the next first transmission may go: the receiver's window and the last block's
  // rule. Sets blocked_by_receiver_.
  bool next_new_may_go();
  bool last_block_may_go() const;
  bool exhausted(const Slot& s) const { return s.sends > UDP_MAX_RETRIES; }
  // When a lost block may go again: at once after its first transmission, else an RTO (without
  // the back-off of time-outs) after its latest, doubled for each transmission past the second,
  // so that a moment of heavy loss cannot take all of a block's transmissions.
  uint64_t resend_at(const Slot& s) const;
  // Pacing credit at `now` (blocks); very large when there is no pacing yet.
  double credit_at(uint64_t now) const;

  const uint32_t n_;
  PathState* const path_;
  std::vector<Slot> ring_;  // block i is ring_[i & mask_], for i in [base_, frontier_)
  uint32_t mask_ = 0;
  uint32_t base_ = 0;          // every block below is known stored
  uint32_t frontier_ = 0;      // one past the highest block sent
  uint32_t positions_ = 0;     // first transmissions so far
  uint32_t stored_above_ = 0;  // stored slots in [base_, frontier_)
  uint32_t outstanding_ = 0;   // kInFlight slots
  uint32_t credit_ = 0;        // blocks ACKs reported stored beyond the first missing, not named
  uint32_t lost_count_ = 0;    // kLost slots
  // A block taken for lost after its `sends`-th transmission: to send again unless it was since
  // (entries no longer lost are skipped).
  struct LostEntry {
    uint32_t index;
    uint32_t sends;
  };
  bool still_lost(const LostEntry& e) const;
  // Whether a lost block may be sent again at `now`.
  bool lost_due(uint64_t now) const;
  std::deque<LostEntry> lost_;
  AckedBlocks acked_;  // what ACKs said
  uint32_t seq_ = 0;   // transmissions so far
  // The latest transmission known delivered: its number and RTT (RACK).
  uint32_t rack_seq_ = 0;
  uint64_t rack_rtt_ns_ = 0;
  bool rack_valid_ = false;
  uint64_t rack_deadline_ = UINT64_MAX;
  uint32_t dup_acks_ = 0;   // ACKs that left the cumulative index at the current base_
  uint64_t rto_anchor_ns_;  // the last ACK that brought news, or the first send after silence
  double pace_credit_;
  uint64_t pace_ns_;
  bool hold_last_ = false;
  uint32_t probe_ = 0;  // transmissions a time-out lets go whatever the window and pacing
  bool query_outstanding_ = false;
  uint32_t query_seq_ = 0;         // the last transmission before the outstanding query
  uint64_t query_ns_ = 0;          // when it went
  bool query_covers_all_ = false;  // the outstanding query went after every block but the last
  bool tail_replied_ = false;      // a reply to such a query came
  bool blocked_by_receiver_ = false;
  // The reply being read: blocks it still has to list, and the next block it may name.
  uint32_t reply_left_ = 0;
  uint32_t reply_cursor_ = 0;
  uint64_t reply_now_ = 0;
  // Blocks whose last allowed transmission was lost, and when the file fails without them.
  std::vector<std::pair<uint32_t, uint64_t>> exhausted_;
  bool failed_ = false;
  uint32_t failed_block_ = 0;
};

}  // namespace korrin
