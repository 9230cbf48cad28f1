// Sending work items as one pipelined batch on a worker's connection.
#pragma once

#include <memory>
#include <vector>

#include "client/connection.h"
#include "common/work_queue.h"

namespace korrin {

enum class BatchStatus {
  kSent,           // every file went out
  kFailedInStep,   // some or all files were left out before the header; the stream is in step
  kStreamBroken,   // a failure after the header: nothing more may be written on the connection
};

// Opens every file, writes the header for the files actually opened, then record, name and
// payload per file (an LZ4 block when compression is on and it is strictly shorter, else the
// raw content by sendfile). Updates g_files_sent / g_bytes_sent. Does not free the items.
BatchStatus send_batch_files(Connection& conn, const std::vector<std::unique_ptr<WorkItem>>& items);

}  // namespace korrin
