// Walking the source tree into work items for the connection workers.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "common/work_queue.h"

namespace korrin {

struct ScanArgs {
  WorkQueue* queue = nullptr;
  std::string source;  // a directory, or a single regular file sent under its base name
  std::atomic<bool> failed{false};  // set when any part of the tree could not be read
  // What the walk found, for the progress line: stored before `scanned` is set, once the walk
  // is over and before the first item is pushed. Readable from any thread.
  std::atomic<uint64_t> total_files{0};
  std::atomic<uint64_t> total_bytes{0};
  std::atomic<bool> scanned{false};
};

// Collects every regular file below args->source (depth first, symbolic links neither sent nor
// followed), sorts them by size ascending, pushes them all (checksums are left to the workers,
// which read the content anyway), and always finishes the queue. Failures are reported, passed over and noted in args->failed.
void scanner_thread(ScanArgs* args);

// Appends the regular files below source/rel to *out. Returns 0, or -1 when some directory or
// entry could not be read (reported; the rest of the tree is still collected).
int collect_files(const std::string& source, const std::string& rel,
                  std::vector<WorkItem>* out);

}  // namespace korrin
