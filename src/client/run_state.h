// What one run of the client shares between its workers and connections: the counts its
// summary reports, whether the receiver speaks the extensions, and how many workers are still
// sending or connected. run_client makes one per run, which outlives every worker; each
// worker and connection is handed it. Every changing member is an atomic: raised and read
// from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

#include "client/failure_list.h"
#include "client/options.h"
#include "client/rate_limit.h"

namespace korrin {

// Whether the receiver speaks the extensions (RunState::ext_state). The first worker to connect
// offers them (kExtProbing) while the others wait for its answer; then the state is kExtOn or
// kExtOff for the rest of the run, so that a base receiver costs one closed connection, not one
// per worker. A failed probe puts kExtUnknown back for the next worker to try.
enum : int { kExtUnknown, kExtProbing, kExtOn, kExtOff };

struct RunState {
  // `bwlimit`: the run's sending rate in bytes per second (--bwlimit), 0 for none.
  explicit RunState(uint64_t bwlimit = 0) : limit(bwlimit) {}
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;

  // Files and content bytes sent by all workers: raised by the senders as files go out (or the
  // receiver skips them), read by the progress line while the workers run and by the driver
  // after every worker has been joined.
  std::atomic<uint64_t> files_sent{0};
  std::atomic<uint64_t> bytes_sent{0};
  // Files sent in batches on base-protocol connections whose end the receiver did not confirm:
  // they count as failed, and are taken out of files_sent (and their bytes out of bytes_sent)
  // by the worker once its connection is over.
  std::atomic<uint64_t> files_unconfirmed{0};

  // Results (CAP_RESULTS) of all connections, raised as they arrive. results_* count the
  // source's files (a file sent in ranges once; files found current by a query too),
  // entry_results_* its directories and symbolic links, so that the summary counts files as
  // files. results_agreed is set by any connection that agreed CAP_RESULTS.
  std::atomic<uint64_t> results_stored{0};
  std::atomic<uint64_t> results_current{0};
  std::atomic<uint64_t> results_failed{0};
  std::atomic<uint64_t> entry_results_stored{0};
  std::atomic<uint64_t> entry_results_current{0};
  std::atomic<uint64_t> entry_results_failed{0};
  // The attribute records' (--xattrs): the set changed, was the source's already, or failed.
  std::atomic<uint64_t> xattr_results_stored{0};
  std::atomic<uint64_t> xattr_results_current{0};
  std::atomic<uint64_t> xattr_results_failed{0};
  // With keep_failed_files (--xattrs, set before the workers start): the names of the files
  // the receiver failed, which get no attribute record (it would name what an earlier run
  // left there, or nothing).
  bool keep_failed_files = false;
  void note_failed_file(const std::string& name) {
    if (!keep_failed_files) return;
    std::lock_guard<std::mutex> hold(failed_files_lock);
    failed_files.insert(name);
  }
  bool file_failed(const std::string& name) {
    std::lock_guard<std::mutex> hold(failed_files_lock);
    return failed_files.count(name) != 0;
  }
  std::mutex failed_files_lock;
  std::unordered_set<std::string> failed_files;  // guarded by failed_files_lock
  std::atomic<bool> results_agreed{false};

  // Files the receiver had already (CAP_SKIP), not sent, and their bytes; files resumed from a
  // cut transfer (CAP_RESUME) and the bytes that did not travel again; files sent as deltas
  // (CAP_DELTA) and their bytes that did not travel (references to the copy); entries deleted
  // on the receiver (CAP_MIRROR; with --dry-run, that would be) and those that could not be.
  std::atomic<uint64_t> files_skipped{0};
  std::atomic<uint64_t> bytes_skipped{0};
  std::atomic<uint64_t> resumed_files{0};
  std::atomic<uint64_t> resumed_bytes{0};
  // Bytes of holes of sparse files that went as holes (CAP_SPARSE), not as content.
  std::atomic<uint64_t> hole_bytes{0};
  std::atomic<uint64_t> delta_files{0};
  std::atomic<uint64_t> delta_matched{0};
  std::atomic<uint64_t> deleted{0};
  std::atomic<uint64_t> delete_failed{0};
  // Set once the last connection sent its prune records or said, in one line, why nothing is
  // deleted: a run that never came so far says so in its summary.
  std::atomic<bool> prune_decided{false};

  // Whether the receiver speaks the extensions (kExt*): read and changed by the workers, which
  // wait on it (atomic wait/notify).
  std::atomic<int> ext_state{kExtUnknown};

  // The workers that have not finished sending their files yet, and those whose connection is
  // not over yet; both set to the number of workers by run_client before any starts. The
  // worker that finishes its files last sends the tree's entries (directories and links) on
  // its own connection, once every other connection is over: by then every file of the run is
  // in place, and no later rename changes a directory's time. Each worker lowers each count
  // once, whichever way it ends (a worker that ends early may leave no one to send the
  // entries; its run fails anyway); the last one waits on workers_open (atomic wait).
  std::atomic<int> workers_sending{0};
  std::atomic<int> workers_open{0};
  // Set by a worker whose connection or files failed, before it lowers workers_open, and by
  // run_client for a worker that never ran: the last worker deletes nothing then (--delete).
  std::atomic<bool> workers_failed{false};

  // The run's sending rate, which every connection draws from before its bytes go out
  // (Connection::pace), and the bytes all of them handed to their sockets: every record,
  // payload (compressed or not) and UDP datagram, before TLS adds its own few.
  RateLimit limit;
  std::atomic<uint64_t> wire_bytes{0};

  // Names and reasons of what failed (for --json): files and entries, and removals with
  // --delete.
  FailureList failures;
  FailureList not_deleted;

  // When the source is a directory, a descriptor of it (owned by run_client), relative to
  // which the files of the tree are opened by their names, a shorter walk than their whole
  // paths; -1: files are opened by path. Set before any worker starts.
  int source_dir = -1;
};

// Where one connection's counts and lines go: the run's state, the index that names the
// connection in its "[thread N]" lines, and whether the run is quiet (-q: no line per file).
// `run` must outlive whatever holds the scope.
struct ConnectionScope {
  RunState* run;
  int index;
  bool quiet;
};

// Whether the run's counts let it succeed: false when a file or entry failed on the receiver,
// base-protocol files whose end was not confirmed, a deletion failed or, with --delete, never
// came (then with a line on stderr saying so). Call once every worker has been joined.
bool counts_ok(const RunState& run, const ClientOptions& opts);

// What the run did, as the summary and the --json object tell it. `tls`: the connections ran
// TLS; `exit_status`: the one the program ends with.
struct RunEnd {
  double ms = 0;
  bool tls = false;
  int exit_status = 0;
};

// Writes the run's summary to stdout: the "=== Sync complete ===" line (files, bytes, ms, the
// rate and, with results, what the receiver made of them), the "Files:", "Sparse:" and
// "Deltas:" lines with results, and the BENCH line; with --json instead the one JSON object of
// json_summary (client/json_summary.h). Call once every worker has been joined.
void report_summary(const RunState& run, const ClientOptions& opts, const RunEnd& end);

}  // namespace korrin
