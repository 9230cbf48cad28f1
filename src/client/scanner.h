// Walking the source tree into work items for the connection workers.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client/failure_list.h"
#include "client/filter.h"
#include "client/work_queue.h"
#include "common/entry_format.h"

namespace korrin {

// The names one directory of the source holds: every entry but "." and "..", whatever it is
// (files, directories, links, special files passed over, entries that could not be read).
struct DirNames {
  std::string dir;  // relative to the source; "" for the source itself
  std::vector<std::string> names;
};

// A regular file of more than one name (st_nlink > 1) as the walk found it, by its inode.
struct LinkedFile {
  dev_t dev = 0;
  ino_t ino = 0;
  std::unique_ptr<WorkItem> item;
};

// An entry of the tree whose extended attributes travel (--xattrs): its name as sent and the
// path it is read at.
struct XattrTarget {
  std::string name;
  std::string path;
  bool link = false;  // a symbolic link, which holds no attribute of the user namespace
};

struct ScanArgs {
  WorkQueue* queue = nullptr;
  std::string source;  // a directory, or a single regular file sent under its base name
  // Collect the tree's directories and symbolic links into `entries` (CAP_META may carry
  // them); otherwise links are passed over as before and directories only walked.
  bool want_entries = false;
  // The directories below the source (not the source itself) and the symbolic links, with
  // their metadata: links first, then directories deepest first, the order in which they are
  // sent (a directory's time is set after everything inside it). Written before the first
  // item is pushed; read only by whoever has seen the queue finished.
  std::vector<EntryFields> entries;
  // Collect, for every directory of the tree (the source itself included), the names it holds
  // into `dir_names`, ordered by directory name (the source first), for --delete. Written, like
  // `entries`, before the first item is pushed; nothing for a single-file source.
  bool want_names = false;
  std::vector<DirNames> dir_names;
  // --exclude/--include: what the walk leaves out (not sent, not counted, not named in
  // `dir_names`; an excluded directory is not read). Null or empty: nothing. Read only.
  const Filter* filter = nullptr;
  // -H (on unless --no-hard-links), with want_entries: names of the tree that are one file
  // (same st_dev and st_ino) go as that file once, under the first name in byte order, and
  // each other name as an ENTRY_HARDLINK entry naming it (among the links of `entries`). The
  // other names are also kept as items in `link_copies` for a connection that did not agree
  // CAP_HARDLINK, which sends them as files instead. Written, like `entries`, before the first
  // item is pushed; nothing for a single-file source.
  bool want_hard_links = false;
  WorkItems link_copies;
  // --xattrs, with want_entries: every file (the first name of a file of several names only:
  // the others are that file) then every directory and link, in the order of `entries`, into
  // `xattr_targets`. Written, like `entries`, before the first item is pushed.
  bool want_xattrs = false;
  std::vector<XattrTarget> xattr_targets;
  std::atomic<bool> failed{false};  // set when any part of the tree could not be read
  // Where each part of the tree that could not be read is named, with the reason (for
  // --json); null: nowhere but the report on stderr.
  FailureList* failures = nullptr;
  // What the walk found, for the progress line: stored before `scanned` is set, once the walk
  // is over and before the first item is pushed. Readable from any thread.
  std::atomic<uint64_t> total_files{0};
  std::atomic<uint64_t> total_bytes{0};
  std::atomic<bool> scanned{false};
};

// Collects every regular file below args->source (depth first, symbolic links never followed),
// and with want_entries the directories and links (in the order of `entries`), sorts the
// files by size ascending, pushes them all (checksums are left to the workers, which read the
// content anyway), and always finishes the queue. Failures are reported, passed over and noted
// in args->failed.
void scanner_thread(ScanArgs* args);

// Appends the regular files below source/rel to *out and, when `entries` is given, the
// directories below source/rel and the symbolic links (their text read, never followed), in
// no particular order; when `linked` is given, regular files of more than one name go there
// instead of *out (see group_hard_links); when `dir_names` is given, the names each directory read
// holds (source/rel included), in no particular order. Entries `filter` excludes are passed over
// silently, as if absent (an excluded directory is not read). Special files (devices, FIFOs,
// sockets) are passed over with one line each on stderr ("Passed over PATH: a FIFO is not
// copied"), which is no failure. Returns 0, or -1 when some directory or entry could not be
// read (reported, and named in *failures when given; the rest of the tree is still collected).
int collect_files(const std::string& source, const std::string& rel, WorkItems* out,
                  std::vector<EntryFields>* entries = nullptr,
                  std::vector<DirNames>* dir_names = nullptr, const Filter* filter = nullptr,
                  std::vector<LinkedFile>* linked = nullptr, FailureList* failures = nullptr);

// Groups the files of `linked` (as collect_files left them) by inode: the first name of each
// (in byte order) goes to *files, each other one to *entries as an ENTRY_HARDLINK naming the
// first, and its item to *copies. Empties *linked.
void group_hard_links(std::vector<LinkedFile>* linked, WorkItems* files,
                      std::vector<EntryFields>* entries, WorkItems* copies);

// Reorders the files the queue holds for a receiver that agreed the extensions: still smallest
// first, but by size class (sizes within a factor of two of each other: the bit length of the
// size), and within a class by directory: the directories, in the order the class first meets
// them, are taken eight at a time, and those eight take turns, a batch of files (64) each, every
// directory's files in the order they had. The receiver stores the files of a group together,
// and a group then mostly shares one directory: one directory to look up, fewer directory and
// inode blocks written per flush, while the connections still work in directories of their own.
// The base order (--plain, a base receiver, UDP) stays strictly by size. Call it before any
// consumer pops; thread-safe.
void order_by_directory(WorkQueue* q);

// Puts entries in the order they are sent: links and hard links first (any order), then
// directories, the deepest first, so that a directory's time is set after everything inside
// it is made.
void order_entries(std::vector<EntryFields>* entries);

}  // namespace korrin
