// One connection worker: connects, optionally opens the UDP channel, sends the items it pops
// from the shared queue (in batches, or one by one over the channel) and ends with DONE.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "client/batch_sender.h"
#include "client/connection.h"
#include "client/mirror.h"
#include "client/options.h"
#include "client/ranges.h"
#include "client/run_state.h"
#include "client/scanner.h"
#include "client/work_queue.h"
#include "common/entry_format.h"
#include "common/net_address.h"
#include "common/query_format.h"
#include "common/tls.h"

namespace korrin {

// What every worker of a run shares, all of it outliving the workers. `server` is every
// address of opts.host with opts.port, in the order they are tried; `cc` the congestion
// control each connection asks for (empty: the kernel's default). `entries` (ordered as
// ScanArgs::entries) are the tree's directories and links, to be sent by the last worker when
// CAP_META is agreed; read only once the queue is finished; null when none are to be sent.
// `tls`, when given, makes every connection TLS over the socket. `mirror`, with --delete,
// what the source holds, for the prune records the last worker sends after the links and
// before the directories (mirror.h).
struct WorkerContext {
  const ClientOptions& opts;
  RunState* run;
  std::string cc;
  WorkQueue* queue;
  const std::vector<NetAddress>& server;
  const std::vector<EntryFields>* entries = nullptr;
  const TlsContext* tls = nullptr;
  const MirrorPlan* mirror = nullptr;
  // ScanArgs::link_copies: the other names of files with more than one, which the last worker
  // sends as files when its connection did not agree CAP_HARDLINK (the hard-link entries among
  // `entries` then stay unsent). Read only once the queue is finished.
  const WorkItems* link_copies = nullptr;
  // ScanArgs::xattr_targets (--xattrs): the entries whose extended attributes the last worker
  // sends after the directories, when its connection agreed CAP_XATTRS (the link copies too,
  // without CAP_HARDLINK). Read only once the queue is finished; null without --xattrs.
  const std::vector<XattrTarget>* xattr_targets = nullptr;
};

class Worker {
 public:
  // `index` names the worker and its connection in their "[thread %d]" lines.
  Worker(const WorkerContext& context, int index)
      : ctx_(context),
        opts_(ctx_.opts),
        run_(*ctx_.run),
        index_(index),
        queue_(ctx_.queue),
        entries_(ctx_.entries),
        conn_(ConnectionScope{ctx_.run, index, ctx_.opts.quiet}) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The worker's whole connection, run once on a thread of its own: connect (each address in
  // turn), run the TLS handshake when there is a secret, and send the options, agree the
  // extensions (unless opts.plain or opts.udp; a receiver that closes the connection at the
  // greeting is connected to again in the base protocol, with one notice on stderr for the
  // run), open the UDP channel when asked to, pop and send until the queue is finished and
  // empty, write DONE and wait for the server to close (confirm_end_of_session; in the base
  // protocol a connection whose end is not confirmed fails, and its batch files count as
  // failed: RunState::files_unconfirmed). A failure before the first pop ends it at once and leaves
  // the items to the other workers. The last worker to finish its files sends the entries (see
  // RunState::workers_sending), and with --delete the prune records, before DONE.
  // A connection on which nothing could be sent or received for opts.timeout_s seconds fails
  // with a line saying so. Every way out closes the sockets.
  void run();

  // False once the connection or any file it took failed (each reported). Read after run()
  // has returned.
  bool ok() const { return ok_; }

 private:
  bool converse();
  bool connect_tcp();
  bool open_connection();
  bool send_over_udp();
  // On an extended connection with the UDP channel open: true when `item` goes over the
  // channel (opts.udp_min_size bytes or more) rather than in a batch or alone on TCP.
  bool goes_over_udp(const WorkItem& item) const;
  // Sends `item` over the UDP channel of an extended connection, once the server owes nothing
  // on it. Returns false when nothing more may be written on the connection.
  bool send_udp_file(const WorkItem& item);
  bool send_in_batches();
  // A group of files asked about in one query, smallest first, and their bytes.
  struct QueryGroup {
    std::vector<std::unique_ptr<WorkItem>> items;
    uint64_t bytes = 0;
  };
  // With CAP_SKIP: asks the receiver about each group of files before sending it, with several
  // queries outstanding, and sends only the files it does not have. Returns false when the
  // stream is out of step.
  bool send_with_queries();
  // Pops the next group: up to BATCH_MAX_FILES files, fewer once they hold GROUP_BYTES or
  // after a file popped with a hold (its query goes at once). Ranges of files, which are not
  // asked about, go to *ranges instead. False when neither got anything: the queue is finished
  // and holds nothing this worker may take.
  bool pop_group(QueryGroup* g, std::vector<std::unique_ptr<WorkItem>>* ranges);
  // What decides the routes of this connection's items (ranges.h), once it is open.
  SendRules send_rules() const;
  // Pops the next item by this connection's rules (pop_rules): ranges only with CAP_RANGES,
  // large files held while they may still be cut into ranges.
  std::unique_ptr<WorkItem> pop();
  // Sends `item` (no query asked about it) by `route`, not kBatch's gathering: in ranges, alone
  // or in a batch of its own; releases its hold. False when the stream is out of step.
  bool send_routed(std::unique_ptr<WorkItem> item, Route route);
  // Releases the hold of `item`, if it has one.
  void release(WorkItem* item);
  // Cuts `item` into ranges, puts all but the first at the front of the queue for the other
  // workers, releases the item's hold and returns the first, which this worker sends; null
  // (hold released too) when the file does not make two ranges.
  std::unique_ptr<WorkItem> split_and_share(WorkItem* item);
  bool send_query(const QueryGroup& g);
  // Sends the files of `g` that the verdicts do not call current, and counts the others: with
  // the route (route_of) each takes: alone after the others (a file with a partial file on the
  // receiver from where it lets it resume), in ranges, or in a batch.
  // With CAP_DELTA, files of at least opts.delta_min bytes with VERDICT_DELTA go last, each as
  // a delta of the receiver's copy (send_changed); a VERDICT_DELTA of a smaller file counts as
  // VERDICT_SEND.
  bool send_answered(QueryGroup* g, std::vector<QueryVerdict> verdicts);
  // Sends `item` as a delta of the receiver's copy of `copy_size` bytes, or whole (in ranges
  // where it may) when the delta's probe says so; releases its hold. False when the stream is
  // out of step.
  bool send_changed(WorkItem* item, uint64_t copy_size);
  // Sends `batch` (full: BATCH_MAX_FILES items, more may follow) and empties it, then takes
  // the results that arrived. False when the stream is out of step.
  bool send_batch(std::vector<std::unique_ptr<WorkItem>>* batch, bool full);
  // Sends `item` alone as a large file from `offset` (`prefix`: see send_big_file), then takes
  // the results that arrived. False when the stream is out of step.
  bool send_alone(const WorkItem& item, uint64_t offset, ContentHash* prefix);
  // Writes the entry records [from, to) of `entries_`.
  bool send_entries(size_t from, size_t to);
  // Sends every item of ctx_.link_copies as a file (in batches, or alone as route_of says, never
  // cut), with one notice line when -H was asked for. False when the stream is out of step.
  bool send_link_copies();
  // Reads and writes the attribute record of every ctx_.xattr_targets entry (and link copy
  // sent as a file), each numbered for its result; an entry whose attributes cannot be read
  // fails (reported) and gets none. One line on stderr names the first attribute left out.
  // False when a write failed: the stream is out of step.
  bool send_xattrs();
  // The prune records of the run (send_prunes); false when the stream is out of step.
  bool mirror_tree();
  // Pops every item and sends none: a dry run of --delete changes nothing on the receiver.
  void drop_items();
  // Reads the results that have arrived, without waiting. False (noted) when the connection
  // failed or sent something that is no expected result.
  bool take_results();

  const WorkerContext ctx_;
  const ClientOptions& opts_;
  RunState& run_;
  const int index_;
  WorkQueue* const queue_;
  const std::vector<EntryFields>* const entries_;
  bool counted_sending_ = false;  // this worker has lowered run_.workers_sending
  int holds_ = 0;  // items this worker popped with a hold and has not released
  Connection conn_;
  BatchBuffers buffers_;  // kept across batches: this worker's alone
  bool ok_ = true;
};

}  // namespace korrin
