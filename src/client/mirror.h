// The client's side of --delete (CAP_MIRROR): once every file of the run is in place, the
// last connection sends, for every directory of the source, the names it holds, and the
// receiver removes whatever else it has there (docs/protocol.md, 15.8). Nothing is removed
// unless the whole run so far succeeded. The replies, what the receiver removed, are read with
// the connection's other answers (results.h: PruneReplies).
#pragma once

#include <atomic>
#include <vector>

#include "client/filter.h"
#include "client/scanner.h"

namespace korrin {

struct Connection;

// What the source holds, for the last connection.
struct MirrorPlan {
  const std::vector<DirNames>* dirs = nullptr;     // ScanArgs::dir_names
  const std::atomic<bool>* scan_failed = nullptr;  // ScanArgs::failed
  bool dry_run = false;                            // --dry-run: list what would go, remove nothing
  // --delete with filter rules but without --delete-excluded: what the rules exclude stays on
  // the receiver, though the source does not name it. Null: every name the source lacks goes.
  const Filter* keep = nullptr;
};

// What became of the mirror on the last connection.
struct MirrorOutcome {
  bool in_step = true;  // false: the connection failed (reported); nothing more may be sent
  bool ok = true;       // false: nothing was deleted (one line said why), or a removal failed
};

// The prune records of the run on `conn`, the last connection, once every other connection is
// over and after the links: `run_ok` says whether every connection and file so far succeeded.
// Without CAP_MIRROR on `conn`, says in one line that nothing was deleted. Otherwise writes the
// first record of the first directory (no names, not its last: the receiver puts every file in
// place and writes every result), reads every result still missing, and decides: when a file
// failed, a connection failed or the walk of the source was incomplete, one line says that
// nothing was deleted and no further record goes (the receiver drops the waiting directory at
// the end of the session). Otherwise writes every directory's records and reads every reply;
// records follow one another without a round trip each, but never more than 16 KiB past a
// directory's last record before its reply has come, so that the receiver, writing a long
// reply, never waits for a client that is itself waiting to write. With plan.keep, the records
// go twice: first as a dry run, whose replies name what the receiver would remove; of that,
// whatever plan.keep excludes is named as held in the second pass (with the receiver's own
// directories above it, themselves pruned to what is held), so the receiver keeps it and
// removes the rest. Sets the run's prune_decided once it has decided (RunState).
MirrorOutcome send_prunes(Connection& conn, const MirrorPlan& plan, bool run_ok);

}  // namespace korrin
