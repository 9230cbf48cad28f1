// Removing what the source no longer has (CAP_MIRROR, client --delete): the prune records of a
// session, and the pruning of one directory of the destination against the names the source
// holds there. A directory is reached beneath the destination without following a symbolic
// link (destination.h), read once into memory, and every entry the source does not name is
// removed: files, links and special files by unlinkat, directories with everything below them
// through descriptors opened with O_NOFOLLOW, deepest first. A symbolic link is removed as a
// link, never followed, so nothing outside the destination is ever touched. Our own temporary
// files and the kept partial files of interrupted transfers stay, and so does a directory that
// holds one. Memory: the listing of the directory being pruned and of each directory below it
// on the way down, never more than what the destination holds; names that arrive are looked up
// in it, not stored. Each object belongs to one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/io.h"
#include "common/outcome.h"
#include "server/destination.h"
#include "server/payload_reader.h"
#include "server/results.h"
#include "server/stale_temp.h"

namespace korrin {

// Directories more than this many levels below a pruned directory are not entered: each level
// holds a descriptor while the removal is below it. An entry there fails, and the directories
// above it stay.
inline constexpr int MAX_PRUNE_DEPTH = 128;

// One entry removed (or, in a dry run, that would be), or that could not be.
struct PruneEvent {
  uint8_t status = 0;  // PRUNE_DELETED, PRUNE_WOULD_DELETE, PRUNE_FAILED
  uint8_t kind = 0;    // PRUNE_KIND_*
  std::string name;    // relative to the destination
  std::string reason;  // PRUNE_FAILED: the step and the system's error
};
using PruneReport = std::function<void(const PruneEvent&)>;

// The entries one directory of the destination has, compared with the names the source holds
// there.
class DirListing {
 public:
  // Opens the directory `dir` ('/'-separated, relative; "" is the destination itself) beneath
  // `dest` without following a symbolic link, and reads its entries but our own files
  // (is_own_file_name, stale_temp.h), which stay whatever the source holds. Returns 0, or -1
  // with errno: ENOENT, ENOTDIR or ELOOP when no directory stands there (nothing to prune),
  // another value when it could not be read.
  int open(const Destination& dest, std::string_view dir);

  // Marks the entry `name` as one the source holds: it stays. A name the directory lacks is
  // ignored.
  void keep(std::string_view name);

  // Removes every entry not kept, a directory with everything below it (the entries below
  // first), and reports each through `report`; with `dry_run` removes nothing and reports what
  // would go. A directory that keeps something below it (our own file, or an entry that could
  // not be removed, reported as such) stays without a report of its own. With `grant_root`,
  // the destination's descriptor, a directory that refuses a removal (EACCES) is given owner
  // write where grant_owner_write() (destination.h) allows, and asked again. Once only.
  void remove_rest(bool dry_run, const PruneReport& report, int grant_root = -1);

  // Entries read (our own files not counted).
  size_t size() const { return entries_.size(); }

  // An entry as read.
  struct Entry {
    std::string name;
    unsigned char type = 0;  // DT_*; DT_UNKNOWN only when it could not be looked at
    bool keep = false;
  };

 private:
  std::string dir_;
  UniqueFd fd_;
  std::vector<Entry> entries_;  // sorted by name
};

// The prune records of one session, directory after directory.
class Pruner {
 public:
  // Prunes below `dest`, which must outlive it.
  explicit Pruner(const Destination& dest) : dest_(dest) {}
  Pruner(const Pruner&) = delete;
  Pruner& operator=(const Pruner&) = delete;

  // Reads one prune record (MAGIC_PRUNE already read): checks its length against
  // PRUNE_FIXED_LENGTH and PRUNE_MAX_LENGTH before reading the rest. The first record of a
  // directory reads its listing; each marks the names it carries; the one with PRUNE_LAST
  // removes the rest (PRUNE_DRY_RUN on any record of the directory: lists it), with one line
  // per entry on stdout ("Deleted: PATH", "Would delete: PATH") or stderr for a failure, and
  // posts the replies to `out`: entries gathered up to PRUNE_REPLY_FLUSH bytes per reply, the
  // final one with PRUNE_LAST. A record that is framed but unusable, a directory name refused
  // as an entry's would be, or a directory that cannot be read (but is there) keeps the whole
  // directory: its final reply holds one failed entry with the reason. A record for another
  // directory while one waits for its last record drops the one waiting (reported), which
  // then removes nothing. `grant`: the session agreed CAP_META, so that a directory the sender
  // made read-only may get owner write for a removal (remove_rest), and its entry record gives
  // it the sender's bits again. Returns kEndConnection (reported) when the length is out of
  // bounds or the record is cut short, else kDone.
  Outcome receive(PayloadReader& in, ResultSink& out, bool grant = false);

 private:
  // The directory whose records are arriving.
  struct Open {
    std::string dir;
    bool dry_run = false;
    std::string refused;  // why nothing of it is removed; empty: it is pruned
    bool absent = false;  // no directory there: nothing to prune
    DirListing listing;
  };

  void start(std::string_view dir, const char* refused);
  void finish(ResultSink& out, bool grant);

  const Destination& dest_;
  std::unique_ptr<Open> open_;  // null between directories
};

}  // namespace korrin
