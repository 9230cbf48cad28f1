#include "client/progress.h"

#include <inttypes.h>
#include <math.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <chrono>
#include <system_error>

#include "common/io.h"

namespace korrin {

namespace {

// Redraw interval of the progress line in milliseconds: ten times a second is smooth to the
// eye and costs next to nothing.
constexpr int PROGRESS_INTERVAL_MS = 100;
// The rate shown is the one over this many nanoseconds (2 s): long enough to even out
// batches, short enough to follow a change of pace.
constexpr uint64_t RATE_WINDOW_NS = 2000000000;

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

ProgressLine::ProgressLine(const ScanArgs* scan, const RunState* run) : scan_(scan), run_(run) {
  if (!isatty(STDERR_FILENO)) return;
  try {
    thread_ = std::thread(&ProgressLine::run, this);
  } catch (const std::system_error&) {
    // A transfer without a progress line is still a transfer.
  }
}

void ProgressLine::stop() {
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

void ProgressLine::run() {
  std::unique_lock<std::mutex> lock(mu_);
  do {
    draw();
  } while (!cv_.wait_for(lock, std::chrono::milliseconds(PROGRESS_INTERVAL_MS),
                         [this] { return stop_; }));
}

void ProgressLine::draw() {
  Progress p;
  // Files the receiver had already count as done, with their bytes, and so do the bytes a
  // resumed transfer need not send again.
  p.files = run_->files_sent.load() + run_->files_skipped.load();
  p.bytes = run_->bytes_sent.load() + run_->bytes_skipped.load() + run_->resumed_bytes.load() +
            run_->hole_bytes.load();
  if (scan_->scanned.load()) {
    p.totals_known = true;
    p.total_files = scan_->total_files.load();
    p.total_bytes = scan_->total_bytes.load();
  }
  const uint64_t t = monotonic_ns();
  // The rate is that of the bytes that travel.
  const uint64_t sent = run_->bytes_sent.load();
  samples_.emplace_back(t, sent);
  // Keep one sample at least RATE_WINDOW_NS old, so the rate spans the whole window.
  while (samples_.size() > 2 && t - samples_[1].first >= RATE_WINDOW_NS) samples_.pop_front();
  const auto& [t0, b0] = samples_.front();
  if (t > t0 && sent >= b0) p.rate = double(sent - b0) / (double(t - t0) / 1e9);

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

}  // namespace korrin
