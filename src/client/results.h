// The client's side of per-entry results (CAP_RESULTS): which entries of one connection still
// wait for their result, and reading the results as the server writes them. Results are read
// without a round trip per file: after each batch whatever has arrived, at the end until none
// is missing. Owned by one worker; not thread-safe (the counters it raises are atomics).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "client/mirror.h"
#include "common/tls.h"
#include "common/wire.h"
#include "common/work_queue.h"

namespace korrin {

// Results of all connections of the run, raised as they arrive: read by the driver once every
// worker has been joined. g_results_* count the source's files (a file sent in ranges once;
// files found current by a query too), g_entry_results_* its directories and symbolic links,
// so that the summary counts files as files. g_results_agreed is set by any connection that
// agreed CAP_RESULTS.
extern std::atomic<uint64_t> g_results_stored;
extern std::atomic<uint64_t> g_results_current;
extern std::atomic<uint64_t> g_results_failed;
extern std::atomic<uint64_t> g_entry_results_stored;
extern std::atomic<uint64_t> g_entry_results_current;
extern std::atomic<uint64_t> g_entry_results_failed;
extern std::atomic<bool> g_results_agreed;
// Files the receiver had already (CAP_SKIP), not sent, and their bytes; files resumed from a
// cut transfer (CAP_RESUME) and the bytes that did not travel again; entries deleted on the
// receiver (CAP_MIRROR; with --dry-run, that would be) and those that could not be. Raised as
// they are known; read by the driver and the progress line.
extern std::atomic<uint64_t> g_files_skipped;
extern std::atomic<uint64_t> g_bytes_skipped;
extern std::atomic<uint64_t> g_resumed_files;
extern std::atomic<uint64_t> g_resumed_bytes;
// Bytes of holes of sparse files that went as holes (CAP_SPARSE), not as content: raised as
// they go out; read by the driver and the progress line.
extern std::atomic<uint64_t> g_hole_bytes;
extern std::atomic<uint64_t> g_deleted;
extern std::atomic<uint64_t> g_delete_failed;

// The outcome of one range of a file sent in ranges (`stored` or not): the file counts once,
// when its last range is settled: sent and stored when every range was, failed otherwise
// (with a line on stderr naming it). Thread-safe: the ranges of one file settle on several
// connections.
void settle_range(SplitFile* file, const std::string& name, bool stored, bool quiet,
                  int thread_index);

class ResultReader {
 public:
  // Entry `seq` of the connection, a file shown as `name`, waits for its result; with `split`,
  // it is a range of that file, which its result settles (settle_range) instead of counting
  // itself.
  void expect(uint64_t seq, std::string name, std::shared_ptr<SplitFile> split = nullptr) {
    waiting_.emplace(seq, Waiting{std::move(name), std::move(split), false});
  }
  // Entry `seq`, a directory or symbolic link shown as `name`, waits for its result, which
  // counts in g_entry_results_*.
  void expect_entry(uint64_t seq, std::string name) {
    waiting_.emplace(seq, Waiting{std::move(name), nullptr, true});
  }
  size_t waiting() const { return waiting_.size(); }
  // True when every entry still waiting is a range of a file (and something waits): their
  // results come only once the files' other ranges, on other connections, are in.
  bool only_ranges_wait() const;

  // The connection is over with results missing: each range among them is settled as failed,
  // so that its file is counted. Nothing waits afterwards.
  void abandon(bool quiet, int thread_index);

  // A query about `count` files was written (CAP_SKIP): its reply comes after those of the
  // queries written before it.
  void expect_reply(uint32_t count) { asked_.push_back(count); }
  // True when the reply to the oldest query not taken yet has arrived.
  bool has_reply() const { return !replies_.empty(); }
  // That reply's verdicts, one per file asked about, in the order asked.
  std::vector<QueryVerdict> take_reply();

  // Reads until the reply to the oldest query not taken yet has arrived, taking the results
  // that come with it. False (reported) as read() with `until_all`.
  bool read_reply(const Stream& in, bool quiet, int thread_index);

  // With CAP_DELTA: query replies may hold VERDICT_DELTA, and signature replies come among
  // the results, one per signature request, in the order asked (expect_sigs).
  void allow_delta(bool on) { delta_ = on; }
  void expect_sigs() { ++sigs_asked_; }
  // Reads until the oldest signature reply not taken yet has arrived (taking the results that
  // come with it) and hands its body (the bytes after its 8-byte header) over in *body. False
  // (reported) as read() with `until_all`.
  bool read_sigs(const Stream& in, bool quiet, int thread_index, std::string* body);

  // Reads the results on the connection `in`: what has arrived without waiting, or with
  // `until_all` until none is missing. Each result counts in g_results_*; a failure is written
  // to stderr as "[thread N] Failed on the receiver: NAME: REASON", a current copy to stdout
  // unless `quiet`. Returns false (reported) when the connection failed or ended before the
  // session was over (the line says what was still missing: results, query replies, prune
  // replies), or sent anything but a result for an entry that waits for one (a protocol error:
  // nothing more can be trusted on it). With `until_all`, a socket time-out returns false
  // unreported with errno EAGAIN.
  bool read(const Stream& in, bool until_all, bool quiet, int thread_index);

  // The server as the lines above name it ("host:port"); set once the connection is open.
  void set_peer(const std::string& peer) { peer_ = peer; }

  // True once a result said that an entry failed, or a prune reply that a removal failed.
  bool any_failed() const { return any_failed_ || prunes_.any_failed(); }

  // The prune replies of the connection (--delete): read with the results, and waited for by
  // read() with `until_all` as results are.
  PruneReplies& prunes() { return prunes_; }

 private:
  enum class Until { kNothingWaits, kAllResults, kReply, kSigs };
  // What is still missing, e.g. "2 results, 1 query reply missing"; empty when nothing is.
  std::string missing_text() const;
  bool read_until(const Stream& in, Until until, bool quiet, int thread_index);
  // Takes every whole record from buf_. False on a record that is no valid result (reported).
  bool take_records(bool quiet, int thread_index);
  // Takes the query reply of `length` bytes at buf_[at] (its header included). False on one
  // that answers no query or cannot be used (reported).
  bool take_reply_record(size_t at, uint32_t length, int thread_index);

  struct Waiting {
    std::string name;
    std::shared_ptr<SplitFile> split;  // a range of this file
    bool entry;  // a directory or link, not a file
  };
  std::unordered_map<uint64_t, Waiting> waiting_;  // entry number -> what it is
  std::deque<uint32_t> asked_;  // files of each query not answered yet, oldest first
  std::deque<std::vector<QueryVerdict>> replies_;  // replies not taken yet, oldest first
  bool delta_ = false;
  size_t sigs_asked_ = 0;  // signature requests whose replies have not arrived
  std::deque<std::string> sigs_;  // signature replies' bodies not taken yet, oldest first
  std::string buf_;  // bytes read and not yet a whole record
  std::string peer_ = "the server";
  bool any_failed_ = false;
  PruneReplies prunes_;
};

}  // namespace korrin
