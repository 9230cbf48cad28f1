#include "client/mirror.h"

#include <unistd.h>

#include <string>
#include <utility>

#include "client/connection.h"
#include "client/results.h"
#include "common/io.h"
#include "common/prune_format.h"
#include "common/wire.h"

namespace korrin {

namespace {

// Bytes written past a directory's last record before its reply is read: well within what the
// socket buffers of both ends take, so that such a write never waits for a receiver that is
// itself waiting to write a long reply (a removed tree of many entries).
constexpr size_t PRUNE_WINDOW = size_t(16) << 10;
// Records gathered into one write while no reply is due.
constexpr size_t PRUNE_FLIGHT_MAX = size_t(1) << 20;

}  // namespace

MirrorOutcome send_prunes(Connection& conn, const MirrorPlan& plan, bool run_ok) {
  MirrorOutcome outcome;
  auto nothing_deleted = [&](const std::string& why) {
    errorf("[thread %d] Nothing was deleted: %s\n", conn.scope.index, why.c_str());
    conn.run().prune_decided = true;
    outcome.ok = false;
    return outcome;
  };
  auto broken = [&] {
    outcome.in_step = false;
    outcome.ok = false;
    return outcome;
  };
  if (!(conn.caps & CAP_MIRROR)) {
    return nothing_deleted(
        "the receiver " + conn.peer +
        (conn.caps == 0 ? " speaks only the base protocol" : " does not remove files (--delete)"));
  }
  // A single file: the source holds no directory, and nothing is pruned.
  if (plan.dirs->empty()) {
    conn.run().prune_decided = true;
    return outcome;
  }
  auto write = [&](const std::string& bytes) {
    if (conn.write_all(bytes.data(), bytes.size()) == int64_t(bytes.size())) return true;
    conn.report_failure("write prune records");
    return false;
  };
  // Every result, and every prune reply, that is due.
  auto read_all = [&] {
    if (conn.results.read(conn.stream(), true)) return true;
    conn.note_failure();
    return false;
  };
  const uint32_t flags = plan.dry_run ? PRUNE_DRY_RUN : 0;
  // Before it reads the opening record, the receiver puts every file in place and writes
  // every result: all of them are here once read_all returns.
  if (!write(encode_prune(plan.dirs->front().dir, {}, flags)) || !read_all()) return broken();
  if (plan.scan_failed->load()) return nothing_deleted("the source could not be read whole");
  if (!run_ok || conn.results.any_failed()) return nothing_deleted("not every file arrived");
  conn.run().prune_decided = true;

  std::string flight;
  bool due = false;      // the flight holds a directory's last record
  size_t past_last = 0;  // bytes of the flight after the first such record
  auto send_flight = [&] {
    if (flight.empty()) return true;
    if (!write(flight)) return false;
    flight.clear();
    past_last = 0;
    return !std::exchange(due, false) || read_all();
  };
  for (const DirNames& d : *plan.dirs) {
    std::vector<std::string> records = encode_prune_records(d.dir, d.names, flags);
    for (size_t i = 0; i < records.size(); ++i) {
      const size_t size = records[i].size();
      const bool over =
          due ? past_last + size > PRUNE_WINDOW : flight.size() + size > PRUNE_FLIGHT_MAX;
      if (!flight.empty() && over && !send_flight()) return broken();
      if (due) past_last += size;
      flight += records[i];
      if (i + 1 == records.size()) {
        conn.results.prunes().expect();
        due = true;
      }
    }
  }
  if (!send_flight()) return broken();
  if (conn.results.prunes().any_failed()) outcome.ok = false;
  return outcome;
}

}  // namespace korrin
