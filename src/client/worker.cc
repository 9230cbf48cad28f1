#include "client/worker.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdio.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <memory>
#include <string>
#include <vector>

#include "client/batch_sender.h"
#include "client/connection.h"
#include "client/udp_sender.h"
#include "common/io.h"
#include "common/wire.h"

namespace korrin {

std::atomic<uint64_t> g_files_sent{0};
std::atomic<uint64_t> g_bytes_sent{0};
std::atomic<bool> g_quiet{false};

namespace {

// Connects and sends the connection options. Returns false (reported) when the connection
// cannot be used.
bool open_connection(const WorkerArgs& args, Connection* conn) {
  const std::string peer = args.host + ":" + std::to_string(args.port);
  conn->tcp.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!conn->tcp.valid()) {
    report("socket");
    return false;
  }
  tune_tcp_socket(conn->tcp.get());
  int one = 1;
  setsockopt(conn->tcp.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);

  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(args.port));
  addr.sin_addr.s_addr = args.server_addr_be;
  if (connect(conn->tcp.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    report("connect", peer);
    return false;
  }
  ConnOptions options{args.raw ? MAGIC_RAW : MAGIC_SYNC, args.compress ? 1u : 0u};
  if (writen(conn->tcp.get(), &options, sizeof options) != int64_t(sizeof options)) {
    report("write conn options", peer);
    return false;
  }
  printf("[thread %d] TCP connected to %s:%d (mode=%s, compress=%s)\n", args.index,
         args.host.c_str(), args.port, args.raw ? "raw" : "sync", args.compress ? "LZ4" : "none");
  return true;
}

// Sends every item as one exchange on the UDP data channel. Returns false when the stream is
// out of step and nothing more may be written on the connection.
bool send_over_udp(WorkerArgs* args, Connection& conn) {
  while (auto item = wq_pop(args->queue)) {
    UdpFileResult r = send_file_over_udp(conn, *item);
    if (r == UdpFileResult::kSent) continue;
    errorf("[thread %d] UDP send failed for %s\n", args->index, item->name.c_str());
    args->status = -1;
    // Items not popped yet stay in the queue for the other workers.
    if (r == UdpFileResult::kEndConnection) return false;
  }
  return true;
}

// Sends the items in batches of BATCH_MAX_FILES. Returns false when a batch broke the stream.
bool send_in_batches(WorkerArgs* args, Connection& conn) {
  std::vector<std::unique_ptr<WorkItem>> batch;
  batch.reserve(BATCH_MAX_FILES);
  bool more = true;
  while (more) {
    auto item = wq_pop(args->queue);
    more = item != nullptr;
    if (more) batch.push_back(std::move(item));
    bool full = batch.size() == BATCH_MAX_FILES;
    if (!full && (more || batch.empty())) continue;

    BatchStatus status = send_batch_files(conn, batch);
    batch.clear();
    if (status == BatchStatus::kSent) continue;
    errorf(full ? "[thread %d] Batch send failed\n" : "[thread %d] Final batch send failed\n",
           args->index);
    args->status = -1;
    if (status == BatchStatus::kStreamBroken) return false;
  }
  return true;
}

// Batches get no answer, so the server may still be storing the last files when the DONE
// record goes out. It closes the connection once the session is over: waiting for that makes
// the end of the run mean that the server has dealt with every file sent on this connection.
void wait_for_server_close(int sock) {
  shutdown(sock, SHUT_WR);
  char buf[256];
  while (true) {
    ssize_t r = read(sock, buf, sizeof buf);
    if (r == 0 || (r < 0 && errno != EINTR)) return;
  }
}

}  // namespace

void worker_thread(WorkerArgs* args) {
  Connection conn;
  conn.index = args->index;
  conn.raw = args->raw;
  conn.compress = args->compress;
  conn.server_addr_be = args->server_addr_be;
  if (!open_connection(*args, &conn)) {
    args->status = -1;
    return;
  }
  if (args->udp) {
    switch (open_udp_channel(conn)) {
      case UdpOpen::kFailed:
        args->status = -1;
        return;
      case UdpOpen::kRefused:
        conn.udp_active = false;
        break;
      case UdpOpen::kReady:
        conn.udp_active = true;
        break;
    }
  }
  bool in_step = conn.udp_active ? send_over_udp(args, conn) : send_in_batches(args, conn);
  // After a broken batch the server would read the DONE record as file content: end the
  // connection without it.
  if (!in_step) return;

  DoneRecord done{};
  done.magic = MAGIC_DONE;
  if (writen(conn.tcp.get(), &done, sizeof done) == int64_t(sizeof done)) {
    wait_for_server_close(conn.tcp.get());
  }
  conn.udp.reset();
  conn.tcp.reset();
  printf("[thread %d] Done.\n", args->index);
}

}  // namespace korrin
