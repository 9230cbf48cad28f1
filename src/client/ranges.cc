/*
 * Decides whether an item travels in a batch, alone or in ranges, and does the cutting and the
 * final accounting for ranges. The items cut from one file share a SplitFile through their `split`
 * pointer. Its atomic countdown lets connections settle their ranges in any order while the run's
 * counters see one file.
 */
#include "client/ranges.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>

#include "common/io.h"

namespace korrin {

std::vector<std::unique_ptr<WorkItem>> split_into_ranges(const WorkItem& item, int connections,
                                                         uint64_t range_min) {
  std::vector<std::unique_ptr<WorkItem>> ranges;
  const uint64_t least =
      std::clamp<uint64_t>(range_min / MAX_CONNECTIONS, RANGE_ALIGN, RANGE_LEAST_MAX);
  const uint64_t n =
      std::min<uint64_t>(uint64_t(std::max(connections, 1)), item.facts.size / least);
  // Also keeps the division below from dividing by zero: a file smaller than `least` gives n = 0.
  if (n < 2) return ranges;
  // Equal shares, rounded up to whole MiB: each range but the last starts and ends on a chunk
  // boundary of the file.
  const uint64_t step = (item.facts.size / n + RANGE_ALIGN - 1) / RANGE_ALIGN * RANGE_ALIGN;
  auto file = std::make_shared<SplitFile>();
  if (::getrandom(&file->transfer_id, sizeof file->transfer_id, 0) !=
      ssize_t(sizeof file->transfer_id)) {
    file->transfer_id = monotonic_ns() ^ (uint64_t(::getpid()) << 32);
  }
  // For example, 100 MiB with n = 3 gives a step of 34 MiB and ranges of 34, 34 and 32 MiB.
  for (uint64_t at = 0; at < item.facts.size; at += step) {
    auto range = std::make_unique<WorkItem>(item);
    range->held = false;
    range->split = file;
    range->range_offset = at;
    range->range_len = std::min(step, item.facts.size - at);
    ranges.push_back(std::move(range));
  }
  if (ranges.size() < 2) {
    ranges.clear();
    return ranges;
  }
  // Counted from the ranges made, not from n, since rounding up can leave fewer: 5 MiB with n = 4
  // steps by 2 MiB and makes three.
  file->ranges = ranges.size();
  file->unsettled = ranges.size();
  return ranges;
}

bool splittable(const WorkItem& item, const SendRules& rules) {
  return rules.ranges && rules.connections > 1 && !item.split && item.facts.size >= rules.range_min;
}

PopRules pop_rules(const SendRules& rules, bool holding) {
  PopRules pop;
  pop.ranges = rules.ranges;
  if (rules.ranges && rules.connections > 1) pop.hold_from = rules.range_min;
  pop.holding = holding;
  return pop;
}

Route route_of(const WorkItem& item, uint32_t verdict, const SendRules& rules, bool may_cut) {
  if (item.split) return Route::kAlone;
  // With `may_cut` false a splittable file falls through: alone with `resume`, else in a batch.
  if (may_cut && verdict == VERDICT_SEND && splittable(item, rules)) return Route::kRanges;
  // A kept partial file makes any file worth resuming, whatever its size.
  if (rules.resume && (item.facts.size >= rules.big_min || (item.holes && rules.sparse) ||
                       verdict == VERDICT_PARTIAL || splittable(item, rules))) {
    return Route::kAlone;
  }
  return Route::kBatch;
}

void settle_range(SplitFile* file, const std::string& name, bool stored,
                  const ConnectionScope& scope) {
  // Set before the countdown, so that whoever settles the last range sees a failure from any
  // other.
  if (!stored) file->failed = true;
  if (file->unsettled.fetch_sub(1) != 1) return;
  if (file->failed) {
    scope.run->results_failed.fetch_add(1);
    errorf("[thread %d] Not sent: %s: a range of it failed\n", scope.index, name.c_str());
    scope.run->failures.add(name, "a range of it failed");
    return;
  }
  scope.run->results_stored.fetch_add(1);
  scope.run->files_sent.fetch_add(1);
  if (!scope.quiet) {
    outf("[thread] Sent (in %llu ranges): %s\n", static_cast<unsigned long long>(file->ranges),
         name.c_str());
  }
}

}  // namespace korrin
