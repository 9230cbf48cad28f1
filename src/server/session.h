// One server session: the whole conversation on one accepted TCP connection.
#pragma once

#include "server/destination.h"
#include "server/flusher.h"

namespace korrin {

// Reads the connection options, then commands until MAGIC_DONE, the end of the stream or
// anything that cannot be framed; stores files below `dest`, reached without following a
// symbolic link, handing batch files to `flusher` (which must be started and outlive the
// call). Returns only once every batch file of the session is in place. Never closes `fd` (the
// caller does); closes every socket and file of its own before it returns. Never throws.
//
// When `fd` has a receive time-out (set_io_timeouts), a peer that sends nothing for that long,
// between commands or inside one, ends the session with a line naming `peer`; the file it was
// sending is dropped, the files it completed are put in place as always.
void handle_client(int fd, const Destination& dest, Flusher& flusher,
                   const std::string& peer = "the client");

}  // namespace korrin
