// Files sent in ranges (CAP_RANGES): which files a connection cuts, cutting a file into
// ranges that travel as items of their own on several connections at once, settling the file
// as its ranges' outcomes come in, and the route of every item a connection sends (in a batch,
// alone, or in ranges), decided here alone.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/run_state.h"
#include "client/work_queue.h"
#include "common/wire.h"

namespace korrin {

// A file whose ranges travel as items of their own, on several connections at once: shared by
// those items, and settled as each range's outcome is known (settle_range).
struct SplitFile {
  uint64_t transfer_id = 0;  // random: tells this transfer of the file from any other
  uint64_t ranges = 0;
  std::atomic<uint64_t> unsettled{0};  // ranges whose outcome is not known yet
  std::atomic<bool> failed{false};     // any range failed
};

// Ranges start and end (but for the file's end) on whole MiB, the chunks of a large file.
inline constexpr uint64_t RANGE_ALIGN = BIG_CHUNK_MAX;
// A range holds at least --range-min / MAX_CONNECTIONS (8 MiB by default), so that a file of
// --range-min goes in as many ranges as there are connections, up to 16: on a long path that
// loses packets each range moves at one TCP stream's rate, and a connection left without a
// range idles while the others carry the file. A range never needs more than 64 MiB at least:
// by then its own round trips weigh nothing.
inline constexpr uint64_t RANGE_LEAST_MAX = uint64_t(64) << 20;

// Cuts `item` into ranges for `connections` connections (CAP_RANGES): n = min(connections,
// size / least) ranges of about equal size on RANGE_ALIGN boundaries, where least is
// range_min / MAX_CONNECTIONS within [RANGE_ALIGN, RANGE_LEAST_MAX]. Each is a copy of the
// item with the shared SplitFile (a random transfer_id, every range unsettled) and its part of
// the file. Returns nothing when fewer than two ranges would come of it: the file then goes
// whole.
std::vector<std::unique_ptr<WorkItem>> split_into_ranges(const WorkItem& item, int connections,
                                                         uint64_t range_min);

// What decides how one connection sends its items: what it agreed and the run's settings.
struct SendRules {
  bool resume = false;     // CAP_RESUME: large files go alone, resuming after a cut
  bool ranges = false;     // CAP_RANGES: large files may go in ranges
  int connections = 1;     // of the run: ranges need more than one
  uint64_t big_min = 0;    // --big-min: with `resume`, files this large go alone
  uint64_t range_min = 0;  // --range-min: with `ranges`, files this large are cut
  bool sparse = false;     // CAP_SPARSE: with `resume`, a file with holes goes alone
};

// True when `item` goes in ranges over the connections: `ranges`, more than one connection,
// a whole file of at least range_min bytes.
bool splittable(const WorkItem& item, const SendRules& rules);

// How a connection sending by `rules` pops (wq_pop): ranges only with CAP_RANGES, and files
// it may cut held while they may still become ranges; `holding`: it holds items itself.
PopRules pop_rules(const SendRules& rules, bool holding);

// How an item travels.
enum class Route {
  kBatch,   // in a batch among others
  kAlone,   // alone, as one large-file command (a range of a file always goes so)
  kRanges,  // cut into ranges (split_into_ranges)
};

// The route of `item` given the receiver's verdict on it (VERDICT_SEND when nothing was
// asked; VERDICT_CURRENT and VERDICT_DELTA are the caller's): a range alone; a whole file to
// be sent that is splittable in ranges, unless `may_cut` is false (it made fewer than two);
// with `resume`, one of at least big_min bytes, one with holes (WorkItem::holes) where
// `sparse`, one the receiver keeps a partial file of
// (VERDICT_PARTIAL: it resumes on this connection, never in ranges) or a splittable one,
// alone; any other in a batch.
Route route_of(const WorkItem& item, uint32_t verdict, const SendRules& rules, bool may_cut = true);

// The outcome of one range of a file sent in ranges (`stored` or not): the file counts once,
// when its last range is settled: sent and stored when every range was, failed otherwise
// (with a line on stderr naming it), counted in scope.run. Thread-safe: the ranges of one file
// settle on several connections.
void settle_range(SplitFile* file, const std::string& name, bool stored,
                  const ConnectionScope& scope);

}  // namespace korrin
