// netsim_router: the user-space link between the two network namespaces of bench/netsim. It
// opens two TUN devices (bench/netsim then moves each into its namespace; the descriptors stay
// valid) and carries IP packets between them, one thread per direction, with a given rate,
// one-way delay, random loss, optional reordering and a drop-tail queue. Nothing of the
// product is emulated here: the client and server see an ordinary 1500-byte-MTU IP link.
// The devices take TCP and UDP segmentation offload, as NICs do: the router cuts each large
// packet into wire packets, and writes segments of a flow that leave the wire together as one
// large packet again, as a receive offload would (netsim_packet.h). Per packet, the system calls
// and the receiving stack cost more than the emulation; without the offloads one CPU could not
// carry 1 Gbit/s (of 1500-byte UDP datagrams one by one, iperf3 got 620 Mbit/s across, 7% of
// them dropped by the receiving socket, on two busy cores). Loss, queue and rate apply to every
// wire packet alike, offloaded or not.
//
//   netsim_router --tun A --tun B [--rate BITS_PER_S] [--delay-us N] [--loss FRACTION]
//                 [--udp-loss FRACTION] [--reorder FRACTION] [--reorder-delay-us N] [--queue BYTES]
//                 [--seed N]
//                 [--tick-us N] [--lifetime SECONDS] [--realtime 1]
//
// Prints "ready" on stdout once both devices exist (and whether they take UDP offload), runs until SIGTERM or SIGINT (or the
// lifetime ends), then prints one line of counters per direction and exits 0. Exits 2 on a
// usage error, 1 when a device cannot be opened.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/io.h"
#include "netsim_packet.h"

namespace {

using korrin::UniqueFd;

using netsim::VnetHeader;

// A slot holds one packet as the devices take it: a VnetHeader, then the IP packet. With an
// MTU of 1500 every packet on the wire fits; a larger one (a misconfigured MTU) is dropped.
constexpr size_t SLOT_SIZE = 2048;
constexpr size_t VNET = sizeof(VnetHeader);
// One read: a TCP segmentation offload packet is at most 64 KiB of IP packet (more only where
// "big TCP" is configured, which the namespaces are not); anything longer is dropped.
constexpr size_t READ_SIZE = 256 * 1024;
// Packets held per direction (queued plus on the delay line), at most: 1 Gbit/s with a 40 ms
// RTT holds about 5000 full-size ones (a one-way delay's worth and a full queue), and 65536
// leave room for a longer link or small packets. Memory is only touched as slots are used,
// and the free list is a stack, so a slow link touches few of them.
constexpr uint32_t SLOT_COUNT = 65536;
// Reads in one round at most: bounds the work, and so the lateness, of a round after a burst
// (64 reads of large packets are some thousands of wire packets, milliseconds at 1 Gbit/s).
constexpr int READ_BATCH = 64;
// Segments joined into one write at most: 45 full ones make the largest IP packet, and the
// cap keeps a run of tiny segments from needing more iovecs than writev takes (and a UDP run
// within the kernel's 64 segments per offloaded datagram).
constexpr size_t MAX_RUN = 64;

// TUN offload flags of kernels from 6.2 on, which older headers lack: UDP segmentation offload
// for IPv4 and IPv6 (the kernel takes both or neither).
constexpr unsigned TUN_OFFLOAD_USO4 = 0x20;
constexpr unsigned TUN_OFFLOAD_USO6 = 0x40;

struct Config {
  double rate_bps = 0;  // 0: no rate limit
  uint64_t delay_ns = 0;
  double loss = 0;
  double udp_loss = 0;  // further loss of UDP datagrams only (IPv4)
  double reorder = 0;
  uint64_t reorder_delay_ns = 1'000'000;
  uint64_t queue_bytes = 0;  // 0: chosen from rate and delay in main
  uint64_t seed = 1;
  // While packets keep arriving, the router works in rounds this far apart instead of waking
  // for every arrival and every due packet: at 1 Gbit/s a packet leaves every 12 us, and a
  // wake-up per packet costs more CPU than moving it (a sleep and a wake-up took a third of
  // the router's time). A round dates the packets it reads half a round back and releases
  // those due up to half a round ahead, so the delay stays right on average and a single
  // packet is off by about half a round (25 us: 0.1% of a 40 ms RTT).
  uint64_t tick_ns = 50'000;
  // The devices take UDP segmentation offload: datagrams of a flow may be joined on writing.
  bool udp_offload = false;
};

// An IPv4 packet that carries UDP (the data channel's datagrams, iperf3's UDP test).
bool is_udp4(const uint8_t* ip, uint32_t len) {
  return len >= 20 && (ip[0] >> 4) == 4 && ip[9] == IPPROTO_UDP;
}

uint64_t now_ns() {
  korrin::KernelTime ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1'000'000'000u + uint64_t(ts.tv_nsec);
}

// splitmix64: small, fast, and a seed gives the same loss pattern on every run.
class Random {
 public:
  explicit Random(uint64_t seed) : state_(seed) {}
  // Uniform in [0, 1).
  double next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15u);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
    z ^= z >> 31;
    return double(z >> 11) * 0x1.0p-53;
  }

 private:
  uint64_t state_;
};

struct Counters {
  uint64_t packets_in = 0, bytes_in = 0;
  uint64_t delivered = 0, bytes_delivered = 0;
  uint64_t lost = 0;           // random loss
  uint64_t queue_drops = 0;    // drop-tail: the queue ahead held queue_bytes already
  uint64_t slot_drops = 0;     // every slot in use (should stay 0)
  uint64_t bad_drops = 0;      // not a packet the router can carry (too long, unknown offload)
  uint64_t large_reads = 0;    // reads of a large TCP or UDP packet, cut into wire packets
  uint64_t joined_writes = 0;  // writes of segments joined into one large packet
  uint64_t write_errors = 0;
  uint64_t reordered = 0;
  uint64_t peak_queue_bytes = 0;
  // When a packet was written against its due time (negative: early), the emulator's own
  // timing error.
  int64_t late_sum_ns = 0, late_max_ns = 0;
};

// One direction of the link: reads packets from `in`, writes them to `out`. Owned and run by
// one thread; nothing in it is shared.
class Direction {
 public:
  Direction(const char* name, int in, int out, const Config& cfg, uint64_t seed)
      : name_(name),
        in_(in),
        out_(out),
        cfg_(cfg),
        random_(seed),
        storage_(new uint8_t[size_t(SLOT_COUNT) * SLOT_SIZE]),
        read_buf_(new uint8_t[READ_SIZE]) {
    free_.reserve(SLOT_COUNT);
    run_.reserve(MAX_RUN);
    for (uint32_t i = SLOT_COUNT; i > 0; --i) free_.push_back(i - 1);
  }

  // Runs until `stop` is set; `wake` is an eventfd written when it is. Returns false when the
  // event loop itself failed.
  bool run(const std::atomic<bool>& stop, int wake);

  void print() const;

 private:
  struct Packet {
    uint64_t due_ns;
    uint32_t slot;
    uint32_t len;
  };

  uint8_t* slot(uint32_t i) { return storage_.get() + size_t(i) * SLOT_SIZE; }
  // Puts the n bytes in read_buf_ on the link as one or more wire packets.
  void take(size_t n, uint64_t arrival);
  // Puts the packet in slot `slot` (len bytes of IP packet) on the link, or drops it.
  void admit(uint32_t slot, uint32_t len, uint64_t arrival);
  // Writes out every packet due by `until`; `now` is for the timing counters.
  void release(uint64_t now, uint64_t until);
  // Writes the packets in run_ (one, as it is, or several joined) and empties it.
  void flush_run();
  uint64_t next_due() const;

  const char* name_;
  int in_, out_;
  Config cfg_;
  Random random_;
  std::unique_ptr<uint8_t[]> storage_;
  std::unique_ptr<uint8_t[]> read_buf_;
  std::vector<uint32_t> free_;
  // Both lines are ordered by due time: the delay is the same for every packet of a line and
  // departures are in arrival order. Reordered packets wait on their own line.
  std::deque<Packet> line_;
  std::deque<Packet> late_line_;
  // Segments of one flow released in a row, to be written as one packet: their slots, the
  // first's layout and the payload bytes in all.
  std::vector<Packet> run_;
  bool run_udp_ = false;  // the run holds UDP datagrams, not TCP segments
  netsim::Tcp4Layout run_layout_{};
  size_t run_payload_ = 0;
  uint8_t run_last_flags_ = 0;
  // When the serialiser finishes the last accepted packet, in nanoseconds of now_ns(); kept
  // fractional so that rounding does not add up to a rate error.
  double link_free_ns_ = 0;
  Counters c_;
};

void Direction::take(size_t n, uint64_t arrival) {
  VnetHeader h;
  if (n <= VNET) {
    ++c_.packets_in;
    ++c_.bad_drops;
    return;
  }
  std::memcpy(&h, read_buf_.get(), VNET);
  const uint8_t* pkt = read_buf_.get() + VNET;
  size_t len = n - VNET;
  if (h.gso_type == netsim::VNET_GSO_NONE) {
    ++c_.packets_in;
    if (n > SLOT_SIZE) {
      ++c_.bad_drops;
      return;
    }
    if (free_.empty()) {
      ++c_.slot_drops;
      return;
    }
    uint32_t s = free_.back();
    free_.pop_back();
    std::memcpy(slot(s), read_buf_.get(), n);
    admit(s, uint32_t(len), arrival);
    return;
  }
  const bool udp = h.gso_type == netsim::VNET_GSO_UDP_L4;
  netsim::Tcp4Layout l;
  if ((h.gso_type != netsim::VNET_GSO_TCPV4 && !udp) ||
      !(udp ? netsim::udp4_layout(pkt, len, &l) : netsim::tcp4_layout(pkt, len, &l)) ||
      h.gso_size == 0 || VNET + l.headers + h.gso_size > SLOT_SIZE) {
    ++c_.packets_in;
    ++c_.bad_drops;
    return;
  }
  ++c_.large_reads;
  // Every segment carries a partial checksum that the receiving device takes as offloaded,
  // as the large packet did.
  VnetHeader seg{netsim::VNET_NEEDS_CSUM, netsim::VNET_GSO_NONE, 0, 0, uint16_t(l.ip_header),
                 udp ? netsim::UDP_CHECKSUM_OFFSET : uint16_t(16)};
  size_t count = netsim::segment_count(l, h.gso_size);
  for (size_t i = 0; i < count; ++i) {
    if (free_.empty()) {
      c_.packets_in += count - i;
      c_.slot_drops += count - i;
      return;
    }
    ++c_.packets_in;
    uint32_t s = free_.back();
    free_.pop_back();
    std::memcpy(slot(s), &seg, VNET);
    size_t seg_len = udp ? netsim::udp4_segment(pkt, l, h.gso_size, i, slot(s) + VNET)
                         : netsim::tcp4_segment(pkt, l, h.gso_size, i, slot(s) + VNET);
    admit(s, uint32_t(seg_len), arrival);
  }
}

void Direction::admit(uint32_t s, uint32_t len, uint64_t now) {
  // `now` is the packet's arrival time, which may lie a little in the past.
  c_.bytes_in += len;
  double depart = double(now);
  if (cfg_.rate_bps > 0) {
    double start = std::max(double(now), link_free_ns_);
    // The bytes ahead of this packet that the serialiser has not sent yet.
    uint64_t backlog = uint64_t((start - double(now)) * cfg_.rate_bps / 8e9);
    if (backlog + len > cfg_.queue_bytes) {
      ++c_.queue_drops;
      free_.push_back(s);
      return;
    }
    c_.peak_queue_bytes = std::max(c_.peak_queue_bytes, backlog + len);
    link_free_ns_ = start + double(len) * 8e9 / cfg_.rate_bps;
    depart = link_free_ns_;
  }
  // Lost on the wire: the packet has used its share of the rate, as a corrupted frame does.
  if ((cfg_.loss > 0 && random_.next() < cfg_.loss) ||
      (cfg_.udp_loss > 0 && is_udp4(slot(s) + VNET, len) && random_.next() < cfg_.udp_loss)) {
    ++c_.lost;
    free_.push_back(s);
    return;
  }
  Packet p{uint64_t(depart) + cfg_.delay_ns, s, len};
  if (cfg_.reorder > 0 && random_.next() < cfg_.reorder) {
    ++c_.reordered;
    p.due_ns += cfg_.reorder_delay_ns;
    late_line_.push_back(p);
  } else {
    line_.push_back(p);
  }
}

void Direction::release(uint64_t now, uint64_t until) {
  for (;;) {
    std::deque<Packet>* from = nullptr;
    if (!line_.empty() && line_.front().due_ns <= until) from = &line_;
    if (!late_line_.empty() && late_line_.front().due_ns <= until &&
        (!from || late_line_.front().due_ns < from->front().due_ns)) {
      from = &late_line_;
    }
    if (!from) break;
    Packet p = from->front();
    from->pop_front();
    int64_t late = int64_t(now - p.due_ns);
    c_.late_sum_ns += late;
    c_.late_max_ns = std::max(c_.late_max_ns, late);

    const uint8_t* pkt = slot(p.slot) + VNET;
    netsim::Tcp4Layout l;
    const bool tcp = netsim::tcp4_layout(pkt, p.len, &l) && l.payload > 0;
    const bool udp = !tcp && cfg_.udp_offload && netsim::udp4_layout(pkt, p.len, &l) &&
                     l.payload > 0;
    if (!run_.empty()) {
      const uint8_t* first = slot(run_[0].slot) + VNET;
      const bool joins =
          run_.size() < MAX_RUN &&
          (tcp ? !run_udp_ && netsim::tcp4_can_join(first, run_layout_, run_payload_, pkt, l)
               : udp && run_udp_ &&
                     netsim::udp4_can_join(first, run_layout_, run_payload_, pkt, l));
      if (!joins) flush_run();
    }
    if (!tcp && !udp) {
      run_.push_back(p);
      flush_run();
      continue;
    }
    if (run_.empty()) {
      run_layout_ = l;
      run_udp_ = udp;
    }
    run_.push_back(p);
    run_payload_ += l.payload;
    run_last_flags_ = tcp ? netsim::tcp4_flags(pkt, l) : 0;
  }
  flush_run();
}

void Direction::flush_run() {
  if (run_.empty()) return;
  // A write injects the packet into the other namespace's stack; it does not block, and a
  // failure (device down, out of memory) loses the packets as a link would.
  ssize_t want, wrote;
  if (run_.size() == 1) {
    want = ssize_t(VNET + run_[0].len);
    wrote = write(out_, slot(run_[0].slot), size_t(want));
  } else {
    const netsim::Tcp4Layout& l = run_layout_;
    uint8_t head[VNET + 120];  // IP and TCP headers are 60 bytes at most each
    const uint8_t* first = slot(run_[0].slot) + VNET;
    VnetHeader h{netsim::VNET_NEEDS_CSUM,
                 run_udp_ ? netsim::VNET_GSO_UDP_L4 : netsim::VNET_GSO_TCPV4,
                 uint16_t(l.headers),
                 uint16_t(l.payload),
                 uint16_t(l.ip_header),
                 run_udp_ ? netsim::UDP_CHECKSUM_OFFSET : uint16_t(16)};
    std::memcpy(head, &h, VNET);
    if (run_udp_) {
      netsim::udp4_join_headers(first, l, run_payload_, head + VNET);
    } else {
      netsim::tcp4_join_headers(first, l, run_payload_, run_last_flags_, head + VNET);
    }
    iovec iov[1 + MAX_RUN];
    iov[0] = {head, VNET + l.headers};
    for (size_t i = 0; i < run_.size(); ++i) {
      iov[i + 1] = {slot(run_[i].slot) + VNET + l.headers, run_[i].len - l.headers};
    }
    want = ssize_t(VNET + l.headers + run_payload_);
    wrote = writev(out_, iov, int(run_.size() + 1));
    ++c_.joined_writes;
  }
  for (const Packet& p : run_) {
    if (wrote == want) {
      ++c_.delivered;
      c_.bytes_delivered += p.len;
    } else {
      ++c_.write_errors;
    }
    free_.push_back(p.slot);
  }
  run_.clear();
  run_payload_ = 0;
}

uint64_t Direction::next_due() const {
  uint64_t due = UINT64_MAX;
  if (!line_.empty()) due = line_.front().due_ns;
  if (!late_line_.empty()) due = std::min(due, late_line_.front().due_ns);
  return due;
}

bool Direction::run(const std::atomic<bool>& stop, int wake) {
  UniqueFd ep(epoll_create1(EPOLL_CLOEXEC));
  if (!ep.valid()) {
    korrin::report("epoll_create1", name_);
    return false;
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = in_;
  if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, in_, &ev) != 0) {
    korrin::report("epoll_ctl", name_);
    return false;
  }
  ev.data.fd = wake;
  if (epoll_ctl(ep.get(), EPOLL_CTL_ADD, wake, &ev) != 0) {
    korrin::report("epoll_ctl", name_);
    return false;
  }
  bool busy = false;  // the last round read packets, and the router slept a tick since
  uint64_t last_round = now_ns();
  while (!stop.load(std::memory_order_relaxed)) {
    uint64_t now = now_ns();
    // A sleep of one tick takes longer than the tick on a busy machine: the rounds' real
    // spacing decides how far packets are dated back and released ahead. It is capped, so
    // that a round after a long stall does not release packets long before they are due.
    uint64_t half_round = busy ? std::min(now - last_round, 4 * cfg_.tick_ns) / 2 : 0;
    last_round = now;
    uint64_t arrival = now - half_round;
    int got = 0;
    for (; got < READ_BATCH; ++got) {
      ssize_t n = read(in_, read_buf_.get(), READ_SIZE);
      if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) break;
        korrin::report("read", name_);
        return false;
      }
      if (n == 0) break;
      take(size_t(n) < READ_SIZE ? size_t(n) : 0, arrival);
    }
    // Before a sleep of a round, the packets due in its first half go now; before a sleep that
    // ends when the next one is due, none early.
    release(now, got > 0 ? now + (busy ? half_round : cfg_.tick_ns / 2) : now);
    // Even after a full batch the router sleeps: the device's queue holds what arrives
    // meanwhile, and a real-time thread that never slept would be stopped by the kernel's
    // real-time throttling for tens of milliseconds.
    if (got > 0) {
      busy = true;
      korrin::KernelTime tick = korrin::kernel_time(cfg_.tick_ns);
      while (clock_nanosleep(CLOCK_MONOTONIC, 0, &tick, &tick) == EINTR) {
      }
      continue;
    }
    busy = false;
    // Idle input: sleep until a packet arrives or the next one is due.
    uint64_t due = next_due();
    korrin::KernelTime timeout{};
    korrin::KernelTime* wait = nullptr;  // nothing on the line: no time-out
    if (due != UINT64_MAX) {
      timeout = korrin::kernel_time(due > now ? due - now : 0);
      wait = &timeout;
    }
    epoll_event events[2];
    if (epoll_pwait2(ep.get(), events, 2, wait, nullptr) < 0 && errno != EINTR) {
      korrin::report("epoll_pwait2", name_);
      return false;
    }
  }
  return true;
}

void Direction::print() const {
  const Counters& c = c_;
  std::printf(
      "%s: in %" PRIu64 " packets %" PRIu64 " bytes; delivered %" PRIu64 " packets %" PRIu64
      " bytes; lost %" PRIu64 ", queue drops %" PRIu64 ", slot drops %" PRIu64 ", bad %" PRIu64
      ", write errors %" PRIu64 ", reordered %" PRIu64 "; %" PRIu64 " large reads, %" PRIu64
      " joined writes"
      "; peak queue %" PRIu64
      " bytes; released late by %.1f us on average, %.1f us"
      " at most\n",
      name_, c.packets_in, c.bytes_in, c.delivered, c.bytes_delivered, c.lost, c.queue_drops,
      c.slot_drops, c.bad_drops, c.write_errors, c.reordered, c.large_reads, c.joined_writes,
      c.peak_queue_bytes,
      double(c.late_sum_ns) / double(std::max<uint64_t>(c.delivered + c.write_errors, 1)) / 1e3,
      double(c.late_max_ns) / 1e3);
}

// Creates the TUN device `name` (layer 3, a VnetHeader before every packet), non-blocking; sets
// *udp_offload to whether it takes UDP segmentation offload (kernels from 6.2 on). Returns an
// invalid descriptor after reporting the failure.
UniqueFd open_tun(const char* name, bool* udp_offload) {
  UniqueFd fd(open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) {
    korrin::report("open", "/dev/net/tun");
    return fd;
  }
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI | IFF_VNET_HDR;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name);
  if (ioctl(fd.get(), TUNSETIFF, &ifr) != 0) {
    korrin::report("TUNSETIFF", name);
    fd.reset();
    return fd;
  }
  // Checksum, TCP and UDP segmentation offload, as a NIC has: the sending stack neither sums
  // nor cuts its packets, the router cuts them (see netsim_packet.h). A kernel without UDP
  // offload cuts UDP packets itself before the device.
  const unsigned offload = TUN_F_CSUM | TUN_F_TSO4;
  *udp_offload =
      ioctl(fd.get(), TUNSETOFFLOAD, offload | TUN_OFFLOAD_USO4 | TUN_OFFLOAD_USO6) == 0;
  if (!*udp_offload && ioctl(fd.get(), TUNSETOFFLOAD, offload) != 0) {
    korrin::report("TUNSETOFFLOAD", name);
    fd.reset();
  }
  return fd;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: netsim_router --tun A --tun B [--rate BITS_PER_S] [--delay-us N] "
      "[--loss FRACTION] [--udp-loss FRACTION] [--reorder FRACTION] [--reorder-delay-us N] "
      "[--queue BYTES] [--seed N] [--tick-us N] [--lifetime SECONDS] [--realtime 1]\n");
  return 2;
}

bool parse_number(const char* s, double* out) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s, &end);
  if (errno != 0 || end == s || *end != '\0' || !(v >= 0)) return false;
  *out = v;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Config cfg;
  std::vector<std::string> tuns;
  double lifetime_s = 0;
  bool realtime = false;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    if (i + 1 >= argc) return usage();
    const char* arg = argv[++i];
    double v = 0;
    if (opt == "--tun") {
      if (std::strlen(arg) == 0 || std::strlen(arg) >= IFNAMSIZ) return usage();
      tuns.emplace_back(arg);
      continue;
    }
    if (!parse_number(arg, &v)) return usage();
    if (opt == "--rate") {
      cfg.rate_bps = v;
    } else if (opt == "--delay-us") {
      cfg.delay_ns = uint64_t(v * 1e3);
    } else if (opt == "--loss" && v <= 1) {
      cfg.loss = v;
    } else if (opt == "--udp-loss" && v <= 1) {
      cfg.udp_loss = v;
    } else if (opt == "--reorder" && v <= 1) {
      cfg.reorder = v;
    } else if (opt == "--reorder-delay-us") {
      cfg.reorder_delay_ns = uint64_t(v * 1e3);
    } else if (opt == "--queue") {
      cfg.queue_bytes = uint64_t(v);
    } else if (opt == "--tick-us" && v <= 1000) {
      cfg.tick_ns = uint64_t(v * 1e3);
    } else if (opt == "--seed") {
      cfg.seed = uint64_t(v);
    } else if (opt == "--lifetime") {
      lifetime_s = v;
    } else if (opt == "--realtime") {
      realtime = v != 0;
    } else {
      return usage();
    }
  }
  if (tuns.size() != 2) return usage();
  if (cfg.rate_bps > 0 && cfg.queue_bytes == 0) {
    // One bandwidth-delay product of the round trip plus 100 full packets: enough for one
    // TCP flow to keep the link busy through a halving of its window, as a well-sized router
    // buffer is.
    cfg.queue_bytes = uint64_t(cfg.rate_bps / 8 * double(2 * cfg.delay_ns) / 1e9) + 150'000;
  }

  // Signals are taken by sigtimedwait below, not by handlers, in every thread.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // The default timer slack (50 us) would add to every release; 1 us keeps sleeps exact.
  prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
  // A real link does not wait for a CPU. On a busy machine a normal-priority router wakes
  // milliseconds late, which shows as RTT jitter; the lowest real-time priority makes it wake
  // on time. It blocks whenever nothing is due, and the kernel's real-time throttling keeps
  // 5% of each CPU for others even if it did not. The threads inherit the policy.
  if (realtime) {
    sched_param param{};
    param.sched_priority = 1;
    if (sched_setscheduler(0, SCHED_FIFO, &param) != 0) korrin::report("sched_setscheduler");
  }

  bool udp_offload_a = false, udp_offload_b = false;
  UniqueFd a = open_tun(tuns[0].c_str(), &udp_offload_a);
  UniqueFd b = open_tun(tuns[1].c_str(), &udp_offload_b);
  if (!a.valid() || !b.valid()) return 1;
  // A device that cuts UDP packets for the sender takes joined ones for the receiver.
  cfg.udp_offload = udp_offload_a && udp_offload_b;
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    korrin::report("eventfd");
    return 1;
  }
  std::printf("ready (UDP segmentation offload: %s)\n", cfg.udp_offload ? "yes" : "no");
  std::fflush(stdout);

  std::string a_to_b = tuns[0] + "->" + tuns[1];
  std::string b_to_a = tuns[1] + "->" + tuns[0];
  Direction forward(a_to_b.c_str(), a.get(), b.get(), cfg, cfg.seed);
  Direction backward(b_to_a.c_str(), b.get(), a.get(), cfg, cfg.seed + 1);
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  auto run = [&](Direction* d) {
    if (!d->run(stop, wake.get())) failed = true;
  };
  std::thread t1(run, &forward);
  std::thread t2(run, &backward);

  uint64_t end = lifetime_s > 0 ? now_ns() + uint64_t(lifetime_s * 1e9) : UINT64_MAX;
  while (!failed) {
    // Wake once a second to notice a failed thread or the end of the lifetime.
    korrin::KernelTime second = korrin::kernel_time(1'000'000'000u);
    if (sigtimedwait(&signals, nullptr, &second) >= 0) break;
    if (now_ns() >= end) break;
  }
  stop = true;
  uint64_t one = 1;
  if (write(wake.get(), &one, sizeof one) != sizeof one) korrin::report("eventfd write");
  t1.join();
  t2.join();
  forward.print();
  backward.print();
  return failed ? 1 : 0;
}
