// The result records of one session (CAP_RESULTS): what became of each entry, written to the
// client as entries reach their final state, from the session's thread (refused, failed,
// current) and from the flusher's (stored, once renamed), a group's or a command's together.
// Writing never blocks the flusher:
// a record the socket cannot take at once waits here for the session's thread, which writes
// it between commands and, at the end of the session, waits until everything is written. Over
// TLS only the session's thread writes, as one TLS connection is used by one thread at a time:
// the flusher's results then wait for the end of the command being read.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "common/tls.h"

namespace korrin {

class ResultSink {
 public:
  // Writes to the connection `out`, which it does not own and which must outlive it.
  explicit ResultSink(const Stream& out) : out_(out) {}
  ResultSink(const ResultSink&) = delete;
  ResultSink& operator=(const ResultSink&) = delete;

  // Queues the result of entry `seq` (RESULT_*; `reason` cut to RESULT_REASON_MAX bytes). It
  // is written by the next send_queued() or pump(), or at once when many are queued.
  // Thread-safe.
  void post(uint64_t seq, uint32_t status, std::string_view reason = {});

  // Queues a whole record of another kind (a query's or a prune's reply), in order with the
  // results.
  // Thread-safe.
  void post_record(std::string_view record);

  // Writes what the socket takes of the queued results without waiting; nothing over TLS.
  // Thread-safe; the flusher calls it once per group.
  void send_queued();

  // Writes what the socket takes without waiting, and waits only while more than
  // RESULT_BACKLOG_MAX bytes are queued: a client that reads no result then slows its own
  // session, not the flusher. Over TLS writes everything queued (our client reads its results
  // after every batch, so that never waits on it for long). Called by the session's thread
  // between commands.
  void pump();

  // Writes everything queued, waiting as long as it takes. Called by the session's thread
  // once every entry has its result. A connection that failed drops what is queued.
  void flush();

 private:
  // Writes what is queued, without waiting, once much is queued. Needs lock_.
  void send_if_many_locked();
  // Writes from queued_ without waiting while the socket takes it. Needs lock_.
  void try_send_locked();
  // Writes everything queued, waiting; lock_ is released while the socket is written.
  void send_all(std::unique_lock<std::mutex>& guard);

  const Stream out_;
  std::mutex lock_;       // guards queued_, writing_ and broken_
  std::string queued_;    // records, or the rest of one, not written yet, in order
  bool writing_ = false;  // the session's thread is writing outside the lock
  bool broken_ = false;   // the connection failed: nothing more is written
};

}  // namespace korrin
