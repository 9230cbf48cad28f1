// The client's side of per-entry results (CAP_RESULTS): which entries of one connection still
// wait for their result, and reading the results as the server writes them. Results are read
// without a round trip per file: after each batch whatever has arrived, at the end until none
// is missing. Owned by one worker; not thread-safe (the counters it raises are atomics).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "common/tls.h"

namespace korrin {

// Results of all connections of the run, raised as they arrive: read by the driver once every
// worker has been joined. g_results_agreed is set by any connection that agreed CAP_RESULTS.
extern std::atomic<uint64_t> g_results_stored;
extern std::atomic<uint64_t> g_results_current;
extern std::atomic<uint64_t> g_results_failed;
extern std::atomic<bool> g_results_agreed;
// Large files whose transfer resumed from the receiver's partial file, and the bytes of theirs
// that were not sent again: raised by the large-file sender as it announces such a file.
extern std::atomic<uint64_t> g_resumed_files;
extern std::atomic<uint64_t> g_resumed_bytes;

class ResultReader {
 public:
  // Entry `seq` of the connection, shown as `name`, waits for its result.
  void expect(uint64_t seq, std::string name) { waiting_.emplace(seq, std::move(name)); }
  size_t waiting() const { return waiting_.size(); }

  // Reads the results on the connection `in`: what has arrived without waiting, or with
  // `until_all` until none is missing. Each result counts in g_results_*; a failure is written
  // to stderr as "[thread N] Failed on the receiver: NAME: REASON", a current copy to stdout
  // unless `quiet`. Returns false (reported) when the connection failed or ended with results
  // missing, or sent anything but a result for an entry that waits for one (a protocol error:
  // nothing more can be trusted on it). With `until_all`, a socket time-out returns false
  // unreported with errno EAGAIN.
  bool read(const Stream& in, bool until_all, bool quiet, int thread_index);

  // True once a result said that an entry failed.
  bool any_failed() const { return any_failed_; }

 private:
  // Takes every whole record from buf_. False on a record that is no valid result (reported).
  bool take_records(bool quiet, int thread_index);

  std::unordered_map<uint64_t, std::string> waiting_;  // entry number -> name
  std::string buf_;  // bytes read and not yet a whole record
  bool any_failed_ = false;
};

}  // namespace korrin
