// Large files that arrive in ranges (CAP_RANGES): the ranges of one transfer come on several
// connections of a client at once, each a large-file command of its own, and are written at
// their offsets into one hidden temporary file beside the target. Once the verified ranges
// cover the file exactly, the session that verified the last one applies the metadata,
// flushes the file and renames it over the target, and every range gets its result. Any range
// that fails fails the whole file: its temporary file goes, and every range of it gets the
// reason. The registry of these files is shared by every session of a server (the server owns
// it and lends it to each session); it is thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/file_facts.h"
#include "common/io.h"
#include "common/temp_file.h"
#include "common/wire.h"
#include "server/results.h"
#include "server/target.h"

namespace korrin {

// Files put together at once, server-wide (64): each holds a temporary file, a descriptor and
// its ranges' bookkeeping. Our client splits one file into at most 16 ranges (one per
// connection), so a few clients with several large files each stay well below it; a range of
// a file beyond it fails, in step.
inline constexpr size_t RANGE_FILES_MAX = 64;
// Ranges of one file (64): four times what our client sends, and it bounds the bookkeeping of
// one file whatever a peer sends; the range past it fails the file.
inline constexpr size_t RANGES_PER_FILE_MAX = 64;

class RangeAssemblies {
  struct File;

 public:
  // A file with ranges missing and none being received fails once it has waited `idle` (the
  // sessions' time-out for a silent peer): a session waiting for the results of its ranges is
  // never held for longer than that by a range that never comes.
  explicit RangeAssemblies(std::chrono::milliseconds idle) : idle_(idle) {}
  // Removes the temporary files of the files still incomplete. Destroy it only once no
  // session uses it.
  ~RangeAssemblies();
  RangeAssemblies(const RangeAssemblies&) = delete;
  RangeAssemblies& operator=(const RangeAssemblies&) = delete;

  // One range being received, from begin() on; used by its session's thread alone. The range
  // is entry `seq` of the session whose results go to `sink`: it gets exactly one result,
  // posted there by whichever session settles the file (stored, or failed with the reason).
  // Destroyed while still being received (the stream was lost inside it), it fails the file.
  class Range {
   public:
    Range() = default;
    Range(Range&& other) noexcept;
    Range& operator=(Range&&) = delete;
    Range(const Range&) = delete;
    ~Range();

    // False when the range was refused at begin(): it is no part of any file then, and its
    // session reports its result itself, with reason().
    bool joined() const { return file_ != nullptr; }
    const std::string& reason() const { return reason_; }
    // A descriptor of the file's temporary file of its own, for pwrite at the range's offsets.
    int fd() const { return fd_.get(); }
    // How many ranges the file was put together from, once complete() saw it done.
    size_t ranges() const { return ranges_; }

    // The range is written and its hash matched, its trailer says `facts`. Returns true when
    // it was the file's last missing range: the caller then applies the metadata, flushes the
    // file through fd() and calls complete(). False when other ranges are still to come (their
    // session settles the file) or the file failed meanwhile (its results are posted already).
    bool verified(const FileFacts& facts);

    // After verified() returned true: renames the file over its target when `failed_step` is
    // null, otherwise fails it with that step and errno; posts every range's result either
    // way. Returns 0 once the file is in place, or -1 (errno) when it failed.
    int complete(const char* failed_step);

    // Fails the whole file with `reason` (posting every range's result, this one's too).
    void fail(const std::string& reason);

   private:
    friend class RangeAssemblies;
    RangeAssemblies* owner_ = nullptr;
    std::shared_ptr<File> file_;
    size_t index_ = 0;   // of this range in file_->ranges
    UniqueFd fd_;
    std::string reason_;  // why begin() refused it
    size_t ranges_ = 0;
    bool receiving_ = false;
  };

  // The range of the file that `h` describes (BIG_FLAG_RANGE: its offset, range and facts),
  // whose target has the place `place` (found beneath the destination, its directory open;
  // nothing or no directory stands at the target) and is named `target` in log lines. Joins the
  // file's assembly, or starts it with the first range: a temporary file beside the target
  // (TempFile naming, which the stale sweep and the mirror leave alone), sized to the file.
  // Refused, with the reason (and the file failed where its other ranges are concerned), when
  // the file failed before, its facts differ from those of its other ranges, the range
  // overlaps one of them, the file has RANGES_PER_FILE_MAX ranges, RANGE_FILES_MAX files are
  // being put together, or the temporary file cannot be made.
  Range begin(const BigFileHeader& h, const std::string& target, const TargetPlace& place,
              ResultSink* sink, uint64_t seq);

  // Waits until every range of `sink` has its result: the file was completed or failed by
  // another session, or ran out of its idle time (this call fails it then). For a session
  // that is over and must write its last results before it closes.
  void settle(const ResultSink* sink);

  // The session of `sink` ends: nothing is posted to it any more, and a file still waiting
  // for other ranges fails, as the client cannot learn its outcome on that connection.
  void leave(const ResultSink* sink);

  // Fails every file being put together with `reason` (the server stops).
  void fail_all(const std::string& reason);

  // Files being put together or kept as failed: for tests.
  size_t size() const;

 private:
  // A range as its file sees it.
  struct Part {
    uint64_t offset = 0;
    uint64_t len = 0;
    bool verified = false;
    const ResultSink* owner = nullptr;  // the session that sent it
    ResultSink* sink = nullptr;          // where its result goes; null once its session left
    uint64_t seq = 0;
    bool settled = false;  // its result is posted
  };
  enum class State { kOpen, kCompleting, kFailed };
  struct Key {
    dev_t dev;
    ino_t ino;
    std::string base;
    uint64_t transfer_id;
    auto operator<=>(const Key&) const = default;
  };
  struct File {
    Key key;
    // What every range of the file must say alike (size, time, mode word and owner): a range
    // that says otherwise fails the file.
    FileFacts facts;
    std::string target;  // as log lines name it
    TempFile tmp;
    std::vector<Part> parts;
    State state = State::kOpen;
    std::string reason;   // why it failed
    int receiving = 0;    // parts being received now
    std::chrono::steady_clock::time_point changed;  // last range begun or ended
  };

  // Fails `f`: removes its temporary file (unless it is being renamed) and posts the result of
  // every part not settled yet. Needs lock_.
  void fail_locked(File* f, const std::string& reason);
  // Posts `status` to every part of `f` not settled yet. Needs lock_.
  void post_locked(File* f, uint32_t status, const std::string& reason);
  // Fails every open file idle for idle_ or more, and drops failed ones idle that long. Needs
  // lock_.
  void expire_locked(std::chrono::steady_clock::time_point now);
  const std::chrono::milliseconds idle_;
  mutable std::mutex lock_;  // guards files_ and every File's fields but tmp's writes
  std::condition_variable changed_;  // a part was settled or a file changed state
  std::map<Key, std::shared_ptr<File>> files_;  // open, completing, and failed for a while
};

}  // namespace korrin
