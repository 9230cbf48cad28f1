// A test peer for the extensions: one session of our server run in this process on one end of
// a socket pair, with the test as the client on the other end, and the extension records such
// a client writes and reads (greeting, result records); the base records are peer_util.h's.
#pragma once

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#include "common/content_hash.h"
#include "common/io.h"
#include "common/wire.h"
#include "server/destination.h"
#include "server/flusher.h"
#include "server/session.h"
#include "test_util.h"

namespace korrin::test {

inline std::string hello(uint32_t caps, uint32_t version = EXT_VERSION, std::string extra = "") {
  HelloRecord h{MAGIC_HELLO, uint32_t(HELLO_LENGTH + extra.size()), version, caps};
  return bytes_of(h) + extra;
}

inline std::string result(uint64_t seq, uint32_t status, const std::string& reason = "") {
  return bytes_of(ResultRecord{MAGIC_RESULT, uint32_t(RESULT_FIXED_LENGTH + reason.size()), seq,
                               status}) +
         reason;
}

// Splits a stream of result records into entry number -> (status, reason); fails the test on
// anything else, and on two results for one entry.
inline std::map<uint64_t, std::pair<uint32_t, std::string>> parse_results(const std::string& s) {
  std::map<uint64_t, std::pair<uint32_t, std::string>> out;
  size_t at = 0;
  while (at + sizeof(ResultRecord) <= s.size()) {
    ResultRecord rec;
    memcpy(&rec, s.data() + at, sizeof rec);
    EXPECT_EQ(rec.magic, MAGIC_RESULT);
    if (rec.magic != MAGIC_RESULT || at + 8 + rec.length > s.size()) break;
    EXPECT_EQ(out.count(rec.seq), 0u) << "two results for entry " << rec.seq;
    out[rec.seq] = {rec.status, s.substr(at + sizeof rec, rec.length - RESULT_FIXED_LENGTH)};
    at += 8 + rec.length;
  }
  EXPECT_EQ(at, s.size()) << "bytes after the last whole result";
  return out;
}

// A batch of one file with its trailer, as a session with hashes and metadata reads it: what
// follows a large file to show that the stream is still in step.
inline std::string small_batch(const std::string& name, const std::string& content) {
  FileTrailer t{MAGIC_TRAILER, TRAILER_LENGTH, 0100644, 0, 1600000000, 0, 0, {}};
  content_hash_of(content.data(), content.size(), t.hash);
  return one_file_batch(name, content) + bytes_of(t);
}

// One session of our server in this process, on one end of a socket pair; the test is the
// client on the other end. Every read is bounded by a receive time-out.
class LocalSession {
 public:
  // With `ranges` (which must outlive it) the session puts large files together from ranges
  // there, with the other sessions that share it.
  explicit LocalSession(const std::string& dest, RangeAssemblies* ranges = nullptr) {
    if (dest_.open(dest) != 0 || flusher_.start() != 0) throw std::runtime_error("set-up");
    socket_pair(&server_, &client_);
    timeval tv{20, 0};
    setsockopt(client_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    thread_ = std::thread([this, ranges] {
      handle_client(Stream(server_.get()), dest_, flusher_, "test peer", ranges);
      server_.reset();
    });
  }
  ~LocalSession() {
    client_.reset();
    if (thread_.joinable()) thread_.join();
  }

  // The test's end of the socket pair, for a client module that writes to it itself.
  int client_fd() const { return client_.get(); }

  void send(const std::string& bytes) {
    ASSERT_EQ(writen(client_.get(), bytes.data(), bytes.size()), int64_t(bytes.size()));
  }
  // Exactly n bytes, or fewer when the session ended first.
  std::string recv(size_t n) {
    std::string s(n, '\0');
    int64_t r = readn(client_.get(), s.data(), n);
    s.resize(r < 0 ? 0 : size_t(r));
    return s;
  }
  // Closes our sending side and returns everything the session writes until it ends.
  std::string rest() {
    ::shutdown(client_.get(), SHUT_WR);
    std::string out;
    char buf[4096];
    for (int i = 0; i < 10000; ++i) {
      ssize_t r = ::read(client_.get(), buf, sizeof buf);
      if (r <= 0) break;
      out.append(buf, size_t(r));
    }
    return out;
  }

 private:
  Destination dest_;
  Flusher flusher_;
  UniqueFd server_, client_;
  std::thread thread_;
};

}  // namespace korrin::test
