// One connection worker: connects, optionally opens the UDP channel, sends the items it pops
// from the shared queue (in batches, or one by one over the channel) and ends with DONE.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "client/batch_sender.h"
#include "client/client.h"
#include "client/connection.h"
#include "common/net_address.h"
#include "common/work_queue.h"

namespace korrin {

// Files and content bytes sent by all workers: raised only by atomic additions, by the batch
// and UDP senders as files go out (or the server skips them), read by the progress line while
// the workers run and by the driver after every worker has been joined.
extern std::atomic<uint64_t> g_files_sent;
extern std::atomic<uint64_t> g_bytes_sent;

// Whether the receiver speaks the extensions. The first worker to connect offers them
// (kExtProbing) while the others wait for its answer; then the state is kExtOn or kExtOff for
// the rest of the run, so that a base receiver costs one closed connection, not one per
// worker. A failed probe puts kExtUnknown back for the next worker to try. Reset by
// run_client; read and changed by the workers, which wait on it (atomic wait/notify).
enum : int { kExtUnknown, kExtProbing, kExtOn, kExtOff };
extern std::atomic<int> g_ext_state;

class Worker {
 public:
  // `opts`, `queue` and `server` must outlive the worker. `server` is every address of
  // opts.host with opts.port, in the order they are tried; `index` names the worker in its
  // "[thread %d]" lines.
  Worker(const ClientOptions& opts, int index, WorkQueue* queue,
         const std::vector<NetAddress>& server)
      : opts_(opts), index_(index), queue_(queue), server_(server) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The worker's whole connection, run once on a thread of its own: connect (each address in
  // turn) and send the options, agree the extensions (unless opts.plain or opts.udp; a
  // receiver that closes the connection at the greeting is connected to again in the base
  // protocol, with one notice on stderr for the run), open the UDP channel when asked to, pop
  // and send until the queue is finished and empty, write DONE and wait for the server to
  // close. A failure before the first pop ends it at once and leaves the items to the other
  // workers. A connection on which nothing could be sent or received for opts.timeout_s
  // seconds fails with a line saying so. Every way out closes the sockets.
  void run();

  // False once the connection or any file it took failed (each reported). Read after run()
  // has returned.
  bool ok() const { return ok_; }

 private:
  bool converse();
  bool connect_tcp();
  bool open_connection();
  bool send_over_udp();
  bool send_in_batches();

  const ClientOptions& opts_;
  const int index_;
  WorkQueue* const queue_;
  const std::vector<NetAddress>& server_;
  Connection conn_;
  BatchBuffers buffers_;  // kept across batches: this worker's alone
  bool ok_ = true;
};

}  // namespace korrin
