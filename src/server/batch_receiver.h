// Receiving one batch (MAGIC_BATCH already read) inside a server session.
#pragma once

#include <cstdint>

#include "common/file_facts.h"
#include "common/outcome.h"
#include "common/wire.h"
#include "server/decode_budget.h"
#include "server/destination.h"
#include "server/flusher.h"
#include "server/payload_reader.h"
#include "server/results.h"
#include "server/session_context.h"
#include "server/target.h"

namespace korrin {

// Reads the trailer (FileTrailer) that follows a file's content when the session agreed one.
// Its magic and a length within bounds are what keep the stream in step: anything else ends
// the connection (kEndConnection, reported). Fields past those we know are read and dropped.
Outcome read_file_trailer(PayloadReader& in, FileTrailer* t);

// The facts trailer `t` gives of a file of `file_size` bytes: its mode word and time, and its
// owner with `owner` (CAP_OWNER agreed), which are 0 otherwise, as fields of a capability not
// agreed are not read.
FileFacts trailer_facts(const FileTrailer& t, uint64_t file_size, bool owner);

// Reads the batch header and every file from `in`, storing, skipping (in sync sessions, where
// `mode` is not MAGIC_RAW: the copy has the same size and quick checksum, and the payload holds
// the same bytes to the last, compared as it arrives) or refusing each, and always consuming
// exactly its record, name and payload while the connection lasts; leaves nothing of the
// stream read ahead in `in`. Sends nothing. Every target is reached beneath `dest` without
// following a symbolic link (target.h): a name whose directory is a link fails like a
// directory that cannot be made, and a link at the target is replaced. Files whose content is
// complete are handed to `groups` in groups, to be flushed and renamed over their targets
// while the session reads on.
// With extensions (`session`), every file also gets its number and exactly one result (unless the
// connection is lost first): failures and current copies from here, stored files from the
// flusher once in place. With CAP_META the trailer's permission bits and time (and owner, with
// CAP_OWNER; set-ID bits only then) go on a stored file before it is handed over, and on a
// current copy in place (metadata.h); a failure there fails the file. A copy with other links
// is never changed in place there: it is not taken for current, and the file is stored.
// Returns kDone when the session reads its next command, after the last file; kEndConnection
// when the session must end: the header could not be read or was refused, or a file could not
// be read in step (the connection was lost inside it, or its trailer was refused). The files
// completed before are handed to `groups` in either case. *count is set to the header's count
// once the header is read and accepted.
// With `decode` (the server's, shared by every session), the buffers of an LZ4 block and of
// its content are leased from it before they are allocated, waiting while other sessions hold
// too much: a block that alone needs more than the whole budget, or that finds no room within
// the budget's wait, fails its file (in step). Without it, one block may take up to about
// 4 GiB.
Outcome receive_batch(PayloadReader& in, const Destination& dest, uint32_t mode,
                      SessionGroups& groups, uint32_t* count, const SessionContext& session = {},
                      DecodeBudget* decode = nullptr);

}  // namespace korrin
