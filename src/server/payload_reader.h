// The reading side of one server connection: a small read-ahead buffer served before the
// socket, the copy of a file's content from the connection into its file, and its comparison
// with the file's existing copy. Both the batch receiver and the SYNC exchange read their
// payloads through it, so a payload is copied, and a failed copy kept in step with the stream,
// in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "common/content_hash.h"
#include "common/io.h"
#include "common/outcome.h"
#include "common/tls.h"
#include "common/wire.h"
#include "server/existing_copy.h"
#include "server/progress_watch.h"

namespace korrin {

// Size of the read-ahead buffer (one 64 KiB chunk): a small file's name and payload arrive
// together with the record of the next file in one read. The buffer also carries the chunks of
// a copy; only a hashed large payload has a buffer of its own (HASHED_CHUNK).
inline constexpr size_t READ_AHEAD_SIZE = CHUNK_SIZE;

// Payloads at least this long (1 MiB) go from the socket to the file by splice, through a pipe
// of the same size: the bytes are not copied through our buffer, and each call moves up to
// 1 MiB. Shorter ones cost fewer calls through the buffer.
inline constexpr uint64_t SPLICE_MIN = 1 << 20;

// A payload of at least SPLICE_MIN bytes that is to be hashed is read in chunks of this size
// (1 MiB) into a buffer of its own, hashed there while the chunk is in the CPU's cache and
// written from it. Splicing it and reading back what was stored costs as many copies and more
// calls: measured on loopback, the chunks cost the receiver clearly less.
inline constexpr size_t HASHED_CHUNK = size_t(1) << 20;

// How much of a payload counts as a step of the peer (64 KiB): with a watch, the next this
// many bytes must arrive within the watch's limit, however long the payload. At the server's
// default --timeout of 300 s a payload may thus come as slowly as 218 bytes a second, a
// thousand times slower than any link we serve, and no slower.
inline constexpr uint64_t PROGRESS_BYTES = CHUNK_SIZE;

// Reads one connection, plain or through TLS (tls.h). Used by one thread at a time; does not
// own the stream. The bytes it has read ahead are served first by every read, so interleaving
// its reads with reads of the stream itself is safe only while buffered() is 0.
//
// A read that fails because the socket's receive time-out ran out (EAGAIN) marks the reader
// timed out: that read and every later one fail at once with ETIMEDOUT, so a stalled peer
// costs one time-out, not one per read still to come, and the session can tell why it ended.
//
// With a watch (progress_watch.h), every step of the peer has a deadline as well, which no
// trickle of bytes can put off: the time this reader spends blocked in reads from the start of
// a step (begin_step(): a record, or the peer's turn after an answer) until the step's last
// byte, or until PROGRESS_BYTES more of it, must stay within the watch's limit. Time the
// session spends on its own work between reads does not count. A step that runs out of it
// times the reader out as above (stalled() then tells a trickle from silence).
class PayloadReader {
 public:
  // `watch` (the server's, which must outlive the reader; null: no deadlines) watches the
  // stream's socket.
  explicit PayloadReader(const Stream& stream, ProgressWatch* watch = nullptr);
  PayloadReader(const PayloadReader&) = delete;
  PayloadReader& operator=(const PayloadReader&) = delete;

  const Stream& stream() const { return stream_; }

  // Reads `n` bytes ahead into the buffer when it is empty and they fit, so that the reads
  // that follow cost no system call; does nothing otherwise. The caller announces only bytes
  // that belong to what it is reading now: nothing of a later command may be taken from the
  // connection. A short read (end of stream, error or time-out) keeps what came; the reads
  // that follow meet the end, the error or the time-out once that is used up.
  void read_ahead(uint64_t n);
  // The bytes read ahead and not yet used, to be used in place: valid until the next call that
  // reads. consume() drops up to `n` of them.
  size_t buffered() const { return end_ - pos_; }
  const char* buffered_data() const;
  void consume(size_t n);

  // Like readn: n, a short count at the end of the stream, or -1 with errno on an error.
  int64_t read(void* dst, uint64_t n);
  // Reads and drops n bytes: n, a short count at the end of the stream, or -1 with errno.
  int64_t discard(uint64_t n);

  // Copies the next `n` bytes of the stream into the file `file_fd`: buffered bytes first, a
  // large rest by splice where the stream takes it (a plain socket, kernel TLS), the remainder
  // in chunks through the buffer. After a write failure ("File write error" with `what`) the
  // rest is read and dropped, so the stream stays in step.
  // A lost connection is reported ("Socket read error" with `what`, or "Unexpected socket
  // EOF"). With `hash`, the bytes stored go into it too, hashed from our buffers as they are
  // written: a large payload then comes in HASHED_CHUNK pieces instead of by splice. Returns
  // kDone when all n bytes were stored, kFileFailed after a write failure (its errno in
  // *write_errno when given), kEndConnection when the stream ended or failed first. With `at`,
  // the bytes go to the file from offset *at on (pwrite; the file's position does not move, so
  // several connections may write parts of one file), and *at advances by what was stored.
  Outcome copy_to_file(int file_fd, uint64_t n, const std::string& what, int* write_errno = nullptr,
                       ContentHash* hash = nullptr, uint64_t* at = nullptr);

  // Compares the next `n` bytes of the stream with the first n of `copy` and consumes them
  // while they are equal. A payload read ahead whole is compared where it is and consumed only
  // when all of it is equal, so that a file that differs is stored from memory as if nothing
  // had been compared; a longer one goes chunk by chunk through the buffer, never by splice,
  // as its bytes must be seen. Sets *equal to how many bytes were consumed, all equal to the
  // copy's; when fewer than n, the rest of the payload is still to be read. A lost connection
  // or a time-out is reported as by copy_to_file. With `hash`, the bytes consumed are added to
  // it. Returns kDone, or kEndConnection when the stream ended or failed first.
  Outcome compare_with(ExistingCopy* copy, uint64_t n, uint64_t* equal, const std::string& what,
                       ContentHash* hash = nullptr);

  // A step of the peer begins here: a command, a file of a batch, a chunk of a large file, or
  // what the peer sends after an answer. With a watch, its reads get the whole limit from now.
  void begin_step();

  // True once a read ran into the socket's receive time-out, or a step past its deadline.
  bool timed_out() const { return timed_out_; }
  // True when the time-out was a step's deadline while bytes were still arriving: the peer
  // sends, but too slowly.
  bool stalled() const { return stalled_; }
  // True once a read met the end of the stream: the peer has sent all it ever will.
  bool ended() const { return ended_; }

 private:
  class FileSink;

  // After a read of the socket failed: notes a time-out (errno EAGAIN), turning errno into
  // ETIMEDOUT for the report. Keeps errno otherwise.
  void note_read_failure();
  // Fails a read at once (-1, errno ETIMEDOUT) once the connection timed out.
  bool refuse_after_timeout();

  // Around every read of the socket: arm() gives the watch the step's deadline, what is left
  // of the limit; disarm(got) takes it back, counts the time waited and the `got` bytes that
  // came (a step's PROGRESS_BYTES begin the next), and returns true when the deadline passed
  // first: the reader is then timed out (errno ETIMEDOUT), whatever the read returned.
  void arm();
  bool disarm(int64_t got);
  // Reads exactly `n` bytes from the socket (none from the buffer), each call to it armed: n,
  // a short count at the end of the stream, or -1 with errno.
  int64_t socket_readn(char* dst, uint64_t n);

  // Reads exactly `n` bytes from the socket into `into` (the empty buffer's start, at most
  // READ_AHEAD_SIZE, without making them buffered; or the hashing buffer, at most
  // HASHED_CHUNK). False when the connection failed, timed out or ended first, reported naming
  // `what`.
  bool read_chunk(char* into, uint64_t n, const std::string& what);

  // Makes the pipe the first time a large payload comes; false when none can be had.
  bool open_pipe();
  // Makes hash_buf_ the first time a large payload is hashed; false when it cannot be had
  // (the payload then goes through buf_).
  bool hash_buffer();

  // Splices from the socket through the pipe into the file while *remaining > 0. Returns
  // nothing when the socket cannot be spliced from before anything moved (the caller copies
  // instead); kEndConnection when the connection or the pipe failed (reported); otherwise kDone
  // with *remaining 0.
  std::optional<Outcome> splice_to(FileSink* out, uint64_t* remaining);
  // Moves the pipe's `n` bytes into the file, or drops them once a write has failed. False
  // when the pipe itself fails.
  bool drain_pipe(FileSink* out, size_t n);

  Stream stream_;
  std::unique_ptr<char[]> buf_;
  size_t pos_ = 0;  // buf_[pos_, end_) is read ahead and not used yet
  size_t end_ = 0;
  std::unique_ptr<char[]> hash_buf_;  // HASHED_CHUNK bytes, made at the first use
  // The splice pipe, made at the first large payload and kept for the connection.
  UniqueFd pipe_read_;
  UniqueFd pipe_write_;
  size_t pipe_size_ = 0;
  // No pipe could be had, or the socket cannot be spliced from: the rest is copied.
  bool splice_refused_ = false;
  bool timed_out_ = false;
  bool stalled_ = false;
  bool ended_ = false;
  // With a watch: the seat of the stream's socket, the limit of a step (ns), the time blocked
  // in reads since the step began, the bytes it brought, and when the current read began.
  ProgressWatch::Seat seat_;
  uint64_t limit_ns_ = 0;
  uint64_t waited_ns_ = 0;
  uint64_t step_bytes_ = 0;
  uint64_t read_start_ns_ = 0;
};

// Reads the length of an extension record whose magic was read, and when it lies within
// [min_length, max_length] the `length` bytes that follow it into *body. Returns false,
// reported with `what` ("Refused WHAT record of N bytes", "Failed to read WHAT record"), when
// the length is out of bounds or the stream ends first: the stream cannot be framed any more.
bool read_ext_record(PayloadReader& in, uint32_t min_length, uint32_t max_length, const char* what,
                     std::string* body);

}  // namespace korrin
