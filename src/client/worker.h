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
#include "common/tls.h"
#include "common/work_queue.h"

namespace korrin {

// Files and content bytes sent by all workers: raised only by atomic additions, by the batch
// and UDP senders as files go out (or the server skips them), read by the progress line while
// the workers run and by the driver after every worker has been joined.
extern std::atomic<uint64_t> g_files_sent;
extern std::atomic<uint64_t> g_bytes_sent;

class Worker {
 public:
  // `opts`, `queue`, `server` and `tls` must outlive the worker. `server` is every address of
  // opts.host with opts.port, in the order they are tried; `index` names the worker in its
  // "[thread %d]" lines; `tls`, when given, makes every connection TLS over the socket.
  Worker(const ClientOptions& opts, int index, WorkQueue* queue,
         const std::vector<NetAddress>& server, const TlsContext* tls = nullptr)
      : opts_(opts), index_(index), queue_(queue), server_(server), tls_(tls) {}
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // The worker's whole connection, run once on a thread of its own: connect (each address in
  // turn), run the TLS handshake when there is a secret, send the options, open the UDP channel
  // when asked to, pop and send until the queue is finished and empty, write DONE and wait for
  // the server to close. A failure before the first pop ends it at once and leaves the items to
  // the other workers. A connection on which nothing could be sent or received for
  // opts.timeout_s seconds fails with a line saying so. Every way out closes the sockets.
  void run();

  // False once the connection or any file it took failed (each reported). Read after run()
  // has returned.
  bool ok() const { return ok_; }

 private:
  bool converse();
  bool open_connection();
  bool send_over_udp();
  bool send_in_batches();

  const ClientOptions& opts_;
  const int index_;
  WorkQueue* const queue_;
  const std::vector<NetAddress>& server_;
  const TlsContext* const tls_;
  Connection conn_;
  BatchBuffers buffers_;  // kept across batches: this worker's alone
  bool ok_ = true;
};

}  // namespace korrin
