// One connection worker: connects, optionally opens the UDP channel, sends the items it pops
// from the shared queue (in batches, or one by one over the channel) and ends with DONE.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "client/batch_sender.h"
#include "client/client.h"
#include "client/connection.h"
#include "client/mirror.h"
#include "common/entry_format.h"
#include "common/net_address.h"
#include "common/query_format.h"
#include "common/tls.h"
#include "common/work_queue.h"

namespace korrin {

// Files and content bytes sent by all workers: raised only by atomic additions, by the batch
// and UDP senders as files go out (or the server skips them), read by the progress line while
// the workers run and by the driver after every worker has been joined.
extern std::atomic<uint64_t> g_files_sent;
extern std::atomic<uint64_t> g_bytes_sent;
// Files sent in batches on base-protocol connections whose end the receiver did not confirm:
// they count as failed, and are taken out of g_files_sent (and their bytes out of
// g_bytes_sent) by the worker once its connection is over. Read by the driver after the joins.
extern std::atomic<uint64_t> g_files_unconfirmed;

// Whether the receiver speaks the extensions. The first worker to connect offers them
// (kExtProbing) while the others wait for its answer; then the state is kExtOn or kExtOff for
// the rest of the run, so that a base receiver costs one closed connection, not one per
// worker. A failed probe puts kExtUnknown back for the next worker to try. Reset by
// run_client; read and changed by the workers, which wait on it (atomic wait/notify).
enum : int { kExtUnknown, kExtProbing, kExtOn, kExtOff };
extern std::atomic<int> g_ext_state;

// The workers of the run that have not finished sending their files yet, and those whose
// connection is not over yet; both set to the number of workers by run_client before any
// starts. The worker that finishes its files last sends the tree's entries (directories and
// links) on its own connection, once every other connection is over: by then every file of
// the run is in place, and no later rename changes a directory's time. Each worker lowers
// each count once, whichever way it ends (a worker that ends early may leave no one to send
// the entries; its run fails anyway); the last one waits on g_workers_open (atomic wait).
extern std::atomic<int> g_workers_sending;
extern std::atomic<int> g_workers_open;
// Set by a worker whose connection or files failed, before it lowers g_workers_open, and by
// run_client for a worker that never ran: the last worker deletes nothing then (--delete).
extern std::atomic<bool> g_workers_failed;

class Worker {
 public:
  // `opts`, `queue`, `server`, `entries` and `tls` must outlive the worker. `server` is every
  // address of opts.host with opts.port, in the order they are tried; `index` names the worker
  // in its "[thread %d]" lines. `entries` (ordered as ScanArgs::entries) are the tree's
  // directories and links, to be sent by the last worker when CAP_META is agreed; read only
  // once the queue is finished. Null when none are to be sent. `tls`, when given, makes every
  // connection TLS over the socket.
  Worker(const ClientOptions& opts, int index, WorkQueue* queue,
         const std::vector<NetAddress>& server, const std::vector<EntryFields>* entries = nullptr,
         const TlsContext* tls = nullptr)
      : opts_(opts), index_(index), queue_(queue), server_(server), entries_(entries),
        tls_(tls) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The worker's whole connection, run once on a thread of its own: connect (each address in
  // turn), run the TLS handshake when there is a secret, and send the options, agree the
  // extensions (unless opts.plain or opts.udp; a receiver that closes the connection at the
  // greeting is connected to again in the base protocol, with one notice on stderr for the
  // run), open the UDP channel when asked to, pop and send until the queue is finished and
  // empty, write DONE and wait for the server to close (confirm_end_of_session; in the base
  // protocol a connection whose end is not confirmed fails, and its batch files count as
  // failed: g_files_unconfirmed). A failure before the first pop ends it at once and leaves the
  // items to the other workers. The last worker to finish its files sends the entries (see
  // g_workers_sending), and with --delete the prune records, before DONE.
  // A connection on which nothing could be sent or received for opts.timeout_s seconds fails
  // with a line saying so. Every way out closes the sockets.
  void run();

  // False once the connection or any file it took failed (each reported). Read after run()
  // has returned.
  bool ok() const { return ok_; }

  // With --delete: what the source holds, for the prune records the last worker sends after
  // the links and before the directories (mirror.h). Must outlive the worker; set before run().
  void set_mirror(const MirrorPlan* plan) { mirror_ = plan; }

  // ScanArgs::link_copies: the other names of files with more than one, which the last worker
  // sends as files when its connection did not agree CAP_HARDLINK (the hard-link entries among
  // `entries` then stay unsent). Read only once the queue is finished; must outlive the
  // worker; set before run().
  void set_link_copies(const WorkItems* copies) { link_copies_ = copies; }

 private:
  bool converse();
  bool connect_tcp();
  bool open_connection();
  bool send_over_udp();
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
  // Pops the next item by this connection's rules (PopRules): ranges only with CAP_RANGES,
  // large files held while they may still be cut into ranges.
  std::unique_ptr<WorkItem> pop();
  // Releases the hold of `item`, if it has one.
  void release(WorkItem* item);
  // True when `item` goes in ranges over the connections: CAP_RANGES agreed, more than one
  // connection, a whole file of at least opts.range_min bytes.
  bool splittable(const WorkItem& item) const;
  // True when `item` goes alone (CAP_RESUME): it holds at least opts.big_min_size bytes, or it
  // has holes and they can travel as such (CAP_SPARSE).
  bool goes_alone(const WorkItem& item) const;
  // Cuts `item` into ranges, puts all but the first at the front of the queue for the other
  // workers, releases the item's hold and returns the first, which this worker sends; null
  // (hold released too) when the file does not make two ranges.
  std::unique_ptr<WorkItem> split_and_share(WorkItem* item);
  bool send_query(const QueryGroup& g);
  // Sends the files of `g` that the verdicts do not call current, and counts the others: with
  // CAP_RESUME those that goes_alone() names, or with a partial file on the receiver, alone
  // (after the others), from where the partial file lets them resume.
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
  // Sends every item of `link_copies_` as a file (in batches, large ones alone with
  // CAP_RESUME), with one notice line when -H was asked for. False when the stream is out of
  // step.
  bool send_link_copies();
  // The prune records of the run (send_prunes); false when the stream is out of step.
  bool mirror_tree();
  // Pops every item and sends none: a dry run of --delete changes nothing on the receiver.
  void drop_items();
  // Reads the results that have arrived, without waiting. False (noted) when the connection
  // failed or sent something that is no expected result.
  bool take_results();

  const ClientOptions& opts_;
  const int index_;
  WorkQueue* const queue_;
  const std::vector<NetAddress>& server_;
  const std::vector<EntryFields>* const entries_;
  const TlsContext* const tls_;
  const MirrorPlan* mirror_ = nullptr;
  const WorkItems* link_copies_ = nullptr;
  bool counted_sending_ = false;  // this worker has lowered g_workers_sending
  int holds_ = 0;  // items this worker popped with a hold and has not released
  Connection conn_;
  BatchBuffers buffers_;  // kept across batches: this worker's alone
  bool ok_ = true;
};

}  // namespace korrin
