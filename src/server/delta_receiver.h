// The receiver's side of delta transfers (CAP_DELTA, docs/protocol.md 15.10) inside a server
// session: answering a signature request with the block signatures of the copy at a name, and
// receiving a delta command, which builds the new file from that copy's blocks and the literal
// bytes it carries (delta_builder.h) into a temporary file beside the target, verifies it
// against the sender's hash and renames it into place. The copy itself is never changed.
#pragma once

#include "common/outcome.h"
#include "server/destination.h"
#include "server/payload_reader.h"
#include "server/session_context.h"

namespace korrin {

// Reads a signature request (its magic read), and posts the reply to session.results: SIG_OK with
// the signatures of the blocks asked for (those that exist) when a regular file of the size
// asked about stands at the name beneath `dest` (no link followed), SIG_NO_COPY otherwise.
// The signatures are computed on up to 4 threads. Returns kEndConnection (reported) when the
// record cannot be framed or decoded, else kDone.
Outcome receive_sig_request(PayloadReader& in, const Destination& dest,
                            const SessionContext& session);

// Reads a delta command (its magic read): header, name, operations and trailer. The file takes
// the session's next entry number and gets exactly one result (stored once renamed into
// place, or failed with the reason) unless the connection is lost first. It fails, in step (the
// rest is read and dropped), when its name or time is refused, its target is a directory, the
// copy is missing or no longer has the size the header names, a referenced block cannot be read
// (the copy shrank), a chunk does not decode, a write fails, or the new file's hash is not the
// trailer's (the copy changed while it was read): the temporary file is then removed, and the
// target stays as it was. Returns kEndConnection (reported) when the header, an operation or
// the trailer cannot be framed: a block size that is not the copy size's, a reference outside
// the copy or past the file's size, a chunk out of bounds, an unknown kind, or a lost
// connection.
Outcome receive_delta(PayloadReader& in, const Destination& dest, const SessionContext& session);

}  // namespace korrin
