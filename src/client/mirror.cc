#include "client/mirror.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>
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

// Whether `name`, as a prune reply names an entry, is a path of plain components: only such a
// name can be held in a prune record, whatever a receiver sends.
bool plain_path(std::string_view name) {
  while (true) {
    const size_t slash = name.find('/');
    const std::string_view part = name.substr(0, slash);
    if (part.empty() || part.size() > NAME_MAX || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    name.remove_prefix(slash + 1);
  }
}

// The directories of `dirs` with, besides the names the source holds, the receiver's entries
// in `excluded` (paths relative to the destination) and the directories above them: an entry
// the receiver would remove along with a directory the source lacks keeps that directory,
// which is then pruned itself down to what is kept. An entry below another of `excluded` is
// covered by it. Ordered by directory name, as `dirs`.
std::vector<DirNames> with_kept(const std::vector<DirNames>& dirs,
                                const std::set<std::string>& excluded) {
  auto of_source = [&](const std::string& dir) {
    auto it = std::lower_bound(dirs.begin(), dirs.end(), dir,
                               [](const DirNames& d, const std::string& n) { return d.dir < n; });
    return it != dirs.end() && it->dir == dir;
  };
  auto parent_of = [](const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
  };
  std::map<std::string, std::vector<std::string>> extra;
  for (const std::string& path : excluded) {
    bool covered = false;
    for (std::string up = parent_of(path); !up.empty() && !of_source(up); up = parent_of(up)) {
      if (excluded.count(up) != 0) covered = true;
    }
    if (covered) continue;
    // Held in its parent and, up to a directory of the source, each directory in its own.
    std::string child = path;
    while (true) {
      const std::string parent = parent_of(child);
      extra[parent].push_back(child.substr(parent.empty() ? 0 : parent.size() + 1));
      if (parent.empty() || of_source(parent)) break;
      child = parent;
    }
  }
  std::vector<DirNames> out = dirs;
  for (auto& [dir, names] : extra) {
    auto it = std::lower_bound(out.begin(), out.end(), dir,
                               [](const DirNames& d, const std::string& n) { return d.dir < n; });
    if (it == out.end() || it->dir != dir) it = out.insert(it, DirNames{dir, {}});
    it->names.insert(it->names.end(), names.begin(), names.end());
  }
  return out;
}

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

  // Every directory's records, then their replies.
  auto send_dirs = [&](const std::vector<DirNames>& dirs, uint32_t dir_flags) {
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
    for (const DirNames& d : dirs) {
      std::vector<std::string> records = encode_prune_records(d.dir, d.names, dir_flags);
      for (size_t i = 0; i < records.size(); ++i) {
        const size_t size = records[i].size();
        const bool over =
            due ? past_last + size > PRUNE_WINDOW : flight.size() + size > PRUNE_FLIGHT_MAX;
        if (!flight.empty() && over && !send_flight()) return false;
        if (due) past_last += size;
        flight += records[i];
        if (i + 1 == records.size()) {
          conn.results.prunes().expect();
          due = true;
        }
      }
    }
    return send_flight();
  };
  const std::vector<DirNames>* dirs = plan.dirs;
  std::vector<DirNames> with_excluded;
  if (plan.keep != nullptr) {
    // The receiver's names are known only to it: a dry run asks what would go, and what the
    // rules exclude of that is held in the pass that removes.
    std::set<std::string> excluded;
    conn.results.prunes().set_collector([&](const PruneReplyItem& item) {
      if (item.status == PRUNE_WOULD_DELETE && plain_path(item.name) &&
          plan.keep->excluded(item.name, item.kind == PRUNE_KIND_DIR)) {
        excluded.emplace(item.name);
      }
    });
    const bool asked = send_dirs(*plan.dirs, flags | PRUNE_DRY_RUN);
    conn.results.prunes().set_collector(nullptr);
    if (!asked) return broken();
    with_excluded = with_kept(*plan.dirs, excluded);
    dirs = &with_excluded;
  }
  if (!send_dirs(*dirs, flags)) return broken();
  if (conn.results.prunes().any_failed()) outcome.ok = false;
  return outcome;
}

}  // namespace korrin
