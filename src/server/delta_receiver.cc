#include "server/delta_receiver.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/block_signature.h"
#include "common/content_hash.h"
#include "common/delta_format.h"
#include "common/entry_format.h"
#include "common/io.h"
#include "common/temp_file.h"
#include "common/wire.h"
#include "server/batch_receiver.h"
#include "server/chunk_store.h"
#include "server/delta_builder.h"
#include "server/flusher.h"
#include "server/metadata.h"
#include "server/results.h"
#include "server/target.h"

namespace korrin {

namespace {

// Threads that compute a copy's signatures (the session's own among them): reading and
// hashing 1 GiB from the page cache takes some 0.3 s on one core, which the client waits for
// before it can match anything (clamped to the cores there are).
constexpr int SIG_THREADS = 8;

// Opens the regular file `base` in `dir` for reading, following no link, when it still is
// the one looked at (`st`). Invalid otherwise.
UniqueFd open_copy(int dir, const std::string& base, const struct stat& st) {
  UniqueFd fd(::openat(dir, base.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat now;
  if (!fd.valid() || ::fstat(fd.get(), &now) != 0 || now.st_ino != st.st_ino ||
      now.st_dev != st.st_dev || !S_ISREG(now.st_mode)) {
    return UniqueFd();
  }
  return fd;
}

// One delta as it is received.
struct Delta {
  DeltaHeader h{};
  std::string name;
  std::string target;  // as log lines name it
  bool failed = false;
  std::string reason;
  // Every operation so far took the copy's next blocks, from block 0: a delta that ends so
  // with the copy's size says the copy is current.
  bool same = true;
  uint64_t next_block = 0;
};

void fail(Delta* d, const std::string& reason) {
  if (d->failed) return;
  d->failed = true;
  d->reason = reason;
  errorf("%s: %s\n", reason.c_str(), d->target.c_str());
}

void fail_at(Delta* d, const char* step) {
  if (d->failed) return;
  d->failed = true;
  d->reason = std::string(step) + ": " + strerror(errno);
  report(step, d->target);
}

Outcome read_header(PayloadReader& in, const Destination& dest, Delta* d) {
  DeltaHeader& h = d->h;
  constexpr uint64_t kFields = sizeof h - sizeof(ExtHeader);
  if (in.read(&h.length, sizeof h.length) != int64_t(sizeof h.length) ||
      h.length < DELTA_FIXED_LENGTH || h.length > DELTA_MAX_LENGTH) {
    errorf("Refused delta header of %u bytes\n", h.length);
    return Outcome::kEndConnection;
  }
  if (in.read(reinterpret_cast<char*>(&h) + sizeof(ExtHeader), kFields) != int64_t(kFields)) {
    errorf("Failed to read delta header\n");
    return Outcome::kEndConnection;
  }
  h.magic = MAGIC_DELTA;
  const uint32_t len = h.length - DELTA_FIXED_LENGTH;
  char name[MAX_BATCH_NAME_LEN + 1];
  if (in.read(name, len) != int64_t(len)) {
    errorf("Failed to read delta name\n");
    return Outcome::kEndConnection;
  }
  d->name.assign(name, strnlen(name, len));
  d->target = target_path(dest.path(), d->name);
  // The references are counted in the copy's blocks: a sender that cuts the copy otherwise
  // than both sides' rule is not in step with its own signatures.
  if (h.block_size == 0 || h.block_size != delta_block_size(h.copy_size)) {
    errorf("Refused delta: block size %u for a copy of %llu bytes: %s\n", h.block_size,
           static_cast<unsigned long long>(h.copy_size), d->target.c_str());
    return Outcome::kEndConnection;
  }
  if (h.name_len != len) fail(d, "Invalid name length");
  return Outcome::kDone;
}

// Opens the copy and the temporary file beside the target. Fails the file where it cannot be.
void open_files(TargetDirs* dirs, Delta* d, UniqueFd* copy, TempFile* tmp) {
  if (d->failed) return;
  if (d->h.mtime_nsec >= NSEC_PER_SEC) return fail(d, "Invalid modification time");
  if (!name_is_acceptable(d->name)) return fail(d, "Refused file name outside the destination");
  if (name_is_reserved(d->name)) return fail(d, RESERVED_NAME_REASON);
  if (d->target.size() >= PATH_BUF_SIZE) {
    errno = ENAMETOOLONG;
    return fail_at(d, "Failed to open target file");
  }
  TargetPlace place;
  if (dirs->find_or_make(d->name, &place) != 0) {
    return fail_at(d, "Failed to create parent directory path");
  }
  if (place.base.empty() || (place.exists && S_ISDIR(place.st.st_mode))) {
    errno = EISDIR;
    return fail_at(d, "Failed to open target file");
  }
  if (place.exists && S_ISREG(place.st.st_mode)) {
    *copy = open_copy(place.dir->get(), place.base, place.st);
  }
  if (!copy->valid() || uint64_t(place.st.st_size) != d->h.copy_size) {
    return fail(d, "The copy changed since its signatures");
  }
  if (tmp->open_in(place.dir, place.base, d->h.mode & 0777, &place.st) != 0) {
    return fail_at(d, "Failed to open target file");
  }
}

// A copied piece of the copy that could not be read or written (errno).
void fail_copy(Delta* d) {
  fail_at(d, errno == EIO ? "Failed to read the copy" : "File write error");
}

// One DATA operation: op.len literal bytes in the wire bytes that op.arg announces, stored as a
// large file's chunk is.
Outcome receive_literal(PayloadReader& in, const DeltaOp& op, bool zstd_ok, int fd,
                        DeltaBuilder* b, ContentHash* hash, ChunkStore* store, Delta* d) {
  ChunkFrame frame;
  if (!frame_chunk(op.len, op.arg, zstd_ok, b->remaining(), &frame)) {
    errorf("Refused delta literal of %u bytes in %llu: %s\n", op.len,
           static_cast<unsigned long long>(op.arg), d->target.c_str());
    return Outcome::kEndConnection;
  }
  const uint64_t at = b->position();
  b->advance(op.len);
  // The copies before the literal are hashed first: the hash follows the file's order.
  if (!d->failed && !b->settle()) fail_copy(d);
  if (d->failed) {
    if (in.discard(frame.wire_len) != int64_t(frame.wire_len)) {
      errorf("Failed to read delta literal: %s\n", d->target.c_str());
      return Outcome::kEndConnection;
    }
    return Outcome::kDone;
  }
  const Outcome got = store->store(in, frame, fd, at, hash, d->target, &d->reason);
  if (got == Outcome::kEndConnection) return got;
  if (got == Outcome::kFileFailed) d->failed = true;
  return Outcome::kDone;
}

// The operations, until their bytes add up to the file's size.
Outcome receive_ops(PayloadReader& in, bool zstd_ok, int fd, DeltaBuilder* b, ContentHash* hash,
                    Delta* d) {
  ChunkStore store("delta literal");
  while (b->remaining() > 0) {
    // Each operation is a step of the peer: a sender still matching a long run of blocks
    // sends one reference now and then, far less than a step's bytes.
    in.begin_step();
    DeltaOp op;
    if (in.read(&op, sizeof op) != int64_t(sizeof op)) {
      errorf("Failed to read delta operation: %s\n", d->target.c_str());
      return Outcome::kEndConnection;
    }
    if (op.kind == DELTA_OP_COPY) {
      // Stops references outside the copy, and output past the announced size.
      const int64_t len = b->copy_len(op.arg, op.len);
      if (len < 0) {
        errorf("Refused delta reference to %u blocks from block %llu: %s\n", op.len,
               static_cast<unsigned long long>(op.arg), d->target.c_str());
        return Outcome::kEndConnection;
      }
      d->same = d->same && op.arg == d->next_block;
      d->next_block = op.arg + op.len;
      const uint64_t end = b->position() + uint64_t(len);
      if (!d->failed && !b->copy(op.arg, op.len)) fail_copy(d);
      // Whatever part was written, the operation's bytes count as passed.
      b->advance(end - b->position());
      continue;
    }
    if (op.kind == DELTA_OP_DATA) {
      d->same = false;
      if (receive_literal(in, op, zstd_ok, fd, b, hash, &store, d) == Outcome::kEndConnection) {
        return Outcome::kEndConnection;
      }
      continue;
    }
    errorf("Refused delta operation of kind %u: %s\n", op.kind, d->target.c_str());
    return Outcome::kEndConnection;
  }
  if (!d->failed && !b->settle()) fail_copy(d);
  return Outcome::kDone;
}

}  // namespace

Outcome receive_sig_request(PayloadReader& in, const Destination& dest,
                            const SessionContext& session) {
  std::string body;
  if (!read_ext_record(in, SIG_REQUEST_FIXED_LENGTH, SIG_REQUEST_MAX_LENGTH,
                       "signature request", &body)) {
    return Outcome::kEndConnection;
  }
  SigAsk ask;
  if (const char* why = decode_sig_request(body, &ask)) {
    errorf("Refused signature request: %s\n", why);
    return Outcome::kEndConnection;
  }
  std::optional<TargetDirs> own_dirs;
  TargetDirs& dirs = session.dirs ? *session.dirs : own_dirs.emplace(dest);
  const uint32_t bs = delta_block_size(ask.copy_size);
  std::vector<BlockSig> sigs;
  uint32_t status = SIG_NO_COPY;
  TargetPlace place;
  if (bs != 0 && name_is_acceptable(ask.name) &&
      dirs.look_up(ask.name, &place) == TargetOpen::kOpened && place.exists &&
      S_ISREG(place.st.st_mode) && uint64_t(place.st.st_size) == ask.copy_size) {
    UniqueFd fd = open_copy(place.dir->get(), place.base, place.st);
    const int threads = int(std::clamp<unsigned>(std::thread::hardware_concurrency(), 1,
                                                 SIG_THREADS));
    if (fd.valid() && compute_signatures(fd.get(), ask.copy_size, bs, ask.first_block, ask.count,
                                         threads, &sigs)) {
      status = SIG_OK;
    } else {
      sigs.clear();
    }
  }
  std::string reply;
  encode_sig_reply(status, status == SIG_OK ? bs : 0, ask.copy_size, ask.first_block, sigs,
                   &reply);
  session.results->post_record(reply);
  outf("Signatures (%zu blocks of %u bytes from block %u): %s\n", sigs.size(),
       status == SIG_OK ? bs : 0, ask.first_block, target_path(dest.path(), ask.name).c_str());
  return Outcome::kDone;
}

Outcome receive_delta(PayloadReader& in, const Destination& dest, const SessionContext& session) {
  Delta d;
  if (read_header(in, dest, &d) == Outcome::kEndConnection) return Outcome::kEndConnection;
  const uint64_t seq = session.next_seq ? (*session.next_seq)++ : 0;
  if (!(session.caps & CAP_OWNER)) d.h.uid = d.h.gid = 0;
  std::optional<TargetDirs> own_dirs;
  TargetDirs& dirs = session.dirs ? *session.dirs : own_dirs.emplace(dest);
  UniqueFd copy;
  TempFile tmp;
  open_files(&dirs, &d, &copy, &tmp);
  if (!d.failed) {
    outf("Receiving (delta of a copy of %llu bytes): %s (%llu bytes)\n",
         static_cast<unsigned long long>(d.h.copy_size), d.name.c_str(),
         static_cast<unsigned long long>(d.h.file_size));
  }
  ContentHash hash;
  DeltaBuilder b(copy.get(), d.h.copy_size, d.h.block_size, tmp.fd(), d.h.file_size, &hash);
  if (receive_ops(in, (session.caps & CAP_ZSTD) != 0, tmp.fd(), &b, &hash, &d) ==
      Outcome::kEndConnection) {
    return Outcome::kEndConnection;  // the temporary file goes with `tmp`
  }
  FileTrailer t{};
  if (read_file_trailer(in, &t) == Outcome::kEndConnection) return Outcome::kEndConnection;
  if (!d.failed) {
    uint8_t digest[CONTENT_HASH_SIZE];
    hash.digest(digest);
    if (memcmp(digest, t.hash, sizeof digest) != 0) {
      fail(&d, "Content does not match the sender's hash");
    } else if (t.mtime_nsec >= NSEC_PER_SEC) {
      fail(&d, "Invalid modification time");
    }
  }
  const bool owner = (session.caps & CAP_OWNER) != 0;
  const EntryMeta m = file_meta(trailer_facts(t, d.h.file_size, owner), owner);
  struct stat copy_st;
  const bool copy_stat = !d.failed && ::fstat(copy.get(), &copy_st) == 0;
  // A copy with other names takes no attribute in place: the new file, built already, replaces
  // it under this name and leaves the other names as they are.
  if (!d.failed && d.same && d.h.file_size == d.h.copy_size &&
      !(copy_stat && has_other_links(copy_st) && !meta_in_place(copy_st, m))) {
    // The copy is current, as a batch file compared with it would be: it is not rewritten, and
    // takes the sender's attributes in place.
    tmp.discard();
    const char* step = !copy_stat ? "Failed to read the copy" : apply_meta(copy.get(), m, &copy_st);
    if (step != nullptr) {
      fail_at(&d, step);
      if (session.results) session.results->post(seq, RESULT_FAILED, d.reason);
      return Outcome::kDone;
    }
    outf("Skip (up to date): %s\n", d.target.c_str());
    if (session.results) session.results->post(seq, RESULT_CURRENT);
    return Outcome::kDone;
  }
  if (!d.failed) {
    tmp.keep_own_perms();
    if (const char* step = apply_meta(tmp.fd(), m, nullptr)) {
      fail_at(&d, step);
    } else if (session.groups) {
      // Flushed and put in place by the flusher, as a batch's files are: the session reads
      // on meanwhile, and the copy it replaces is let go of there too.
      std::vector<PendingFile> group(1);
      PendingFile& p = group.front();
      p.tmp = std::move(tmp);
      p.target = d.target;
      p.results = session.results;
      p.seq = seq;
      p.how = "delta";
      p.replaced = std::move(copy);
      session.groups->submit(std::move(group));
      session.groups->hurry();
      return Outcome::kDone;
    } else if (::fdatasync(tmp.fd()) != 0) {
      fail_at(&d, "File write error");
    } else if (tmp.commit() != 0) {
      fail_at(&d, "Failed to replace target file");
    }
  }
  if (d.failed) {
    tmp.discard();
    if (session.results) session.results->post(seq, RESULT_FAILED, d.reason);
    return Outcome::kDone;
  }
  outf("Saved (delta): %s\n", d.target.c_str());
  if (session.results) session.results->post(seq, RESULT_STORED);
  return Outcome::kDone;
}

}  // namespace korrin
