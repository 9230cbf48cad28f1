#include "common/file_map.h"

#include <errno.h>
#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>

namespace korrin {

FileMap::~FileMap() { unmap(); }

void FileMap::unmap() {
  if (base_ != nullptr) ::munmap(base_, len_);
  base_ = nullptr;
  len_ = 0;
}

const char* FileMap::view(uint64_t pos, size_t n) {
  if (n > WINDOW || pos > size_ || n > size_ - pos) {
    errno = EINVAL;
    return nullptr;
  }
  if (base_ == nullptr || pos < start_ || pos + n > start_ + len_) {
    unmap();
    static const uint64_t page = uint64_t(::sysconf(_SC_PAGESIZE));
    const uint64_t start = pos / page * page;
    // A view that starts inside a page still fits whole.
    const uint64_t stop = std::min<uint64_t>(std::max<uint64_t>(start + WINDOW, pos + n), size_);
    const size_t len = size_t(stop - start);
    // Populated at once: the pages are mostly in the page cache already, and one call maps
    // them all instead of a fault per few pages.
    void* p = ::mmap(nullptr, len, PROT_READ, MAP_SHARED | MAP_POPULATE, fd_, off_t(start));
    if (p == MAP_FAILED) return nullptr;
    base_ = static_cast<char*>(p);
    start_ = start;
    len_ = len;
  }
  return base_ + (pos - start_);
}

namespace {

// Where a fault inside this thread's guarded read returns to; null outside one.
thread_local sigjmp_buf* t_guard = nullptr;

void on_sigbus(int sig, siginfo_t*, void*) {
  if (sigjmp_buf* const guard = t_guard) siglongjmp(*guard, 1);
  // A fault outside any guarded read: what it would have been without this handler. The
  // faulting access runs again on return and faults again.
  ::signal(sig, SIG_DFL);
}

void install_handler() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGBUS, &sa, nullptr) == 0;
  }();
  (void)installed;
}

}  // namespace

bool guarded_read(void (*reads)(void*), void* arg) {
  install_handler();
  sigjmp_buf jump;
  sigjmp_buf* const outer = t_guard;
  // The signal mask is saved: SIGBUS, blocked while its handler runs, is unblocked again.
  if (sigsetjmp(jump, 1) != 0) {
    t_guard = outer;
    errno = EIO;
    return false;
  }
  t_guard = &jump;
  reads(arg);
  t_guard = outer;
  return true;
}

}  // namespace korrin
