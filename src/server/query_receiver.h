// Answering a query (MAGIC_QUERY already read) in a session that agreed CAP_SKIP: for each file
// the client asks about, whether the copy below the destination is current, so that the client
// sends only the files that are not.
#pragma once

#include "common/outcome.h"
#include "server/destination.h"
#include "server/payload_reader.h"
#include "server/session_context.h"

namespace korrin {

// Reads the query's length, checks it against QUERY_MAX_LENGTH before reading more, reads and
// decodes the rest, and posts one reply with a verdict per file to session.results, in the order
// asked. A copy is current when a regular file (never a link, nor reached through one) stands
// at the name with the same size and either the same modification time to the nanosecond or,
// with QUERY_BY_HASH, the same XXH3-128 of its content; it then takes the sender's owner (with
// CAP_OWNER), permission bits and time where they differ (as a batch file's current copy does)
// and is VERDICT_CURRENT, with one "Skip (up to date): PATH" line per file. Every other file,
// and one whose name is refused or whose copy cannot be read or changed, or would have to be
// changed while it has other links (has_other_links, metadata.h), is VERDICT_SEND: its
// batch then stores it or reports why not. With CAP_RESUME, a file to be sent for which a
// partial file of a cut transfer holds at least 1 MiB (find_partial, partial_file.h) is
// VERDICT_PARTIAL instead, with the part it may resume from and that part's hash. With CAP_DELTA,
// any other file to be sent whose name holds a regular file (not empty, at most 64 GiB) is
// VERDICT_DELTA, with that copy's size in partial_size: the client may send a delta of it
// (delta_receiver.h). Touches nothing but the attributes of current copies. Returns kEndConnection
// (reported) when the record cannot be framed or decoded, else kDone.
Outcome receive_query(PayloadReader& in, const Destination& dest, const SessionContext& session);

}  // namespace korrin
