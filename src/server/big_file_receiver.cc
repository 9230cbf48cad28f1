#include "server/big_file_receiver.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "common/content_hash.h"
#include "common/entry_format.h"
#include "common/io.h"
#include "common/wire.h"
#include "server/batch_receiver.h"
#include "server/chunk_store.h"
#include "server/metadata.h"
#include "server/partial_file.h"
#include "server/range_assembly.h"
#include "server/target.h"

namespace korrin {

namespace {

// One large file as it is received.
struct BigFile {
  BigFileHeader h{};
  std::string name;
  std::string target;  // as log lines name it
  bool ranged = false;  // one range of the file (BIG_FLAG_RANGE with CAP_RANGES)
  bool failed = false;
  bool trailing_hole = false;  // the last chunk was a hole: the file must be sized at the end
  std::string reason;  // why it failed: the result's text
};

// The file fails with `reason`, which the log gets too, with the target.
void fail(BigFile* f, const std::string& reason) {
  f->failed = true;
  f->reason = reason;
  errorf("%s: %s\n", reason.c_str(), f->target.c_str());
}

// The file fails at `step`, errno saying why.
void fail_at(BigFile* f, const char* step) {
  f->failed = true;
  f->reason = std::string(step) + ": " + strerror(errno);
  report(step, f->target);
}

// Reads the header's fields after its magic. Anything that cannot be framed ends the session.
// `ranges`: CAP_RANGES was agreed, so the flags are read.
Outcome read_header(PayloadReader& in, bool ranges, BigFile* f) {
  BigFileHeader& h = f->h;
  constexpr uint64_t kFields = sizeof h - sizeof(ExtHeader);
  if (in.read(&h.length, sizeof h.length) != int64_t(sizeof h.length) ||
      h.length < BIG_FILE_FIXED_LENGTH || h.length > BIG_FILE_MAX_LENGTH) {
    errorf("Refused large file header of %u bytes\n", h.length);
    return Outcome::kEndConnection;
  }
  if (in.read(reinterpret_cast<char*>(&h) + sizeof(ExtHeader), kFields) != int64_t(kFields)) {
    errorf("Failed to read large file header\n");
    return Outcome::kEndConnection;
  }
  f->ranged = ranges && (h.flags & BIG_FLAG_RANGE) != 0;
  h.magic = MAGIC_BIG_FILE;
  // The chunks end where offset and their lengths reach the size: past it, they never would.
  if (h.offset > h.file_size) {
    errorf("Refused large file header: offset %llu past the size %llu\n",
           static_cast<unsigned long long>(h.offset),
           static_cast<unsigned long long>(h.file_size));
    return Outcome::kEndConnection;
  }
  // A range's chunks end at its end, which must lie inside the file: a sender that says
  // otherwise is not in step with its own file.
  if (f->ranged) {
    const BigFileRange r = big_file_range(h);
    if (r.range_len == 0 || r.range_len > h.file_size - h.offset) {
      errorf("Refused large file range of %llu bytes at %llu of %llu\n",
             static_cast<unsigned long long>(r.range_len),
             static_cast<unsigned long long>(h.offset),
             static_cast<unsigned long long>(h.file_size));
      return Outcome::kEndConnection;
    }
  }
  return Outcome::kDone;
}

// Reads the name, whose length the header's length gives; a name_len that says otherwise fails
// the file, in step.
Outcome read_name(PayloadReader& in, const Destination& dest, BigFile* f) {
  const uint32_t len = f->h.length - BIG_FILE_FIXED_LENGTH;
  char name[MAX_BATCH_NAME_LEN + 1];
  if (in.read(name, len) != int64_t(len)) {
    errorf("Failed to read large file name\n");
    return Outcome::kEndConnection;
  }
  // The name ends at its first NUL, if any, as a C string would.
  f->name.assign(name, strnlen(name, len));
  f->target = target_path(dest.path(), f->name);
  if (f->h.name_len != len) fail(f, "Invalid name length");
  return Outcome::kDone;
}

// Finds the file's target beneath the destination (its directory made when missing) and
// checks the header's time. Fails the file, with the reason, where it cannot be stored. Large
// files come with CAP_META: a directory the sender made read-only gets owner write where a
// step in it is refused (grant_owner_write, destination.h), until its entry record.
void find_target(TargetDirs* dirs, BigFile* f, TargetPlace* place) {
  if (f->h.mtime_nsec >= NSEC_PER_SEC) return fail(f, "Invalid modification time");
  if (!name_is_acceptable(f->name)) return fail(f, "Refused file name outside the destination");
  if (name_is_reserved(f->name)) return fail(f, RESERVED_NAME_REASON);
  if (f->target.size() >= PATH_BUF_SIZE) {
    errno = ENAMETOOLONG;
    return fail_at(f, "Failed to open target file");
  }
  if (dirs->find_or_make(f->name, place, true) != 0) {
    return fail_at(f, "Failed to create parent directory path");
  }
  // A directory is never replaced: fail before any content is written.
  if (place->base.empty() || (place->exists && S_ISDIR(place->st.st_mode))) {
    errno = EISDIR;
    return fail_at(f, "Failed to open target file");
  }
}

// Opens the file's partial file beneath the destination (its directory made when missing) and,
// when resuming, checks the prefix it holds. `hash` then holds the hash of that prefix. Fails
// the file, with the reason, where it cannot be stored.
void open_partial_file(TargetDirs* dirs, BigFile* f, PartialFile* part, ContentHash* hash) {
  const BigFileHeader& h = f->h;
  TargetPlace place;
  find_target(dirs, f, &place);
  if (f->failed) return;
  PartialFile::Open opened =
      part->open(place.dir, place.base, h.file_size, h.mtime_sec, h.mtime_nsec, h.offset, hash);
  if (opened == PartialFile::Open::kFailed && errno == EACCES && dirs->grant_write(place)) {
    opened =
        part->open(place.dir, place.base, h.file_size, h.mtime_sec, h.mtime_nsec, h.offset, hash);
  }
  switch (opened) {
    case PartialFile::Open::kOpened:
      break;
    case PartialFile::Open::kBusy:
      return fail(f, "Partial file is being received on another connection");
    case PartialFile::Open::kUnusable:
      if (errno == ENOENT) return fail(f, "No partial file to resume from");
      if (errno == EINVAL) return fail(f, "Partial file is not a regular file of one link");
      if (errno == ERANGE) {
        return fail(f, "Partial file holds " + std::to_string(part->found_size()) +
                           " bytes, fewer than the offset " + std::to_string(h.offset));
      }
      return fail_at(f, "Failed to open partial file");
    case PartialFile::Open::kFailed:
      return fail_at(f, "Failed to open partial file");
  }
  if (h.offset == 0) return;
  uint8_t prefix[CONTENT_HASH_SIZE];
  hash->digest(prefix);
  if (memcmp(prefix, h.prefix_hash, sizeof prefix) != 0) {
    fail(f, "Partial file does not match the sender's prefix hash");
  }
}

// Reads the chunks that carry `count` bytes from offset on (zstd frames among them when
// `zstd_ok`, holes when `holes_ok`) and, while the file has not failed, writes their content
// to `fd` at their offsets and adds it to `hash`; once it has failed, reads and drops them. A
// hole is not written (the file keeps no blocks for it where its file system has holes): its
// zero bytes go into `hash` only, and f->trailing_hole says whether the file ends in one, so
// that it still has to be sized. Returns kDone once the last chunk is read, kEndConnection
// (reported) when one cannot be framed or the connection is lost.
Outcome receive_chunks(PayloadReader& in, BigFile* f, int fd, uint64_t count, ContentHash* hash,
                       bool zstd_ok, bool holes_ok) {
  ChunkStore store("large file chunk");
  uint64_t at = f->h.offset;
  uint64_t remaining = count;
  while (remaining > 0) {
    BigFileChunk c;
    in.begin_step();
    if (in.read(&c, sizeof c) != int64_t(sizeof c)) {
      errorf("Failed to read large file chunk: %s\n", f->target.c_str());
      return Outcome::kEndConnection;
    }
    if (holes_ok && c.wire_len == BIG_CHUNK_HOLE) {
      // Never past the file's end: no more than the bytes left.
      if (c.raw_len == 0 || c.raw_len > remaining) {
        errorf("Refused large file hole of %u bytes with %llu left: %s\n", c.raw_len,
               static_cast<unsigned long long>(remaining), f->target.c_str());
        return Outcome::kEndConnection;
      }
      remaining -= c.raw_len;
      at += c.raw_len;
      f->trailing_hole = true;
      if (!f->failed) hash->update_zeros(c.raw_len);
      continue;
    }
    f->trailing_hole = false;
    ChunkFrame frame;
    if (!frame_chunk(c.raw_len, c.wire_len, zstd_ok, remaining, &frame)) {
      errorf("Refused large file chunk of %u bytes in %u: %s\n", c.raw_len, c.wire_len,
             f->target.c_str());
      return Outcome::kEndConnection;
    }
    remaining -= c.raw_len;
    const uint64_t chunk_at = at;
    at += c.raw_len;
    if (f->failed) {
      if (in.discard(frame.wire_len) != int64_t(frame.wire_len)) {
        errorf("Failed to read large file chunk: %s\n", f->target.c_str());
        return Outcome::kEndConnection;
      }
      continue;
    }
    const Outcome got = store.store(in, frame, fd, chunk_at, hash, f->target, &f->reason);
    if (got == Outcome::kEndConnection) return got;
    if (got == Outcome::kFileFailed) f->failed = true;
  }
  return Outcome::kDone;
}

// Checks the whole file's hash against the trailer's, applies the trailer's metadata, flushes
// the file and renames it over its target. Fails the file with the reason otherwise.
void complete_file(const FileTrailer& t, uint32_t caps, const Destination& dest,
                   PartialFile* part, ContentHash* hash, BigFile* f) {
  uint8_t digest[CONTENT_HASH_SIZE];
  hash->digest(digest);
  if (memcmp(digest, t.hash, sizeof digest) != 0) {
    return fail(f, "Content does not match the sender's hash");
  }
  if (t.mtime_nsec >= NSEC_PER_SEC) return fail(f, "Invalid modification time");
  if (caps & CAP_META) {
    const bool owner = (caps & CAP_OWNER) != 0;
    const EntryMeta m = file_meta(trailer_facts(t, f->h.file_size, owner), owner);
    if (const char* step = apply_meta(part->fd(), m, nullptr)) return fail_at(f, step);
  }
  // The file's size once all of it is in, never before: a cut transfer's partial file holds
  // what arrived, which its next query offers to resume from.
  if (f->trailing_hole && ::ftruncate(part->fd(), off_t(f->h.file_size)) != 0) {
    return fail_at(f, "File write error");
  }
  if (::fdatasync(part->fd()) != 0) return fail_at(f, "File write error");
  // A partial file kept from a cut run may wait in a directory made read-only since.
  int done = part->complete();
  if (done != 0 && errno == EACCES && grant_owner_write(part->dir(), dest.dir()->get())) {
    done = part->complete();
  }
  if (done != 0) return fail_at(f, "Failed to replace target file");
}

// Applies the file's metadata through the range's descriptor, flushes the file and renames it
// over its target: the last range of a file (verified() said so) does this for every range.
void complete_ranges(RangeAssemblies::Range* range, const FileFacts& facts, uint32_t caps,
                     const std::string& target) {
  const EntryMeta m = file_meta(facts, (caps & CAP_OWNER) != 0);
  const char* step = apply_meta(range->fd(), m, nullptr);
  if (step == nullptr && ::fdatasync(range->fd()) != 0) step = "File write error";
  if (range->complete(step) == 0) {
    outf("Saved (from %zu ranges): %s\n", range->ranges(), target.c_str());
  }
}

// A range of a file (BIG_FLAG_RANGE), its name read: joins the file's assembly
// (range_assembly.h), writes its chunks at their offsets, checks its trailer's hash over the
// range and, when it completes the file, puts the file in place. Results: those of ranges
// that joined are posted by the assembly, whichever session settles the file; a range refused
// before it joined gets its own here.
Outcome receive_range(PayloadReader& in, const Destination& dest, const SessionContext& session,
                      uint64_t seq, BigFile* f) {
  if (!(session.caps & CAP_OWNER)) f->h.uid = f->h.gid = 0;  // not read
  const uint64_t len = big_file_range(f->h).range_len;
  TargetDirs dirs(dest);
  TargetPlace place;
  if (!f->failed) find_target(&dirs, f, &place);
  // The first range makes the file in the directory, the last renames it there: one the
  // sender made read-only gets owner write at once, as no step there may fail and be taken
  // again. Nothing changes where the directory is writable already.
  if (!f->failed) dirs.grant_write(place);
  RangeAssemblies::Range range =
      f->failed ? RangeAssemblies::Range()
                : session.ranges->begin(f->h, f->target, place, session.results, seq);
  if (!f->failed && !range.joined()) fail(f, range.reason());
  if (!f->failed) {
    outf("Receiving (range of %llu bytes at %llu): %s\n", static_cast<unsigned long long>(len),
         static_cast<unsigned long long>(f->h.offset), f->name.c_str());
  }
  // A lost connection fails the whole file: the range's destructor says so to the assembly.
  ContentHash hash;
  // The file is made at its full size (range_assembly.h): a hole is left as it is.
  if (receive_chunks(in, f, range.fd(), len, &hash, (session.caps & CAP_ZSTD) != 0,
                     (session.caps & CAP_SPARSE) != 0) == Outcome::kEndConnection) {
    return Outcome::kEndConnection;
  }
  FileTrailer t{};
  if (read_file_trailer(in, &t) == Outcome::kEndConnection) return Outcome::kEndConnection;
  if (!range.joined()) {
    if (session.results) session.results->post(seq, RESULT_FAILED, f->reason);
    return Outcome::kDone;
  }
  if (f->failed) {
    range.fail(f->reason);
    return Outcome::kDone;
  }
  uint8_t digest[CONTENT_HASH_SIZE];
  hash.digest(digest);
  if (memcmp(digest, t.hash, sizeof digest) != 0) {
    range.fail("Content does not match the sender's hash");
    return Outcome::kDone;
  }
  // The facts of its file as every range must give them.
  const FileFacts facts = trailer_facts(t, f->h.file_size, (session.caps & CAP_OWNER) != 0);
  if (range.verified(facts)) complete_ranges(&range, facts, session.caps, f->target);
  return Outcome::kDone;
}

}  // namespace

Outcome receive_big_file(PayloadReader& in, const Destination& dest,
                         const SessionContext& session) {
  BigFile f;
  const bool ranges = (session.caps & CAP_RANGES) != 0 && session.ranges != nullptr;
  if (read_header(in, ranges, &f) == Outcome::kEndConnection) return Outcome::kEndConnection;
  // Numbered as it begins, as a batch file is.
  const uint64_t seq = session.next_seq ? (*session.next_seq)++ : 0;
  if (read_name(in, dest, &f) == Outcome::kEndConnection) return Outcome::kEndConnection;
  if (f.ranged) return receive_range(in, dest, session, seq, &f);
  const uint64_t offset = f.h.offset;

  TargetDirs dirs(dest);
  PartialFile part;
  ContentHash hash;
  if (!f.failed) open_partial_file(&dirs, &f, &part, &hash);
  if (!f.failed) {
    if (offset == 0) {
      outf("Receiving (large file): %s (%llu bytes)\n", f.name.c_str(),
           static_cast<unsigned long long>(f.h.file_size));
    } else {
      outf("Receiving (large file, resuming at %llu): %s (%llu bytes)\n",
           static_cast<unsigned long long>(offset), f.name.c_str(),
           static_cast<unsigned long long>(f.h.file_size));
    }
  }
  // A lost connection leaves the partial file as it is: the transfer resumes from it.
  if (receive_chunks(in, &f, part.fd(), f.h.file_size - offset, &hash,
                     (session.caps & CAP_ZSTD) != 0,
                     (session.caps & CAP_SPARSE) != 0) == Outcome::kEndConnection) {
    return Outcome::kEndConnection;
  }
  FileTrailer t{};
  if (read_file_trailer(in, &t) == Outcome::kEndConnection) return Outcome::kEndConnection;
  if (!f.failed) complete_file(t, session.caps, dest, &part, &hash, &f);

  if (f.failed) {
    // Of no use to a later transfer: a part that failed, or that does not match its source.
    part.remove();
    if (session.results) session.results->post(seq, RESULT_FAILED, f.reason);
    return Outcome::kDone;
  }
  if (offset == 0) {
    outf("Saved (pipelined TCP): %s\n", f.target.c_str());
  } else {
    outf("Saved (resumed from %llu bytes): %s\n", static_cast<unsigned long long>(offset),
         f.target.c_str());
  }
  if (session.results) session.results->post(seq, RESULT_STORED);
  return Outcome::kDone;
}

}  // namespace korrin
