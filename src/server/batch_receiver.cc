#include "server/batch_receiver.h"

#include <errno.h>
#include <unistd.h>
#include <limits.h>
#include <lz4.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "common/batch_format.h"
#include "common/content_hash.h"
#include "common/entry_format.h"
#include "common/io.h"
#include "common/temp_file.h"
#include "common/wire.h"
#include "server/existing_copy.h"
#include "server/metadata.h"
#include "server/target.h"

namespace korrin {

namespace {

// Files whose content is complete are handed over in groups of at most this many (a whole
// batch), which also bounds the descriptors they hold open until then.
constexpr size_t PENDING_MAX = BATCH_MAX_FILES;

// Directory descriptors a group may hold (16): its files keep their directories open until
// they are renamed (target.h), and a group is handed over early rather than hold more. Files
// of a batch mostly come from a few directories; only a batch spread over more than 16 makes
// groups smaller. With 32 groups outstanding per session (a group stays until its names are
// flushed, flusher.cc) and one being gathered, a session holds at most 33 * 16 = 528 directory
// descriptors (files directly in the destination use its own); groups of one directory share
// its descriptor, so a tree read directory by directory holds a few.
constexpr size_t GROUP_DIRS_MAX = 16;

struct BatchContext {
  PayloadReader& in;
  const Destination& dest;
  TargetDirs* dirs;  // the directories of this batch's targets
  bool sync;         // skip files whose copy is current
  std::vector<PendingFile>* pending;
  SessionGroups& groups;  // flushes and puts in place what is pending
  CopyBuffer* copy_buf;   // what existing copies are read into
  DecodeBudget* decode;   // the server's memory for LZ4 blocks; null: unbounded
  const SessionContext& session;
  ContentHash* hasher;  // with CAP_HASH: hashes what is stored
  // The log lines of the files gathered so far ("Receiving ...", "Skip ..."), written together
  // as whole lines when the group is handed over (before the flusher writes its "Saved"
  // lines), or before the receiver waits for a payload that is not in yet.
  std::string* lines;
};

// Hands the files whose content is complete over to be flushed and put in place.
void finish_pending(const BatchContext& ctx) {
  write_lines(STDOUT_FILENO, *ctx.lines);
  ctx.lines->clear();
  ctx.dirs->new_group();
  ctx.groups.submit(std::move(*ctx.pending));
  ctx.pending->clear();
}

// One file of the batch once its record and name are in.
struct BatchFile {
  FileRecord rec;
  std::string name;
  std::string target;
};

// What became of a batch file once its payload is consumed. A stored file waits in `pending`
// until it is handed to the flusher, which reports it; any other gets its result here.
struct Received {
  uint32_t status = RESULT_FAILED;
  std::string reason;   // why it failed
  PendingFile pending;  // RESULT_STORED: the content is complete
  UniqueFd current;     // RESULT_CURRENT with CAP_META: the copy compared, for the metadata
  uint8_t digest[CONTENT_HASH_SIZE] = {};  // with CAP_HASH: of what was stored
};

// Reports a failure of `f` at `step` (errno says why) and keeps it as the file's reason.
void failed(Received* r, const char* step, const std::string& target) {
  r->status = RESULT_FAILED;
  r->reason = std::string(step) + ": " + strerror(errno);
  report(step, target);
}

// Reads past the rest of the payload of a file that is not stored, of which `taken` bytes
// were read already, so that the next record is found. Returns `outcome` (what became of the
// file), or kEndConnection when the stream ends first: that is not reported here, the batch
// names the next file it can no longer read.
Outcome pass_over_payload(const BatchContext& ctx, const FileRecord& rec, Outcome outcome,
                          uint64_t taken = 0) {
  const uint64_t n = payload_length(rec) - taken;
  return ctx.in.discard(n) == int64_t(n) ? outcome : Outcome::kEndConnection;
}

// True when the file must not be stored: the name could leave the destination directory or is
// reserved for the server's own files (target.h), or the joined path does not fit the path
// buffer (cutting it could land on another file).
bool refuse(const BatchFile& f, Received* r) {
  if (!name_is_acceptable(f.name)) {
    errorf("Refused file name outside the destination: %s\n", f.name.c_str());
    r->reason = "Refused file name outside the destination";
    return true;
  }
  if (name_is_reserved(f.name)) {
    errorf("%s: %s\n", RESERVED_NAME_REASON, f.name.c_str());
    r->reason = RESERVED_NAME_REASON;
    return true;
  }
  if (f.target.size() >= PATH_BUF_SIZE) {
    errno = ENAMETOOLONG;
    failed(r, "Failed to open target file", f.target);
    return true;
  }
  return false;
}

// In a sync session, the existing copy when it may be current: a regular file (a symbolic link
// never is) of the same size and quick checksum, opened without following a link. Nothing
// otherwise, also when the copy cannot be opened or read: the file is then stored. Nor is a
// copy with other links kept where the sender's metadata comes (CAP_META): the trailer's would
// land on every name of it, outside the destination too (metadata.h), so the payload is stored
// as a new file, which leaves the other names as they are.
std::optional<ExistingCopy> current_copy(const BatchContext& ctx, const BatchFile& f,
                                         const TargetPlace& place) {
  if (!ctx.sync || !place.exists || !S_ISREG(place.st.st_mode) ||
      uint64_t(place.st.st_size) != f.rec.file_size ||
      ((ctx.session.caps & CAP_META) && has_other_links(place.st))) {
    return std::nullopt;
  }
  char* buf = ctx.copy_buf->get();
  UniqueFd fd = open_file_beneath(place.dir->get(), place.base);
  if (buf == nullptr || !fd.valid()) return std::nullopt;
  ExistingCopy copy(std::move(fd), f.rec.file_size, buf);
  if (!copy.checksum_is(f.rec.checksum)) return std::nullopt;
  return copy;
}

// The content of a compressed payload, decoded, and what it holds of the server's budget.
struct Decoded {
  std::unique_ptr<char[]> data;
  DecodeBudget::Lease lease;
};

// What was read of a file's payload before its temporary file was opened: while it was
// compared with a current copy.
struct Taken {
  uint64_t equal = 0;     // raw payload: bytes consumed, equal to the copy's first ones
  Decoded content;        // compressed payload: the whole block, decoded
  uint64_t consumed = 0;  // bytes of the payload read from the stream
};

// Takes the memory a block needs from the server's budget (`need` bytes), waiting for room.
// Returns true with *lease holding it, or when there is no budget; false, reported with r's
// reason, when the block alone needs more than the whole budget or no room came in time.
bool lease_decode_memory(const BatchContext& ctx, const BatchFile& f, uint64_t need,
                         DecodeBudget::Lease* lease, Received* r) {
  if (ctx.decode == nullptr) return true;
  switch (ctx.decode->take(need, lease)) {
    case DecodeBudget::Take::kTaken:
      return true;
    case DecodeBudget::Take::kTooLarge:
      errorf(
          "Decompression failed: %s needs %llu bytes to decode, more than the server's "
          "decode memory (%llu bytes)\n",
          f.target.c_str(), static_cast<unsigned long long>(need),
          static_cast<unsigned long long>(ctx.decode->limit()));
      r->reason = "Decompression failed: larger than the server's decode memory";
      return false;
    case DecodeBudget::Take::kNoRoom:
      break;
  }
  errorf(
      "Decompression failed: %s: no room in the server's decode memory for %llu bytes "
      "within %g s\n",
      f.target.c_str(), static_cast<unsigned long long>(need),
      double(ctx.decode->wait().count()) / 1000);
  r->reason = "Decompression failed: no room in the server's decode memory";
  return false;
}

// Reads one LZ4 block of comp_size bytes and decodes it into exactly file_size bytes in
// *content, whose lease holds them (and, while it is decoded, the block). Returns kDone,
// kFileFailed (reported, with r's reason; the block was consumed), or kEndConnection when the
// block could not be read (reported).
Outcome decode_compressed(const BatchContext& ctx, const BatchFile& f, Decoded* content,
                          Received* r) {
  const uint64_t file_size = f.rec.file_size;
  const uint64_t comp_size = f.rec.comp_size;
  // No single block decodes to more than LZ4_MAX_INPUT_SIZE bytes, nor is a valid block
  // longer than the bound for its content: larger claims are refused before anything is
  // allocated for them.
  if (file_size > uint64_t(LZ4_MAX_INPUT_SIZE) ||
      comp_size > uint64_t(LZ4_compressBound(int(file_size)))) {
    errorf("Decompression failed: expected %lu, got %d\n", static_cast<unsigned long>(file_size),
           -1);
    r->reason = "Decompression failed: block past the LZ4 limits";
    return pass_over_payload(ctx, f.rec, Outcome::kFileFailed);
  }
  // A block that was read ahead is decoded where it is; a larger one is read into a buffer of
  // its own, left uninitialised: pages are touched only as data arrives. Both buffers come out
  // of the server's budget (one spare byte, so that an empty file still gets a real buffer):
  // what every session decodes at once is bounded, not only what one block may claim.
  const bool read_ahead = ctx.in.buffered() >= comp_size;
  const uint64_t out_size = file_size + 1;
  DecodeBudget::Lease lease;
  if (!lease_decode_memory(ctx, f, out_size + (read_ahead ? 0 : comp_size), &lease, r)) {
    return pass_over_payload(ctx, f.rec, Outcome::kFileFailed);
  }
  std::unique_ptr<char[]> block;
  const char* block_data = ctx.in.buffered_data();
  if (!read_ahead) {
    block.reset(new (std::nothrow) char[comp_size]);
    if (!block) {
      errno = ENOMEM;
      failed(r, "malloc comp_buf", f.target);
      return pass_over_payload(ctx, f.rec, Outcome::kFileFailed);
    }
    int64_t n = ctx.in.read(block.get(), comp_size);
    if (n < 0) {
      report("Socket read error (compressed)", f.target);
      return Outcome::kEndConnection;
    }
    if (uint64_t(n) < comp_size) {
      errorf("Unexpected socket EOF (compressed)\n");
      return Outcome::kEndConnection;
    }
    block_data = block.get();
  } else {
    ctx.in.consume(comp_size);  // still valid until the next read
  }
  std::unique_ptr<char[]> out(new (std::nothrow) char[out_size]);
  if (!out) {
    errno = ENOMEM;
    failed(r, "malloc decomp_buf", f.target);
    return Outcome::kFileFailed;
  }
  int got = LZ4_decompress_safe(block_data, out.get(), int(comp_size), int(file_size));
  if (got < 0 || uint64_t(got) != file_size) {
    errorf("Decompression failed: expected %lu, got %d\n", static_cast<unsigned long>(file_size),
           got);
    r->reason = "Decompression failed";
    return Outcome::kFileFailed;
  }
  block.reset();
  lease.shrink(out_size);
  content->data = std::move(out);
  content->lease = std::move(lease);
  return Outcome::kDone;
}

// Compares the payload with the current copy as it arrives, taking from the stream what
// `taken` then records, and hashing (with CAP_HASH) the bytes that matched. Sets *identical
// when the copy holds the same bytes to the last. Returns kDone; kFileFailed when a compressed
// block failed (reported, with r's reason; consumed); kEndConnection when the connection was
// lost (reported).
Outcome compare_payload(const BatchContext& ctx, const BatchFile& f, ExistingCopy* copy,
                        Taken* taken, bool* identical, Received* r) {
  const uint64_t n = f.rec.file_size;
  Outcome got;
  if (payload_is_compressed(f.rec)) {
    got = decode_compressed(ctx, f, &taken->content, r);
    taken->consumed = f.rec.comp_size;
    *identical = got == Outcome::kDone && copy->compare(0, taken->content.data.get(), n) == n;
  } else {
    got = ctx.in.compare_with(copy, n, &taken->equal, f.target, ctx.hasher);
    taken->consumed = taken->equal;
    *identical = taken->equal == n;
  }
  return got;
}

// Writes the content of a file whose temporary file is open: the part already taken from the
// stream, then the rest of the payload, hashing it (with CAP_HASH) into r's digest. Returns
// kDone, kFileFailed (reported, with r's reason; the payload was consumed), or kEndConnection
// when the connection was lost (reported).
Outcome write_content(const BatchContext& ctx, const BatchFile& f, ExistingCopy* copy, Taken* taken,
                      int fd, Received* r) {
  const uint64_t n = f.rec.file_size;
  if (payload_is_compressed(f.rec)) {
    if (!taken->content.data) {
      Outcome got = decode_compressed(ctx, f, &taken->content, r);
      if (got != Outcome::kDone) return got;
    }
    const bool written = writen(fd, taken->content.data.get(), n) == int64_t(n);
    if (!written) failed(r, "File write error (decompressed)", f.target);
    if (written && ctx.hasher) content_hash_of(taken->content.data.get(), size_t(n), r->digest);
    // Given back at once, to the other sessions: the content is in the file.
    taken->content = Decoded();
    return written ? Outcome::kDone : Outcome::kFileFailed;
  }
  // The bytes that matched were consumed (and hashed): they are the copy's.
  if (taken->equal > 0 && copy->copy_prefix(fd, taken->equal) != 0) {
    failed(r, "Failed to copy the unchanged part of the existing file", f.target);
    return pass_over_payload(ctx, f.rec, Outcome::kFileFailed, taken->consumed);
  }
  int write_errno = 0;
  Outcome got = ctx.in.copy_to_file(fd, n - taken->equal, f.target, &write_errno, ctx.hasher);
  if (got == Outcome::kFileFailed) {
    r->reason = std::string("File write error: ") + strerror(write_errno);
  }
  if (ctx.hasher) ctx.hasher->digest(r->digest);
  return got;
}

// Decides what becomes of a file whose record and name are in, and consumes its payload,
// filling in *r. Returns kEndConnection when the connection was lost inside the payload,
// else kDone (whatever became of the file).
Outcome store_file(const BatchContext& ctx, const BatchFile& f, Received* r) {
  if (refuse(f, r)) return pass_over_payload(ctx, f.rec, Outcome::kDone);
  // This file may open one more directory: the group is handed over first if that would take
  // it past its cap.
  if (ctx.dirs->group_dirs() >= GROUP_DIRS_MAX) finish_pending(ctx);
  TargetPlace place;
  // Where the session's query found nothing, nothing is looked at again (target.h).
  const bool known_absent = ctx.sync && ctx.dirs->take_absent(f.name);
  TargetOpen opened = ctx.dirs->look_up(f.name, &place, !known_absent);
  // A current copy is kept only when the payload holds the same bytes to the last: it is
  // compared as it arrives, and nothing is written while it matches. Otherwise the file is
  // stored from what was taken of the payload on.
  std::optional<ExistingCopy> copy;
  if (opened == TargetOpen::kOpened) copy = current_copy(ctx, f, place);
  Taken taken;
  if (ctx.hasher) ctx.hasher->reset();
  if (copy) {
    bool identical = false;
    Outcome got = compare_payload(ctx, f, &*copy, &taken, &identical, r);
    if (got == Outcome::kEndConnection) return got;
    if (got == Outcome::kFileFailed) return Outcome::kDone;  // r says why
    if (identical) {
      appendf(ctx.lines, "Skip (checksum match): %s\n", f.target.c_str());
      r->status = RESULT_CURRENT;
      // With CAP_META the copy stays open, to take the sender's metadata once the trailer is
      // in: the very file that was compared, whatever takes its place meanwhile.
      if (ctx.session.caps & CAP_META) r->current = copy->take_fd();
      return Outcome::kDone;
    }
  }
  // The content goes to a temporary file beside the target: until it is complete an existing
  // copy stays as it was, and on failure the temporary file is removed.
  PendingFile& p = r->pending;
  p.target = f.target;
  // With CAP_META a directory the sender made read-only gets owner write back meanwhile: its
  // entry record gives it the sender's bits again at the end of the run.
  if (opened == TargetOpen::kOpened) {
    opened = open_target(&p.tmp, ctx.dirs, &place, f.rec.mode & 0777,
                         (ctx.session.caps & CAP_META) != 0);
  }
  if (opened != TargetOpen::kOpened) {
    failed(r,
           opened == TargetOpen::kParentFailed ? "Failed to create parent directory path"
                                               : "Failed to open target file",
           f.target);
    return pass_over_payload(ctx, f.rec, Outcome::kDone, taken.consumed);
  }
  p.dev = place.dev;
  appendf(ctx.lines, "Receiving (pipelined%s): %s (%lu bytes)\n",
          f.rec.compressed != 0 ? "+compress" : "", f.name.c_str(),
          static_cast<unsigned long>(f.rec.file_size));
  // A payload that is not in yet is waited for: the lines gathered so far go out first.
  if (ctx.in.buffered() < payload_length(f.rec) - taken.consumed) {
    write_lines(STDOUT_FILENO, *ctx.lines);
    ctx.lines->clear();
  }
  Outcome got = write_content(ctx, f, copy ? &*copy : nullptr, &taken, p.tmp.fd(), r);
  if (got == Outcome::kEndConnection) return got;
  if (got == Outcome::kDone) r->status = RESULT_STORED;
  return Outcome::kDone;
}

// What the trailer asks of a file: a stored file's content must match the sender's hash
// (CAP_HASH); a stored file, and a current copy, take the sender's owner (CAP_OWNER),
// permission bits (set-ID bits only with the owner) and modification time (CAP_META). A stored file
// gets them on its temporary file, after its last write and before it is flushed and renamed; a
// current copy only those that differ, so that an unchanged copy is not touched. A failure fails
// the file: a stored one is not put in place, a current one stays as it was.
void apply_trailer(const BatchContext& ctx, const BatchFile& f, const FileTrailer& t, Received* r) {
  if (r->status == RESULT_STORED && ctx.hasher &&
      memcmp(r->digest, t.hash, CONTENT_HASH_SIZE) != 0) {
    errorf("Content does not match the sender's hash: %s\n", f.target.c_str());
    r->status = RESULT_FAILED;
    r->reason = "Content does not match the sender's hash";
  }
  if (!(ctx.session.caps & CAP_META) || r->status == RESULT_FAILED) return;
  // A time no clock can show: the sender is at fault, and nothing of the file is trusted.
  if (t.mtime_nsec >= NSEC_PER_SEC) {
    errorf("Invalid modification time in the trailer: %s\n", f.target.c_str());
    r->status = RESULT_FAILED;
    r->reason = "Invalid modification time";
    return;
  }
  // Set-ID bits grant the rights of the file's owner and group. Without those (CAP_OWNER) the
  // copy belongs to the server's user, perhaps root, which no sender may hand out so.
  const bool owner = (ctx.session.caps & CAP_OWNER) != 0;
  const EntryMeta m = file_meta(trailer_facts(t, f.rec.file_size, owner), owner);
  const char* step = nullptr;
  if (r->status == RESULT_STORED) {
    // A fresh file is known without asking: the bits it was created with (unless the umask
    // took some), and no time worth keeping. Owners are always given.
    struct stat made{};
    const struct stat* now = nullptr;
    if (!m.owner && r->pending.tmp.created_mode() >= 0) {
      made.st_mode = S_IFREG | mode_t(r->pending.tmp.created_mode());
      made.st_mtim.tv_nsec = -1;  // no time the trailer can carry
      now = &made;
    }
    step = apply_meta(r->pending.tmp.fd(), m, now);
    // The sender's bits, not those of the copy it replaces.
    r->pending.tmp.keep_own_perms();
  } else {
    struct stat st;
    if (::fstat(r->current.get(), &st) != 0) {
      step = "Failed to open target file";
    } else {
      step = apply_meta(r->current.get(), m, &st);
    }
    r->current.reset();
  }
  if (step != nullptr) failed(r, step, f.target);
}

// Hands a stored file over to be put in place (it gets its result there), or sends the result
// of any other.
void finish_file(const BatchContext& ctx, uint64_t seq, Received* r) {
  if (r->status != RESULT_STORED) {
    r->pending.tmp.discard();
    if (ctx.session.results) ctx.session.results->post(seq, r->status, r->reason);
    return;
  }
  r->pending.results = ctx.session.results;
  r->pending.seq = seq;
  ctx.pending->push_back(std::move(r->pending));
  if (ctx.pending->size() >= PENDING_MAX) finish_pending(ctx);
}

// Reads and stores file `index` of the batch; `more` when further files follow it. Returns
// kEndConnection (reported) when the connection was lost inside it or its trailer was refused,
// else kDone.
Outcome receive_file(const BatchContext& ctx, uint32_t index, bool more) {
  BatchFile f;
  ctx.in.begin_step();
  if (ctx.in.read(&f.rec, sizeof f.rec) != int64_t(sizeof f.rec)) {
    errorf("Failed to read pipelined file meta %u\n", index);
    return Outcome::kEndConnection;
  }
  // Numbered as it begins, so that the numbers follow the order the sender wrote.
  const uint64_t seq = ctx.session.next_seq ? (*ctx.session.next_seq)++ : 0;
  Received r;
  Outcome got;
  if (f.rec.name_len > MAX_BATCH_NAME_LEN) {
    errorf("Filename too long: %u bytes\n", f.rec.name_len);
    r.reason = "Filename too long";
    got = ctx.in.discard(f.rec.name_len) == int64_t(f.rec.name_len)
              ? pass_over_payload(ctx, f.rec, Outcome::kDone)
              : Outcome::kEndConnection;
  } else {
    // A small file arrives with the next file's record in one read.
    ctx.in.read_ahead(uint64_t(f.rec.name_len) + payload_length(f.rec) +
                      ((ctx.session.caps & CAPS_WITH_TRAILER) ? sizeof(FileTrailer) : 0) +
                      (more ? sizeof(FileRecord) : 0));
    char name[MAX_BATCH_NAME_LEN + 1];
    if (ctx.in.read(name, f.rec.name_len) != int64_t(f.rec.name_len)) {
      errorf("Failed to read pipelined filename %u\n", index);
      return Outcome::kEndConnection;
    }
    // The name ends at its first NUL, if any, as a C string would.
    f.name.assign(name, strnlen(name, f.rec.name_len));
    f.target = target_path(ctx.dest.path(), f.name);
    got = store_file(ctx, f, &r);
  }
  // Lost after the record: the batch ends here, and the log names the next file as the one
  // whose record cannot be read, as it does for a stream cut between two files.
  if (got == Outcome::kEndConnection) {
    if (more) errorf("Failed to read pipelined file meta %u\n", index + 1);
    return got;
  }
  if (ctx.session.caps & CAPS_WITH_TRAILER) {
    FileTrailer t{};
    if (read_file_trailer(ctx.in, &t) != Outcome::kDone) return Outcome::kEndConnection;
    apply_trailer(ctx, f, t, &r);
  }
  finish_file(ctx, seq, &r);
  return Outcome::kDone;
}

}  // namespace

Outcome read_file_trailer(PayloadReader& in, FileTrailer* t) {
  if (in.read(t, sizeof(ExtHeader)) != int64_t(sizeof(ExtHeader))) {
    errorf("Failed to read file trailer\n");
    return Outcome::kEndConnection;
  }
  if (t->magic != MAGIC_TRAILER || t->length < TRAILER_LENGTH || t->length > TRAILER_MAX_LENGTH) {
    errorf("Refused file trailer (magic 0x%08x, %u bytes)\n", t->magic, t->length);
    return Outcome::kEndConnection;
  }
  const uint64_t extra = t->length - TRAILER_LENGTH;
  if (in.read(reinterpret_cast<char*>(t) + sizeof(ExtHeader), TRAILER_LENGTH) !=
          int64_t(TRAILER_LENGTH) ||
      in.discard(extra) != int64_t(extra)) {
    errorf("Failed to read file trailer\n");
    return Outcome::kEndConnection;
  }
  return Outcome::kDone;
}

FileFacts trailer_facts(const FileTrailer& t, uint64_t file_size, bool owner) {
  return FileFacts{.size = file_size,
                   .mtime_sec = t.mtime_sec,
                   .mtime_nsec = t.mtime_nsec,
                   .mode = t.mode,
                   .uid = owner ? t.uid : 0,
                   .gid = owner ? t.gid : 0};
}

Outcome receive_batch(PayloadReader& in, const Destination& dest, uint32_t mode,
                      SessionGroups& groups, uint32_t* count, const SessionContext& session,
                      DecodeBudget* decode) {
  uint32_t n = 0;
  uint32_t total_name_len = 0;
  uint64_t total_size = 0;
  // Three exact reads, one per field, as the protocol reads the header: keep them apart.
  if (in.read(&n, sizeof n) != int64_t(sizeof n) ||
      in.read(&total_name_len, sizeof total_name_len) != int64_t(sizeof total_name_len) ||
      in.read(&total_size, sizeof total_size) != int64_t(sizeof total_size)) {
    errorf("Failed to read batch header\n");
    return Outcome::kEndConnection;
  }
  if (n > BATCH_MAX_FILES) {
    errorf("Batch count %u exceeds max %d\n", n, int(BATCH_MAX_FILES));
    return Outcome::kEndConnection;
  }
  *count = n;
  std::vector<PendingFile> pending;
  pending.reserve(n);
  std::optional<TargetDirs> own_dirs;
  TargetDirs* dirs = session.dirs;
  if (dirs == nullptr) dirs = &own_dirs.emplace(dest);
  dirs->new_group();
  CopyBuffer copy_buf;
  std::unique_ptr<ContentHash> hasher;
  if (session.caps & CAP_HASH) hasher = std::make_unique<ContentHash>();
  std::string lines;
  BatchContext ctx{in,        dest,   dirs,    mode != MAGIC_RAW, &pending, groups,
                   &copy_buf, decode, session, hasher.get(),      &lines};
  // Whatever ends the connection inside a file ends the batch and, with it, the session: a
  // record refused there (a trailer of another magic or length) leaves the stream out of step,
  // and what follows it must never be read as commands. The files completed before go in place.
  Outcome got = Outcome::kDone;
  for (uint32_t i = 0; i < n && got == Outcome::kDone; ++i) got = receive_file(ctx, i, i + 1 < n);
  finish_pending(ctx);
  return got;
}

}  // namespace korrin
