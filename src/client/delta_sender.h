// Sending a changed file as a delta of the receiver's copy (CAP_DELTA) on a worker's
// connection: the signatures of the copy asked for, first of its first blocks only (a probe:
// a file that changed completely goes whole at once, its cost one round trip and the look at
// a few MiB), then of the rest; the matcher's findings (delta_matcher.h) written as a delta
// command; the whole file's hash in the trailer.
#pragma once

#include <cstdint>

#include "client/batch_sender.h"
#include "client/connection.h"
#include "client/work_queue.h"
#include "common/outcome.h"

namespace korrin {

// The probe: signatures of the copy's first blocks covering this many bytes (8 MiB, at least
// DELTA_PROBE_MIN_BLOCKS blocks) are matched against the file's first bytes before the rest is
// asked for. When less than a quarter of those bytes match, the file is sent whole: reading
// 8 MiB on each side costs a few milliseconds, against a second of sending 1 GiB at 1 Gbit/s.
inline constexpr uint64_t DELTA_PROBE_BYTES = uint64_t(8) << 20;
inline constexpr uint32_t DELTA_PROBE_MIN_BLOCKS = 16;

// Sends `item` as a delta of the receiver's copy of `copy_size` bytes (VERDICT_DELTA). Sets
// *whole and returns kDone, having sent nothing but signature requests, when the file is better
// sent whole: the receiver has no such copy any more, or the probe found too little of it. With
// CAP_RESULTS the delta takes the connection's next entry number. Counts in the run's
// files_sent, bytes_sent (the literal bytes), delta_files and delta_matched; prints "[thread]
// Sent (delta, N of M bytes as they are): NAME" unless the run is quiet. Returns kFileFailed when
// the file could not be opened (reported, in step); kEndConnection when the connection failed, a
// reply could not be used, or the file could not be read once announced (reported).
Outcome send_delta(Connection& conn, BatchBuffers* buffers, const WorkItem& item,
                   uint64_t copy_size, bool* whole);

}  // namespace korrin
