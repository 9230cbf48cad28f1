#include "client/results.h"

#include <errno.h>
#include <inttypes.h>
#include <string.h>
#include <sys/socket.h>

#include "common/io.h"
#include "common/prune_format.h"
#include "common/query_format.h"
#include "common/wire.h"

namespace korrin {

bool ResultReader::take_records(bool quiet) {
  const ConnectionScope scope{scope_.run, scope_.index, quiet};
  RunState& run = *scope_.run;
  const int thread_index = scope_.index;
  size_t at = 0;
  while (buf_.size() - at >= sizeof(ExtHeader)) {
    ExtHeader h;
    memcpy(&h, buf_.data() + at, sizeof h);
    if (h.magic == MAGIC_QUERY_REPLY) {
      // Bounds the bytes a reply may make us wait for and keep.
      if (h.length > QUERY_REPLY_MAX_LENGTH) {
        errorf("[thread %d] Query reply of %u bytes refused\n", thread_index, h.length);
        return false;
      }
      if (buf_.size() - at < sizeof h + h.length) break;
      if (!take_reply_record(at, h.length)) return false;
      at += sizeof h + h.length;
      continue;
    }
    if (h.magic == MAGIC_SIG_REPLY) {
      // Bounds the bytes a reply may make us wait for and keep.
      if (sigs_asked_ == 0 || h.length < SIG_REPLY_FIXED_LENGTH ||
          h.length > SIG_REPLY_MAX_LENGTH) {
        errorf("[thread %d] Signature reply of %u bytes refused\n", thread_index, h.length);
        return false;
      }
      if (buf_.size() - at < sizeof h + h.length) break;
      --sigs_asked_;
      sigs_.push_back(buf_.substr(at + sizeof h, h.length));
      at += sizeof h + h.length;
      continue;
    }
    if (h.magic == MAGIC_PRUNE_REPLY) {
      // What a prune removed (client/mirror.h), bounded like a result.
      if (h.length > PRUNE_REPLY_MAX_LENGTH) {
        errorf("[thread %d] Prune reply of %u bytes from the server\n", thread_index, h.length);
        return false;
      }
      if (buf_.size() - at < sizeof h + h.length) break;
      if (!prunes_.take(std::string_view(buf_).substr(at, sizeof h + h.length), scope)) {
        return false;
      }
      at += sizeof h + h.length;
      continue;
    }
    // Bounds the bytes a record may make us wait for and keep.
    if (h.magic != MAGIC_RESULT || h.length < RESULT_FIXED_LENGTH ||
        h.length > RESULT_FIXED_LENGTH + RESULT_REASON_MAX) {
      errorf("[thread %d] Not a result record from the server (magic 0x%08x, %u bytes)\n",
             thread_index, h.magic, h.length);
      return false;
    }
    if (buf_.size() - at < sizeof h + h.length) break;
    ResultRecord rec;
    memcpy(&rec, buf_.data() + at, sizeof rec);
    std::string reason = buf_.substr(at + sizeof rec, h.length - RESULT_FIXED_LENGTH);
    at += sizeof h + h.length;
    auto it = waiting_.find(rec.seq);
    if (it == waiting_.end() || rec.status < RESULT_STORED || rec.status > RESULT_FAILED) {
      errorf("[thread %d] Result for no entry that waits for one (entry %" PRIu64
             ", status %u)\n",
             thread_index, rec.seq, rec.status);
      return false;
    }
    const std::string& name = it->second.name;
    if (rec.status == RESULT_FAILED) {
      any_failed_ = true;
      if (reason.empty()) reason = "no reason given";
      errorf("[thread %d] Failed on the receiver: %s: %s\n", thread_index, name.c_str(),
             reason.c_str());
      // A range's file is named once, when it is settled.
      if (!it->second.split) run.failures.add(name, reason);
      if (it->second.counted == Counted::kFile) run.note_failed_file(name);
    }
    if (it->second.split) {
      // A range is stored only with its whole file: "current" never answers one.
      settle_range(it->second.split.get(), name, rec.status == RESULT_STORED, scope);
      if (rec.status == RESULT_CURRENT) any_failed_ = true;
    } else {
      const Counted counted = it->second.counted;
      auto count = [&](std::atomic<uint64_t>& file, std::atomic<uint64_t>& entry,
                       std::atomic<uint64_t>& xattrs) {
        (counted == Counted::kFile ? file : counted == Counted::kEntry ? entry : xattrs)
            .fetch_add(1);
      };
      if (rec.status == RESULT_STORED) {
        count(run.results_stored, run.entry_results_stored, run.xattr_results_stored);
      } else if (rec.status == RESULT_CURRENT) {
        count(run.results_current, run.entry_results_current, run.xattr_results_current);
        // An attribute record is current on every re-sync: its name is shown once already.
        if (!quiet && counted != Counted::kXattrs) {
          outf("[thread] Already current: %s\n", name.c_str());
        }
      } else {
        count(run.results_failed, run.entry_results_failed, run.xattr_results_failed);
      }
    }
    waiting_.erase(it);
  }
  buf_.erase(0, at);
  return true;
}

std::string ResultReader::missing_text() const {
  std::string text;
  auto add = [&](size_t n, const char* one, const char* many) {
    if (n == 0) return;
    if (!text.empty()) text += ", ";
    text += std::to_string(n) + " " + (n == 1 ? one : many);
  };
  add(waiting_.size(), "result", "results");
  add(asked_.size(), "query reply", "query replies");
  add(prunes_.waiting(), "prune reply", "prune replies");
  add(sigs_asked_, "signature reply", "signature replies");
  return text.empty() ? text : text + " missing";
}

bool ResultReader::only_ranges_wait() const {
  if (waiting_.empty() || prunes_.waiting() > 0) return false;
  for (const auto& [seq, w] : waiting_) {
    if (!w.split) return false;
  }
  return true;
}

void ResultReader::abandon() {
  for (auto& [seq, w] : waiting_) {
    if (w.split) {
      settle_range(w.split.get(), w.name, false, scope_);
    } else {
      scope_.run->failures.add(w.name, "no result: the connection ended before it came");
    }
  }
  waiting_.clear();
}

bool ResultReader::take_reply_record(size_t at, uint32_t length) {
  const int thread_index = scope_.index;
  if (asked_.empty()) {
    errorf("[thread %d] Query reply for no query\n", thread_index);
    return false;
  }
  std::vector<QueryVerdict> verdicts;
  const std::string_view body(buf_.data() + at + sizeof(ExtHeader), length);
  if (const char* why = decode_query_reply(body, asked_.front(), &verdicts, delta_)) {
    errorf("[thread %d] Query reply refused: %s\n", thread_index, why);
    return false;
  }
  asked_.pop_front();
  replies_.push_back(std::move(verdicts));
  return true;
}

// Needs a queued reply, as after read_reply returned true: front() of an empty queue is undefined.
std::vector<QueryVerdict> ResultReader::take_reply() {
  std::vector<QueryVerdict> v = std::move(replies_.front());
  replies_.pop_front();
  return v;
}

bool ResultReader::read_reply(const Stream& in) { return read_until(in, Until::kReply); }

bool ResultReader::read_sigs(const Stream& in, std::string* body) {
  if (!read_until(in, Until::kSigs)) return false;
  *body = std::move(sigs_.front());
  sigs_.pop_front();
  return true;
}

bool ResultReader::read(const Stream& in, bool until_all) {
  return read_until(in, until_all ? Until::kAllResults : Until::kNothingWaits);
}

bool ResultReader::read_owed(const Stream& in) {
  // Whole records only, each read to its last byte and not one byte further: what follows them
  // on the stream is no record of ours. A header is looked at (its length bounded) before its
  // body is read.
  while (!waiting_.empty() || !asked_.empty() || sigs_asked_ > 0 || prunes_.waiting() > 0) {
    size_t want = sizeof(ExtHeader);
    if (buf_.size() >= sizeof(ExtHeader)) {
      ExtHeader h;
      memcpy(&h, buf_.data(), sizeof h);
      want += h.length;
    }
    const size_t have = buf_.size();
    buf_.resize(want);
    const int64_t n = in.readn(buf_.data() + have, want - have);
    if (n != int64_t(want - have)) {
      buf_.resize(have + size_t(n < 0 ? 0 : n));
      std::string how = n < 0 ? strerror(errno) : "";
      const std::string missing = missing_text();
      how += (how.empty() ? "" : "; ") + missing;
      errorf("[thread %d] %s ended the connection before the session was over: %s\n",
             scope_.index, peer_.c_str(), how.c_str());
      errno = ECONNRESET;
      return false;
    }
    if (!take_records(scope_.quiet)) {
      errno = EPROTO;
      return false;
    }
  }
  if (buf_.empty()) return true;
  errorf("[thread %d] %s sent %zu bytes that answer nothing asked\n", scope_.index, peer_.c_str(),
         buf_.size());
  errno = EPROTO;
  return false;
}

bool ResultReader::read_until(const Stream& in, Until until) {
  // The results that come while a delta waits for its signatures are taken without lines.
  const bool quiet = scope_.quiet || until == Until::kSigs;
  char chunk[16384];
  const bool wait = until != Until::kNothingWaits;
  // Waiting for all results waits for every prune reply due as well.
  while ((until == Until::kAllResults && (!waiting_.empty() || prunes_.waiting() > 0)) ||
         (until == Until::kReply && replies_.empty()) ||
         (until == Until::kSigs && sigs_.empty()) || !wait) {
    int64_t n = wait ? in.read_some(chunk, sizeof chunk) : in.read_available(chunk, sizeof chunk);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Nothing more yet; while waiting for all, the socket's own time-out ran out (errno
      // stays EAGAIN for the caller to tell).
      return !wait;
    }
    if (n <= 0) {
      std::string how;
      if (n < 0 && in.tls() != nullptr && !in.tls()->failure().empty()) {
        // The server refused what we sent (a record altered on the way) with an alert.
        how = "TLS: " + in.tls()->failure();
      } else if (n < 0) {
        how = strerror(errno);
      }
      // Whatever the connection still owed: a query whose reply never came counts as much as a
      // file whose result did not, though neither is a result the others were waiting for.
      const std::string missing = missing_text();
      if (!missing.empty()) how += (how.empty() ? "" : "; ") + missing;
      errorf("[thread %d] %s ended the connection before the session was over%s%s\n", scope_.index,
             peer_.c_str(), how.empty() ? "" : ": ", how.c_str());
      errno = ECONNRESET;
      return false;
    }
    buf_.append(chunk, size_t(n));
    if (!take_records(quiet)) {
      errno = EPROTO;
      return false;
    }
  }
  return true;
}

bool PruneReplies::take(std::string_view record, const ConnectionScope& scope) {
  uint32_t flags = 0;
  std::vector<PruneReplyItem> items;
  const char* why = decode_prune_reply(record.substr(sizeof(ExtHeader)), &flags, &items);
  if (why == nullptr && waiting_ == 0) why = "Prune reply for no directory that waits for one";
  if (why != nullptr) {
    errorf("[thread %d] %s\n", scope.index, why);
    return false;
  }
  if (collect_) {
    for (const PruneReplyItem& item : items) collect_(item);
    if (flags & PRUNE_LAST) --waiting_;
    return true;
  }
  std::string lines;
  for (const PruneReplyItem& item : items) {
    const std::string name(item.name);
    if (item.status == PRUNE_FAILED) {
      scope.run->delete_failed.fetch_add(1);
      scope.run->not_deleted.add(name, item.reason);
      any_failed_ = true;
      errorf("[thread %d] Not deleted on the receiver: %s: %s\n", scope.index, name.c_str(),
             std::string(item.reason).c_str());
      continue;
    }
    scope.run->deleted.fetch_add(1);
    if (item.status == PRUNE_WOULD_DELETE) {
      lines += "Would delete: ";
    } else if (!scope.quiet) {
      lines += "Deleted: ";
    } else {
      continue;
    }
    append_printable(&lines, name);
    lines += '\n';
  }
  write_lines(STDOUT_FILENO, lines);
  if (flags & PRUNE_LAST) --waiting_;
  return true;
}

}  // namespace korrin
