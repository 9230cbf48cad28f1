// Receiving one batch (MAGIC_BATCH already read) inside a server session.
#pragma once

#include <cstdint>

#include "server/destination.h"
#include "server/file_flusher.h"

namespace korrin {

enum class BatchResult {
  kContinue,    // read the next command; *count holds the header's count
  kEndSession,  // the header could not be read or was refused
};

// Reads the batch header and every file, storing, skipping (in sync sessions: `mode` is not
// MAGIC_RAW, size and quick checksum match) or refusing each, and always consuming exactly its
// record, name and payload while the connection lasts. Sends nothing. Every target is reached
// beneath `dest` without following a symbolic link (target.h): a name whose directory is a
// link fails like a directory that cannot be made, and a link at the target is replaced.
// Files whose content is complete are flushed and renamed over their targets in groups: by
// `flusher` on its own thread while the session reads on, or before returning when it is null.
BatchResult receive_batch(int fd, const Destination& dest, uint32_t mode, uint32_t* count,
                          FileFlusher* flusher = nullptr);

}  // namespace korrin
