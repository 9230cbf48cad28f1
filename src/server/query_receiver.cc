#include "server/query_receiver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "common/block_signature.h"
#include "common/content_hash.h"
#include "common/io.h"
#include "common/query_format.h"
#include "common/wire.h"
#include "server/metadata.h"
#include "server/partial_file.h"
#include "server/results.h"
#include "server/target.h"

namespace korrin {

namespace {

// Opens the regular file `base` in `dir` for reading, following no link, with *now its fstat.
// Null unless it is still the file `st` describes.
UniqueFd open_copy(int dir, const std::string& base, const struct stat& st, struct stat* now) {
  UniqueFd fd(::openat(dir, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid() || ::fstat(fd.get(), now) != 0 || now->st_ino != st.st_ino ||
      now->st_dev != st.st_dev || !S_ISREG(now->st_mode)) {
    return UniqueFd();
  }
  return fd;
}

// True when the `size` bytes of `fd` hash to `want`.
bool content_hash_is(int fd, uint64_t size, const uint8_t want[CONTENT_HASH_SIZE],
                     ContentHash* hasher) {
  hasher->reset();
  if (!hash_file_head(fd, size, hasher)) return false;
  uint8_t got[CONTENT_HASH_SIZE];
  hasher->digest(got);
  return memcmp(got, want, CONTENT_HASH_SIZE) == 0;
}

struct QueryContext {
  const Destination& dest;
  uint32_t caps;
  bool by_hash;
  TargetDirs& dirs;
  ContentHash hasher;
  std::string lines;  // the log lines of the query, written together
};

// The verdict for one file. *place is its place once looked up (its directory null when it
// was not).
uint32_t verdict_for(QueryContext* q, const QueryFile& f, TargetPlace* out) {
  // Its batch reports the refusal.
  if (!name_is_acceptable(f.name) || name_is_reserved(f.name)) return VERDICT_SEND;
  TargetPlace& place = *out;
  const TargetOpen looked = q->dirs.look_up(f.name, &place);
  if (looked == TargetOpen::kOpened && !place.exists) q->dirs.note_absent(f.name);
  if (looked != TargetOpen::kOpened || !place.exists || !S_ISREG(place.st.st_mode) ||
      uint64_t(place.st.st_size) != f.facts.size) {
    return VERDICT_SEND;
  }
  const EntryMeta m = file_meta(f.facts, (q->caps & CAP_OWNER) != 0);
  UniqueFd fd;
  struct stat now;  // of `fd`, once open
  if (q->by_hash) {
    fd = open_copy(place.dir->get(), place.base, place.st, &now);
    if (!fd.valid() || !content_hash_is(fd.get(), f.facts.size, f.hash, &q->hasher)) {
      return VERDICT_SEND;
    }
  } else if (!time_is(place.st, m)) {
    return VERDICT_SEND;
  }
  if ((q->caps & CAP_META) && !meta_in_place(place.st, m)) {
    if (!fd.valid()) fd = open_copy(place.dir->get(), place.base, place.st, &now);
    // A copy whose attributes cannot be brought to the sender's is stored afresh, and so is
    // one with other links, which the change would reach as well (apply_meta refuses it):
    // its batch puts a new file in its place.
    if (!fd.valid() || apply_meta(fd.get(), m, &now) != nullptr) return VERDICT_SEND;
  }
  q->lines += "Skip (up to date): ";
  append_printable(&q->lines, target_path(q->dest.path(), f.name));
  q->lines += '\n';
  return VERDICT_CURRENT;
}

// With CAP_RESUME: a file to be sent whose transfer was cut, leaving a partial file of at
// least 1 MiB for its size and time (partial_file.h), may resume from that file's first bytes.
// `place` is where verdict_for looked; a file of less than one chunk never has a partial to
// offer, and costs no look.
void offer_partial(const QueryFile& f, const TargetPlace& place, QueryVerdict* v) {
  if (f.facts.size < BIG_CHUNK_MAX || !place.dir || place.base.empty()) return;
  const PartialPrefix p = find_partial(place.dir->get(), place.base, f.facts.size,
                                       f.facts.mtime_sec, f.facts.mtime_nsec);
  if (p.size == 0) return;
  v->verdict = VERDICT_PARTIAL;
  v->partial_size = p.size;
  memcpy(v->partial_hash, p.hash, sizeof v->partial_hash);
}

// With CAP_DELTA: a file to be sent whose name holds a regular file that a delta can start
// from (one that delta_block_size() can cut) has it named, with its size. `place` is where
// verdict_for looked, without following a link.
void offer_copy(const TargetPlace& place, QueryVerdict* v) {
  if (!place.dir || place.base.empty() || !place.exists || !S_ISREG(place.st.st_mode) ||
      delta_block_size(uint64_t(place.st.st_size)) == 0) {
    return;
  }
  v->verdict = VERDICT_DELTA;
  v->partial_size = uint64_t(place.st.st_size);
}

}  // namespace

Outcome receive_query(PayloadReader& in, const Destination& dest, const SessionContext& session) {
  std::string body;
  if (!read_ext_record(in, sizeof(QueryHeader) - sizeof(ExtHeader), QUERY_MAX_LENGTH, "query",
                       &body)) {
    return Outcome::kEndConnection;
  }
  uint32_t flags = 0;
  std::vector<QueryFile> files;
  if (const char* why = decode_query(body, &flags, &files)) {
    errorf("Refused query: %s\n", why);
    return Outcome::kEndConnection;
  }
  std::optional<TargetDirs> own_dirs;
  TargetDirs& dirs = session.dirs ? *session.dirs : own_dirs.emplace(dest);
  QueryContext q{dest, session.caps, (flags & QUERY_BY_HASH) != 0, dirs, {}, {}};
  std::vector<QueryVerdict> verdicts(files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    TargetPlace place;
    verdicts[i].verdict = verdict_for(&q, files[i], &place);
    if (verdicts[i].verdict == VERDICT_SEND && (session.caps & CAP_RESUME)) {
      offer_partial(files[i], place, &verdicts[i]);
    }
    if (verdicts[i].verdict == VERDICT_SEND && (session.caps & CAP_DELTA)) {
      offer_copy(place, &verdicts[i]);
    }
  }
  std::string reply;
  encode_query_reply(verdicts, &reply);
  session.results->post_record(reply);
  write_lines(STDOUT_FILENO, q.lines);
  return Outcome::kDone;
}

}  // namespace korrin
