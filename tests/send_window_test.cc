// The sender's window on its own, without sockets: a file sent through a simulated path to a
// receiver that keeps the server's record of stored blocks and writes ACKs by the server's rule,
// with scripted losses and simulated time. Order of first transmissions, growth, back-off on
// loss, verify-driven retransmission of exactly the missing blocks, the five-transmission limit,
// fast first retransmissions, the receiver's window, and replies that cannot be true. Then the
// path's rules fed scripted RTT samples, sends and deliveries: what ACKs held back on a lossy
// reverse path must not make the sender believe (a queue, a higher minimum RTT, a faster
// path), and the window's bound by the bandwidth-delay product.
#include "client/send_window.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>
#include <vector>

#include "common/udp_ack.h"
#include "common/wire.h"
#include "server/received_blocks.h"

namespace korrin {
namespace {

constexpr uint64_t MS = NS_PER_MS;
constexpr uint64_t SESSION = 0x1122334455667788ull;
constexpr uint32_t FILE_ID = 3;

// A file of `n` blocks sent through a path of round-trip time `rtt` (half each way, order kept),
// to a receiver with the server's record and ACK rule. Transmissions that `lose` names never
// arrive; ACKs and replies always do. Everything happens in simulated time.
class PathSim {
 public:
  PathSim(uint32_t n, uint64_t rtt, uint64_t start = 1000 * MS)
      : n_(n),
        owd_(rtt / 2),
        now_(start),
        window_(n, &path_, start),
        sends_(n, 0),
        first_sent_(n, 0),
        last_sent_(n, 0) {
    EXPECT_TRUE(received_.reset(n));
  }

  // Whether the `nth` transmission (from 1) of `block` is lost on the way.
  std::function<bool(uint32_t block, uint32_t nth)> lose = [](uint32_t, uint32_t) { return false; };

  // A bottleneck on the way out, as a router has: `blocks_per_ms` leave it, and a datagram
  // that finds `queue_blocks` waiting ahead of it is dropped (drop-tail). None by default.
  void bottleneck(uint64_t blocks_per_ms, uint64_t queue_blocks) {
    ns_per_block_ = MS / blocks_per_ms;
    queue_blocks_ = queue_blocks;
  }
  uint64_t queue_drops() const { return queue_drops_; }
  // The most datagrams waiting at the bottleneck since the start or the last reset.
  uint64_t peak_queue() const { return peak_queue_; }
  void reset_peak_queue() { peak_queue_ = 0; }

  // Runs until the file is complete or has failed, or `limit` of simulated time has passed.
  void run(uint64_t limit) {
    const uint64_t end = now_ + limit;
    for (int step = 0; step < 2000000 && !window_.complete() && !window_.failed(); ++step) {
      const uint64_t due = window_.next_deadline(now_);
      const uint64_t event = events_.empty() ? UINT64_MAX : events_.begin()->first.first;
      const uint64_t next = std::min(due, event);
      if (next == UINT64_MAX) {
        ADD_FAILURE() << "the window waits for nothing that can come";
        return;
      }
      if (next > end) {
        now_ = end;
        return;
      }
      now_ = std::max(now_, next);
      const uint64_t sent_before = transmissions_;
      while (!events_.empty() && events_.begin()->first.first <= now_) {
        Event e = events_.begin()->second;
        events_.erase(events_.begin());
        handle(e);
      }
      window_.on_tick(now_);
      send();
      if (next == due && event > now_ && transmissions_ == sent_before && due <= now_ &&
          ++idle_steps_ > 1000) {
        ADD_FAILURE() << "the window is due at once again and again but sends nothing";
        return;
      }
    }
  }

  const SendWindow& window() const { return window_; }
  SendWindow& window() { return window_; }
  PathState& path() { return path_; }
  uint64_t now() const { return now_; }
  uint32_t sends(uint32_t block) const { return sends_[block]; }
  uint32_t max_sends() const { return *std::max_element(sends_.begin(), sends_.end()); }
  uint64_t first_sent(uint32_t block) const { return first_sent_[block]; }
  uint64_t last_sent(uint32_t block) const { return last_sent_[block]; }
  // Blocks in the order of their first transmissions.
  const std::vector<uint32_t>& first_order() const { return first_order_; }
  uint32_t queries() const { return queries_; }
  uint64_t transmissions() const { return transmissions_; }
  bool stored_all() const { return received_.complete(); }
  // cwnd after every ACK, with its time.
  const std::vector<std::pair<uint64_t, double>>& cwnd_trace() const { return cwnd_trace_; }

 private:
  enum Kind { kDatagram, kQuery, kAck, kReply };
  struct Event {
    explicit Event(Kind k) : kind(k) {}
    Kind kind;
    uint32_t block = 0;
    UdpAck ack{};
    std::vector<uint32_t> missing;
  };

  void schedule(uint64_t at, Event e) {
    events_.emplace(std::make_pair(at, order_++), std::move(e));
  }

  void send() {
    Transmission plan[256];
    for (int k = 0; k < 100000; ++k) {
      const size_t m = window_.plan(now_, plan, 256);
      if (m == 0) break;
      idle_steps_ = 0;
      for (size_t j = 0; j < m; ++j) {
        const Transmission& t = plan[j];
        EXPECT_LT(t.index, n_);
        EXPECT_EQ(t.retransmit, sends_[t.index] > 0) << "block " << t.index;
        // The query and the blocks travel apart (TCP and UDP): a receiver may take the last
        // block first, complete the file and then read the query as its next command.
        if (t.index == n_ - 1 && n_ > 1) {
          EXPECT_FALSE(window_.verify_outstanding()) << "the last block went during a query";
        }
        window_.on_sent(t, now_);
        ++transmissions_;
        if (sends_[t.index]++ == 0) {
          first_sent_[t.index] = now_;
          first_order_.push_back(t.index);
        }
        last_sent_[t.index] = now_;
        if (!lose(t.index, sends_[t.index])) {
          uint64_t arrival = now_ + owd_;
          if (ns_per_block_ > 0) {
            const uint64_t waiting = link_free_ > now_ ? (link_free_ - now_) / ns_per_block_ : 0;
            peak_queue_ = std::max(peak_queue_, waiting);
            if (waiting >= queue_blocks_) {
              ++queue_drops_;
              continue;
            }
            link_free_ = std::max(link_free_, now_) + ns_per_block_;
            arrival = link_free_ + owd_;
          }
          Event e(kDatagram);
          e.block = t.index;
          schedule(arrival, e);
        }
      }
    }
    if (window_.wants_verify(now_)) {
      // The receiver must still miss a block the sender holds back, or it could complete the
      // file before the query arrives and take the query for the next command.
      EXPECT_EQ(sends_[n_ - 1], 0u) << "a query after the last block went";
      window_.on_verify_sent(now_);
      ++queries_;
      schedule(now_ + owd_, Event(kQuery));
    }
  }

  void handle(const Event& e) {
    switch (e.kind) {
      case kDatagram: {
        if (!received_.accepts(e.block)) return;  // a duplicate, or past the window
        const bool was_lowest = e.block == received_.lowest_missing();
        received_.mark(e.block);
        if (was_lowest || ++since_ack_ >= UDP_ACK_EVERY_BLOCKS) {
          uint32_t bits[4];
          received_.ack_bitmap(bits);
          Event a(kAck);
          a.ack = build_udp_ack(SESSION, FILE_ID, n_, received_.lowest_missing(), bits);
          schedule(now_ + owd_, a);
          since_ack_ = 0;
        }
        return;
      }
      case kQuery: {
        Event r(kReply);
        for (uint32_t i = received_.lowest_missing(); i < n_; ++i) {
          if (!received_.is_stored(i)) r.missing.push_back(i);
        }
        EXPECT_FALSE(r.missing.empty()) << "the file completed before the query";
        schedule(now_ + owd_, r);
        return;
      }
      case kAck:
        window_.on_ack(e.ack, now_);
        cwnd_trace_.push_back({now_, path_.cwnd});
        return;
      case kReply:
        ASSERT_TRUE(window_.on_missing_count(uint32_t(e.missing.size()), now_));
        for (uint32_t i : e.missing) ASSERT_TRUE(window_.on_missing(i)) << i;
        window_.on_missing_end();
        return;
    }
  }

  const uint32_t n_;
  const uint64_t owd_;
  uint64_t now_;
  PathState path_;
  SendWindow window_;
  ReceivedBlocks received_;
  uint32_t since_ack_ = 0;
  std::map<std::pair<uint64_t, uint64_t>, Event> events_;  // by time, then order of sending
  uint64_t order_ = 0;
  std::vector<uint32_t> sends_;
  std::vector<uint64_t> first_sent_, last_sent_;
  std::vector<uint32_t> first_order_;
  uint32_t queries_ = 0;
  uint64_t transmissions_ = 0;
  int idle_steps_ = 0;
  std::vector<std::pair<uint64_t, double>> cwnd_trace_;
  uint64_t ns_per_block_ = 0;  // 0: no bottleneck
  uint64_t queue_blocks_ = 0;
  uint64_t link_free_ = 0;  // when the bottleneck has sent what it holds
  uint64_t queue_drops_ = 0;
  uint64_t peak_queue_ = 0;
};

// A loss pattern that is random but the same on every run.
std::function<bool(uint32_t, uint32_t)> random_loss(double fraction, uint64_t seed) {
  auto state = std::make_shared<uint64_t>(seed);
  return [state, fraction](uint32_t, uint32_t) {
    *state = *state * 6364136223846793005ull + 1442695040888963407ull;
    return double(*state >> 11) / double(1ull << 53) < fraction;
  };
}

TEST(SendWindow, FirstTransmissionsInRunsHighestFirstLastBlockLast) {
  struct Case {
    uint32_t n;
    std::vector<uint32_t> order;
  };
  const Case cases[] = {
      {1, {0}},
      {2, {0, 1}},
      {11, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 10}},
      {12, {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 10, 11}},
      // Runs of ten over blocks 0 to 23, the last run short; block 24 on its own.
      {25,
       {9, 8, 7, 6, 5, 4, 3, 2, 1, 0, 19, 18, 17, 16, 15, 14, 13, 12, 11, 10, 23, 22, 21, 20, 24}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    PathSim sim(c.n, 10 * MS);
    sim.run(1000 * MS);
    EXPECT_TRUE(sim.window().complete());
    EXPECT_TRUE(sim.stored_all());
    EXPECT_EQ(sim.first_order(), c.order);
    EXPECT_EQ(sim.transmissions(), c.n);  // nothing sent twice on a path that loses nothing
  }
}

// Without loss the window doubles per round trip until the path's queue shows, and every block
// goes once.
TEST(SendWindow, GrowsPerRoundTripWithoutLoss) {
  const uint32_t n = 20000;
  const uint64_t rtt = 20 * MS;
  PathSim sim(n, rtt);
  const uint64_t start = sim.now();
  sim.run(60000 * MS);
  ASSERT_TRUE(sim.window().complete());
  EXPECT_EQ(sim.transmissions(), n);
  // First transmissions in each round trip: the first flight, then (once its ACKs are in)
  // about twice as many each round trip as in the one before.
  std::vector<uint32_t> per_round(8, 0);
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t r = (sim.first_sent(i) - start) / rtt;
    if (r < per_round.size()) ++per_round[r];
  }
  EXPECT_EQ(per_round[0], uint32_t(INITIAL_CWND));
  for (size_t r = 2; r < 7; ++r) {
    EXPECT_GE(per_round[r], per_round[r - 1] * 3 / 2) << "round " << r;
  }
  // 20000 blocks in far fewer round trips than a window of 16 would take (1250).
  EXPECT_LT(sim.now() - start, 20 * rtt);
}

// Losing most packets shrinks the window round after round to the minimum, never by more than
// one back-off per round trip; random loss of 1% leaves it growing.
TEST(SendWindow, BacksOffOnHeavyLossNotOnLight) {
  struct Case {
    const char* name;
    double loss;
    uint64_t run_ms;
    double cwnd_at_most;  // at the end
    double cwnd_at_least;
  };
  const Case cases[] = {
      {"60% lost", 0.60, 3000, 1.5 * MIN_CWND, MIN_CWND},
      {"1% lost", 0.01, 1000, 1e9, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t rtt = 20 * MS;
    PathSim sim(300000, rtt);
    // A block's last allowed copy always arrives, so that the file goes on long enough to see
    // the window settle.
    auto random = random_loss(c.loss, 7);
    sim.lose = [random](uint32_t block, uint32_t nth) {
      return random(block, nth) && nth <= UDP_MAX_RETRIES;
    };
    sim.run(c.run_ms * MS);
    EXPECT_FALSE(sim.window().failed());
    EXPECT_LE(sim.path().cwnd, c.cwnd_at_most);
    EXPECT_GE(sim.path().cwnd, c.cwnd_at_least);
    // Between two ACKs less than a round trip apart the window shrinks at most by one back-off.
    const auto& trace = sim.cwnd_trace();
    for (size_t i = 1; i < trace.size(); ++i) {
      for (size_t j = i; j > 0 && trace[i].first - trace[j - 1].first < rtt; --j) {
        ASSERT_GE(trace[i].second, trace[j - 1].second * BETA - 1e-9)
            << "two back-offs within a round trip at " << trace[i].first;
      }
    }
  }
}

// Through a bottleneck whose buffer holds one bandwidth-delay product, slow start stops before
// the buffer overflows on a path that loses nothing, and then the pacer follows the rate the
// path delivers: the file moves at close to the bottleneck's rate, while the queue stays well
// below the buffer and drops nothing, with random loss or without.
TEST(SendWindow, PacesAtTheBottleneckWithoutFillingItsQueue) {
  struct Case {
    const char* name;
    double loss;
    bool slow_start_drops;  // whether slow start may overflow the buffer
  };
  const Case cases[] = {{"no loss", 0, false}, {"1% lost at random", 0.01, true}};
  const uint64_t rtt = 40 * MS;
  const uint64_t rate = 80;  // blocks per ms: 0.9 Gbit/s of payload
  const uint64_t bdp = rate * rtt / MS;
  const uint32_t n = 240000;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathSim sim(n, rtt);
    sim.bottleneck(rate, bdp);
    auto random = random_loss(c.loss, 11);
    sim.lose = [random](uint32_t block, uint32_t nth) {
      return random(block, nth) && nth <= UDP_MAX_RETRIES;
    };
    // Slow start finds the rate within a second.
    sim.run(1000 * MS);
    ASSERT_FALSE(sim.window().complete());
    EXPECT_FALSE(sim.path().slow_start);
    if (!c.slow_start_drops) {
      EXPECT_EQ(sim.queue_drops(), 0u);
    }
    const uint64_t drops = sim.queue_drops();
    const uint64_t t0 = sim.now();
    const uint32_t stored0 = sim.window().stored_count();
    sim.reset_peak_queue();
    sim.run(60000 * MS);
    ASSERT_TRUE(sim.window().complete());
    EXPECT_EQ(sim.queue_drops(), drops);
    EXPECT_LT(sim.peak_queue(), bdp / 2);
    // The rest of the file, the tail's verify query and its retransmissions included, at 90%
    // of the bottleneck's rate or more.
    const double blocks_per_ms = double(n - stored0) / (double(sim.now() - t0) / double(MS));
    EXPECT_GE(blocks_per_ms, 0.9 * double(rate));
  }
}

// Blocks lost past the ACK bitmap, behind a hole, are found by the tail's verify query and sent
// again exactly once each; no other block goes twice.
TEST(SendWindow, RetransmitsExactlyTheMissingBlocks) {
  struct Case {
    const char* name;
    uint32_t n;
    std::set<uint32_t> lost;  // first transmissions lost
    bool lossy_path;          // the path lost blocks a moment ago (the last block waits)
  };
  const Case cases[] = {
      {"holes past the bitmap", 3000, {150, 1500, 1501, 2200, 2998}, true},
      {"a run of holes", 2000, {400, 401, 402, 403, 404, 405, 406, 407, 408, 409, 1999 - 1}, true},
      {"holes within the bitmap", 120, {3, 50, 51, 118}, false},
      {"the file's last run", 500, {490, 491, 497}, false},
      {"the last block itself", 500, {499}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathSim sim(c.n, 20 * MS);
    if (c.lossy_path) sim.path().last_loss_ns = sim.now();
    const std::set<uint32_t> lost = c.lost;
    sim.lose = [lost](uint32_t block, uint32_t nth) { return nth == 1 && lost.count(block) > 0; };
    sim.run(60000 * MS);
    ASSERT_TRUE(sim.window().complete());
    EXPECT_TRUE(sim.stored_all());
    for (uint32_t i = 0; i < c.n; ++i) {
      EXPECT_EQ(sim.sends(i), lost.count(i) ? 2u : 1u) << "block " << i;
    }
    if (c.lossy_path) {
      EXPECT_GE(sim.queries(), 1u);
    }
  }
}

// A block that never arrives goes five times and no more; the file then fails, after a wait
// for an ACK that might still come.
TEST(SendWindow, NoBlockIsSentASixthTime) {
  struct Case {
    const char* name;
    uint32_t n;
    int victim;  // the block always lost; -1: every transmission is lost
  };
  const Case cases[] = {
      {"one block of many always lost", 100, 40},
      {"beyond the bitmap", 3000, 2000},
      {"nothing arrives", 3, -1},
      {"a one-block file", 1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathSim sim(c.n, 10 * MS);
    const int victim = c.victim;
    sim.lose = [victim](uint32_t block, uint32_t) { return victim < 0 || int(block) == victim; };
    sim.run(120000 * MS);
    ASSERT_TRUE(sim.window().failed());
    EXPECT_LE(sim.max_sends(), UDP_MAX_RETRIES + 1);
    if (victim >= 0) {
      EXPECT_EQ(sim.window().failed_block(), uint32_t(victim));
      EXPECT_EQ(sim.sends(uint32_t(victim)), UDP_MAX_RETRIES + 1);
      // The file fails only a while after the fifth transmission.
      EXPECT_GE(sim.now() - sim.last_sent(uint32_t(victim)), GIVE_UP_WAIT_NS);
    }
  }
}

// The first retransmission of a lost block follows the RTT: at once when later blocks show it
// missing, after a retransmission time-out of a few RTTs when nothing follows it.
TEST(SendWindow, FirstRetransmissionFollowsTheRtt) {
  struct Case {
    const char* name;
    uint32_t n;
    uint32_t lost;         // its first transmission is lost
    uint64_t within_rtts;  // retransmitted at most this many RTTs after its first transmission
  };
  const Case cases[] = {
      // Blocks 19..10 arrive after it: the ACK at the tenth names it missing.
      {"overtaken by later blocks", 25, 0, 2},
      // Past the bitmap the first hole is named by the cumulative index.
      {"past the bitmap", 2000, 300, 3},
      // Nothing follows the last block: only the time-out finds it.
      {"the last block", 3, 2, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t rtt = 40 * MS;
    PathSim sim(c.n, rtt);
    const uint32_t lost = c.lost;
    sim.lose = [lost](uint32_t block, uint32_t nth) { return nth == 1 && block == lost; };
    sim.run(60000 * MS);
    ASSERT_TRUE(sim.window().complete());
    ASSERT_EQ(sim.sends(c.lost), 2u);
    EXPECT_LE(sim.last_sent(c.lost) - sim.first_sent(c.lost), c.within_rtts * rtt);
  }
}

// Whatever the window and the pacer allow, no block goes as far as the receiver's window past
// the lowest block not known to be stored; then a verify query is due to learn more.
TEST(SendWindow, StaysWithinTheReceiversWindow) {
  const uint32_t n = 3 * UDP_RECEIVER_WINDOW_BLOCKS;
  PathState path;
  path.cwnd = 4.0 * UDP_RECEIVER_WINDOW_BLOCKS;
  SendWindow w(n, &path, 1000 * MS);
  Transmission plan[4096];
  uint32_t highest = 0;
  uint64_t sent = 0;
  for (int k = 0; k < 10000; ++k) {
    const size_t m = w.plan(1000 * MS, plan, 4096);
    if (m == 0) break;
    for (size_t j = 0; j < m; ++j) {
      w.on_sent(plan[j], 1000 * MS);
      highest = std::max(highest, plan[j].index);
    }
    sent += m;
  }
  EXPECT_LT(highest, UDP_RECEIVER_WINDOW_BLOCKS);
  EXPECT_GE(sent, uint64_t(UDP_RECEIVER_WINDOW_BLOCKS) - UDP_ACK_EVERY_BLOCKS);
  EXPECT_TRUE(w.wants_verify(1000 * MS));
}

// A reply that contradicts what the ACKs or the reply itself said is refused.
TEST(SendWindow, RefusesRepliesThatCannotBeTrue) {
  struct Case {
    const char* name;
    bool ask;  // a query went out
    uint32_t count;
    std::vector<uint32_t> indices;  // fed in this order; the last one is refused
  };
  // 300 blocks sent, blocks 0 to 19 acknowledged.
  const Case cases[] = {
      {"no query outstanding", false, 1, {}},
      {"an empty list", true, 0, {}},
      {"more blocks than are missing", true, 281, {}},
      {"a block the ACKs named", true, 2, {19}},
      {"out of order", true, 3, {30, 25}},
      {"the same block twice", true, 3, {30, 30}},
      {"past the end of the file", true, 2, {300}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathState path;
    path.cwnd = 1000;
    SendWindow w(300, &path, 1000 * MS);
    Transmission plan[512];
    const size_t m = w.plan(1000 * MS, plan, 512);
    for (size_t j = 0; j < m; ++j) w.on_sent(plan[j], 1000 * MS);
    UdpAck ack{};
    ack.magic = MAGIC_UDP_ACK;
    ack.cumulative = 19;
    w.on_ack(ack, 1010 * MS);
    if (c.ask) w.on_verify_sent(1010 * MS);
    const bool counted = w.on_missing_count(c.count, 1020 * MS);
    if (c.indices.empty()) {
      EXPECT_FALSE(counted);
      continue;
    }
    ASSERT_TRUE(counted);
    for (size_t k = 0; k + 1 < c.indices.size(); ++k) EXPECT_TRUE(w.on_missing(c.indices[k]));
    EXPECT_FALSE(w.on_missing(c.indices.back()));
  }
}

// One round of the path's rules: `samples` RTT samples of `rtt` spread over `length`, then the
// round's end. Returns the time after it.
uint64_t sample_round(PathState* p, uint64_t start, uint64_t length, uint64_t rtt,
                      uint32_t samples = QUEUE_MIN_SAMPLES) {
  for (uint32_t k = 0; k < samples; ++k) p->on_rtt_sample(rtt, start + (k + 1) * length / (samples + 1));
  p->maybe_end_round(start + length);
  return start + length;
}

// The minimum RTT, once it expires, becomes the smallest sample of its lifetime: not the round
// that happens to end it, which may have met a queue or ACKs held back; a path whose delay
// grew for good still gets its new minimum.
TEST(PathState, MinimumRttRenewedFromItsLifetime) {
  struct Case {
    const char* name;
    uint64_t rtt;       // samples through the minimum's lifetime, after the first 40 ms one
    uint64_t late_rtt;  // samples of its last second and past it
    uint64_t expected;  // the minimum after it expired
  };
  const Case cases[] = {
      {"a queue in the last rounds", 42 * MS, 80 * MS, 42 * MS},
      {"the path's delay grew", 60 * MS, 60 * MS, 60 * MS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathState p;
    uint64_t t = 1000 * MS;
    p.on_rtt_sample(40 * MS, t);
    const uint64_t late = t + MIN_RTT_LIFE_NS - 1000 * MS;
    while (t < 1000 * MS + MIN_RTT_LIFE_NS + 1000 * MS) {
      t = sample_round(&p, t, 100 * MS, t < late ? c.rtt : c.late_rtt);
    }
    EXPECT_EQ(p.min_rtt_ns, c.expected);
  }
}

// A round whose RTT samples all come late, as when a lost segment of the control connection
// holds every ACK behind it, shrinks neither the window nor the rate the pacer keeps; a queue
// that stays shrinks both, the rate to what the round delivered but by DRAIN_FACTOR at most
// (here the round delivered nothing, as a stalled host or reverse path would show).
TEST(PathState, DrainsOnlyAQueueThatStays) {
  struct Case {
    const char* name;
    std::vector<uint64_t> rounds;  // each round's RTT samples
    double shrink;                 // cwnd and the delivery rate after them, as a fraction
  };
  const Case cases[] = {
      {"one round held back", {150 * MS, 41 * MS}, 1},
      {"held back twice, not in a row", {150 * MS, 41 * MS, 150 * MS, 41 * MS}, 1},
      {"a queue for two rounds", {70 * MS, 70 * MS}, DRAIN_FACTOR},
  };
  const double rate = 100.0 / double(MS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathState p;
    p.slow_start = false;
    p.cwnd = 1000;
    p.delivery_rate = rate;
    uint64_t t = sample_round(&p, 1000 * MS, 200 * MS, 40 * MS);
    for (uint64_t rtt : c.rounds) t = sample_round(&p, t, 200 * MS, rtt);
    EXPECT_DOUBLE_EQ(p.cwnd, 1000 * c.shrink);
    EXPECT_DOUBLE_EQ(p.delivery_rate, rate * c.shrink);
  }
}

// ACKs held back for two rounds and then let go at once report more blocks delivered in a
// round than were sent: the delivery rate, which bounds the pacer, counts no more than went.
TEST(PathState, DeliveryRateNoFasterThanTheSends) {
  PathState p;
  p.srtt_ns = 100 * MS;
  p.min_rtt_ns = 40 * MS;
  uint64_t t = 1000 * MS;
  p.maybe_end_round(t);
  auto round = [&](uint32_t sent, uint32_t delivered) {
    for (uint32_t k = 0; k < sent; ++k) p.on_sent(t + k * (100 * MS) / sent);
    for (uint32_t k = 0; k < delivered / 10; ++k) p.on_delivered(10, t);
    t += 100 * MS;
    p.maybe_end_round(t);
  };
  round(1000, 1000);
  round(1000, 0);    // the ACKs are held back
  round(1000, 0);
  round(100, 3000);  // and come at once
  // At most 2000 blocks went in any two rounds: those the ACKs of the last two report, or the
  // two rounds before.
  EXPECT_GT(p.delivery_rate, 0);
  EXPECT_LE(p.delivery_rate, 2000.0 / double(200 * MS));
}

// The delivery rate shows what a probe sent, though its ACKs come a round trip later, in the
// round after it when the sender drains: that round sends less, the round trip before it more.
TEST(PathState, DeliveryRateShowsWhatAProbeSent) {
  PathState p;
  p.srtt_ns = 100 * MS;
  p.min_rtt_ns = 40 * MS;
  uint64_t t = 1000 * MS;
  p.maybe_end_round(t);
  auto round = [&](uint32_t sent, uint32_t delivered) {
    for (uint32_t k = 0; k < sent; ++k) p.on_sent(t + k * (100 * MS) / sent);
    for (uint32_t k = 0; k < delivered / 10; ++k) p.on_delivered(10, t);
    t += 100 * MS;
    p.maybe_end_round(t);
  };
  round(1000, 1000);
  round(1250, 1000);  // the probe
  round(750, 1250);   // its ACKs, while the sender drains
  EXPECT_NEAR(p.delivery_rate, 2250.0 / double(200 * MS), 1e-9);
}

// After slow start the pacer's gain goes round a cycle: a probe above the delivery rate, a
// round below it that drains what the probe queued, then the rate itself. A round that shows a
// queue holds the probe back; a probe after which the path delivered more is followed by
// others, without a drain between them, until one finds no more.
TEST(PathState, PacingGainCycle) {
  struct Round {
    uint64_t rtt;  // the round's RTT samples
    double rate;   // the delivery rate at its end, as a multiple of the first
  };
  struct Case {
    const char* name;
    std::vector<Round> rounds;
    std::vector<double> gains;  // the next round's gain, after each
  };
  const Round plain{40 * MS, 1};
  const Case cases[] = {
      {"no queue",
       std::vector<Round>(10, plain),
       {PROBE_DRAIN_GAIN, 1, 1, 1, 1, 1, 1, PROBE_GAIN, PROBE_DRAIN_GAIN, 1}},
      {"a queue when the probe is due",
       {plain, plain, plain, plain, plain, plain, plain, {60 * MS, 1}, plain, plain},
       {PROBE_DRAIN_GAIN, 1, 1, 1, 1, 1, 1, 1, PROBE_GAIN, PROBE_DRAIN_GAIN}},
      {"a probe that found more",
       {plain, plain, plain, plain, plain, plain, plain, plain, {40 * MS, 1.2}, {40 * MS, 1.2},
        {40 * MS, 1.2}},
       {PROBE_DRAIN_GAIN, 1, 1, 1, 1, 1, 1, PROBE_GAIN, PROBE_GAIN, PROBE_GAIN,
        PROBE_DRAIN_GAIN}},
  };
  const double rate = 100.0 / double(MS);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathState p;
    p.slow_start = false;
    p.cwnd = 1e6;  // the window bounds nothing here
    p.delivery_rate = rate;
    p.probe_rate = rate;
    uint64_t t = sample_round(&p, 1000 * MS, 100 * MS, 40 * MS);
    ASSERT_EQ(p.pacing_gain, PROBE_DRAIN_GAIN);
    p.pacing_phase = 0;  // the cycle from its start
    std::vector<double> gains;
    for (const Round& r : c.rounds) {
      p.delivery_rate = rate * r.rate;
      t = sample_round(&p, t, 100 * MS, r.rtt);
      gains.push_back(p.pacing_gain);
      EXPECT_DOUBLE_EQ(p.pacing_rate(), p.delivery_rate * p.pacing_gain);
    }
    EXPECT_EQ(gains, c.gains);
  }
}

// After slow start the window grows until it holds BDP_WINDOW_GAIN times what the path
// delivers in a minimum RTT, and no further.
TEST(PathState, WindowGrowsUpToTwiceTheBandwidthDelayProduct) {
  struct Case {
    const char* name;
    double rate;  // blocks per ns; 0: not known yet
    double cwnd;
    bool grows;
  };
  // 100 blocks per ms over a minimum RTT of 40 ms: 4000 blocks.
  const Case cases[] = {
      {"below twice the product", 100.0 / double(MS), 7000, true},
      {"at twice the product", 100.0 / double(MS), 8000, false},
      {"the rate not known yet", 0, 8000, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PathState p;
    p.slow_start = false;
    p.min_rtt_ns = 40 * MS;
    p.delivery_rate = c.rate;
    p.cwnd = c.cwnd;
    p.round_max_pipe = uint64_t(c.cwnd);  // the sender fills its window
    p.on_delivered(UDP_ACK_EVERY_BLOCKS, 1000 * MS);
    EXPECT_EQ(p.cwnd > c.cwnd, c.grows);
  }
}

}  // namespace
}  // namespace korrin
