// Receiving one large file sent alone (MAGIC_BIG_FILE, with CAP_RESUME) inside a server
// session: its header, its content in chunks into the target's partial file (partial_file.h),
// and its trailer; then the file is verified, given its metadata, flushed and renamed over its
// target. A transfer cut short leaves the partial file, from which a later one resumes.
#pragma once

#include "common/outcome.h"
#include "server/destination.h"
#include "server/payload_reader.h"
#include "server/session_context.h"

namespace korrin {

// Reads a large file's header (after its magic), name, chunks and trailer from `in`
// (docs/protocol.md, section 15), for a session that agreed CAP_RESUME, which is granted only
// with CAP_HASH and CAP_META: the trailer's hash is checked over the whole file, bytes before
// the header's offset included, and its metadata applied as for a batch file (metadata.h).
//
// The file takes the session's next entry number and gets exactly one result (with
// CAP_RESULTS) unless the connection is lost first: stored once it is renamed into place, or
// failed with the reason. A file that fails while the stream stays in step (a refused name,
// an unusable partial file, a prefix hash that differs, a write error, a chunk that does not
// decode, a hash that differs at the end) has its remaining chunks read and dropped, and its
// partial file removed (unless another connection is writing it). A partial file whose
// content is of no use is removed on the way.
//
// With offset 0 the partial file is made or emptied; with an offset it must hold at least that
// many bytes whose hash is the header's prefix_hash: it is then cut to the offset and the
// content appended. Nothing of the target changes before the rename, and a target that is a
// directory fails the file before any content is written.
//
// Returns kDone when the session reads its next command; kEndConnection (reported) when the
// header, a chunk or the trailer cannot be framed (their bounds are checked before anything is
// read into memory: a name of at most MAX_BATCH_NAME_LEN bytes, chunks of 1 to BIG_CHUNK_MAX
// bytes carried in no more bytes than that), or the connection was lost or timed out. The
// partial file then stays as it is, for the transfer to resume.
Outcome receive_big_file(PayloadReader& in, const Destination& dest, const SessionContext& session);

}  // namespace korrin
