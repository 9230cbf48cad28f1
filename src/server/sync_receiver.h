// The base protocol's file exchange inside a server session: a file announced by MAGIC_SYNC,
// answered with the way its contents take (the connection, or the UDP data channel that
// MAGIC_UDP_REQUEST opened), and acknowledged once stored. One file at a time, nothing
// pipelined: each file's answer is written before its contents are read.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "common/content_hash.h"
#include "common/outcome.h"
#include "common/tls.h"
#include "server/destination.h"
#include "server/payload_reader.h"
#include "server/session_context.h"
#include "server/udp_setup.h"

namespace korrin {

// With CAP_UDP, once every block of a file of `size` bytes is in `fd` (open for reading and
// writing): reads the trailer (FileTrailer) from `in`, checks the hash of what `fd` holds
// against it (or, with `stored`, that hash of the content as it was stored) and applies its
// mode and time (and owner, with CAP_OWNER in `caps`) to `fd`.
// Returns kDone when the file may be put in place, kFileFailed with *reason when it failed
// (the stream in step), kEndConnection when no trailer could be read (reported).
Outcome finish_udp_file(PayloadReader& in, uint32_t caps, uint64_t size, int fd,
                        const ContentHash* stored, std::string* reason);

// What a session keeps for its SYNC files: the UDP channel, once open, and the source of file
// ids. Used by its session's thread alone.
class SyncReceiver {
 public:
  // Reads from `in` and answers on `stream`, storing below `dest`; all three must outlive it.
  SyncReceiver(const Stream& stream, PayloadReader& in, const Destination& dest)
      : stream_(stream), in_(in), dest_(dest) {}

  // After MAGIC_UDP_REQUEST: opens the UDP channel (setup_udp_session), waiting up to
  // `knock_wait` for the client's knock; the files that follow take it. A second channel
  // replaces the first. A setup that fails is reported and answered with RESP_ERROR: the files
  // go on over the connection, or over the channel opened before.
  void open_channel(std::chrono::milliseconds knock_wait);

  // After MAGIC_SYNC: reads the file's record and name, and refuses the file (a response of 16
  // zero bytes) when the name leaves the destination or is reserved, its directory cannot be
  // made, or, for the UDP channel, it has more than 2^32 - 1 blocks or more bytes than the
  // destination's free space. Otherwise answers RESP_USE_TCP or RESP_USE_UDP (with the file's
  // id), stores the contents in a temporary file beside the target, renames it over the target
  // and answers RESP_OK. Over TCP a file that fails there is answered RESP_ERROR (in step
  // unless its contents were cut short); over UDP any failure ends the session.
  // With CAP_UDP in `session` (which then holds the results and the entry counter), a file
  // answered RESP_USE_UDP takes the next entry number; once its last block is stored the
  // trailer (FileTrailer) is read, the file's hash checked against it and its metadata
  // applied, and the final code is RESP_OK or, for a file that failed there, RESP_ERROR in
  // step; either way the file's result is posted.
  // Returns kDone (stored), kFileFailed (refused or failed, in step) or kEndConnection
  // (reported, unless the UDP channel's peer went silent: timed_out()).
  Outcome receive_file(const SessionContext& session);

  // A batch of `count` files was received: it took count + 1 file ids.
  void count_batch(uint32_t count) { file_counter_ += count + 1; }

  // True once the UDP channel's peer stayed silent for the socket's receive time-out.
  bool timed_out() const { return timed_out_; }

 private:
  const Stream& stream_;
  PayloadReader& in_;
  const Destination& dest_;
  UdpChannel channel_;
  bool udp_active_ = false;
  bool timed_out_ = false;
  // Source of file ids: one per SYNC header past the name and directory steps, count + 1 per
  // batch. Wraps modulo 2^32 like the id on the wire.
  uint32_t file_counter_ = 0;
};

}  // namespace korrin
