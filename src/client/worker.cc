#include "client/worker.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "client/udp_sender.h"
#include "common/io.h"
#include "common/outcome.h"
#include "common/wire.h"

namespace korrin {

std::atomic<uint64_t> g_files_sent{0};
std::atomic<uint64_t> g_bytes_sent{0};

namespace {

// Batches get no answer, so the server may still be storing the last files when the DONE
// record goes out. It closes the connection once the session is over: waiting for that makes
// the end of the run mean that the server has dealt with every file sent on this connection.
// Returns false only when the wait ran out of time (noted on the connection); a connection
// that breaks instead is over just as well.
bool wait_for_server_close(Connection& conn) {
  shutdown(conn.tcp.get(), SHUT_WR);
  char buf[256];
  while (true) {
    ssize_t r = read(conn.tcp.get(), buf, sizeof buf);
    if (r == 0) return true;
    if (r < 0 && errno != EINTR) return !conn.note_failure();
  }
}

}  // namespace

// Connects and sends the connection options. Returns false (reported) when the connection
// cannot be used.
bool Worker::open_connection() {
  conn_.peer = peer_label(opts_.host, opts_.port);
  conn_.timeout_s = opts_.timeout_s;
  if (!connect_first(server_, &conn_)) return false;
  ConnOptions options{opts_.raw ? MAGIC_RAW : MAGIC_SYNC, opts_.compress ? 1u : 0u};
  if (conn_.write_all(&options, sizeof options) != int64_t(sizeof options)) {
    report("write conn options", conn_.peer);
    return false;
  }
  outf("[thread %d] TCP connected to %s (mode=%s, compress=%s)\n", index_, conn_.peer.c_str(),
       opts_.raw ? "raw" : "sync", opts_.compress ? "LZ4" : "none");
  return true;
}

// Sends every item as one exchange on the UDP data channel. Returns false when the stream is
// out of step and nothing more may be written on the connection.
bool Worker::send_over_udp() {
  while (auto item = wq_pop(queue_)) {
    Outcome r = send_file_over_udp(conn_, opts_, *item);
    if (r == Outcome::kDone) continue;
    errorf("[thread %d] UDP send failed for %s\n", index_, item->name.c_str());
    ok_ = false;
    // Items not popped yet stay in the queue for the other workers.
    if (r == Outcome::kEndConnection) return false;
  }
  return true;
}

// Sends the items in batches of BATCH_MAX_FILES. Returns false when a batch broke the stream.
bool Worker::send_in_batches() {
  std::vector<std::unique_ptr<WorkItem>> batch;
  batch.reserve(BATCH_MAX_FILES);
  bool more = true;
  while (more) {
    auto item = wq_pop(queue_);
    more = item != nullptr;
    if (more) batch.push_back(std::move(item));
    bool full = batch.size() == BATCH_MAX_FILES;
    if (!full && (more || batch.empty())) continue;

    Outcome r = send_batch_files(conn_, opts_, &buffers_, batch);
    batch.clear();
    if (r == Outcome::kDone) continue;
    errorf(full ? "[thread %d] Batch send failed\n" : "[thread %d] Final batch send failed\n",
           index_);
    ok_ = false;
    if (r == Outcome::kEndConnection) return false;
  }
  return true;
}

// Everything the connection carries, from connecting to DONE. Returns true when the
// connection ended normally with DONE.
bool Worker::converse() {
  // Connected only once the walk of the source has found something to send (or is over): a
  // long walk must not hold an idle connection that the server ends after its time-out.
  wq_wait_ready(queue_);
  if (!open_connection()) {
    ok_ = false;
    return false;
  }
  if (opts_.udp && open_udp_channel(conn_, conn_.server) == UdpOpen::kFailed) {
    ok_ = false;
    return false;
  }
  const bool in_step = conn_.udp_active ? send_over_udp() : send_in_batches();
  // After a broken batch or file the server would read the DONE record as file content: end
  // the connection without it.
  if (!in_step) return false;

  DoneRecord done{};
  done.magic = MAGIC_DONE;
  if (conn_.write_all(&done, sizeof done) == int64_t(sizeof done)) {
    return wait_for_server_close(conn_);
  }
  // A server that closed first has ended the session as well; one that took nothing for the
  // whole time-out has not.
  return !conn_.timed_out;
}

void Worker::run() {
  const bool done = converse();
  // The connection ends now on every way out, not when the driver destroys the worker.
  conn_.udp.reset();
  conn_.tcp.reset();
  if (conn_.timed_out) {
    ok_ = false;
    errorf("[thread %d] Connection to %s timed out: nothing could be sent or received for %d s\n",
           index_, conn_.peer.c_str(), conn_.timeout_s);
  }
  if (done) outf("[thread %d] Done.\n", index_);
}

}  // namespace korrin
