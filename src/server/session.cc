#include "server/session.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <utility>

#include "common/io.h"
#include "common/outcome.h"
#include "common/wire.h"
#include "server/batch_receiver.h"
#include "server/big_file_receiver.h"
#include "server/delta_receiver.h"
#include "server/entry_receiver.h"
#include "server/xattr_receiver.h"
#include "server/flusher.h"
#include "server/payload_reader.h"
#include "server/prune.h"
#include "server/query_receiver.h"
#include "server/range_assembly.h"
#include "server/session_context.h"
#include "server/sync_receiver.h"
#include "server/target.h"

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
        sync(this->stream, in, dest),
        results(stream),
        ranges(ranges, &results),
        dirs(dest, SESSION_DIRS_KEPT),
        groups(flusher),
        pruner(dest) {}

  // True once the peer stayed silent for the socket's receive time-out.
  bool timed_out() const { return in.timed_out() || sync.timed_out(); }

  Stream stream;  // the connection, plain or TLS
  const Destination& dest;
  const SessionLimits limits;
  uint32_t mode = 0;  // from the connection options
  // Extensions agreed by the greeting (CAP_*); 0 for a base-protocol peer.
  uint32_t caps = 0;
  // The greeting is taken only as the first command.
  bool first_command = true;
  // Every read of the stream: payloads of batches and of SYNC files over TCP, and the commands
  // and headers between them (nothing is held read ahead there). The UDP loop alone reads the
  // stream itself.
  PayloadReader in;
  // The base protocol's files (SYNC) and their UDP channel, which it also reads the stream for;
  // it counts the file ids that batches take too.
  SyncReceiver sync;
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
  return (head[0] == MAGIC_ENTRY || head[0] == MAGIC_XATTRS) &&
         in.buffered() - sizeof head >= head[1];
}

// Writes the log lines of the entries received so far and pumps their results.
void end_entry_run(Session* s) {
  if (!s->entries) return;
  write_lines(STDOUT_FILENO, s->entries->lines);
  s->entries.reset();
  s->results.pump();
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
      CAP_DELTA | CAP_HARDLINK | CAP_SPARSE | CAP_XATTRS | CAP_UDP;
  // The namespaces beyond the user's only root may read and write.
  if (geteuid() == 0) caps |= CAP_OWNER | CAP_XATTRS_SYSTEM;
  if (s.ranges.ranges) caps |= CAP_RANGES;
  return caps;
}

// What both sides use of what the client asked for. The answers of queries and prunes travel
// with the results: without CAP_RESULTS the client reads nothing, so CAP_SKIP and CAP_MIRROR
// cannot be used. Large files sent alone are verified and take their metadata whatever else
// happens, so CAP_RESUME goes only with CAP_HASH and CAP_META, and zstd chunks and holes
// (CAP_SPARSE) only with the large files they are chunks of. Ranges are large files sent alone
// whose outcome arrives as results, possibly on another connection's behalf: CAP_RANGES goes
// only with CAP_RESUME and CAP_RESULTS.
uint32_t agreed_caps(const Session& s, uint32_t asked) {
  uint32_t caps = asked & offered_caps(s);
  if (!(caps & CAP_RESULTS)) caps &= ~(CAP_SKIP | CAP_MIRROR);
  if ((caps & (CAP_HASH | CAP_META)) != (CAP_HASH | CAP_META)) caps &= ~CAP_RESUME;
  if (!(caps & CAP_RESUME)) caps &= ~(CAP_ZSTD | CAP_SPARSE);
  if ((caps & (CAP_RESUME | CAP_RESULTS)) != (CAP_RESUME | CAP_RESULTS)) caps &= ~CAP_RANGES;
  // A delta is offered by a query's verdict, its signatures travel among the results, and it
  // is a large file's command: verified, with its metadata.
  if ((caps & (CAP_RESUME | CAP_SKIP)) != (CAP_RESUME | CAP_SKIP)) caps &= ~CAP_DELTA;
  // Hard links are entry records, which only CAP_META carries.
  if (!(caps & CAP_META)) caps &= ~(CAP_HARDLINK | CAP_XATTRS);
  // Attribute records are entries of the tree, sent with its links and directories.
  if (!(caps & CAP_XATTRS)) caps &= ~CAP_XATTRS_SYSTEM;
  // A file over the UDP channel gets a result, a hash and its metadata. Nothing else may come
  // on the stream while its blocks are acknowledged there, and the result of a range can come
  // at any time, on behalf of another session: ranges are not for such a connection.
  constexpr uint32_t UDP_NEEDS = CAP_RESULTS | CAP_HASH | CAP_META;
  if ((caps & UDP_NEEDS) != UDP_NEEDS) caps &= ~CAP_UDP;
  if (caps & CAP_UDP) caps &= ~CAP_RANGES;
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
  ctx.groups = &s->groups;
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
  if (magic != MAGIC_ENTRY && magic != MAGIC_XATTRS) end_entry_run(s);
  switch (magic) {
    case MAGIC_HELLO:
      if (first) return handle_hello(s);
      errorf("Extension greeting after the first command\n");
      return Outcome::kEndConnection;
    case MAGIC_UDP_REQUEST:
      s->sync.open_channel(s->limits.knock_wait);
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
      s->sync.count_batch(count);
      s->results.pump();
      return Outcome::kDone;
    }
    case MAGIC_SYNC: {
      // With CAP_UDP, nothing but the file's own records may be on the stream between its
      // answer and its final code: every earlier file is in place and every result written
      // first (our client reads them all before it writes the header).
      if (s->caps & CAP_UDP) {
        s->groups.finish();
        s->results.flush();
      }
      const Outcome got = s->sync.receive_file(context_of(s));
      s->results.pump();
      return got;
    }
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
    case MAGIC_XATTRS: {
      // A command only where attributes were agreed; elsewhere it is no command at all.
      if (!(s->caps & CAP_XATTRS)) break;
      // As an entry: every file received before it is in place first, so that the record
      // finds the file it names, not the copy it replaces.
      s->groups.finish();
      if (!s->entries) s->entries.emplace(s->dest);
      const Outcome got = receive_xattrs(s->in, s->dest, context_of(s), &*s->entries);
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
