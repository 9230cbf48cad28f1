// Temporary files that an earlier server left behind when it was killed (SIGKILL, a crash, a
// power cut), found and removed by a walk of the destination at start-up. A server that ends
// in any other way removes its own. The same walk removes the partial files of cut transfers
// that no transfer has resumed for a long time.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>
#include <thread>

namespace korrin {

// The process id in a name TempFile gives its files, ".NAME.korrin-tmp.PID.N" (NAME not
// empty, PID and N decimal), or 0 when `name` is not such a name.
pid_t temp_file_owner(std::string_view name);

// True for a name (one component) of the server's own files beside their targets: a temporary
// file's (temp_file_owner) or a kept partial file's of any version (any name that begins with
// '.' and holds ".korrin-part.", whatever follows). The start-up walk removes such files and a
// mirror keeps them; a client never stores one (name_is_reserved, target.h), so neither ever
// takes a client's file for the server's.
bool is_own_file_name(std::string_view name);

struct StaleSweepResult {
  uint64_t entries = 0;   // directory entries looked at
  uint64_t removed = 0;   // stale temporary files removed
  uint64_t partials_removed = 0;  // partial files of cut transfers removed (partial_file.h)
  uint64_t failures = 0;  // directories that could not be read, files that could not be removed
};

// Walks the tree below `dest` (the directory itself may be a symbolic link; nothing below it is
// followed) and removes every regular file whose name is a temporary name of a process that no
// longer exists (kill(pid, 0) fails with ESRCH), never one of this process, and every partial
// file (partial_file.h) whose modification time is PARTIAL_STALE_AFTER_S or more in the past
// and that no session has locked. Each failure is
// reported with its path. Returns early, with what it did so far, once `stop` is set.
// Thread-safe: touches no state of its own beside the file system.
StaleSweepResult remove_stale_temp_files(const std::string& dest, const std::atomic<bool>& stop);

// The walk on a thread of its own, so that the server listens at once; a line on stdout
// reports what it removed. Owned by run_server: the destructor asks the walk to stop and joins
// it. Used by one thread.
class StaleTempSweep {
 public:
  StaleTempSweep() = default;
  ~StaleTempSweep();
  StaleTempSweep(const StaleTempSweep&) = delete;
  StaleTempSweep& operator=(const StaleTempSweep&) = delete;

  // Starts the walk of `dest`. Returns 0, or -1 with errno when no thread can be had.
  int start(const std::string& dest);

 private:
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace korrin
