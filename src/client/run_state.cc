/*
 * Turns the counters of a finished run into a verdict and a printed summary. counts_ok derives the
 * verdict, and report_summary prints the totals; both only read the state. The exit status comes
 * in through RunEnd, so it has to be settled before the summary is written. The counters are
 * loaded one at a time, so the figures agree with each other only once no worker can raise them
 * any more.
 */
#include "client/run_state.h"

#include <inttypes.h>

#include <unistd.h>

#include <string>

#include "client/json_summary.h"
#include "common/io.h"

namespace korrin {

// No check returns early: each one can only turn ok to false, so the line about deletions is still
// written when an earlier check has failed.
bool counts_ok(const RunState& run, const ClientOptions& opts) {
  bool ok = true;
  if (run.results_agreed && run.results_failed.load() + run.entry_results_failed.load() +
                                run.xattr_results_failed.load() !=
                            0) {
    ok = false;
  }
  // Base-protocol files of connections whose end the receiver did not confirm (reported).
  if (run.files_unconfirmed.load() != 0) ok = false;
  if (opts.mirror) {
    if (run.delete_failed.load() != 0) ok = false;
    // The last connection never came to deleting (it failed first, reported).
    if (!run.prune_decided) {
      errorf("Nothing was deleted: the transfer did not complete\n");
      ok = false;
    }
  }
  return ok;
}

void report_summary(const RunState& run, const ClientOptions& opts, const RunEnd& end) {
  if (opts.json) {
    const std::string json = json_summary(run, opts, end) + "\n";
    writen(STDOUT_FILENO, json.data(), json.size());
    return;
  }
  const double ms = end.ms;
  const uint64_t files = run.files_sent.load();
  const uint64_t bytes = run.bytes_sent.load();
  // A megabyte is 1048576 bytes here: 52428800 bytes in 2000 ms give 50 / 2 = 25.00. A time of 0
  // gives a rate of 0 instead of a division by zero.
  const double mbs = ms > 0 ? (double(bytes) / 1048576.0) / (ms / 1000.0) : 0.0;
  // With results, what the receiver made of the source's files, then (when the tree had any)
  // of its directories and links: files are counted as files everywhere on the line.
  std::string results;
  if (run.results_agreed) {
    results = "; " + std::to_string(run.results_stored.load()) + " stored, " +
              std::to_string(run.results_current.load()) + " already current, " +
              std::to_string(run.results_failed.load()) + " failed on the receiver";
    const uint64_t entries_failed = run.entry_results_failed.load();
    // The sum asks whether any such result came at all: 0 stored, 3 current and 0 failed still
    // print, three zeros do not.
    if (run.entry_results_stored.load() + run.entry_results_current.load() + entries_failed != 0) {
      results += "; directories and links: " + std::to_string(run.entry_results_stored.load()) +
                 " stored, " + std::to_string(run.entry_results_current.load()) +
                 " already current, " + std::to_string(entries_failed) + " failed";
    }
    const uint64_t xattrs_failed = run.xattr_results_failed.load();
    if (run.xattr_results_stored.load() + run.xattr_results_current.load() + xattrs_failed != 0) {
      results += "; extended attributes: " + std::to_string(run.xattr_results_stored.load()) +
                 " set, " + std::to_string(run.xattr_results_current.load()) +
                 " already current, " + std::to_string(xattrs_failed) + " failed";
    }
  }
  // Stands outside the results_agreed test because these files come from base-protocol
  // connections, which bring no results.
  if (run.files_unconfirmed.load() != 0) {
    results += "; " + std::to_string(run.files_unconfirmed.load()) +
               " failed: not confirmed by the receiver";
  }
  outf("\n=== Sync complete: %" PRIu64 " files, %" PRIu64 " bytes, %.1f ms, %.2f MB/s%s ===\n",
       files, bytes, ms, mbs, results.c_str());
  if (run.results_agreed) {
    // A dry run of --delete removes nothing: what it counts would be deleted.
    std::string deleted =
        std::to_string(run.deleted.load()) + (opts.dry_run ? " would be deleted" : " deleted");
    if (run.delete_failed.load() != 0) {
      deleted += ", " + std::to_string(run.delete_failed.load()) + " not deleted";
    }
    // "Already current" is files_skipped here, the files never sent, while the line above shows
    // results_current, so the two numbers can differ.
    outf("Files: %" PRIu64 " sent (%" PRIu64 " bytes), %" PRIu64 " already current (%" PRIu64
         " bytes not sent), %" PRIu64 " resumed (%" PRIu64 " bytes not sent), %s\n",
         files, bytes, run.files_skipped.load(), run.bytes_skipped.load(), run.resumed_files.load(),
         run.resumed_bytes.load(), deleted.c_str());
    if (run.hole_bytes.load() != 0) {
      outf("Sparse: %" PRIu64 " bytes of holes not sent\n", run.hole_bytes.load());
    }
    if (run.delta_files.load() != 0) {
      outf("Deltas: %" PRIu64 " files sent as deltas (%" PRIu64 " bytes not sent)\n",
           run.delta_files.load(), run.delta_matched.load());
    }
  }
  // Written with or without results; connections is the number asked for in the options.
  outf("BENCH: connections=%d bytes=%" PRIu64 " ms=%.1f throughput_mbs=%.2f\n", opts.connections,
       bytes, ms, mbs);
}

}  // namespace korrin
