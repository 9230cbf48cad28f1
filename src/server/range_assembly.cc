#include "server/range_assembly.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <utility>

namespace korrin {

namespace {

std::string with_errno(const char* step) { return std::string(step) + ": " + strerror(errno); }

}  // namespace

RangeAssemblies::~RangeAssemblies() {
  // Every session is over: what is incomplete is of no use, and TempFile removes it.
  std::lock_guard<std::mutex> guard(lock_);
  files_.clear();
}

RangeAssemblies::Range::Range(Range&& other) noexcept
    : owner_(other.owner_),
      file_(std::move(other.file_)),
      index_(other.index_),
      fd_(std::move(other.fd_)),
      reason_(std::move(other.reason_)),
      ranges_(other.ranges_),
      receiving_(std::exchange(other.receiving_, false)) {}

RangeAssemblies::Range::~Range() {
  // The stream ended inside the range: the file cannot be complete.
  if (file_ && receiving_) fail("A range of the file was cut short");
}

RangeAssemblies::Range RangeAssemblies::begin(const BigFileHeader& h, const std::string& target,
                                              const TargetPlace& place, ResultSink* sink,
                                              uint64_t seq) {
  const BigFileRange r = big_file_range(h);
  const FileFacts facts{.size = h.file_size,
                        .mtime_sec = h.mtime_sec,
                        .mtime_nsec = h.mtime_nsec,
                        .mode = h.mode,
                        .uid = h.uid,
                        .gid = h.gid};
  Range out;
  struct stat dir_st;
  if (::fstat(place.dir->get(), &dir_st) != 0) {
    out.reason_ = with_errno("Failed to open target directory");
    return out;
  }
  // The directory's identity, not the name's spelling, tells ranges of one target apart.
  const Key key{dir_st.st_dev, dir_st.st_ino, place.base, r.transfer_id};
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard<std::mutex> guard(lock_);
  expire_locked(now);
  auto it = files_.find(key);
  std::shared_ptr<File> f;
  if (it != files_.end()) {
    f = it->second;
  } else {
    const size_t open = size_t(std::count_if(files_.begin(), files_.end(), [](const auto& e) {
      return e.second->state != State::kFailed;
    }));
    if (open >= RANGE_FILES_MAX) {
      out.reason_ = "Too many files being received in ranges";
      errorf("%s: %s\n", out.reason_.c_str(), target.c_str());
      return out;
    }
    f = std::make_shared<File>();
    f->key = key;
    f->facts = facts;
    f->target = target;
    f->changed = now;
    // Sized at once, so that each range writes at its offset whatever arrives first; the
    // holes cost no disk.
    if (f->tmp.open_in(place.dir, place.base, h.mode & 0777, place.exists ? &place.st : nullptr) !=
            0 ||
        ::ftruncate(f->tmp.fd(), off_t(h.file_size)) != 0) {
      out.reason_ = with_errno("Failed to open target file");
      report("Failed to open target file", target);
      return out;  // TempFile removes what it made
    }
    // The sender's bits are applied at the end, not those of the copy it replaces.
    f->tmp.keep_own_perms();
    files_.emplace(key, f);
    outf("Receiving (large file in ranges): %s (%llu bytes)\n", target.c_str(),
         static_cast<unsigned long long>(h.file_size));
  }
  if (f->state == State::kFailed) {
    out.reason_ = f->reason;
    return out;
  }
  // The file is complete and being renamed: a range more overlaps, and changes nothing.
  if (f->state == State::kCompleting) {
    out.reason_ = "Range overlaps another range of the file";
    return out;
  }
  if (!(f->facts == facts)) {
    fail_locked(f.get(), "Ranges of the file disagree on its size or metadata");
  } else if (std::any_of(f->parts.begin(), f->parts.end(), [&](const Part& p) {
               return h.offset < p.offset + p.len && p.offset < h.offset + r.range_len;
             })) {
    fail_locked(f.get(), "Range overlaps another range of the file");
  } else if (f->parts.size() >= RANGES_PER_FILE_MAX) {
    fail_locked(f.get(), "Too many ranges of the file");
  } else {
    out.fd_.reset(::fcntl(f->tmp.fd(), F_DUPFD_CLOEXEC, 0));
    if (!out.fd_.valid()) fail_locked(f.get(), with_errno("Failed to open target file"));
  }
  if (f->state == State::kFailed) {
    out.reason_ = f->reason;
    return out;
  }
  Part part;
  part.offset = h.offset;
  part.len = r.range_len;
  part.owner = sink;
  part.sink = sink;
  part.seq = seq;
  f->parts.push_back(part);
  ++f->receiving;
  f->changed = now;
  out.owner_ = this;
  out.file_ = std::move(f);
  out.index_ = out.file_->parts.size() - 1;
  out.receiving_ = true;
  return out;
}

bool RangeAssemblies::Range::verified(const FileFacts& facts) {
  RangeAssemblies* o = owner_;
  std::lock_guard<std::mutex> guard(o->lock_);
  File* f = file_.get();
  receiving_ = false;
  --f->receiving;
  f->changed = std::chrono::steady_clock::now();
  o->changed_.notify_all();
  if (f->state == State::kFailed) return false;  // its result is posted already
  if (!(facts == f->facts)) {
    o->fail_locked(f, "Ranges of the file disagree on its size or metadata");
    return false;
  }
  f->parts[index_].verified = true;
  // Ranges never overlap (begin() refuses one that would), so verified ones that add up to the
  // size cover it exactly.
  uint64_t covered = 0;
  for (const Part& p : f->parts) {
    if (p.verified) covered += p.len;
  }
  if (covered != f->facts.size) return false;
  f->state = State::kCompleting;
  ranges_ = f->parts.size();
  return true;
}

int RangeAssemblies::Range::complete(const char* failed_step) {
  File* f = file_.get();
  assert(f->state == State::kCompleting);
  // The file is ours alone now: no range joins it, and nothing else fails it.
  if (failed_step == nullptr && f->tmp.commit() != 0) failed_step = "Failed to replace target file";
  const int saved = errno;
  const std::string reason = failed_step ? with_errno(failed_step) : std::string();
  RangeAssemblies* o = owner_;
  std::lock_guard<std::mutex> guard(o->lock_);
  if (failed_step != nullptr) {
    f->state = State::kOpen;  // so that fail_locked takes it
    o->fail_locked(f, reason);
    errno = saved;
    return -1;
  }
  o->post_locked(f, RESULT_STORED, {});
  auto it = o->files_.find(f->key);
  if (it != o->files_.end() && it->second.get() == f) o->files_.erase(it);
  o->changed_.notify_all();
  return 0;
}

void RangeAssemblies::Range::fail(const std::string& reason) {
  RangeAssemblies* o = owner_;
  std::lock_guard<std::mutex> guard(o->lock_);
  File* f = file_.get();
  if (receiving_) {
    receiving_ = false;
    --f->receiving;
    f->changed = std::chrono::steady_clock::now();
  }
  o->fail_locked(f, reason);
  o->changed_.notify_all();
}

void RangeAssemblies::fail_locked(File* f, const std::string& reason) {
  if (f->state == State::kFailed) return;
  assert(f->state == State::kOpen);
  f->state = State::kFailed;
  f->reason = reason;
  f->changed = std::chrono::steady_clock::now();
  // Ranges still being written go on into their own descriptors of the unlinked file.
  f->tmp.discard();
  errorf("%s: %s\n", reason.c_str(), f->target.c_str());
  post_locked(f, RESULT_FAILED, reason);
  changed_.notify_all();
}

void RangeAssemblies::post_locked(File* f, uint32_t status, const std::string& reason) {
  for (Part& p : f->parts) {
    if (p.settled) continue;
    p.settled = true;
    if (p.sink == nullptr) continue;
    p.sink->post(p.seq, status, reason);
    p.sink->send_queued();
  }
}

void RangeAssemblies::expire_locked(std::chrono::steady_clock::time_point now) {
  size_t failed = 0;
  for (auto it = files_.begin(); it != files_.end();) {
    File* f = it->second.get();
    if (f->state == State::kOpen && f->receiving == 0 && now - f->changed >= idle_) {
      fail_locked(f, "The file's other ranges did not arrive in time");
    }
    // A failed file is kept for a while, so that its later ranges fail at once, in step.
    if (f->state == State::kFailed && now - f->changed >= idle_) {
      it = files_.erase(it);
      continue;
    }
    if (f->state == State::kFailed) ++failed;
    ++it;
  }
  // At most RANGE_FILES_MAX failed files are remembered: the oldest go first.
  while (failed > RANGE_FILES_MAX) {
    auto oldest = files_.end();
    for (auto it = files_.begin(); it != files_.end(); ++it) {
      if (it->second->state == State::kFailed &&
          (oldest == files_.end() || it->second->changed < oldest->second->changed)) {
        oldest = it;
      }
    }
    files_.erase(oldest);
    --failed;
  }
}

void RangeAssemblies::settle(const ResultSink* sink) {
  std::unique_lock<std::mutex> guard(lock_);
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    expire_locked(now);
    bool waits = false;
    auto next = now + idle_;
    for (const auto& [key, f] : files_) {
      const bool mine = std::any_of(f->parts.begin(), f->parts.end(), [&](const Part& p) {
        return p.owner == sink && !p.settled;
      });
      if (!mine) continue;
      waits = true;
      if (f->state == State::kOpen && f->receiving == 0) next = std::min(next, f->changed + idle_);
    }
    if (!waits) return;
    changed_.wait_until(guard, next);
  }
}

void RangeAssemblies::leave(const ResultSink* sink) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [key, f] : files_) {
    bool pending = false;
    for (Part& p : f->parts) {
      if (p.owner != sink) continue;
      p.sink = nullptr;
      pending = pending || !p.settled;
    }
    if (pending && f->state == State::kOpen) {
      fail_locked(f.get(), "A connection that sent a range of the file ended before it was complete");
    }
  }
}

void RangeAssemblies::fail_all(const std::string& reason) {
  std::lock_guard<std::mutex> guard(lock_);
  for (const auto& [key, f] : files_) {
    if (f->state == State::kOpen) fail_locked(f.get(), reason);
  }
}

size_t RangeAssemblies::size() const {
  std::lock_guard<std::mutex> guard(lock_);
  return files_.size();
}

}  // namespace korrin
