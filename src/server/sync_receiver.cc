#include "server/sync_receiver.h"

#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/statvfs.h>

#include <string>
#include <utility>

#include "common/io.h"
#include "common/temp_file.h"
#include "common/wire.h"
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
  if (stored && tmp.commit() != 0) {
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
// `channel`; sets *timed_out when its peer went silent.
Outcome sync_over_udp(const Stream& stream, const UdpChannel& channel, uint32_t file_id,
                      const SyncFile& f, uint32_t block_count, bool* timed_out) {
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
  TempFile tmp;
  if (!open_target_file(&tmp, f)) {
    report("Failed to open target file for UDP sync", f.target);
    return Outcome::kEndConnection;
  }
  t.fd = tmp.fd();
  outf("Receiving over UDP: %s (%lu bytes, %u blocks)\n", f.name.c_str(),
       static_cast<unsigned long>(f.rec.file_size), block_count);
  if (receive_file_udp_loop(stream, channel, &t) != 0) {
    *timed_out = t.timed_out;
    if (!t.timed_out) errorf("UDP receive loop failed for %s\n", f.target.c_str());
    return Outcome::kEndConnection;
  }
  // After a UDP transfer only success is acknowledged; any failure ends the session.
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

Outcome SyncReceiver::receive_file() {
  SyncFile f;
  if (read_sync_header(in_, &f) != Outcome::kDone) return Outcome::kEndConnection;
  f.target = target_path(dest_.path(), f.name);
  // Keeps every file below the destination directory.
  if (!name_is_acceptable(f.name)) {
    errorf("Refused file name outside the destination: %s\n", f.name.c_str());
    return refuse_file(stream_);
  }
  if (name_is_reserved(f.name)) {
    errorf("%s: %s\n", RESERVED_NAME_REASON, f.name.c_str());
    return refuse_file(stream_);
  }
  TargetDirs dirs(dest_);
  if (dirs.find_or_make(f.name, &f.place) != 0) {
    report("Failed to create parent directory path", f.target);
    return refuse_file(stream_);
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
    errorf("Refused file %s for the UDP channel (%lu bytes): %s\n", f.name.c_str(),
           static_cast<unsigned long>(f.rec.file_size),
           blocks > UINT32_MAX ? "more than 2^32 - 1 blocks"
                               : "more than the destination's free space");
    return refuse_file(stream_);
  }
  ++file_counter_;
  return sync_over_udp(stream_, channel_, file_counter_, f, uint32_t(blocks), &timed_out_);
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
