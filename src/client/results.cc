#include "client/results.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <sys/socket.h>

#include "common/io.h"
#include "common/wire.h"

namespace korrin {

std::atomic<uint64_t> g_results_stored{0};
std::atomic<uint64_t> g_results_current{0};
std::atomic<uint64_t> g_results_failed{0};
std::atomic<bool> g_results_agreed{false};
std::atomic<uint64_t> g_resumed_files{0};
std::atomic<uint64_t> g_resumed_bytes{0};

bool ResultReader::take_records(bool quiet, int thread_index) {
  size_t at = 0;
  while (buf_.size() - at >= sizeof(ExtHeader)) {
    ExtHeader h;
    memcpy(&h, buf_.data() + at, sizeof h);
    // Bounds the bytes a record may make us wait for and keep.
    if (h.magic != MAGIC_RESULT || h.length < RESULT_FIXED_LENGTH ||
        h.length > RESULT_FIXED_LENGTH + RESULT_REASON_MAX) {
      errorf("[thread %d] Not a result record from the server (magic 0x%08x, %u bytes)\n",
             thread_index, h.magic, h.length);
      return false;
    }
    if (buf_.size() - at < sizeof h + h.length) break;
    ResultRecord rec;
    memcpy(&rec, buf_.data() + at, sizeof rec);
    std::string reason = buf_.substr(at + sizeof rec, h.length - RESULT_FIXED_LENGTH);
    at += sizeof h + h.length;
    auto it = waiting_.find(rec.seq);
    if (it == waiting_.end() || rec.status < RESULT_STORED || rec.status > RESULT_FAILED) {
      errorf("[thread %d] Result for no entry that waits for one (entry %" PRIu64
             ", status %u)\n",
             thread_index, rec.seq, rec.status);
      return false;
    }
    if (rec.status == RESULT_STORED) {
      g_results_stored.fetch_add(1);
    } else if (rec.status == RESULT_CURRENT) {
      g_results_current.fetch_add(1);
      if (!quiet) outf("[thread] Already current: %s\n", it->second.c_str());
    } else {
      g_results_failed.fetch_add(1);
      any_failed_ = true;
      errorf("[thread %d] Failed on the receiver: %s: %s\n", thread_index, it->second.c_str(),
             reason.empty() ? "no reason given" : reason.c_str());
    }
    waiting_.erase(it);
  }
  buf_.erase(0, at);
  return true;
}

bool ResultReader::read(const Stream& in, bool until_all, bool quiet, int thread_index) {
  char chunk[16384];
  while (!until_all || !waiting_.empty()) {
    int64_t n = until_all ? in.read_some(chunk, sizeof chunk)
                          : in.read_available(chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing more yet; while waiting for all, the socket's own time-out ran out (errno
      // stays EAGAIN for the caller to tell).
      if (!until_all) return true;
      return false;
    }
    if (n <= 0) {
      if (n < 0 && in.tls() != nullptr && !in.tls()->failure().empty()) {
        // The server refused what we sent (a record altered on the way) with an alert.
        errorf("[thread %d] TLS: the server ended the connection: %s\n", thread_index,
               in.tls()->failure().c_str());
      } else if (n < 0) {
        report("read results", "thread " + std::to_string(thread_index));
      }
      errorf("[thread %d] Connection ended with %zu results missing\n", thread_index,
             waiting_.size());
      errno = ECONNRESET;
      return false;
    }
    buf_.append(chunk, size_t(n));
    if (!take_records(quiet, thread_index)) {
      errno = EPROTO;
      return false;
    }
  }
  return true;
}

}  // namespace korrin
