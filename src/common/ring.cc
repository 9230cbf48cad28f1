#include "common/ring.h"

#include <errno.h>
#include <fcntl.h>
#include <liburing.h>
#include <stdlib.h>

namespace korrin {

bool uring_wanted() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer follows descriptors through the system calls it intercepts; a close done
  // by the kernel's ring is invisible to it, so a number reused by another thread after one
  // looks like a race. Its builds take the plain path.
  return false;
#endif
  const char* no = getenv("KORRIN_NO_URING");
  return no == nullptr || *no == '\0' || *no == '0';
}

Ring::Ring(unsigned entries) {
  if (!uring_wanted()) return;
  auto ring = std::make_unique<io_uring>();
  // Fails with ENOSYS without io_uring, EPERM where it is disabled, ENOMEM past the limits.
  if (io_uring_queue_init(entries, ring.get(), 0) != 0) return;
  ring_ = std::move(ring);
  tags_.reserve(entries);
}

Ring::~Ring() {
  if (ring_) io_uring_queue_exit(ring_.get());
}

unsigned Ring::space() const { return ring_ ? io_uring_sq_space_left(ring_.get()) : 0; }

namespace {

io_uring_sqe* next_sqe(io_uring* ring, std::vector<uint64_t>* tags, uint64_t tag) {
  if (ring == nullptr) return nullptr;
  io_uring_sqe* sqe = io_uring_get_sqe(ring);
  if (sqe == nullptr) return nullptr;
  io_uring_sqe_set_data64(sqe, tags->size());
  tags->push_back(tag);
  return sqe;
}

}  // namespace

bool Ring::close(int fd, uint64_t tag) {
  io_uring_sqe* sqe = next_sqe(ring_.get(), &tags_, tag);
  if (sqe == nullptr) return false;
  io_uring_prep_close(sqe, fd);
  return true;
}

bool Ring::rename(int dir, const char* from, const char* to, uint64_t tag, bool then_next) {
  io_uring_sqe* sqe = next_sqe(ring_.get(), &tags_, tag);
  if (sqe == nullptr) return false;
  io_uring_prep_renameat(sqe, dir, from, dir, to, 0);
  if (then_next) io_uring_sqe_set_flags(sqe, IOSQE_IO_HARDLINK);
  return true;
}

bool Ring::open(int dir, const char* path, int flags, uint64_t tag) {
  io_uring_sqe* sqe = next_sqe(ring_.get(), &tags_, tag);
  if (sqe == nullptr) return false;
  io_uring_prep_openat(sqe, dir, path, flags, 0);
  return true;
}

bool Ring::read(int fd, void* into, unsigned n, uint64_t offset, uint64_t tag) {
  io_uring_sqe* sqe = next_sqe(ring_.get(), &tags_, tag);
  if (sqe == nullptr) return false;
  io_uring_prep_read(sqe, fd, into, n, offset);
  return true;
}

void Ring::run(const std::function<void(uint64_t tag, int res)>& done) {
  if (tags_.empty()) return;
  const unsigned want = unsigned(tags_.size());
  // Submits them all and waits for their completions in one call. The kernel answers with
  // how many it took once it took any, even when the wait is interrupted.
  int submitted;
  do {
    submitted = io_uring_submit_and_wait(ring_.get(), want);
  } while (submitted == -EINTR);
  std::vector<bool> seen(want, false);
  for (int i = 0; i < submitted; ++i) {
    io_uring_cqe* cqe = nullptr;
    int r;
    do {
      r = io_uring_wait_cqe(ring_.get(), &cqe);
    } while (r == -EINTR);
    if (r != 0) break;  // no completion can come: cannot happen for operations taken
    const uint64_t index = io_uring_cqe_get_data64(cqe);
    const int res = cqe->res;
    io_uring_cqe_seen(ring_.get(), cqe);
    if (index >= want || seen[index]) continue;
    seen[index] = true;
    done(tags_[index], res);
  }
  bool all = true;
  for (unsigned i = 0; i < want; ++i) {
    if (seen[i]) continue;
    all = false;
    // One the kernel took but whose completion never came may have happened: it fails, and
    // is never done again (a descriptor closed twice could be another thread's by then).
    done(tags_[i], int(i) < submitted ? -EIO : NOT_DONE);
  }
  tags_.clear();
  if (!all) {
    // The ring is not to be trusted with more: what it still holds is dropped with it.
    io_uring_queue_exit(ring_.get());
    ring_.reset();
  }
}

}  // namespace korrin
