// One server session: the whole conversation on one accepted TCP connection.
#pragma once

#include <chrono>
#include <string>

#include "common/tls.h"
#include "server/decode_budget.h"
#include "server/destination.h"
#include "server/flusher.h"
#include "server/progress_watch.h"
#include "server/range_assembly.h"

namespace korrin {

// What the server lends every session to bound what one peer may take of it, shared by all of
// them and outliving them. A member left null bounds nothing (tests, fuzz targets).
struct SessionLimits {
  // The memory that decoding LZ4 blocks may hold, across sessions.
  DecodeBudget* decode = nullptr;
  // The deadlines of what the session waits for from its peer (payload_reader.h).
  ProgressWatch* watch = nullptr;
  // How long the setup of a UDP channel waits for the client's knock (30 s). A client that is
  // alive knocks within a round trip and repeats its knock until it hears the ready code, so a
  // lost datagram costs a repetition; 30 s leaves room for a stalled peer without holding the
  // session for ever. Fuzz targets shorten it: a knock that never comes must not hold them.
  std::chrono::milliseconds knock_wait{30000};
};

// Reads the connection options, then commands until MAGIC_DONE, the end of the stream or
// anything that cannot be framed; stores files below `dest`, reached without following a
// symbolic link, handing batch files to `flusher` (which must be started and outlive the
// call). Returns only once every batch file of the session is in place. Never closes the
// stream's socket (the caller does, after the TLS close_notify when there is TLS); closes every
// socket and file of its own before it returns. Never throws.
//
// With `ranges` (which must outlive the call) the session offers CAP_RANGES: the ranges of a
// large file that arrive on it are put together there with those of the client's other
// connections, and the session returns only once each of its ranges has its result (or the
// file ran out of its idle time). Without it, CAP_RANGES is never agreed.
//
// When the socket has a receive time-out (set_io_timeouts), a peer that sends nothing for that
// long, between commands or inside one, ends the session with a line naming `peer`; the file it
// was sending is dropped, the files it completed are put in place as always. A TLS record that
// fails (altered on the way) ends the session the same way, with a line naming `peer`.
//
// With limits.decode, the LZ4 blocks of its batches are decoded within that budget
// (receive_batch). With limits.watch, every step of the peer has the watch's limit, which a
// trickle of bytes does not put off: the options, each command's magic and header (the
// greeting among them), each file of a batch and each chunk of a large file must come whole,
// and a payload 64 KiB at a time, within it (time the session spends on its own work does
// not count); a SYNC file's contents are a step of their own after the file response. A step
// that does not ends the session like the receive time-out, with a line naming `peer`.
//
// Returns true when the session ended as it should: with the whole DONE record read (in the
// base protocol too, so that the close that follows is orderly and tells the client that every
// byte it sent was taken) and every file in place. False for any other end; over TLS the
// caller then sends no close_notify, which is how the client tells the two apart there.
bool handle_client(const Stream& stream, const Destination& dest, Flusher& flusher,
                   const std::string& peer = "the client", RangeAssemblies* ranges = nullptr,
                   SessionLimits limits = {});

}  // namespace korrin
