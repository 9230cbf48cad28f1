#include "client/scanner.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <bit>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/io.h"
#include "common/wire.h"

namespace korrin {

namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

bool is_dot_or_dotdot(const char* name) {
  return strcmp(name, ".") == 0 || strcmp(name, "..") == 0;
}

// The part after the last '/', or the whole path when it has none.
std::string base_name(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

namespace {

// An entry record's fields from what lstat says of `name`.
EntryFields entry_of(uint32_t kind, std::string name, const struct stat& st) {
  EntryFields e;
  e.kind = kind;
  e.name = std::move(name);
  e.facts = facts_of(st);
  e.facts.size = 0;  // not carried
  return e;
}

// What a special file is, for the line that says it was passed over.
const char* special_kind(mode_t mode) {
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISCHR(mode)) return "a character device";
  if (S_ISBLK(mode)) return "a block device";
  return "not a regular file, directory or link";
}

// A regular file's work item from what lstat (or stat, for a single file) says of it.
WorkItem work_item(std::string path, std::string name, const struct stat& st) {
  WorkItem w{std::move(path), std::move(name), facts_of(st)};
  w.holes = uint64_t(st.st_blocks) * 512 + BIG_CHUNK_MAX <= w.facts.size;
  return w;
}

// Reads the symbolic link `name` of `dir` (lstat'ed as `st`) into an entry, never following
// it. Returns 0, or -1 when it cannot be read (reported).
int read_link(int dir, const char* name, const std::string& path, std::string rel,
              const struct stat& st, std::vector<EntryFields>* entries, FailureList* failures) {
  char text[MAX_LINK_TARGET_LEN + 1];
  const ssize_t n = readlinkat(dir, name, text, sizeof text);
  if (n < 0) {
    report("readlink", path);
    if (failures) failures->add_errno(rel, "readlink");
    return -1;
  }
  // Linux keeps link text below PATH_MAX; a full buffer could only be text cut short.
  if (size_t(n) > MAX_LINK_TARGET_LEN) {
    errorf("Skipping %s: link text longer than %u bytes\n", path.c_str(), MAX_LINK_TARGET_LEN);
    if (failures) {
      failures->add(rel, "link text longer than " + std::to_string(MAX_LINK_TARGET_LEN) + " bytes");
    }
    return -1;
  }
  EntryFields e = entry_of(ENTRY_LINK, std::move(rel), st);
  e.target.assign(text, size_t(n));
  entries->push_back(std::move(e));
  return 0;
}

// Whether `filter` leaves out `entry` of the open directory `dir`, at `rel`. A type the
// directory did not give is looked up, without following a link; one that cannot be looked up
// counts as no directory (the walk reports the failure when it looks again).
bool excluded(const Filter& filter, int dir, const dirent* entry, const std::string& rel) {
  if (filter.empty()) return false;
  bool is_dir = entry->d_type == DT_DIR;
  if (entry->d_type == DT_UNKNOWN) {
    struct stat st;
    is_dir = fstatat(dir, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
  }
  return filter.excluded(rel, is_dir);
}

// Reads the directory source/rel: its regular files go to *out (with `linked`, those of more
// than one name to *linked), its subdirectories (relative names) to *subdirs and, with
// `entries`, the directory itself (unless it is the source) and its links to *entries; with
// `dir_names`, what it holds; what `filter` excludes is left out. Returns 0, or -1 when it or
// one of its entries could not be read (each named in *failures when given).
int read_dir(const std::string& source, const std::string& rel, WorkItems* out,
             std::vector<std::string>* subdirs, std::vector<EntryFields>* entries,
             std::vector<DirNames>* dir_names, const Filter* filter,
             std::vector<LinkedFile>* linked, FailureList* failures) {
  const std::string dir_path = rel.empty() ? source : source + "/" + rel;
  // The name a failure goes under: the entry's within the tree, or the source's path.
  const auto note = [&](const std::string& at, const char* step) {
    if (failures) failures->add_errno(at.empty() ? source : at, step);
  };
  UniqueDir dir(opendir(dir_path.c_str()));
  if (!dir) {
    report("opendir", dir_path);
    note(rel, "opendir");
    return -1;
  }
  int result = 0;
  std::vector<std::string>* names = nullptr;
  if (dir_names) {
    dir_names->push_back(DirNames{rel, {}});
    names = &dir_names->back().names;
  }
  // The directory as opened: its mode and time, whatever its path leads to later.
  if (entries && !rel.empty()) {
    struct stat st;
    if (fstat(dirfd(dir.get()), &st) != 0) {
      report("stat", dir_path);
      note(rel, "stat");
      result = -1;
    } else {
      entries->push_back(entry_of(ENTRY_DIR, rel, st));
    }
  }
  while (true) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        report("readdir", dir_path);
        note(rel, "readdir");
        result = -1;
      }
      break;
    }
    if (is_dot_or_dotdot(entry->d_name)) continue;
    std::string child_rel = rel.empty() ? entry->d_name : rel + "/" + entry->d_name;
    if (filter && excluded(*filter, dirfd(dir.get()), entry, child_rel)) continue;
    // Every name counts as held, also one passed over below: a mirror keeps it on the receiver.
    if (names) names->emplace_back(entry->d_name);
    // The server takes no longer name; cutting it instead could name another file, or the
    // entry's own parent and walk it for ever.
    if (child_rel.size() > MAX_NAME_LEN) {
      errorf("Skipping %s/%s: relative name longer than %u bytes\n", source.c_str(),
             child_rel.c_str(), MAX_NAME_LEN);
      if (failures) {
        failures->add(child_rel,
                      "relative name longer than " + std::to_string(MAX_NAME_LEN) + " bytes");
      }
      result = -1;
      continue;
    }
    // The entry's type comes with it on most file systems: a directory needs no stat here
    // (it is looked at when it is read), nor does a link that is passed over. Anything else
    // is looked at relative to its open directory, without following a link.
    const unsigned char type = entry->d_type;
    if (type == DT_DIR) {
      subdirs->push_back(std::move(child_rel));
      continue;
    }
    if (type == DT_LNK && !entries) continue;
    struct stat st;
    if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      report("lstat", source + "/" + child_rel);
      note(child_rel, "lstat");
      result = -1;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      subdirs->push_back(std::move(child_rel));
    } else if (S_ISREG(st.st_mode)) {
      // The checksum is left to the worker that sends the file: it reads the content then
      // anyway, and the walk, which every worker waits for, stays short.
      std::string child_path = source + "/" + child_rel;
      auto item =
          std::make_unique<WorkItem>(work_item(std::move(child_path), std::move(child_rel), st));
      if (linked && st.st_nlink > 1) {
        linked->push_back(LinkedFile{st.st_dev, st.st_ino, std::move(item)});
      } else {
        out->push_back(std::move(item));
      }
    } else if (S_ISLNK(st.st_mode)) {
      if (entries && read_link(dirfd(dir.get()), entry->d_name, source + "/" + child_rel,
                               std::move(child_rel), st, entries, failures) != 0) {
        result = -1;
      }
    } else {
      // Devices, pipes and sockets: their content is no file's, nor is a copy of them safe
      // to make on another host.
      errorf("Passed over %s/%s: %s is not copied\n", source.c_str(), child_rel.c_str(),
             special_kind(st.st_mode));
    }
  }
  return result;
}

// Directories waiting to be read, shared by the threads of one walk.
struct Walk {
  const std::string& source;
  const bool want_entries;
  const bool want_names;
  const Filter* filter;
  const bool want_linked;
  FailureList* failures;
  std::mutex lock;  // guards the members below
  std::condition_variable changed;
  std::vector<std::string> dirs;  // relative names; the last is read next (depth first)
  int reading = 0;                // threads reading a directory now
  bool failed = false;
};

// What one thread of a walk found.
struct Found {
  WorkItems files;
  std::vector<EntryFields> entries;
  std::vector<DirNames> dir_names;
  std::vector<LinkedFile> linked;
};

// Takes directories off the walk until none is left and no thread can add more.
void walk_thread(Walk* w, Found* found) {
  std::unique_lock<std::mutex> guard(w->lock);
  while (true) {
    w->changed.wait(guard, [w] { return !w->dirs.empty() || w->reading == 0; });
    if (w->dirs.empty()) break;
    std::string rel = std::move(w->dirs.back());
    w->dirs.pop_back();
    ++w->reading;
    guard.unlock();
    std::vector<std::string> subdirs;
    int r = read_dir(w->source, rel, &found->files, &subdirs,
                     w->want_entries ? &found->entries : nullptr,
                     w->want_names ? &found->dir_names : nullptr, w->filter,
                     w->want_linked ? &found->linked : nullptr, w->failures);
    guard.lock();
    if (r != 0) w->failed = true;
    // Pushed in reverse so that the first subdirectory is read first.
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) w->dirs.push_back(std::move(*it));
    --w->reading;
    w->changed.notify_all();
  }
}

// Directories whose files of one size class take turns in the order for a receiver with the
// extensions (8), a batch of each at a time: the connections, which take groups off the queue
// one after another, then mostly work in directories of their own, while a flush round on the
// receiver covers a few directories only.
constexpr uint64_t DIRS_TOGETHER = 8;

// Threads that walk a tree together (the caller's included): the walk is mostly system calls
// on cached metadata, and the workers wait for it, so it uses every core there is, up to 4.
unsigned walk_threads() {
  unsigned n = std::thread::hardware_concurrency();
  return std::clamp(n, 1u, 4u);
}

}  // namespace

int collect_files(const std::string& source, const std::string& rel, WorkItems* out,
                  std::vector<EntryFields>* entries, std::vector<DirNames>* dir_names,
                  const Filter* filter, std::vector<LinkedFile>* linked, FailureList* failures) {
  Walk w{source,
         entries != nullptr,
         dir_names != nullptr,
         filter,
         linked != nullptr,
         failures,
         {},
         {},
         {rel},
         0,
         false};
  std::vector<Found> found(walk_threads());
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < found.size(); ++i) {
    try {
      helpers.emplace_back(walk_thread, &w, &found[i]);
    } catch (const std::system_error&) {
      break;  // fewer threads walk; the walk is the same
    }
  }
  walk_thread(&w, &found[0]);
  for (std::thread& t : helpers) t.join();
  size_t files = out->size();
  for (const Found& part : found) files += part.files.size();
  out->reserve(files);
  for (Found& part : found) {
    for (auto& item : part.files) out->push_back(std::move(item));
    if (dir_names) {
      for (DirNames& d : part.dir_names) dir_names->push_back(std::move(d));
    }
    if (linked) {
      for (LinkedFile& f : part.linked) linked->push_back(std::move(f));
    }
    if (!entries) continue;
    for (EntryFields& e : part.entries) entries->push_back(std::move(e));
  }
  return w.failed ? -1 : 0;
}

void order_entries(std::vector<EntryFields>* entries) {
  // Links (symbolic and hard) first; then directories by depth, the deepest first.
  auto key = [](const EntryFields& e) {
    const bool dir = e.kind == ENTRY_DIR;
    const long depth = long(std::count(e.name.begin(), e.name.end(), '/'));
    return std::make_pair(dir, dir ? -depth : 0L);
  };
  std::stable_sort(entries->begin(), entries->end(),
                   [&](const EntryFields& a, const EntryFields& b) { return key(a) < key(b); });
}

void group_hard_links(std::vector<LinkedFile>* linked, WorkItems* files,
                      std::vector<EntryFields>* entries, WorkItems* copies) {
  auto key = [](const LinkedFile& f) { return std::tie(f.dev, f.ino, f.item->name); };
  std::sort(linked->begin(), linked->end(),
            [&](const LinkedFile& a, const LinkedFile& b) { return key(a) < key(b); });
  for (size_t i = 0; i < linked->size();) {
    size_t end = i + 1;
    const LinkedFile& first = (*linked)[i];
    while (end < linked->size() && (*linked)[end].dev == first.dev &&
           (*linked)[end].ino == first.ino) {
      ++end;
    }
    for (size_t j = i + 1; j < end; ++j) {
      std::unique_ptr<WorkItem>& other = (*linked)[j].item;
      EntryFields e;
      e.kind = ENTRY_HARDLINK;
      e.name = other->name;
      e.target = first.item->name;
      e.facts = other->facts;
      e.facts.size = 0;  // not carried
      entries->push_back(std::move(e));
      copies->push_back(std::move(other));
    }
    files->push_back(std::move((*linked)[i].item));
    i = end;
  }
  linked->clear();
}

void order_by_directory(WorkQueue* q) {
  std::lock_guard<std::mutex> guard(q->lock);
  std::deque<std::unique_ptr<WorkItem>>& items = q->items;
  // Where a file goes: its size class, then the block of DIRS_TOGETHER directories its own is
  // in, its directory's turn in that block (a run of one batch), its directory, and its place
  // in the queue as it was.
  struct Place {
    int size_class;
    uint64_t block, turn, dir;
    size_t at;
    bool operator<(const Place& o) const {
      return std::tie(size_class, block, turn, dir, at) <
             std::tie(o.size_class, o.block, o.turn, o.dir, o.at);
    }
  };
  // Per size class, each directory as the class first meets it: its number, and its files so
  // far. The names stay where they are while the maps live.
  struct Seen {
    uint64_t number;
    uint64_t files;
  };
  std::vector<std::unordered_map<std::string_view, Seen>> seen(65);
  std::vector<Place> places;
  places.reserve(items.size());
  for (size_t i = 0; i < items.size(); ++i) {
    const std::string& name = items[i]->name;
    const size_t slash = name.rfind('/');
    const std::string_view dir(name.data(), slash == std::string::npos ? 0 : slash);
    const int size_class = std::bit_width(items[i]->facts.size);
    auto& in_class = seen[size_t(size_class)];
    Seen& d = in_class.emplace(dir, Seen{in_class.size(), 0}).first->second;
    places.push_back(
        Place{size_class, d.number / DIRS_TOGETHER, d.files++ / BATCH_MAX_FILES, d.number, i});
  }
  std::sort(places.begin(), places.end());
  std::deque<std::unique_ptr<WorkItem>> ordered;
  for (const Place& p : places) ordered.push_back(std::move(items[p.at]));
  items.swap(ordered);
}

void scanner_thread(ScanArgs* args) {
  WorkItems files;
  struct stat st;
  if (stat(args->source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A single file travels under its base name, stored at the top of the destination.
    std::string name = base_name(args->source);
    if (args->filter && args->filter->excluded(name, false)) {
      // Left out by the rules, as it would be inside a directory: nothing to send.
    } else if (name.size() > MAX_NAME_LEN) {
      errorf("Skipping %s: name longer than %u bytes\n", args->source.c_str(), MAX_NAME_LEN);
      if (args->failures) {
        args->failures->add(args->source,
                            "name longer than " + std::to_string(MAX_NAME_LEN) + " bytes");
      }
      args->failed = true;
    } else {
      files.push_back(std::make_unique<WorkItem>(work_item(args->source, std::move(name), st)));
    }
  } else {
    // Hard links travel as entries, so only a walk that collects entries groups them.
    const bool group = args->want_hard_links && args->want_entries;
    std::vector<LinkedFile> linked;
    if (collect_files(args->source, "", &files, args->want_entries ? &args->entries : nullptr,
                      args->want_names ? &args->dir_names : nullptr, args->filter,
                      group ? &linked : nullptr, args->failures) != 0) {
      args->failed = true;
    }
    group_hard_links(&linked, &files, &args->entries, &args->link_copies);
  }
  order_entries(&args->entries);
  if (args->want_xattrs && args->want_entries) {
    for (const auto& f : files) args->xattr_targets.push_back({f->name, f->path, false});
    for (const EntryFields& e : args->entries) {
      if (e.kind == ENTRY_HARDLINK) continue;
      args->xattr_targets.push_back({e.name, args->source + "/" + e.name, e.kind == ENTRY_LINK});
    }
  }
  std::sort(args->dir_names.begin(), args->dir_names.end(),
            [](const DirNames& a, const DirNames& b) { return a.dir < b.dir; });
  // Smallest first, so that many small files are under way before the large ones. The items
  // stay where they were made: only pointers move.
  std::stable_sort(files.begin(), files.end(),
                   [](const auto& a, const auto& b) { return a->facts.size < b->facts.size; });
  uint64_t bytes = 0;
  for (const auto& f : files) bytes += f->facts.size;
  args->total_files = files.size();
  args->total_bytes = bytes;
  args->scanned = true;
  wq_push_all(args->queue, &files);
  wq_finish(args->queue);
}

}  // namespace korrin
