#include "client/scanner.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>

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

int collect_files(const std::string& source, const std::string& rel,
                  std::vector<WorkItem>* out) {
  const std::string dir_path = rel.empty() ? source : source + "/" + rel;
  UniqueDir dir(opendir(dir_path.c_str()));
  if (!dir) {
    report("opendir", dir_path);
    return -1;
  }
  int result = 0;
  while (true) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        report("readdir", dir_path);
        result = -1;
      }
      break;
    }
    if (is_dot_or_dotdot(entry->d_name)) continue;
    std::string child_rel = rel.empty() ? entry->d_name : rel + "/" + entry->d_name;
    std::string child_path = source + "/" + child_rel;
    // The server takes no longer name; cutting it instead could name another file, or the
    // entry's own parent and walk it for ever.
    if (child_rel.size() > MAX_NAME_LEN) {
      errorf("Skipping %s: relative name longer than %u bytes\n", child_path.c_str(),
             MAX_NAME_LEN);
      result = -1;
      continue;
    }
    // The entry's type comes with it on most file systems: a directory needs no stat, and
    // links and special files are passed over without one. A regular file is looked at
    // relative to its open directory for its size.
    const unsigned char type = entry->d_type;
    if (type == DT_DIR) {
      if (collect_files(source, child_rel, out) != 0) result = -1;
      continue;
    }
    if (type != DT_REG && type != DT_UNKNOWN) continue;
    struct stat st;
    if (fstatat(dirfd(dir.get()), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      report("lstat", child_path);
      result = -1;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      if (collect_files(source, child_rel, out) != 0) result = -1;
    } else if (S_ISREG(st.st_mode)) {
      // The checksum is left to the worker that sends the file: it reads the content then
      // anyway, and the walk, which every worker waits for, stays short.
      out->push_back(WorkItem{std::move(child_path), std::move(child_rel), uint64_t(st.st_size), 0});
    }
    // Symbolic links, devices, pipes and sockets are neither sent nor followed.
  }
  return result;
}

void scanner_thread(ScanArgs* args) {
  std::vector<WorkItem> files;
  struct stat st;
  if (stat(args->source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    // A single file travels under its base name, stored at the top of the destination.
    std::string name = base_name(args->source);
    if (name.size() > MAX_NAME_LEN) {
      errorf("Skipping %s: name longer than %u bytes\n", args->source.c_str(), MAX_NAME_LEN);
      args->failed = true;
    } else {
      files.push_back(WorkItem{args->source, std::move(name), uint64_t(st.st_size), 0});
    }
  } else if (collect_files(args->source, "", &files) != 0) {
    args->failed = true;
  }
  // Smallest first, so that many small files are under way before the large ones.
  std::stable_sort(files.begin(), files.end(),
                   [](const WorkItem& a, const WorkItem& b) { return a.size < b.size; });
  uint64_t bytes = 0;
  for (const WorkItem& f : files) bytes += f.size;
  args->total_files = files.size();
  args->total_bytes = bytes;
  args->scanned = true;
  for (const WorkItem& f : files) wq_push(args->queue, f.path, f.name, f.size, f.checksum);
  wq_finish(args->queue);
}

}  // namespace korrin
