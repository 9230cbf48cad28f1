#include "server/sync_receiver.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/statvfs.h>

#include <string>
#include <utility>

#include "common/content_hash.h"
#include "common/entry_format.h"
#include "common/io.h"
#include "common/temp_file.h"
#include "common/wire.h"
#include "server/batch_receiver.h"
#include "server/metadata.h"
#include "server/target.h"
#include "server/udp_receiver.h"

namespace korrin {

namespace {

// The header of a file announced by MAGIC_SYNC, once read and checked.
struct SyncFile {
  FileRecord rec;
  std::string name;
  std::string target;
  TargetPlace place;  // its directory, opened (or made) before the file is accepted
};

bool send_file_response(const Stream& out, uint32_t code, uint32_t file_id) {
  FileResponse resp{code, file_id, 0};
  return out.writen(&resp, sizeof resp) == int64_t(sizeof resp);
}

bool send_code(const Stream& out, uint32_t code) {
  return out.writen(&code, sizeof code) == int64_t(sizeof code);
}

// Reads the record and the name after MAGIC_SYNC. Anything cut short or oversized loses the
// framing of the stream, so it ends the session.
Outcome read_sync_header(PayloadReader& in, SyncFile* f) {
  if (in.read(&f->rec, sizeof f->rec) != int64_t(sizeof f->rec)) {
    errorf("Failed to read file metadata\n");
    return Outcome::kEndConnection;
  }
  // Bounds the name buffer below; a longer name is never read.
  if (f->rec.name_len > MAX_NAME_LEN) {
    errorf("Filename too long: %u bytes\n", f->rec.name_len);
    return Outcome::kEndConnection;
  }
  char name[MAX_NAME_LEN + 1];
  if (in.read(name, f->rec.name_len) != int64_t(f->rec.name_len)) {
    errorf("Failed to read filename\n");
    return Outcome::kEndConnection;
  }
  // The name ends at its first NUL, if any, as a C string would.
  f->name.assign(name, strnlen(name, f->rec.name_len));
  return Outcome::kDone;
}

// Opens the temporary file that will replace the target once the content is complete.
// Returns true when it is open.
bool open_target_file(TempFile* tmp, const SyncFile& f) {
  const TargetPlace& p = f.place;
  return tmp->open_in(p.dir, p.base, f.rec.mode & 0777, p.exists ? &p.st : nullptr) == 0;
}

// A refused file gets a response of 16 zero bytes; the session goes on, and a broken
// connection shows at the next read.
Outcome refuse_file(const Stream& out) {
  send_file_response(out, RESP_ERROR, 0);
  return Outcome::kFileFailed;
}

// True when the destination's file system has room for the announced size.
bool fits_on_disk(const SyncFile& f) {
  struct statvfs vfs;
  if (::fstatvfs(f.place.dir->get(), &vfs) != 0) return true;  // the open will tell
  return f.rec.file_size <= uint64_t(vfs.f_bavail) * vfs.f_frsize;
}

// Answers RESP_USE_TCP and stores the contents that follow on the connection.
Outcome sync_over_tcp(const Stream& stream, PayloadReader& in, const SyncFile& f) {
  if (!send_file_response(stream, RESP_USE_TCP, 0)) {
    report("Failed to send file response header", f.target);
    return Outcome::kEndConnection;
  }
  // The content goes to a temporary file beside the target, so a failed transfer leaves an
  // existing copy as it was.
  TempFile tmp;
  if (!open_target_file(&tmp, f)) {
    report("Failed to open target file for TCP sync", f.target);
    return Outcome::kEndConnection;
  }
  outf("Receiving over TCP: %s (%lu bytes)\n", f.name.c_str(),
       static_cast<unsigned long>(f.rec.file_size));
  // The client sends the contents once it has read the answer: a step of its own.
  in.begin_step();
  // Contents cut short by a lost connection are answered like any failed file, with
  // RESP_ERROR; then the session ends, as the stream cannot be in step any more.
  const Outcome copied = in.copy_to_file(tmp.fd(), f.rec.file_size, f.target);
  bool stored = copied == Outcome::kDone;
  // Reported stored only once its content and its name are on stable storage.
  if (stored && tmp.flush() != 0) {
    report("File write error", f.target);
    stored = false;
  } else if (stored && tmp.commit() != 0) {
    report("Failed to replace target file", f.target);
    stored = false;
  }
  tmp.discard();
  if (!send_code(stream, stored ? RESP_OK : RESP_ERROR)) {
    report("Failed to send final file ACK", f.target);
    return Outcome::kEndConnection;
  }
  if (stored) outf("Saved (TCP): %s\n", f.target.c_str());
  if (copied == Outcome::kEndConnection) return copied;
  return stored ? Outcome::kDone : Outcome::kFileFailed;
}

// Answers RESP_USE_UDP with `file_id` and stores the `block_count` blocks that arrive on
// `channel`; sets *timed_out when its peer went silent. `extended` (CAP_UDP): the file is entry
// `seq`, its temporary file is made before the answer (a file that cannot be made is refused in
// step), its trailer follows the blocks and its result is posted (SyncReceiver::receive_file).
Outcome sync_over_udp(const Stream& stream, PayloadReader& in, const SessionContext& session,
                      bool extended, uint64_t seq, const UdpChannel& channel, uint32_t file_id,
                      const SyncFile& f, uint32_t block_count, bool* timed_out) {
  TempFile tmp;
  if (extended && !open_target_file(&tmp, f)) {
    const std::string reason = std::string("Failed to open target file: ") + strerror(errno);
    errorf("%s: %s\n", reason.c_str(), f.target.c_str());
    session.results->post(seq, RESULT_FAILED, reason);
    return refuse_file(stream);
  }
  UdpTransfer t;
  t.file_id = file_id;
  t.file_size = f.rec.file_size;
  t.name = f.target;
  if (!send_file_response(stream, RESP_USE_UDP, t.file_id)) {
    report("Failed to send file response header", f.target);
    return Outcome::kEndConnection;
  }
  if (!t.received.reset(block_count)) {
    errno = ENOMEM;
    report("malloc received flags", f.target);
    return Outcome::kEndConnection;
  }
  if (!extended && !open_target_file(&tmp, f)) {
    report("Failed to open target file for UDP sync", f.target);
    return Outcome::kEndConnection;
  }
  t.fd = tmp.fd();
  // With CAP_UDP the content is hashed as its blocks are stored.
  ContentHash hash;
  if (extended) t.hash = &hash;
  outf("Receiving over UDP: %s (%lu bytes, %u blocks)\n", f.name.c_str(),
       static_cast<unsigned long>(f.rec.file_size), block_count);
  if (receive_file_udp_loop(stream, channel, &t) != 0) {
    *timed_out = t.timed_out;
    if (!t.timed_out) errorf("UDP receive loop failed for %s\n", f.target.c_str());
    return Outcome::kEndConnection;
  }
  if (extended) {
    std::string reason;
    Outcome got = finish_udp_file(in, session.caps, f.rec.file_size, tmp.fd(),
                                  t.hashed_blocks == block_count ? &hash : nullptr, &reason);
    if (got == Outcome::kEndConnection) return got;
    // The sender's bits, not those of the copy it replaces.
    if (got == Outcome::kDone) tmp.keep_own_perms();
    if (got == Outcome::kDone && tmp.flush() != 0) {
      reason = std::string("File write error: ") + strerror(errno);
      got = Outcome::kFileFailed;
    } else if (got == Outcome::kDone && tmp.commit() != 0) {
      reason = std::string("Failed to replace target file: ") + strerror(errno);
      got = Outcome::kFileFailed;
    }
    // A file that failed here leaves the stream in step: its result says why.
    tmp.discard();
    if (!send_code(stream, got == Outcome::kDone ? RESP_OK : RESP_ERROR)) {
      report("Failed to send final file ACK", f.target);
      return Outcome::kEndConnection;
    }
    if (got == Outcome::kDone) {
      outf("Saved (UDP): %s\n", f.target.c_str());
      session.results->post(seq, RESULT_STORED);
    } else {
      errorf("%s: %s\n", reason.c_str(), f.target.c_str());
      session.results->post(seq, RESULT_FAILED, reason);
    }
    return got;
  }
  // In the base protocol only success is acknowledged after a UDP transfer; any failure ends
  // the session.
  if (tmp.flush() != 0) {
    report("File write error", f.target);
    return Outcome::kEndConnection;
  }
  if (tmp.commit() != 0) {
    report("Failed to replace target file", f.target);
    return Outcome::kEndConnection;
  }
  if (!send_code(stream, RESP_OK)) {
    report("Failed to send final file ACK", f.target);
    return Outcome::kEndConnection;
  }
  outf("Saved (UDP): %s\n", f.target.c_str());
  return Outcome::kDone;
}

}  // namespace

Outcome finish_udp_file(PayloadReader& in, uint32_t caps, uint64_t size, int fd,
                        const ContentHash* stored, std::string* reason) {
  // The client writes the trailer once it has read the last ACK: a step of its own.
  in.begin_step();
  FileTrailer t{};
  if (read_file_trailer(in, &t) != Outcome::kDone) return Outcome::kEndConnection;
  uint8_t digest[CONTENT_HASH_SIZE];
  if (stored) {
    stored->digest(digest);
  } else {
    ContentHash hash;
    if (!hash_file_head(fd, size, &hash)) {
      *reason =
          std::string("Failed to read the stored file back for its hash: ") + strerror(errno);
      return Outcome::kFileFailed;
    }
    hash.digest(digest);
  }
  if (memcmp(digest, t.hash, sizeof digest) != 0) {
    *reason = "Content does not match the sender's hash";
    return Outcome::kFileFailed;
  }
  if (t.mtime_nsec >= NSEC_PER_SEC) {
    *reason = "Invalid modification time";
    return Outcome::kFileFailed;
  }
  const bool owner = (caps & CAP_OWNER) != 0;
  const EntryMeta m = file_meta(trailer_facts(t, size, owner), owner);
  if (const char* step = apply_meta(fd, m, nullptr)) {
    *reason = std::string(step) + ": " + strerror(errno);
    return Outcome::kFileFailed;
  }
  return Outcome::kDone;
}

Outcome SyncReceiver::receive_file(const SessionContext& session) {
  SyncFile f;
  if (read_sync_header(in_, &f) != Outcome::kDone) return Outcome::kEndConnection;
  f.target = target_path(dest_.path(), f.name);
  // With CAP_UDP every file announced on the channel is an entry, refused ones too: their
  // results say why.
  const bool extended =
      udp_active_ && (session.caps & CAP_UDP) != 0 && session.results && session.next_seq;
  const uint64_t seq = extended ? (*session.next_seq)++ : 0;
  auto refuse = [&](const std::string& reason) {
    if (extended) session.results->post(seq, RESULT_FAILED, reason);
    return refuse_file(stream_);
  };
  // Keeps every file below the destination directory.
  if (!name_is_acceptable(f.name)) {
    errorf("Refused file name outside the destination: %s\n", f.name.c_str());
    return refuse("Refused file name outside the destination");
  }
  if (name_is_reserved(f.name)) {
    errorf("%s: %s\n", RESERVED_NAME_REASON, f.name.c_str());
    return refuse(RESERVED_NAME_REASON);
  }
  TargetDirs dirs(dest_);
  if (dirs.find_or_make(f.name, &f.place) != 0) {
    const std::string reason = std::string("Failed to create parent directory path: ") +
                               strerror(errno);
    report("Failed to create parent directory path", f.target);
    return refuse(reason);
  }
  if (!udp_active_) {
    ++file_counter_;
    return sync_over_tcp(stream_, in_, f);
  }
  // The transfer record counts blocks in 32 bits; a larger file cannot be named by it. Nor
  // is a file accepted that cannot fit on the destination's file system: its blocks could not
  // all be written, and the transfer would fail only after the sender had spent its retries.
  uint64_t blocks = udp_block_count(f.rec.file_size);
  if (blocks > UINT32_MAX || !fits_on_disk(f)) {
    const char* why = blocks > UINT32_MAX ? "more than 2^32 - 1 blocks"
                                          : "more than the destination's free space";
    errorf("Refused file %s for the UDP channel (%lu bytes): %s\n", f.name.c_str(),
           static_cast<unsigned long>(f.rec.file_size), why);
    return refuse(std::string("Refused for the UDP channel: ") + why);
  }
  ++file_counter_;
  return sync_over_udp(stream_, in_, session, extended, seq, channel_, file_counter_, f,
                       uint32_t(blocks), &timed_out_);
}

void SyncReceiver::open_channel(std::chrono::milliseconds knock_wait) {
  UdpChannel ch;
  if (setup_udp_session(stream_, &ch, knock_wait) == 0) {
    // A second channel replaces the first; assigning closes the old socket.
    channel_ = std::move(ch);
    udp_active_ = true;
    return;
  }
  errorf("Failed to initialize UDP session. Falling back to TCP.\n");
  send_code(stream_, RESP_ERROR);
}

}  // namespace korrin
