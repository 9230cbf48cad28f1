// What a server session lends the receivers of its commands (batches, large files, deltas,
// entries, queries): what it agreed beyond the base protocol and the session-wide state those
// records share. The session owns everything pointed at and outlives every command.
#pragma once

#include <cstdint>

#include "server/results.h"
#include "server/target.h"

namespace korrin {

class RangeAssemblies;
class SessionGroups;

// What a session agreed beyond the base protocol (docs/protocol.md, section 15), and where
// its commands find what they share across the session. The default is the base protocol,
// each command on its own.
struct SessionContext {
  uint32_t caps = 0;              // CAP_* agreed by the greeting
  ResultSink* results = nullptr;  // with CAP_RESULTS: where each file's result goes
  uint64_t* next_seq = nullptr;   // with CAP_RESULTS: the session's entry counter
  // With CAP_RANGES: where the ranges of large files are put together, server-wide.
  RangeAssemblies* ranges = nullptr;
  // The session's directories, kept across its batches and queries (target.h); without them
  // a batch or query opens its own for itself.
  TargetDirs* dirs = nullptr;
  // The session's files on their way into place at the flusher (flusher.h); without them a
  // delta's file is flushed and renamed by the receiving thread itself.
  SessionGroups* groups = nullptr;
};

}  // namespace korrin
