// The client's readers of what the receiver answers on one connection: per-entry results
// (CAP_RESULTS), which entries still wait for theirs, query replies (CAP_SKIP), signature
// replies (CAP_DELTA) and prune replies (CAP_MIRROR). Results are read without a round trip per
// file: after each batch whatever has arrived, at the end until none is missing. Owned by one
// worker; not thread-safe (the counts it raises, in the run's state, are atomics).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "client/ranges.h"
#include "client/run_state.h"
#include "common/prune_format.h"
#include "common/tls.h"
#include "common/wire.h"

namespace korrin {

// The prune replies of one connection (--delete, client/mirror.h): how many directories still
// wait for their final reply, and what each reply says. Owned by the connection's
// ResultReader; not thread-safe (the counts it raises, RunState::deleted and delete_failed, are
// atomics).
class PruneReplies {
 public:
  // A directory's last record was sent: its replies will come.
  void expect() { ++waiting_; }
  size_t waiting() const { return waiting_; }
  bool any_failed() const { return any_failed_; }

  // Takes one whole reply record (header included; its length checked against
  // PRUNE_REPLY_MAX_LENGTH by the caller). Writes "Deleted: NAME" (unless scope.quiet) or
  // "Would delete: NAME" to stdout for each entry, "[thread N] Not deleted on the receiver:
  // NAME: REASON" to stderr for a failure, and counts them in scope.run. Returns false
  // (reported) for a reply that cannot be trusted: malformed, or when no directory waits for
  // one.
  bool take(std::string_view record, const ConnectionScope& scope);

  // While set, take() hands each entry of a reply to `collect` instead of writing or counting
  // it (send_prunes' first pass, which asks what would go). Empty: as above.
  void set_collector(std::function<void(const PruneReplyItem&)> collect) {
    collect_ = std::move(collect);
  }

 private:
  std::function<void(const PruneReplyItem&)> collect_;
  size_t waiting_ = 0;
  bool any_failed_ = false;
};

class ResultReader {
 public:
  // Counts in scope.run and names the connection as scope says in its lines.
  explicit ResultReader(const ConnectionScope& scope) : scope_(scope) {}

  // Entry `seq` of the connection, a file shown as `name`, waits for its result; with `split`,
  // it is a range of that file, which its result settles (settle_range) instead of counting
  // itself.
  void expect(uint64_t seq, std::string name, std::shared_ptr<SplitFile> split = nullptr) {
    waiting_.emplace(seq, Waiting{std::move(name), std::move(split), Counted::kFile});
  }
  // Entry `seq`, a directory or symbolic link shown as `name`, waits for its result, which
  // counts in RunState::entry_results_*.
  void expect_entry(uint64_t seq, std::string name) {
    waiting_.emplace(seq, Waiting{std::move(name), nullptr, Counted::kEntry});
  }
  // Entry `seq`, the extended attributes of the entry shown as `name` (CAP_XATTRS), waits for
  // its result, which counts in RunState::xattr_results_*.
  void expect_xattrs(uint64_t seq, std::string name) {
    waiting_.emplace(seq, Waiting{std::move(name), nullptr, Counted::kXattrs});
  }
  size_t waiting() const { return waiting_.size(); }
  // True when every entry still waiting is a range of a file (and something waits): their
  // results come only once the files' other ranges, on other connections, are in.
  bool only_ranges_wait() const;

  // The connection is over with results missing: each range among them is settled as failed,
  // so that its file is counted. Nothing waits afterwards.
  void abandon();

  // A query about `count` files was written (CAP_SKIP): its reply comes after those of the
  // queries written before it.
  void expect_reply(uint32_t count) { asked_.push_back(count); }
  // True when the reply to the oldest query not taken yet has arrived.
  bool has_reply() const { return !replies_.empty(); }
  // That reply's verdicts, one per file asked about, in the order asked.
  std::vector<QueryVerdict> take_reply();

  // Reads until the reply to the oldest query not taken yet has arrived, taking the results
  // that come with it. False (reported) as read() with `until_all`.
  bool read_reply(const Stream& in);

  // With CAP_DELTA: query replies may hold VERDICT_DELTA, and signature replies come among
  // the results, one per signature request, in the order asked (expect_sigs).
  void allow_delta(bool on) { delta_ = on; }
  void expect_sigs() { ++sigs_asked_; }
  // Reads until the oldest signature reply not taken yet has arrived (taking the results that
  // come with it) and hands its body (the bytes after its 8-byte header) over in *body. False
  // (reported) as read() with `until_all`.
  bool read_sigs(const Stream& in, std::string* body);

  // Reads the results on the connection `in`: what has arrived without waiting, or with
  // `until_all` until none is missing. Each result counts in RunState::results_*; a failure is
  // written to stderr as "[thread N] Failed on the receiver: NAME: REASON", a current copy to
  // stdout unless the run is quiet. Returns false (reported) when the connection failed or ended
  // before the session was over (the line says what was still missing: results, query replies,
  // prune replies), or sent anything but a result for an entry that waits for one (a protocol
  // error: nothing more can be trusted on it). With `until_all`, a socket time-out returns false
  // unreported with errno EAGAIN.
  bool read(const Stream& in, bool until_all);

  // Reads, record by record and not a byte further, until the server owes nothing on the
  // connection: every entry has its result, every query, signature request and prune its
  // reply. With CAP_UDP the server writes all of them before its answer to a SYNC header, and
  // the answer follows them on the stream. False (reported) as read() with `until_all`, and
  // for a record cut short before a byte of the next one was read.
  bool read_owed(const Stream& in);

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
  bool read_until(const Stream& in, Until until);
  // Takes every whole record from buf_, their lines on stdout unless `quiet`. False on a
  // record that is no valid result (reported).
  bool take_records(bool quiet);
  // Takes the query reply of `length` bytes at buf_[at] (its header included). False on one
  // that answers no query or cannot be used (reported).
  bool take_reply_record(size_t at, uint32_t length);

  // Where an entry's result counts: a file, a directory or link, an attribute record.
  enum class Counted { kFile, kEntry, kXattrs };
  struct Waiting {
    std::string name;
    std::shared_ptr<SplitFile> split;  // a range of this file
    Counted counted;
  };
  const ConnectionScope scope_;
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
