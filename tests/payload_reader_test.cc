// The server's reading side of a connection over a socket pair: bytes read ahead are served
// before the socket, a payload copy stores exactly its bytes, by chunks or by splice, hashes
// them when asked, keeps the stream in step after a write failure and reports a lost
// connection, and a comparison with an existing copy consumes only what matched.
#include "server/payload_reader.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "common/checksum.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::TempDir;

uint64_t checksum_of_content(const std::string& content) {
  return quick_checksum_buffer(reinterpret_cast<const unsigned char*>(content.data()),
                               content.size());
}

// One end of a socket pair; a thread writes `stream` into the other and then closes it for
// writing, unless `keep_open`. Reads on our end time out after `timeout_ms`, so a stuck read
// fails the test instead of hanging it.
class Feed {
 public:
  explicit Feed(std::string stream, bool keep_open = false, int timeout_ms = 20000) {
    test::socket_pair(&theirs_, &ours_);
    timeval tv{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(ours_.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    writer_ = std::thread([this, keep_open, s = std::move(stream)] {
      size_t done = 0;
      while (done < s.size()) {
        ssize_t w = ::send(theirs_.get(), s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (w <= 0) break;  // our end was closed: the test is over
        done += size_t(w);
      }
      if (!keep_open) ::shutdown(theirs_.get(), SHUT_WR);
    });
  }
  ~Feed() {
    ours_.reset();
    writer_.join();
  }
  int fd() const { return ours_.get(); }

 private:
  UniqueFd theirs_;
  UniqueFd ours_;
  std::thread writer_;
};

TEST(PayloadReader, ReadsAndDiscardsBufferedBytesBeforeTheSocket) {
  Feed feed("0123456789abcdefghijklmnopqrstuvwxyz");
  PayloadReader in{Stream(feed.fd())};
  in.read_ahead(10);
  EXPECT_EQ(std::string(in.buffered_data(), in.buffered()), "0123456789");
  char buf[16] = {};
  ASSERT_EQ(in.read(buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "012");
  in.read_ahead(5);  // something is still buffered: nothing more is read ahead
  EXPECT_EQ(in.buffered(), 7u);
  EXPECT_EQ(in.discard(4), 4);    // from the buffer alone
  ASSERT_EQ(in.read(buf, 6), 6);  // the buffer's last three, then the socket
  EXPECT_EQ(std::string(buf, 6), "789abc");
  in.read_ahead(4);
  EXPECT_EQ(in.discard(10), 10);  // "defg" from the buffer, six from the socket
  ASSERT_EQ(in.read(buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "nopq");
  EXPECT_EQ(in.discard(100), 9);  // the end of the stream comes first
  EXPECT_EQ(in.read(buf, 1), 0);
}

// copy_to_file with `size` bytes announced, `sent` of them on the stream (followed by "NEXT"
// when all were sent) and `ahead` of them read ahead first; when `hashed`, the hash of a stored
// payload is that of its bytes.
TEST(PayloadReader, CopyStoresThePayloadAndKeepsTheStreamInStep) {
  const size_t large = (3 << 20) + 7;  // spliced, or hashed in chunks the last of them short
  struct Case {
    const char* name;
    size_t size;
    size_t sent;
    size_t ahead;
    int flags;  // how the file is opened
    Outcome outcome;
    const char* err;  // expected in stderr, or "" for nothing
    bool hashed = false;
  } cases[] = {
      {"empty", 0, 0, 0, O_WRONLY, Outcome::kDone, ""},
      {"all read ahead", 1000, 1000, 1000, O_WRONLY, Outcome::kDone, ""},
      {"read ahead, then chunks", 200000, 200000, 5000, O_WRONLY, Outcome::kDone, ""},
      {"spliced", SPLICE_MIN, SPLICE_MIN, 0, O_WRONLY, Outcome::kDone, ""},
      {"read ahead, then spliced", large, large, 100, O_WRONLY, Outcome::kDone, ""},
      // A file in append mode refuses splice: the pipe's bytes reach it by copy.
      {"file refuses splice", large, large, 0, O_WRONLY | O_APPEND, Outcome::kDone, ""},
      {"write fails, chunks", 200000, 200000, 5000, O_RDONLY, Outcome::kFileFailed,
       ": Bad file descriptor\n"},
      {"write fails, spliced", large, large, 0, O_RDONLY, Outcome::kFileFailed,
       ": Bad file descriptor\n"},
      {"cut in the chunks", 200000, 100000, 5000, O_WRONLY, Outcome::kEndConnection,
       "Unexpected socket EOF\n"},
      {"cut while splicing", large, 2 << 20, 0, O_WRONLY, Outcome::kEndConnection,
       "Unexpected socket EOF\n"},
      {"cut in the read-ahead", 1000, 500, 1000, O_WRONLY, Outcome::kEndConnection,
       "Unexpected socket EOF\n"},
      {"hashed, read ahead, then chunks", 200000, 200000, 5000, O_WRONLY, Outcome::kDone, "", true},
      {"hashed, read ahead, then large chunks", large, large, 100, O_WRONLY, Outcome::kDone, "",
       true},
      {"hashed, write fails", large, large, 0, O_RDONLY, Outcome::kFileFailed,
       ": Bad file descriptor\n", true},
      {"hashed, cut in the large chunks", large, (2 << 20) + 3, 0, O_WRONLY,
       Outcome::kEndConnection, "Unexpected socket EOF\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir / "f";
    test::write_file(path, "");
    UniqueFd file(::open(path.c_str(), c.flags | O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    const std::string payload = test::make_content(c.size, 7);
    const std::string stream = payload.substr(0, c.sent) + (c.sent == c.size ? "NEXT" : "");
    Feed feed(stream);
    PayloadReader in{Stream(feed.fd())};
    in.read_ahead(c.ahead);
    ContentHash hash;
    testing::internal::CaptureStderr();
    Outcome got = in.copy_to_file(file.get(), c.size, path, nullptr, c.hashed ? &hash : nullptr);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, c.outcome);
    if (*c.err == '\0') {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_NE(err.find(c.err), std::string::npos) << err;
    }
    if (c.outcome == Outcome::kFileFailed) {
      EXPECT_EQ(err.rfind("File write error: " + path, 0), 0u) << err;
      EXPECT_EQ(test::count_of(err, "\n"), 1u) << "reported once";
    }
    if (c.outcome == Outcome::kDone) {
      EXPECT_TRUE(test::read_file(path) == payload);
    }
    if (c.outcome == Outcome::kDone && c.hashed) {
      uint8_t expected[CONTENT_HASH_SIZE], stored[CONTENT_HASH_SIZE];
      content_hash_of(payload.data(), payload.size(), expected);
      hash.digest(stored);
      EXPECT_EQ(memcmp(stored, expected, CONTENT_HASH_SIZE), 0);
    }
    if (c.outcome != Outcome::kEndConnection) {
      char next[5] = {};
      EXPECT_EQ(in.read(next, 4), 4);
      EXPECT_STREQ(next, "NEXT");
    }
  }
}

// compare_with on a payload of `size` bytes, `ahead` of them read ahead first, against a copy
// that may differ, be shorter or be unreadable: it consumes exactly the bytes that matched, so
// that what the stream still holds is the rest of the payload and then "NEXT".
TEST(PayloadReader, CompareConsumesOnlyWhatMatches) {
  const size_t size = 200000;  // read in chunks
  struct Case {
    const char* name;
    size_t size;
    size_t ahead;
    size_t differs_at;  // first byte of the copy that differs, or SIZE_MAX
    size_t copy_size;   // bytes of the copy
    bool unreadable;    // the copy's descriptor cannot be read
    uint64_t equal;     // expected
  } cases[] = {
      {"read ahead, same", 1000, 1000, SIZE_MAX, 1000, false, 1000},
      // A payload read ahead whole stays there when it differs: it is stored from memory.
      {"read ahead, differs", 1000, 1000, 999, 1000, false, 0},
      {"chunks, same", size, 5000, SIZE_MAX, size, false, size},
      {"chunks, differs in the read-ahead", size, 5000, 100, size, false, 100},
      {"chunks, differs at the first byte", size, 0, 0, size, false, 0},
      {"chunks, differs at a chunk's first byte", size, 0, COPY_CHUNK, size, false, COPY_CHUNK},
      {"chunks, differs at a chunk's last byte", size, 0, 2 * COPY_CHUNK - 1, size, false,
       2 * COPY_CHUNK - 1},
      {"chunks, differs at the last byte", size, 5000, size - 1, size, false, size - 1},
      {"copy shorter", size, 5000, SIZE_MAX, 150000, false, 150000},
      {"copy unreadable", size, 5000, SIZE_MAX, size, true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string payload = test::make_content(c.size, 9);
    std::string copy_content = payload.substr(0, c.copy_size);
    if (c.differs_at != SIZE_MAX) copy_content[c.differs_at] ^= 1;
    TempDir dir;
    test::write_file(dir / "copy", copy_content);
    UniqueFd fd(::open((dir / "copy").c_str(), (c.unreadable ? O_WRONLY : O_RDONLY) | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    char buf[COPY_CHUNK];
    ExistingCopy copy(std::move(fd), c.size, buf);
    if (c.size <= COPY_CHUNK) {
      // As the batch receiver does: a small copy is read whole for its checksum.
      EXPECT_TRUE(copy.checksum_is(checksum_of_content(copy_content)));
    }
    Feed feed(payload + "NEXT");
    PayloadReader in{Stream(feed.fd())};
    in.read_ahead(c.ahead);
    testing::internal::CaptureStderr();
    uint64_t equal = UINT64_MAX;
    EXPECT_EQ(in.compare_with(&copy, c.size, &equal, "copy"), Outcome::kDone);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(equal, c.equal);
    std::string rest(c.size - c.equal + 4, '\0');
    ASSERT_EQ(in.read(rest.data(), rest.size()), int64_t(rest.size()));
    EXPECT_TRUE(rest == payload.substr(c.equal) + "NEXT");
  }
}

// A connection lost, or a peer gone silent, while a payload is compared ends the comparison with
// the report a copy would give.
TEST(PayloadReader, CompareReportsALostConnection) {
  const std::string payload = test::make_content(200000, 10);
  struct Case {
    const char* name;
    bool keep_open;  // the peer sends part of the payload and then nothing more
    const char* err;
    bool timed_out;
  } cases[] = {
      {"end of stream", false, "Unexpected socket EOF\n", false},
      {"time-out", true, "Socket read error: copy: Connection timed out\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    test::write_file(dir / "copy", payload);
    char buf[COPY_CHUNK];
    ExistingCopy copy(UniqueFd(::open((dir / "copy").c_str(), O_RDONLY | O_CLOEXEC)),
                      payload.size(), buf);
    Feed feed(payload.substr(0, 100000), c.keep_open, /*timeout_ms=*/100);
    PayloadReader in{Stream(feed.fd())};
    testing::internal::CaptureStderr();
    uint64_t equal = 0;
    EXPECT_EQ(in.compare_with(&copy, payload.size(), &equal, "copy"), Outcome::kEndConnection);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err);
    EXPECT_EQ(in.timed_out(), c.timed_out);
    EXPECT_EQ(in.buffered(), 0u);
  }
}

// A read error (here the socket's time-out while the peer sends nothing more) ends the copy
// with a report that names the file.
TEST(PayloadReader, ReadErrorEndsTheConnection) {
  for (size_t size : {size_t(200000), size_t(SPLICE_MIN)}) {
    SCOPED_TRACE(size);
    TempDir dir;
    const std::string path = dir / "f";
    UniqueFd file(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    ASSERT_TRUE(file.valid());
    Feed feed(test::make_content(1000, 8), /*keep_open=*/true, /*timeout_ms=*/100);
    PayloadReader in{Stream(feed.fd())};
    testing::internal::CaptureStderr();
    EXPECT_EQ(in.copy_to_file(file.get(), size, path), Outcome::kEndConnection);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("Socket read error: " + path + ": "), std::string::npos) << err;
  }
}

// With a watch, each step of the peer must come within the watch's limit, counted only while
// the reader waits for it: a trickle ends it although each byte comes well within the socket's
// time-out, a payload that comes steadily 64 KiB at a time is read however long it takes, and
// the reader's own pauses between reads do not count.
TEST(ThreadedPayloadReader, EachStepOfThePeerHasTheWatchsLimit) {
  using namespace std::chrono_literals;
  ProgressWatch watch(300ms);  // ticks of 30 ms
  ASSERT_EQ(watch.start(), 0);
  const std::string payload = test::make_content(20 * PROGRESS_BYTES, 9);  // spliced
  static_assert(20 * PROGRESS_BYTES > SPLICE_MIN);
  // What the peer sends, as pieces with a pause before each.
  struct Piece {
    std::chrono::milliseconds pause;
    std::string bytes;
  };
  auto trickle = [](const std::string& bytes, std::chrono::milliseconds every) {
    std::vector<Piece> out;
    for (char c : bytes) out.push_back({every, std::string(1, c)});
    return out;
  };
  auto steady = [&] {
    std::vector<Piece> out;
    for (size_t at = 0; at < payload.size(); at += PROGRESS_BYTES) {
      out.push_back({50ms, payload.substr(at, PROGRESS_BYTES)});
    }
    return out;
  };
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
    std::function<bool(PayloadReader&, int file)> read;  // true when it got everything
    bool ends;                                           // the step runs out of time
    bool stalled;                                        // ... while bytes were still coming
  } cases[] = {
      {"a record trickled", trickle(std::string(40, 'r'), 50ms),
       [](PayloadReader& in, int) {
         char rec[40];
         return in.read(rec, sizeof rec) == int64_t(sizeof rec);
       },
       true, true},
      {"nothing at all",
       {},
       [](PayloadReader& in, int) {
         char magic[4];
         return in.read(magic, sizeof magic) == int64_t(sizeof magic);
       },
       true,
       false},
      // 1 s in all, 64 KiB every 50 ms.
      {"a payload that comes steadily", steady(),
       [&](PayloadReader& in, int file) {
         return in.copy_to_file(file, payload.size(), "steady") == Outcome::kDone;
       },
       false, false},
      {"a payload trickled after a steady start",
       [&] {
         std::vector<Piece> p = {{0ms, payload.substr(0, 3 * PROGRESS_BYTES)}};
         for (const Piece& t : trickle(payload.substr(3 * PROGRESS_BYTES, 20), 50ms)) {
           p.push_back(t);
         }
         return p;
       }(),
       [&](PayloadReader& in, int file) {
         return in.copy_to_file(file, payload.size(), "trickled") == Outcome::kDone;
       },
       true, true},
      // Each half waits some 50 ms for the peer; the 400 ms between them are the reader's own.
      {"the reader's own pauses",
       {{50ms, "half"}, {450ms, "half"}},
       [](PayloadReader& in, int) {
         char half[4];
         if (in.read(half, sizeof half) != 4) return false;
         std::this_thread::sleep_for(400ms);
         return in.read(half, sizeof half) == 4;
       },
       false,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    UniqueFd file(::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
    UniqueFd ours, theirs;
    test::socket_pair(&ours, &theirs);
    timeval tv{5, 0};  // without the watch, a read would end only here
    setsockopt(ours.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::thread peer([&] {
      for (const Piece& p : c.pieces) {
        std::this_thread::sleep_for(p.pause);
        if (!test::send_all(theirs.get(), p.bytes)) return;
      }
    });
    testing::internal::CaptureStderr();
    bool got;
    {
      PayloadReader in{Stream(ours.get()), &watch};
      in.begin_step();
      got = c.read(in, file.get());
      EXPECT_EQ(in.timed_out(), c.ends);
      EXPECT_EQ(in.stalled(), c.stalled);
    }
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(got, !c.ends);
    ::shutdown(ours.get(), SHUT_RDWR);  // the peer's next send fails, if it has one
    peer.join();
  }
}

}  // namespace
}  // namespace korrin
