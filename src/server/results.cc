#include "server/results.h"

#include <errno.h>
#include <sys/socket.h>

#include <algorithm>

#include "common/io.h"
#include "common/wire.h"

namespace korrin {

namespace {

// Results queued beyond this (1 MiB, some 40000 results) make the session wait until the
// client reads them; below it, a client busy writing a batch is never waited for. Our client
// reads results after every batch, so the bound is never reached with it.
constexpr size_t RESULT_BACKLOG_MAX = size_t(1) << 20;

// Results queued up to this (16 KiB, some 800) wait for the next send_queued() or pump(): a
// write per result would cost a system call per file.
constexpr size_t RESULT_POST_SEND = size_t(16) << 10;

}  // namespace

void ResultSink::post(uint64_t seq, uint32_t status, std::string_view reason) {
  reason = reason.substr(0, RESULT_REASON_MAX);
  ResultRecord rec{MAGIC_RESULT, uint32_t(RESULT_FIXED_LENGTH + reason.size()), seq, status};
  std::lock_guard<std::mutex> guard(lock_);
  if (broken_) return;
  queued_.append(reinterpret_cast<const char*>(&rec), sizeof rec);
  queued_.append(reason);
  send_if_many_locked();
}

void ResultSink::post_record(std::string_view record) {
  std::lock_guard<std::mutex> guard(lock_);
  if (broken_) return;
  queued_.append(record);
  send_if_many_locked();
}

void ResultSink::send_if_many_locked() {
  // Sent with the others of its group or command (send_queued, pump), in one write, unless
  // many wait already.
  if (!writing_ && queued_.size() >= RESULT_POST_SEND && out_.tls() == nullptr) {
    try_send_locked();
  }
}

void ResultSink::send_queued() {
  if (out_.tls() != nullptr) return;  // written by the session's thread alone
  std::lock_guard<std::mutex> guard(lock_);
  if (!broken_ && !writing_) try_send_locked();
}

void ResultSink::try_send_locked() {
  size_t sent = 0;
  while (sent < queued_.size()) {
    ssize_t n = ::send(out_.fd(), queued_.data() + sent, queued_.size() - sent,
                       MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += size_t(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // EAGAIN: the rest waits for the session's thread. Any other error: the connection is
      // gone, and the session learns it from its own reads.
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) broken_ = true;
      break;
    }
  }
  queued_.erase(0, sent);
  if (broken_) queued_.clear();
}

void ResultSink::send_all(std::unique_lock<std::mutex>& guard) {
  while (!queued_.empty() && !broken_ && !writing_) {
    std::string out;
    out.swap(queued_);
    writing_ = true;
    guard.unlock();
    const bool ok = out_.writen(out.data(), out.size()) == int64_t(out.size());
    guard.lock();
    writing_ = false;
    if (!ok) broken_ = true;
  }
  if (broken_) queued_.clear();
}

void ResultSink::pump() {
  std::unique_lock<std::mutex> guard(lock_);
  if (broken_ || writing_) return;
  if (out_.tls() != nullptr) {
    send_all(guard);
    return;
  }
  try_send_locked();
  if (queued_.size() > RESULT_BACKLOG_MAX) send_all(guard);
}

void ResultSink::flush() {
  std::unique_lock<std::mutex> guard(lock_);
  send_all(guard);
}

}  // namespace korrin
