// The client's progress line on standard error: its text, and the thread that redraws it while
// a transfer runs. It only reads the run's counts and the scanner's totals (atomics).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "client/run_state.h"
#include "client/scanner.h"

namespace korrin {

// One moment of a transfer, as the progress line shows it.
struct Progress {
  uint64_t files = 0;  // sent so far
  uint64_t bytes = 0;
  bool totals_known = false;  // the walk is over and the totals below are final
  uint64_t total_files = 0;
  uint64_t total_bytes = 0;
  double rate = 0;  // bytes per second over the last moments; 0 when not known yet
};

// The progress line's text, without control sequences, for example
// "12/340 files, 1.5 MB of 42.0 MB, 12.3 MB/s, 0:03 left" (a MB is 1048576 bytes, as in the
// summary). Before the totals are known it reads "12 files, 1.5 MB, 12.3 MB/s, scanning".
std::string format_progress(const Progress& p);

// One line on standard error, redrawn every PROGRESS_INTERVAL_MS by a thread of its own from
// construction until stop(), when standard error is a terminal; otherwise nothing at all. The
// counts come from `run` and `scan`, which must outlive the line.
class ProgressLine {
 public:
  ProgressLine(const ScanArgs* scan, const RunState* run);
  ~ProgressLine() { stop(); }
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Stops and joins the thread, then clears the line, so that what follows starts clean.
  // Call from the thread that made the line; later calls do nothing.
  void stop();

 private:
  void run();
  void draw();

  const ScanArgs* scan_;
  const RunState* run_;
  std::mutex mu_;  // guards stop_
  std::condition_variable cv_;
  bool stop_ = false;
  // (monotonic ns, bytes sent) of recent draws: the drawing thread's own.
  std::deque<std::pair<uint64_t, uint64_t>> samples_;
  std::thread thread_;
};

}  // namespace korrin
