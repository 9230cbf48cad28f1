#include "client/client.h"

#include <getopt.h>
#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/connection.h"
#include "client/scanner.h"
#include "client/worker.h"
#include "common/cli.h"
#include "common/io.h"
#include "common/wire.h"
#include "common/work_queue.h"

namespace korrin {

namespace {

// Long-only options: values outside the range of characters.
constexpr int OPT_HELP = 256;
constexpr int OPT_VERSION = 257;

// Redraw interval of the progress line in milliseconds: ten times a second is smooth to the
// eye and costs next to nothing.
constexpr int PROGRESS_INTERVAL_MS = 100;
// The rate shown is the one over this many milliseconds: long enough to even out batches,
// short enough to follow a change of pace.
constexpr double RATE_WINDOW_MS = 2000.0;

void print_usage(FILE* to, const char* prog) {
  fprintf(to,
          "Usage: %s -h <host> [-p <port>] -s <source> [-n <connections>] [-u] [-r] [-c]\n"
          "  -n  number of parallel TCP connections (default: 4)\n"
          "  -u  enable UDP data channel (experimental)\n"
          "  -r  raw mode: send ALL files, no checksum/skip logic\n"
          "  -c  DISABLE compression (default: ON with LZ4)\n"
          "      (default: sync mode - only send new/updated files)\n",
          prog);
}

// Base-10 conversion where text that is not a number counts as 0, clamped into int range.
long to_long(const char* text) {
  long v = strtol(text, nullptr, 10);
  return std::clamp<long>(v, INT32_MIN, INT32_MAX);
}

double now_ms() { return double(monotonic_ns()) / 1000000.0; }

// "512 B", "1.5 KB", "42.0 MB", ... in steps of 1024.
std::string human_size(double bytes) {
  static const char* units[] = {"B", "KB", "MB", "GB", "TB", "PB"};
  size_t u = 0;
  while (bytes >= 1024.0 && u + 1 < sizeof units / sizeof units[0]) {
    bytes /= 1024.0;
    ++u;
  }
  char buf[32];
  if (u == 0) {
    snprintf(buf, sizeof buf, "%.0f B", bytes);
  } else {
    snprintf(buf, sizeof buf, "%.1f %s", bytes, units[u]);
  }
  return buf;
}

// "M:SS" below an hour, "H:MM:SS" above, "--:--" when there is no sensible estimate.
std::string time_left(uint64_t remaining, double rate) {
  if (remaining == 0) return "0:00";
  // Beyond 100 hours an estimate says nothing useful (and the conversion must stay in range).
  const double secs = rate > 0 ? ceil(double(remaining) / rate) : -1;
  if (secs < 0 || secs >= 360000.0) return "--:--";
  const unsigned long s = (unsigned long)secs;
  char buf[32];
  if (s < 3600) {
    snprintf(buf, sizeof buf, "%lu:%02lu", s / 60, s % 60);
  } else {
    snprintf(buf, sizeof buf, "%lu:%02lu:%02lu", s / 3600, s / 60 % 60, s % 60);
  }
  return buf;
}

// One line on standard error, redrawn every PROGRESS_INTERVAL_MS by a thread of its own while
// the transfer runs, when standard error is a terminal; otherwise nothing at all.
class ProgressLine {
 public:
  explicit ProgressLine(const ScanArgs* scan) : scan_(scan) {
    if (!isatty(STDERR_FILENO)) return;
    try {
      thread_ = std::thread(&ProgressLine::run, this);
    } catch (const std::system_error&) {
      // A transfer without a progress line is still a transfer.
    }
  }
  ~ProgressLine() { stop(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Stops and joins the thread, then clears the line, so that what follows starts clean.
  void stop() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    thread_.join();
    static const char clear[] = "\r\033[K";
    writen(STDERR_FILENO, clear, sizeof clear - 1);
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    do {
      draw();
    } while (!cv_.wait_for(lock, std::chrono::milliseconds(PROGRESS_INTERVAL_MS),
                           [this] { return stop_; }));
  }

  void draw() {
    Progress p;
    p.files = g_files_sent.load();
    p.bytes = g_bytes_sent.load();
    if (scan_->scanned.load()) {
      p.totals_known = true;
      p.total_files = scan_->total_files.load();
      p.total_bytes = scan_->total_bytes.load();
    }
    const double t = now_ms();
    samples_.emplace_back(t, p.bytes);
    // Keep one sample at least RATE_WINDOW_MS old, so the rate spans the whole window.
    while (samples_.size() > 2 && t - samples_[1].first >= RATE_WINDOW_MS) samples_.pop_front();
    const auto& [t0, b0] = samples_.front();
    if (t > t0 && p.bytes >= b0) p.rate = double(p.bytes - b0) / ((t - t0) / 1000.0);

    std::string text = format_progress(p);
    // A line wider than the terminal would wrap, and the next redraw would clear only its
    // last part.
    winsize ws{};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 && text.size() >= ws.ws_col) {
      text.resize(ws.ws_col - 1u);
    }
    // The cursor goes back to the start, so per-file lines on the same terminal write over the
    // progress text instead of after it.
    const std::string line = "\r" + text + "\033[K\r";
    writen(STDERR_FILENO, line.data(), line.size());
  }

  const ScanArgs* scan_;
  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  std::deque<std::pair<double, uint64_t>> samples_;  // (ms, bytes sent): the drawing thread's own
  std::thread thread_;
};

}  // namespace

std::string format_progress(const Progress& p) {
  const std::string rate = human_size(p.rate) + "/s";
  char buf[256];
  if (!p.totals_known) {
    snprintf(buf, sizeof buf, "%" PRIu64 " files, %s, %s, scanning", p.files,
             human_size(double(p.bytes)).c_str(), rate.c_str());
  } else {
    const uint64_t remaining = p.total_bytes > p.bytes ? p.total_bytes - p.bytes : 0;
    snprintf(buf, sizeof buf, "%" PRIu64 "/%" PRIu64 " files, %s of %s, %s, %s left", p.files,
             p.total_files, human_size(double(p.bytes)).c_str(),
             human_size(double(p.total_bytes)).c_str(), rate.c_str(),
             time_left(remaining, p.rate).c_str());
  }
  return buf;
}

int parse_client_options(int argc, char** argv, ClientOptions* out) {
  ClientOptions opts;
  bool have_host = false;
  bool have_source = false;
  static const option long_options[] = {
      {"host", required_argument, nullptr, 'h'},
      {"port", required_argument, nullptr, 'p'},
      {"source", required_argument, nullptr, 's'},
      {"connections", required_argument, nullptr, 'n'},
      {"raw", no_argument, nullptr, 'r'},
      {"no-compress", no_argument, nullptr, 'c'},
      {"udp", no_argument, nullptr, 'u'},
      {"quiet", no_argument, nullptr, 'q'},
      {"help", no_argument, nullptr, OPT_HELP},
      {"version", no_argument, nullptr, OPT_VERSION},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // full re-initialisation, so that the parser can run more than once
  int c;
  while ((c = getopt_long(argc, argv, "h:p:s:n:rcuq", long_options, nullptr)) != -1) {
    switch (c) {
      case OPT_HELP:
        print_usage(stdout, argv[0]);
        return 2;
      case OPT_VERSION:
        print_version(argv[0], "client");
        return 2;
      case 'h':
        opts.host = optarg;
        have_host = true;
        break;
      case 'p':
        opts.port = int(to_long(optarg));
        break;
      case 's':
        opts.source = optarg;
        have_source = true;
        break;
      case 'n':
        opts.connections = int(std::clamp<long>(to_long(optarg), 1, MAX_CONNECTIONS));
        break;
      case 'r':
        opts.raw = true;
        break;
      case 'c':
        opts.compress = false;
        break;
      case 'u':
        opts.udp = true;
        break;
      case 'q':
        opts.quiet = true;
        break;
      default:
        print_usage(stderr, argv[0]);
        return 1;
    }
  }
  if (!have_host || !have_source) {
    print_usage(stderr, argv[0]);
    return 1;
  }
  *out = std::move(opts);
  return 0;
}

int run_client(const ClientOptions& opts) {
  struct stat st;
  if (stat(opts.source.c_str(), &st) != 0) {
    report("stat source", opts.source);
    return 1;
  }
  // An unresolvable host must not turn into a connection to 0.0.0.0.
  uint32_t addr_be = 0;
  if (!resolve_ipv4(opts.host.c_str(), &addr_be)) {
    errorf("Cannot resolve host %s to an IPv4 address\n", opts.host.c_str());
    return 1;
  }
  printf("Starting %s: %s \u2192 %s:%d  (connections=%d, udp=%s, mode=%s, compress=%s)\n",
         opts.raw ? "raw send" : "sync", opts.source.c_str(), opts.host.c_str(), opts.port,
         opts.connections, opts.udp ? "yes" : "no", opts.raw ? "raw" : "sync",
         opts.compress ? "yes" : "no");
  fflush(stdout);

  g_files_sent = 0;
  g_bytes_sent = 0;
  g_quiet = opts.quiet;
  WorkQueue queue;
  wq_init(&queue);
  ScanArgs scan;
  scan.queue = &queue;
  scan.source = opts.source;
  std::thread scanner;
  try {
    scanner = std::thread(scanner_thread, &scan);
  } catch (const std::system_error& e) {
    errorf("Cannot start the scanner thread: %s\n", e.what());
    return 1;
  }

  std::vector<WorkerArgs> args(size_t(opts.connections));
  std::vector<std::thread> workers;
  bool failed = false;
  const double start = now_ms();
  ProgressLine progress(&scan);
  for (int i = 0; i < opts.connections; ++i) {
    WorkerArgs& a = args[size_t(i)];
    a.index = i;
    a.queue = &queue;
    a.host = opts.host;
    a.server_addr_be = addr_be;
    a.port = opts.port;
    a.udp = opts.udp;
    a.raw = opts.raw;
    a.compress = opts.compress;
    a.status = 0;
    try {
      workers.emplace_back(worker_thread, &a);
    } catch (const std::system_error& e) {
      // The workers already running still drain the queue; with none, the run fails below.
      errorf("Cannot start worker thread %d: %s\n", i, e.what());
      failed = true;
      break;
    }
  }
  for (size_t i = 0; i < workers.size(); ++i) {
    workers[i].join();
    if (args[i].status != 0) failed = true;
  }
  const double ms = now_ms() - start;
  // The scanner may still be walking when every worker has given up; the queue must outlive it.
  scanner.join();
  if (scan.failed) failed = true;
  progress.stop();

  const uint64_t files = g_files_sent.load();
  const uint64_t bytes = g_bytes_sent.load();
  const double mbs = ms > 0 ? (double(bytes) / 1048576.0) / (ms / 1000.0) : 0.0;
  printf("\n=== Sync complete: %" PRIu64 " files, %" PRIu64 " bytes, %.1f ms, %.2f MB/s ===\n",
         files, bytes, ms, mbs);
  printf("BENCH: connections=%d bytes=%" PRIu64 " ms=%.1f throughput_mbs=%.2f\n",
         opts.connections, bytes, ms, mbs);
  fflush(stdout);
  wq_destroy(&queue);
  return failed ? 1 : 0;
}

}  // namespace korrin
