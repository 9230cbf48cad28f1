#include "server/session.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <string_view>
#include <utility>

#include "common/io.h"
#include "common/outcome.h"
#include "common/temp_file.h"
#include "common/wire.h"
#include "server/batch_receiver.h"
#include "server/big_file_receiver.h"
#include "server/delta_receiver.h"
#include "server/entry_receiver.h"
#include "server/flusher.h"
#include "server/payload_reader.h"
#include "server/prune.h"
#include "server/query_receiver.h"
#include "server/range_assembly.h"
#include "server/session_context.h"
#include "server/target.h"
#include "server/udp_receiver.h"
#include "server/udp_setup.h"

namespace korrin {

namespace {

// Directories a session keeps open between its batches and queries (128): the files of a tree
// sent smallest first come from many directories at once, and each one found open saves an
// open, a look at its file system and a close per group of files. With the groups' own (16
// each, batch_receiver.cc) this bounds the descriptors a session holds.
constexpr size_t SESSION_DIRS_KEPT = 128;

// Every command ends in an Outcome: kDone or kFileFailed read the next command,
// kEndConnection ends the session.
struct Session {
  Session(const Stream& stream, const Destination& dest, Flusher& flusher, RangeAssemblies* ranges,
          SessionLimits limits)
      : stream(stream),
        dest(dest),
        limits(limits),
        in(stream, limits.watch),
        results(stream),
        ranges(ranges, &results),
        dirs(dest, SESSION_DIRS_KEPT),
        groups(flusher),
        pruner(dest) {}

  // True once the peer stayed silent for the socket's receive time-out.
  bool timed_out() const { return in.timed_out() || udp_timed_out; }

  Stream stream;  // the connection, plain or TLS
  const Destination& dest;
  const SessionLimits limits;
  uint32_t mode = 0;  // from the connection options
  // Extensions agreed by the greeting (CAP_*); 0 for a base-protocol peer.
  uint32_t caps = 0;
  // The greeting is taken only as the first command.
  bool first_command = true;
  UdpChannel channel;
  bool udp_timed_out = false;
  bool udp_active = false;
  // Source of file ids: one per SYNC header past the name and directory steps, count + 1 per
  // batch. Wraps modulo 2^32 like the id on the wire.
  uint32_t file_counter = 0;
  // Every read of the stream: payloads of batches and of SYNC files over TCP, and the commands
  // and headers between them (nothing is held read ahead there). The UDP loop alone reads the
  // stream itself.
  PayloadReader in;
  // With CAP_RESULTS: the number of the next entry (batch file or entry record), and the
  // results on their way to the client. Declared before `groups`, whose files report to it
  // until they are all in place.
  uint64_t next_seq = 0;
  ResultSink results;
  // With CAP_RANGES: the server's files put together from ranges, which post the results of
  // this session's ranges to `results` until the session leaves them (declared after it, so
  // that it leaves first).
  struct RangeSeat {
    RangeSeat(RangeAssemblies* ranges, const ResultSink* sink) : ranges(ranges), sink(sink) {}
    ~RangeSeat() {
      if (ranges) ranges->leave(sink);
    }
    RangeAssemblies* const ranges;
    const ResultSink* const sink;
  } ranges;
  // The directories its queries and batches looked up, kept across them: a query's
  // directories serve its batch, and a batch's the next one. Declared before `groups` only
  // for order's sake: pending files hold shares of what they use.
  TargetDirs dirs;
  // Batch files being flushed while the session reads the next ones; finished before the
  // session returns, so the connection closes only once every file is in place.
  SessionGroups groups;
  // While entry records follow each other: their directories and log lines.
  std::optional<EntryRun> entries;
  // With CAP_MIRROR: the directory whose prune records are arriving.
  Pruner pruner;
  // The session ended with DONE.
  bool done = false;
};

// True when the bytes read ahead hold a whole entry record (magic, length and body): the
// session then goes on to it before it writes the lines and results of the entries so far.
// Anything else is waited for only once they are written.
bool next_entry_is_in(const PayloadReader& in) {
  uint32_t head[2];
  if (in.buffered() < sizeof head) return false;
  memcpy(head, in.buffered_data(), sizeof head);
  return head[0] == MAGIC_ENTRY && in.buffered() - sizeof head >= head[1];
}

// Writes the log lines of the entries received so far and pumps their results.
void end_entry_run(Session* s) {
  if (!s->entries) return;
  write_lines(STDOUT_FILENO, s->entries->lines);
  s->entries.reset();
  s->results.pump();
}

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

Outcome sync_over_tcp(Session* s, const SyncFile& f) {
  if (!send_file_response(s->stream, RESP_USE_TCP, 0)) {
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
  s->in.begin_step();
  // Contents cut short by a lost connection are answered like any failed file, with
  // RESP_ERROR; then the session ends, as the stream cannot be in step any more.
  const Outcome copied = s->in.copy_to_file(tmp.fd(), f.rec.file_size, f.target);
  bool stored = copied == Outcome::kDone;
  if (stored && tmp.commit() != 0) {
    report("Failed to replace target file", f.target);
    stored = false;
  }
  tmp.discard();
  if (!send_code(s->stream, stored ? RESP_OK : RESP_ERROR)) {
    report("Failed to send final file ACK", f.target);
    return Outcome::kEndConnection;
  }
  if (stored) outf("Saved (TCP): %s\n", f.target.c_str());
  if (copied == Outcome::kEndConnection) return copied;
  return stored ? Outcome::kDone : Outcome::kFileFailed;
}

Outcome sync_over_udp(Session* s, const SyncFile& f, uint32_t block_count) {
  UdpTransfer t;
  t.file_id = s->file_counter;
  t.file_size = f.rec.file_size;
  t.name = f.target;
  if (!send_file_response(s->stream, RESP_USE_UDP, t.file_id)) {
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
  if (receive_file_udp_loop(s->stream, s->channel, &t) != 0) {
    s->udp_timed_out = t.timed_out;
    if (!t.timed_out) errorf("UDP receive loop failed for %s\n", f.target.c_str());
    return Outcome::kEndConnection;
  }
  // After a UDP transfer only success is acknowledged; any failure ends the session.
  if (tmp.commit() != 0) {
    report("Failed to replace target file", f.target);
    return Outcome::kEndConnection;
  }
  if (!send_code(s->stream, RESP_OK)) {
    report("Failed to send final file ACK", f.target);
    return Outcome::kEndConnection;
  }
  outf("Saved (UDP): %s\n", f.target.c_str());
  return Outcome::kDone;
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

Outcome handle_sync(Session* s) {
  SyncFile f;
  if (read_sync_header(s->in, &f) != Outcome::kDone) return Outcome::kEndConnection;
  f.target = target_path(s->dest.path(), f.name);
  // Keeps every file below the destination directory.
  if (!name_is_acceptable(f.name)) {
    errorf("Refused file name outside the destination: %s\n", f.name.c_str());
    return refuse_file(s->stream);
  }
  if (name_is_reserved(f.name)) {
    errorf("%s: %s\n", RESERVED_NAME_REASON, f.name.c_str());
    return refuse_file(s->stream);
  }
  TargetDirs dirs(s->dest);
  if (dirs.find_or_make(f.name, &f.place) != 0) {
    report("Failed to create parent directory path", f.target);
    return refuse_file(s->stream);
  }
  if (!s->udp_active) {
    ++s->file_counter;
    return sync_over_tcp(s, f);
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
    return refuse_file(s->stream);
  }
  ++s->file_counter;
  return sync_over_udp(s, f, uint32_t(blocks));
}

void handle_udp_request(Session* s) {
  UdpChannel ch;
  if (setup_udp_session(s->stream, &ch) == 0) {
    // A second channel replaces the first; assigning closes the old socket.
    s->channel = std::move(ch);
    s->udp_active = true;
    return;
  }
  errorf("Failed to initialize UDP session. Falling back to TCP.\n");
  send_code(s->stream, RESP_ERROR);
}

// Waits until every file of the session is in place and every result is written: those of
// its ranges too, which other sessions may complete (bounded by the files' idle time-out).
void finish_session(Session* s) {
  s->groups.finish();
  if (s->ranges.ranges) s->ranges.ranges->settle(&s->results);
  s->results.flush();
}

// The capabilities this server offers: all it knows, owners only when it may set them, ranges
// only where the sessions share a place to put them together.
uint32_t offered_caps(const Session& s) {
  uint32_t caps =
      CAP_RESULTS | CAP_HASH | CAP_META | CAP_SKIP | CAP_MIRROR | CAP_RESUME | CAP_ZSTD |
      CAP_DELTA;
  if (geteuid() == 0) caps |= CAP_OWNER;
  if (s.ranges.ranges) caps |= CAP_RANGES;
  return caps;
}

// What both sides use of what the client asked for. The answers of queries and prunes travel
// with the results: without CAP_RESULTS the client reads nothing, so CAP_SKIP and CAP_MIRROR
// cannot be used. Large files sent alone are verified and take their metadata whatever else
// happens, so CAP_RESUME goes only with CAP_HASH and CAP_META, and zstd chunks only with the
// large files they are chunks of. Ranges are large files sent alone whose outcome arrives as
// results, possibly on another connection's behalf: CAP_RANGES goes only with CAP_RESUME and
// CAP_RESULTS.
uint32_t agreed_caps(const Session& s, uint32_t asked) {
  uint32_t caps = asked & offered_caps(s);
  if (!(caps & CAP_RESULTS)) caps &= ~(CAP_SKIP | CAP_MIRROR);
  if ((caps & (CAP_HASH | CAP_META)) != (CAP_HASH | CAP_META)) caps &= ~CAP_RESUME;
  if (!(caps & CAP_RESUME)) caps &= ~CAP_ZSTD;
  if ((caps & (CAP_RESUME | CAP_RESULTS)) != (CAP_RESUME | CAP_RESULTS)) caps &= ~CAP_RANGES;
  // A delta is offered by a query's verdict, its signatures travel among the results, and it
  // is a large file's command: verified, with its metadata.
  if ((caps & (CAP_RESUME | CAP_SKIP)) != (CAP_RESUME | CAP_SKIP)) caps &= ~CAP_DELTA;
  return caps;
}

// The greeting: reads its length, version and bits (dropping fields a later version may add)
// and answers with the bits both sides will use. A length that cannot hold the fields, or
// that passes HELLO_MAX_LENGTH, ends the session: the stream cannot be framed with it.
Outcome handle_hello(Session* s) {
  uint32_t length = 0;
  if (s->in.read(&length, sizeof length) != int64_t(sizeof length) || length < HELLO_LENGTH ||
      length > HELLO_MAX_LENGTH) {
    errorf("Refused extension greeting of %u bytes\n", length);
    return Outcome::kEndConnection;
  }
  uint32_t fields[2];
  if (s->in.read(fields, sizeof fields) != int64_t(sizeof fields) ||
      s->in.discard(length - HELLO_LENGTH) != int64_t(length - HELLO_LENGTH)) {
    errorf("Failed to read extension greeting\n");
    return Outcome::kEndConnection;
  }
  // Version 1 is the only one there is: any client version gets it, and its bits.
  s->caps = agreed_caps(*s, fields[1]);
  HelloRecord reply{MAGIC_HELLO_REPLY, HELLO_LENGTH, EXT_VERSION, s->caps};
  if (s->stream.writen(&reply, sizeof reply) != int64_t(sizeof reply)) {
    report("Failed to answer extension greeting");
    return Outcome::kEndConnection;
  }
  outf("Extensions: version %u, capabilities 0x%x\n", EXT_VERSION, s->caps);
  return Outcome::kDone;
}

// What the session lends the receivers of its commands.
SessionContext context_of(Session* s) {
  SessionContext ctx;
  ctx.caps = s->caps;
  ctx.dirs = &s->dirs;
  if (s->caps & CAP_RESULTS) {
    ctx.results = &s->results;
    ctx.next_seq = &s->next_seq;
  }
  if (s->caps & CAP_RANGES) ctx.ranges = s->ranges.ranges;
  return ctx;
}

// A prune record. Every file received before it is in place first, so that the listing holds
// it, and every result is written before the next command is read: the client reads them all
// before it decides whether anything may be removed.
Outcome handle_prune(Session* s) {
  s->groups.finish();
  if (s->pruner.receive(s->in, s->results, (s->caps & CAP_META) != 0) == Outcome::kEndConnection) {
    return Outcome::kEndConnection;
  }
  s->results.flush();
  return Outcome::kDone;
}

Outcome handle_command(Session* s, uint32_t magic) {
  const bool first = std::exchange(s->first_command, false);
  if (magic != MAGIC_ENTRY) end_entry_run(s);
  switch (magic) {
    case MAGIC_HELLO:
      if (first) return handle_hello(s);
      errorf("Extension greeting after the first command\n");
      return Outcome::kEndConnection;
    case MAGIC_UDP_REQUEST:
      handle_udp_request(s);
      return Outcome::kDone;
    case MAGIC_DONE:
      // The 36 bytes after the magic are read too, in the base protocol as well, so that the
      // close is orderly: closing on unread bytes would reset the connection, and could drop
      // results not delivered yet. The client takes that orderly close as the sign that the
      // session took everything it sent, where nothing else says so. A record cut to its
      // magic by the end of the stream ends the session the same way. Every file is in place,
      // and every result written, before the session says so; then the session is over.
      {
        // Short at the end of the stream, -1 only for a failed read (a time-out among them).
        const bool read = s->in.discard(sizeof(DoneRecord) - sizeof magic) >= 0;
        finish_session(s);
        outf("Sync completed successfully.\n");
        s->done = read && !s->timed_out();
      }
      return Outcome::kEndConnection;
    case MAGIC_BATCH: {
      uint32_t count = 0;
      if (receive_batch(s->in, s->dest, s->mode, s->groups, &count, context_of(s),
                        s->limits.decode) == Outcome::kEndConnection) {
        return Outcome::kEndConnection;
      }
      s->file_counter += count + 1;
      s->results.pump();
      return Outcome::kDone;
    }
    case MAGIC_SYNC:
      return handle_sync(s);
    case MAGIC_BIG_FILE: {
      // A large file takes a while: the small files received before it go in place meanwhile,
      // not once the flusher's round is due.
      s->groups.hurry();
      // A command only where resuming was agreed. Batch files received before it go on being
      // flushed meanwhile: it holds two descriptors of its own (its file and its directory).
      if (!(s->caps & CAP_RESUME)) break;
      if (receive_big_file(s->in, s->dest, context_of(s)) == Outcome::kEndConnection) {
        return Outcome::kEndConnection;
      }
      s->results.pump();
      return Outcome::kDone;
    }
    case MAGIC_QUERY: {
      if (!(s->caps & CAP_SKIP)) break;
      if (receive_query(s->in, s->dest, context_of(s)) == Outcome::kEndConnection) {
        return Outcome::kEndConnection;
      }
      // The client waits for the reply before it sends the files asked about: it is written
      // whole now, not left for the next command, which may not come before it. The client
      // reads what arrives between its writes, so this does not wait on a client that writes.
      s->results.flush();
      return Outcome::kDone;
    }
    case MAGIC_SIG_REQUEST: {
      if (!(s->caps & CAP_DELTA)) break;
      if (receive_sig_request(s->in, s->dest, context_of(s)) == Outcome::kEndConnection) {
        return Outcome::kEndConnection;
      }
      // The client waits for the signatures before it sends the delta, as for a query's reply.
      s->results.flush();
      return Outcome::kDone;
    }
    case MAGIC_DELTA: {
      if (!(s->caps & CAP_DELTA)) break;
      s->groups.hurry();
      if (receive_delta(s->in, s->dest, context_of(s)) == Outcome::kEndConnection) {
        return Outcome::kEndConnection;
      }
      s->results.pump();
      return Outcome::kDone;
    }
    case MAGIC_ENTRY: {
      // A command only where metadata was agreed; elsewhere it is no command at all.
      if (!(s->caps & CAP_META)) break;
      // Every file received before the entry is in place first: renaming one into a
      // directory would change the time the entry sets on it.
      s->groups.finish();
      if (!s->entries) s->entries.emplace(s->dest);
      const Outcome got = receive_entry(s->in, s->dest, context_of(s), &*s->entries);
      if (got == Outcome::kEndConnection || !next_entry_is_in(s->in)) end_entry_run(s);
      return got;
    }
    case MAGIC_PRUNE:
      // A command only where the mirror was agreed; elsewhere it is no command at all.
      if (!(s->caps & CAP_MIRROR)) break;
      return handle_prune(s);
    default:
      break;
  }
  errorf("Received invalid magic header: 0x%08x\n", magic);
  return Outcome::kEndConnection;
}

// The command loop: returns once the session is over, whatever ended it. `peer` names the
// client in the lines.
void run_session(Session* s, const std::string& peer) {
  s->in.begin_step();
  ConnOptions opts{};
  if (s->in.read(&opts, sizeof opts) != int64_t(sizeof opts)) {
    if (!s->timed_out()) errorf("Failed to read connection options from client\n");
    return;
  }
  s->mode = opts.mode;
  outf("Mode: %s, Compression: %s\n", opts.mode == MAGIC_RAW ? "RAW" : "SYNC",
       opts.compress != 0 ? "LZ4" : "none");

  for (;;) {
    // 1 to 3 bytes before the end of the stream leave the high bytes zero.
    s->in.begin_step();
    uint32_t magic = 0;
    int64_t n = s->in.read(&magic, sizeof magic);
    if (n == 0) {
      finish_session(s);
      outf("Client disconnected.\n");
      return;
    }
    if (n < 0) {
      // A TLS record that failed is reported with its reason once the session is over.
      const bool tls_refused = s->stream.tls() != nullptr && !s->stream.tls()->failure().empty();
      if (!s->timed_out() && !tls_refused) report("read magic failed", peer);
      return;
    }
    const Outcome got = handle_command(s, magic);
    // A command that ran into the time-out may have kept the stream in step (a file answered
    // with RESP_ERROR); the session ends all the same.
    if (s->timed_out()) return;
    if (got != Outcome::kEndConnection) continue;
    // A client that left in the middle of a command (a batch, a file's contents) leaves as one
    // that left between two: what it completed goes in place first. Whatever else ended the
    // connection ends the session at once: not another byte of a stream that is out of step is
    // read as a command.
    if (magic != MAGIC_DONE && s->in.ended()) {
      finish_session(s);
      outf("Client disconnected.\n");
    }
    return;
  }
}

}  // namespace

bool handle_client(const Stream& stream, const Destination& dest, Flusher& flusher,
                   const std::string& peer, RangeAssemblies* ranges, SessionLimits limits) {
  outf("Client connected. Starting transfer session...\n");
  Session s(stream, dest, flusher, ranges, limits);
  run_session(&s, peer);
  if (s.in.stalled()) {
    errorf(
        "Session with %s timed out: %lld s without a whole record or the next 64 KiB of a "
        "payload (the peer sends too slowly)\n",
        peer.c_str(), static_cast<long long>(limits.watch->limit().count() / 1000));
  } else if (s.timed_out()) {
    errorf("Session with %s timed out after %d s without data\n", peer.c_str(),
           receive_timeout_ms(stream.fd()) / 1000);
  }
  // A record that fails to open is an altered or forged stream: the file it was part of is
  // dropped like any file cut short, and the log says why the session ended.
  if (stream.tls() != nullptr && !stream.tls()->failure().empty()) {
    errorf("Session with %s ended: TLS record refused (%s): the stream was altered on the way\n",
           peer.c_str(), stream.tls()->failure().c_str());
  }
  return s.done;
}

}  // namespace korrin
