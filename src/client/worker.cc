#include "client/worker.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/big_file_sender.h"
#include "client/delta_sender.h"
#include "client/ranges.h"
#include "client/results.h"
#include "client/scanner.h"
#include "client/udp_sender.h"
#include "client/xattr_source.h"
#include "common/content_hash.h"
#include "common/io.h"
#include "common/outcome.h"
#include "common/wire.h"
#include "common/xattr_format.h"

namespace korrin {

namespace {

// Entry records are gathered up to this many bytes (1 MiB, some 10000 directories) before they
// are written, and the results that arrived are read between two such writes, as between
// batches.
constexpr size_t ENTRIES_FLUSH_AT = size_t(1) << 20;

// Queries (CAP_SKIP): a group closes at BATCH_MAX_FILES files or once it holds GROUP_BYTES
// (16 MiB), so that large files spread over the connections instead of piling up on one. At
// most QUERY_WINDOW queries are outstanding, and more are asked only while the files asked
// about and not sent yet hold less than WINDOW_BYTES (8 MiB): the replies of a whole re-sync
// arrive in a few round trips, while no connection claims much more than it can send soon.
// What a connection has claimed is its own to the end: with 64 MiB, four connections claimed
// a whole tree of 110 MiB in small files as soon as the walk had named it, unevenly, and
// over TLS the busiest one then kept the others waiting (on loopback 0.23 s for the tree
// instead of 0.20 s with 8 MiB).
constexpr uint64_t GROUP_BYTES = uint64_t(16) << 20;
constexpr size_t QUERY_WINDOW = 32;
constexpr uint64_t WINDOW_BYTES = uint64_t(8) << 20;

// Files the server may refuse in a row on the UDP channel before the connection takes no more:
// a refusal is told by no reason on the wire, and one or two (a name the server will not
// store) are common, but this many (it refuses a file that does not fit its free space, and the
// queue holds the files smallest first) say that every later file would be refused as well.
constexpr uint32_t REFUSED_IN_A_ROW_MAX = 16;

// The reason the summary gives for a file sent alone that failed before it went out; the line
// on stderr says more.
constexpr char NOT_READ[] = "not sent: it could not be opened or read as it was";

// The XXH3-128 of the file at `path`, which holds `size` bytes; false when it cannot be read
// whole or no longer has that size (the file is then sent, and its batch reports what is wrong
// with it).
bool hash_file(const std::string& path, uint64_t size, uint8_t out[CONTENT_HASH_SIZE],
               ContentHash* hasher) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd.valid() || fstat(fd.get(), &st) != 0 || uint64_t(st.st_size) != size) return false;
  hasher->reset();
  if (!hash_file_head(fd.get(), size, hasher)) return false;
  hasher->digest(out);
  return true;
}

// What became of the extension greeting on a fresh connection.
enum class Greeting {
  kAgreed,  // answered: conn.caps holds what both sides use (possibly nothing)
  kClosed,  // the receiver ended the connection at it: it speaks only the base protocol
  kFailed,  // anything else (reported)
};

bool closed_by_peer(int64_t n) {
  return n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE));
}

// Writes the greeting and reads the answer. A base receiver takes the greeting for an unknown
// command and closes the connection: the answer's first read meets the end or a reset.
Greeting offer_extensions(Connection& conn, const ClientOptions& opts, const std::string& peer) {
  // Resuming is for sync runs: raw mode sends every file as it is, start to end. zstd serves
  // only the chunks of large files sent alone.
  // With -u the contents of large files go over the UDP channel: not in ranges, nor as deltas
  // on TCP.
  const bool resume = opts.resume && !opts.raw;
  const uint32_t asked = CAP_RESULTS | CAP_HASH | CAP_META | (opts.owner ? CAP_OWNER : 0) |
                         (opts.raw ? 0 : CAP_SKIP) | (resume ? CAP_RESUME : 0) |
                         (resume && opts.compress ? CAP_ZSTD : 0) |
                         (resume && opts.ranges && !opts.udp ? CAP_RANGES : 0) |
                         (resume && opts.delta && !opts.udp ? CAP_DELTA : 0) |
                         (opts.udp ? CAP_UDP : 0) |
                         (resume && opts.sparse ? CAP_SPARSE : 0) |
                         (opts.mirror ? CAP_MIRROR : 0) | (opts.hard_links ? CAP_HARDLINK : 0) |
                         (opts.xattrs ? CAP_XATTRS | CAP_XATTRS_SYSTEM : 0);
  HelloRecord hello{MAGIC_HELLO, HELLO_LENGTH, EXT_VERSION, asked};
  int64_t n = conn.write_all(&hello, sizeof hello);
  if (n != int64_t(sizeof hello)) {
    if (closed_by_peer(n)) return Greeting::kClosed;
    // A time-out is reported once, by the worker.
    if (!conn.timed_out) report("write extension greeting", peer);
    return Greeting::kFailed;
  }
  ExtHeader h{};
  n = conn.read_all(&h, sizeof h);
  if (n != int64_t(sizeof h)) {
    if (closed_by_peer(n)) return Greeting::kClosed;
    if (n < 0 && !conn.timed_out) report("read extension answer", peer);
    if (n >= 0) errorf("read extension answer: %s: cut short\n", peer.c_str());
    return Greeting::kFailed;
  }
  // Bounds what is read of an answer we cannot use.
  if (h.magic != MAGIC_HELLO_REPLY || h.length < HELLO_LENGTH || h.length > HELLO_MAX_LENGTH) {
    errorf("read extension answer: %s: not an answer (magic 0x%08x, %u bytes)\n", peer.c_str(),
           h.magic, h.length);
    return Greeting::kFailed;
  }
  uint32_t fields[2];
  if (conn.read_all(fields, sizeof fields) != int64_t(sizeof fields) ||
      conn.stream().discardn(h.length - HELLO_LENGTH) != int64_t(h.length - HELLO_LENGTH)) {
    errorf("read extension answer: %s: cut short\n", peer.c_str());
    return Greeting::kFailed;
  }
  // Never more than was asked for, whatever the answer says.
  conn.caps = fields[1] & asked;
  conn.results.allow_delta((conn.caps & CAP_DELTA) != 0);
  conn.answered = true;
  return Greeting::kAgreed;
}

}  // namespace

// Connects and sends the connection options. Returns false (reported) when the connection
// cannot be used.
bool Worker::connect_tcp() {
  conn_.caps = 0;
  conn_.answered = false;
  conn_.tls.reset();  // of an earlier connection
  conn_.peer = peer_label(opts_.host, opts_.port);
  conn_.results.set_peer(conn_.peer);
  conn_.timeout_s = opts_.timeout_s;
  conn_.cc = ctx_.cc;
  conn_.raw = opts_.raw;
  conn_.compress = opts_.compress;
  if (!connect_first(ctx_.server, &conn_)) return false;
  conn_.on_this_host = peer_on_this_host(conn_.tcp.get());
  if (ctx_.tls != nullptr) {
    std::string why;
    conn_.tls = ctx_.tls->handshake(conn_.tcp.get(), conn_.timeout_s, &why);
    if (!conn_.tls) {
      errorf("[thread %d] TLS handshake with %s failed: %s\n", index_, conn_.peer.c_str(),
             why.c_str());
      return false;
    }
    // Only a server holding our secret completes the handshake: it serves us.
    conn_.answered = true;
  }
  ConnOptions options{conn_.raw ? MAGIC_RAW : MAGIC_SYNC, conn_.compress ? 1u : 0u};
  if (conn_.write_all(&options, sizeof options) != int64_t(sizeof options)) {
    conn_.report_failure("write conn options");
    return false;
  }
  return true;
}

// Connects, sends the options and agrees the extensions with the receiver (see
// RunState::ext_state). Returns false (reported) when no connection can be used.
bool Worker::open_connection() {
  if (!connect_tcp()) return false;
  const std::string& peer = conn_.peer;
  // --plain speaks the base protocol only, with or without the UDP channel.
  bool agreed = opts_.plain;
  while (!agreed) {
    int state = run_.ext_state.load();
    if (state == kExtOff) break;
    if (state == kExtProbing) {
      run_.ext_state.wait(kExtProbing);
      continue;
    }
    const bool probe = state == kExtUnknown;
    if (probe && !run_.ext_state.compare_exchange_strong(state, kExtProbing)) continue;
    const Greeting g = offer_extensions(conn_, opts_, peer);
    if (g == Greeting::kAgreed && opts_.udp && conn_.caps != 0 && !(conn_.caps & CAP_UDP)) {
      // A receiver with extensions, but not for files over the UDP channel: its results could
      // come in the middle of a file's ACKs. The run speaks the base protocol, as with a base
      // receiver.
      if (probe) {
        run_.ext_state.store(kExtOff);
        run_.ext_state.notify_all();
        errorf("Receiver %s takes no extensions over the UDP channel: this -u run speaks the "
               "base protocol\n",
               peer.c_str());
      }
      if (!connect_tcp()) return false;
      continue;
    }
    if (g == Greeting::kAgreed) {
      if (probe) {
        // The other workers wait for this answer, so nothing has been popped yet.
        order_by_directory(queue_);
        run_.ext_state.store(kExtOn);
      }
      if (conn_.caps & CAP_RESULTS) run_.results_agreed = true;
      agreed = true;
    } else if (g == Greeting::kClosed && probe) {
      run_.ext_state.store(kExtOff);
      errorf(
          "Receiver %s speaks only the base protocol: no times, modes, links, empty "
          "directories, per-file results or verification in this run\n",
          peer.c_str());
    } else if (g == Greeting::kClosed) {
      errorf("read extension answer: %s: connection closed\n", peer.c_str());
    }
    if (probe) {
      if (g == Greeting::kFailed) run_.ext_state.store(kExtUnknown);  // the next worker tries
      run_.ext_state.notify_all();
    }
    if (g == Greeting::kFailed || (g == Greeting::kClosed && !probe)) return false;
    // Once more, in the base protocol.
    if (g == Greeting::kClosed && !connect_tcp()) return false;
  }
  outf("[thread %d] TCP connected to %s (mode=%s, compress=%s%s)\n", index_, conn_.peer.c_str(),
       opts_.raw ? "raw" : "sync", opts_.compress ? "LZ4" : "none",
       conn_.tls ? ", TLS 1.3" : "");
  return true;
}

// Sends the items with the UDP data channel open: those of at least opts.udp_min_size bytes
// one by one over the channel, smaller ones in batches on the TCP connection (the queue holds
// them smallest first, so they come before the others). With --plain every file goes over the
// channel, as a base sender sends them once it has one. Returns false when the stream is out
// of step and nothing more may be written on the connection.
bool Worker::send_over_udp() {
  std::vector<std::unique_ptr<WorkItem>> batch;
  uint32_t refused_in_a_row = 0;
  const uint64_t udp_min = opts_.plain ? 0 : opts_.udp_min_size;
  while (auto item = wq_pop(queue_)) {
    if (item->facts.size < udp_min) {
      batch.push_back(std::move(item));
      if (batch.size() == BATCH_MAX_FILES && !send_batch(&batch, true)) return false;
      continue;
    }
    if (!batch.empty() && !send_batch(&batch, false)) return false;
    std::string why;
    Outcome r = send_file_over_udp(conn_, *item, opts_.plain, &why);
    if (r == Outcome::kDone) {
      refused_in_a_row = 0;
      continue;
    }
    errorf("[thread %d] UDP send failed for %s: %s\n", index_, item->name.c_str(), why.c_str());
    run_.failures.add(item->name, why);
    ok_ = false;
    // Items not popped yet stay in the queue for the other workers.
    if (r == Outcome::kEndConnection) return false;
    // A server that refuses every file (its disk is full, say) would otherwise be offered
    // every remaining file, one line each: the connection stops taking them, in step.
    if (++refused_in_a_row == REFUSED_IN_A_ROW_MAX) {
      errorf("[thread %d] %s refused the last %u files in a row (out of room?): no more files "
             "on this connection\n",
             index_, conn_.peer.c_str(), REFUSED_IN_A_ROW_MAX);
      break;
    }
  }
  return batch.empty() || send_batch(&batch, false);
}

bool Worker::goes_over_udp(const WorkItem& item) const {
  return conn_.udp_active && item.facts.size >= opts_.udp_min_size;
}

bool Worker::send_udp_file(const WorkItem& item) {
  std::string why;
  const Outcome r = send_file_over_udp(conn_, item, opts_.plain, &why);
  // Its own result follows its final code.
  if (r == Outcome::kDone) return take_results();
  errorf("[thread %d] UDP send failed for %s: %s\n", index_, item.name.c_str(), why.c_str());
  ok_ = false;
  return r != Outcome::kEndConnection;
}

// Sends the items in batches of BATCH_MAX_FILES, and with CAP_RESUME those of at least
// opts.big_min_size bytes alone (the queue holds them smallest first, so they come after the
// others: a batch gathered before one goes first). Returns false when a batch or a file broke
// the stream.
bool Worker::send_in_batches() {
  std::vector<std::unique_ptr<WorkItem>> batch;
  batch.reserve(BATCH_MAX_FILES);
  while (auto item = pop()) {
    if (goes_over_udp(*item)) {
      release(item.get());
      if (!batch.empty() && !send_batch(&batch, false)) return false;
      if (!send_udp_file(*item)) return false;
      continue;
    }
    const Route route = route_of(*item, VERDICT_SEND, send_rules());
    if (route != Route::kBatch) {
      if (!batch.empty() && !send_batch(&batch, false)) return false;
      if (!send_routed(std::move(item), route)) return false;
      continue;
    }
    release(item.get());
    batch.push_back(std::move(item));
    if (batch.size() == BATCH_MAX_FILES && !send_batch(&batch, true)) return false;
  }
  return batch.empty() || send_batch(&batch, false);
}

bool Worker::send_batch(std::vector<std::unique_ptr<WorkItem>>* batch, bool full) {
  Outcome r = send_batch_files(conn_, &buffers_, *batch);
  batch->clear();
  // Whatever results have come meanwhile, without waiting: the server never waits for us to
  // read them while we write, as long as we read them between batches.
  if (r != Outcome::kEndConnection && !take_results()) return false;
  if (r == Outcome::kDone) return true;
  errorf(full ? "[thread %d] Batch send failed\n" : "[thread %d] Final batch send failed\n",
         index_);
  ok_ = false;
  return r != Outcome::kEndConnection;
}

bool Worker::send_alone(const WorkItem& item, uint64_t offset, ContentHash* prefix) {
  Outcome r = send_big_file(conn_, &buffers_, item, offset, prefix);
  // A range that never went out has no result to settle it.
  if (item.split && r == Outcome::kFileFailed) {
    settle_range(item.split.get(), item.name, false, conn_.scope);
  }
  if (r != Outcome::kEndConnection && !take_results()) return false;
  if (r == Outcome::kDone) return true;
  errorf("[thread %d] Send failed for %s\n", index_, item.name.c_str());
  // A file that went out waits for its result, which names it if it never comes (abandon).
  if (r == Outcome::kFileFailed && !item.split) run_.failures.add(item.name, NOT_READ);
  ok_ = false;
  return r != Outcome::kEndConnection;
}

SendRules Worker::send_rules() const {
  SendRules rules;
  rules.resume = (conn_.caps & CAP_RESUME) != 0;
  rules.ranges = (conn_.caps & CAP_RANGES) != 0;
  rules.sparse = (conn_.caps & CAP_SPARSE) != 0;
  rules.connections = opts_.connections;
  rules.big_min = opts_.big_min_size;
  rules.range_min = opts_.range_min;
  return rules;
}

bool Worker::send_routed(std::unique_ptr<WorkItem> item, Route route) {
  if (route == Route::kRanges) {
    if (auto first = split_and_share(item.get())) return send_alone(*first, 0, nullptr);
    route = route_of(*item, VERDICT_SEND, send_rules(), /*may_cut=*/false);
  }
  release(item.get());
  if (route == Route::kAlone) return send_alone(*item, 0, nullptr);
  std::vector<std::unique_ptr<WorkItem>> one;
  one.push_back(std::move(item));
  return send_batch(&one, false);
}

std::unique_ptr<WorkItem> Worker::pop() {
  auto item = wq_pop(queue_, pop_rules(send_rules(), holds_ > 0));
  if (item && item->held) ++holds_;
  return item;
}

void Worker::release(WorkItem* item) {
  if (!item->held) return;
  item->held = false;
  --holds_;
  wq_release(queue_);
}

std::unique_ptr<WorkItem> Worker::split_and_share(WorkItem* item) {
  std::vector<std::unique_ptr<WorkItem>> ranges =
      split_into_ranges(*item, opts_.connections, opts_.range_min);
  std::unique_ptr<WorkItem> first;
  if (!ranges.empty()) {
    first = std::move(ranges.front());
    ranges.erase(ranges.begin());
    wq_push_front(queue_, &ranges);
  }
  // Only now: the workers waiting for the hold find the ranges queued.
  release(item);
  return first;
}

bool Worker::pop_group(QueryGroup* g, std::vector<std::unique_ptr<WorkItem>>* ranges) {
  while (g->items.size() < BATCH_MAX_FILES && g->bytes < GROUP_BYTES) {
    auto item = pop();
    if (!item) break;
    if (item->split) {
      ranges->push_back(std::move(item));
      break;
    }
    const bool held = item->held;
    g->bytes += item->facts.size;
    g->items.push_back(std::move(item));
    if (held) break;
  }
  return !g->items.empty() || !ranges->empty();
}

bool Worker::send_query(const QueryGroup& g) {
  const bool by_hash = opts_.checksum;
  std::vector<QueryFile> files(g.items.size());
  std::unique_ptr<ContentHash> hasher;
  if (by_hash) hasher = std::make_unique<ContentHash>();
  for (size_t i = 0; i < g.items.size(); ++i) {
    const WorkItem& w = *g.items[i];
    QueryFile& f = files[i];
    f.facts = w.facts;
    // Fields of a capability not agreed travel as zero.
    if (!(conn_.caps & CAP_OWNER)) f.facts.uid = f.facts.gid = 0;
    f.name = w.name;
    // A file that cannot be hashed asks with a zero hash, which no copy matches in practice.
    if (by_hash && !hash_file(w.path, w.facts.size, f.hash, hasher.get())) {
      memset(f.hash, 0, sizeof f.hash);
    }
  }
  std::string out;
  encode_query(by_hash ? QUERY_BY_HASH : 0, files, &out);
  if (conn_.write_all(out.data(), out.size()) != int64_t(out.size())) {
    conn_.report_failure("write query");
    ok_ = false;
    return false;
  }
  conn_.results.expect_reply(uint32_t(files.size()));
  return true;
}

bool Worker::send_answered(QueryGroup* g, std::vector<QueryVerdict> verdicts) {
  std::vector<size_t> deltas;  // files of the group that go as deltas of the receiver's copy
  for (size_t i = 0; i < g->items.size(); ++i) {
    if (verdicts[i].verdict != VERDICT_DELTA) continue;
    // A copy a delta may start from; a smaller file is sent as any other, and so is every
    // file to a server on this host unless --delta asks for deltas there too.
    if (g->items[i]->facts.size >= opts_.delta_min && verdicts[i].partial_size > 0 &&
        (!conn_.on_this_host || opts_.delta_here)) {
      deltas.push_back(i);
    } else {
      verdicts[i] = QueryVerdict{};
      verdicts[i].verdict = VERDICT_SEND;
    }
  }
  std::vector<std::unique_ptr<WorkItem>> to_send;
  std::vector<size_t> alone;  // files of the group that go alone, in its order
  std::vector<size_t> over_udp;  // files of the group that go over the UDP channel
  std::vector<std::unique_ptr<WorkItem>> ranges;  // this worker's ranges of files it cut
  std::string lines;
  uint64_t skipped = 0;
  uint64_t skipped_bytes = 0;
  const SendRules rules = send_rules();
  for (size_t i = 0; i < g->items.size(); ++i) {
    WorkItem* item = g->items[i].get();
    const uint32_t verdict = verdicts[i].verdict;
    if (verdict == VERDICT_DELTA) continue;  // its hold stays until it is sent
    if (verdict != VERDICT_CURRENT && goes_over_udp(*item)) {
      release(item);
      over_udp.push_back(i);
      continue;
    }
    if (verdict != VERDICT_CURRENT) {
      Route route = route_of(*item, verdict, rules);
      if (route == Route::kRanges) {
        if (auto first = split_and_share(item)) {
          ranges.push_back(std::move(first));
          continue;
        }
        route = route_of(*item, verdict, rules, /*may_cut=*/false);
      }
      release(item);
      if (route == Route::kAlone) {
        alone.push_back(i);
      } else {
        to_send.push_back(std::move(g->items[i]));
      }
      continue;
    }
    release(item);
    ++skipped;
    skipped_bytes += g->items[i]->facts.size;
    if (opts_.quiet) continue;
    lines += "[thread] Already current: ";
    append_printable(&lines, g->items[i]->name);
    lines += '\n';
  }
  run_.files_skipped.fetch_add(skipped);
  run_.bytes_skipped.fetch_add(skipped_bytes);
  run_.results_current.fetch_add(skipped);
  write_lines(STDOUT_FILENO, lines);
  // The smaller files first, as they came; the other workers start on the ranges meanwhile.
  if (!to_send.empty() && !send_batch(&to_send, to_send.size() == BATCH_MAX_FILES)) return false;
  for (const auto& range : ranges) {
    if (!send_alone(*range, 0, nullptr)) return false;
  }
  for (size_t i : alone) {
    ContentHash prefix;
    const uint64_t offset = resume_offset(*g->items[i], verdicts[i], &prefix);
    if (!send_alone(*g->items[i], offset, offset > 0 ? &prefix : nullptr)) return false;
  }
  for (size_t i : deltas) {
    if (!send_changed(g->items[i].get(), verdicts[i].partial_size)) return false;
  }
  for (size_t i : over_udp) {
    if (!send_udp_file(*g->items[i])) return false;
  }
  return true;
}

bool Worker::send_changed(WorkItem* item, uint64_t copy_size) {
  bool whole = false;
  const Outcome r = send_delta(conn_, &buffers_, *item, copy_size, &whole);
  if (r == Outcome::kDone && whole) {
    // As any file to be sent: in ranges where it may, else alone.
    if (route_of(*item, VERDICT_SEND, send_rules()) == Route::kRanges) {
      if (auto first = split_and_share(item)) return send_alone(*first, 0, nullptr);
    }
    release(item);
    return send_alone(*item, 0, nullptr);
  }
  release(item);
  if (r != Outcome::kEndConnection && !take_results()) return false;
  if (r == Outcome::kDone) return true;
  errorf("[thread %d] Send failed for %s\n", index_, item->name.c_str());
  if (r == Outcome::kFileFailed) run_.failures.add(item->name, NOT_READ);
  ok_ = false;
  return r != Outcome::kEndConnection;
}

bool Worker::send_with_queries() {
  std::deque<QueryGroup> asked;  // oldest first
  uint64_t asked_bytes = 0;
  bool drained = false;
  // The queue was drained while this worker held files of its own: the ranges it or others
  // cut may still come, so it looks again once its own files are answered.
  bool look_again = false;
  while (true) {
    // Asks about more files while the window has room, sending the groups already answered
    // in between.
    while (!drained && asked.size() < QUERY_WINDOW &&
           (asked.empty() || asked_bytes < WINDOW_BYTES)) {
      QueryGroup g;
      std::vector<std::unique_ptr<WorkItem>> ranges;
      const bool holding = holds_ > 0;
      if (!pop_group(&g, &ranges)) {
        drained = true;
        look_again = holding;
        break;
      }
      for (const auto& range : ranges) {
        if (!send_alone(*range, 0, nullptr)) return false;
      }
      if (g.items.empty()) continue;
      if (!send_query(g)) return false;
      asked_bytes += g.bytes;
      asked.push_back(std::move(g));
      if (!take_results()) return false;
      while (conn_.results.has_reply()) {
        asked_bytes -= asked.front().bytes;
        if (!send_answered(&asked.front(), conn_.results.take_reply())) return false;
        asked.pop_front();
      }
    }
    if (asked.empty()) {
      if (!look_again) return true;
      drained = look_again = false;
      continue;
    }
    if (!conn_.results.has_reply() && !conn_.results.read_reply(conn_.stream())) {
      conn_.note_failure();
      ok_ = false;
      return false;
    }
    asked_bytes -= asked.front().bytes;
    if (!send_answered(&asked.front(), conn_.results.take_reply())) return false;
    asked.pop_front();
  }
}

bool Worker::take_results() {
  if (!(conn_.caps & CAP_RESULTS) || conn_.results.read(conn_.stream(), false)) {
    return true;
  }
  conn_.note_failure();
  ok_ = false;
  return false;
}

// Writes the entry records (owners only with CAP_OWNER), each numbered for its result.
// Returns false when a write failed: the stream is out of step.
bool Worker::send_entries(size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    // Without CAP_HARDLINK the other names went as files (send_link_copies).
    if ((*entries_)[i].kind == ENTRY_HARDLINK && !(conn_.caps & CAP_HARDLINK)) continue;
    EntryFields e = (*entries_)[i];
    // Fields of a capability not agreed travel as zero.
    if (!(conn_.caps & CAP_OWNER)) e.facts.uid = e.facts.gid = 0;
    if (conn_.caps & CAP_RESULTS) conn_.results.expect_entry(conn_.next_seq++, e.name);
    out += encode_entry(e);
    if (out.size() < ENTRIES_FLUSH_AT && i + 1 < to) continue;
    if (out.empty()) continue;
    if (conn_.write_all(out.data(), out.size()) != int64_t(out.size())) {
      conn_.report_failure("write entry records");
      ok_ = false;
      return false;
    }
    out.clear();
    if (!take_results()) return false;
  }
  return true;
}

bool Worker::send_xattrs() {
  // This connection's own files too must have their results: a file the receiver failed gets
  // no record. Every other connection is over (with its results), unless one failed, whose
  // ranges may never be settled: then the records go without waiting.
  if ((conn_.caps & CAP_RESULTS) && !run_.workers_failed.load() &&
      !conn_.results.read(conn_.stream(), true)) {
    conn_.note_failure();
    ok_ = false;
    return false;
  }
  const bool system = (conn_.caps & CAP_XATTRS_SYSTEM) != 0;
  std::string out;
  uint64_t passed = 0;  // entries holding attributes that do not travel
  std::string first_passed;
  auto flush = [&]() {
    if (out.empty()) return true;
    if (conn_.write_all(out.data(), out.size()) != int64_t(out.size())) {
      conn_.report_failure("write extended attribute records");
      ok_ = false;
      return false;
    }
    out.clear();
    return take_results();
  };
  auto one = [&](const std::string& name, const std::string& path, bool link) {
    // The user namespace is not for links: a link holds only what the others carry.
    if (link && !system) return true;
    if (run_.file_failed(name)) return true;
    SourceXattrs x = read_source_xattrs(path, conn_.caps);
    if (!x.passed_over.empty() && passed++ == 0) first_passed = x.passed_over + " of " + name;
    if (!x.failure.empty()) {
      errorf("[thread %d] Extended attributes of %s not sent: %s\n", index_, path.c_str(),
             x.failure.c_str());
      run_.xattr_results_failed.fetch_add(1);
      ok_ = false;
      return true;
    }
    if (conn_.caps & CAP_RESULTS) conn_.results.expect_xattrs(conn_.next_seq++, name);
    out += encode_xattrs(name, x.items);
    return out.size() < ENTRIES_FLUSH_AT || flush();
  };
  for (const XattrTarget& t : *ctx_.xattr_targets) {
    if (!one(t.name, t.path, t.link)) return false;
  }
  // The other names of a file went as files of their own: each holds the attributes too.
  if (ctx_.link_copies && !(conn_.caps & CAP_HARDLINK)) {
    for (const auto& copy : *ctx_.link_copies) {
      if (!one(copy->name, copy->path, false)) return false;
    }
  }
  if (passed > 0) {
    errorf("[thread %d] Extended attributes of %llu entries do not travel (the first: %s): %s\n",
           index_, static_cast<unsigned long long>(passed), first_passed.c_str(),
           system ? "their namespace is not carried"
                  : "the receiver does not run as root, so only user.* attributes travel");
  }
  return flush();
}

bool Worker::send_link_copies() {
  if (opts_.hard_links_asked) {
    errorf("[thread %d] The receiver does not take hard links: %zu further names of files go "
           "as copies\n",
           index_, ctx_.link_copies->size());
  }
  std::vector<std::unique_ptr<WorkItem>> batch;
  for (const auto& copy : *ctx_.link_copies) {
    auto item = std::make_unique<WorkItem>(*copy);
    // Over the UDP channel where any file of its size goes there.
    if (conn_.udp_active &&
        item->facts.size >= (conn_.caps == 0 && opts_.plain ? 0 : opts_.udp_min_size)) {
      if (!batch.empty() && !send_batch(&batch, false)) return false;
      if (!send_udp_file(*item)) return false;
      continue;
    }
    // As any file to be sent, but never cut: it goes at the end of the run, after the ranges.
    if (route_of(*item, VERDICT_SEND, send_rules(), /*may_cut=*/false) == Route::kAlone) {
      if (!batch.empty() && !send_batch(&batch, false)) return false;
      if (!send_alone(*item, 0, nullptr)) return false;
      continue;
    }
    batch.push_back(std::move(item));
    if (batch.size() == BATCH_MAX_FILES && !send_batch(&batch, true)) return false;
  }
  return batch.empty() || send_batch(&batch, false);
}

bool Worker::mirror_tree() {
  const MirrorOutcome m = send_prunes(conn_, *ctx_.mirror, ok_ && !run_.workers_failed.load());
  if (!m.ok) ok_ = false;
  return m.in_step;
}

void Worker::drop_items() {
  while (auto item = pop()) release(item.get());
}

// Everything the connection carries, from connecting to DONE. Returns true when the
// connection ended normally with DONE.
bool Worker::converse() {
  // Connected only once the walk of the source has found something to send (or is over): a
  // long walk must not hold an idle connection that the server ends after its time-out.
  wq_wait_ready(queue_);
  if (!open_connection()) {
    ok_ = false;
    return false;
  }
  if (opts_.udp && open_udp_channel(conn_, conn_.server) == UdpOpen::kFailed) {
    ok_ = false;
    return false;
  }
  bool in_step = true;
  if (opts_.dry_run) {
    drop_items();
  } else {
    // A connection without extensions sends as the base protocol does; one with them sends
    // what goes over the UDP channel in the midst of its queries and batches.
    in_step = conn_.udp_active && conn_.caps == 0 ? send_over_udp()
              : (conn_.caps & CAP_SKIP) != 0      ? send_with_queries()
                                                  : send_in_batches();
  }
  // After a broken batch or file the server would read the DONE record as file content: end
  // the connection without it.
  if (!in_step) return false;
  counted_sending_ = true;
  const bool last = run_.workers_sending.fetch_sub(1) == 1;
  // A receiver that takes no hard links gets the other names of files as files, from the last
  // worker (a copy needs nothing of the run's other files).
  if (last && ctx_.link_copies && !ctx_.link_copies->empty() && !(conn_.caps & CAP_HARDLINK) &&
      !send_link_copies()) {
    return false;
  }
  const bool tree = last && entries_ && !entries_->empty() && (conn_.caps & CAP_META);
  const bool xattrs = last && ctx_.xattr_targets && (conn_.caps & CAP_XATTRS);
  if (last && ctx_.xattr_targets && !xattrs) {
    errorf("[thread %d] The receiver does not take extended attributes: none travel in this "
           "run\n",
           index_);
  }
  if (tree || xattrs || (last && ctx_.mirror)) {
    // Every other connection over: each waited for its files to be in place.
    for (int open = run_.workers_open.load(); open > 1; open = run_.workers_open.load()) {
      run_.workers_open.wait(open);
    }
  }
  // Links, then what the source lacks goes, then directories: their times are set last.
  size_t dirs_from = 0;
  if (tree) {
    while (dirs_from < entries_->size() && (*entries_)[dirs_from].kind != ENTRY_DIR) ++dirs_from;
    if (!send_entries(0, dirs_from)) return false;
  }
  if (last && ctx_.mirror && !mirror_tree()) return false;
  if (tree && !send_entries(dirs_from, entries_->size())) return false;
  // Attributes last: the directories that only their records make are there by then, and
  // setting attributes changes no time.
  if (xattrs && !send_xattrs()) return false;

  DoneRecord done{};
  done.magic = MAGIC_DONE;
  if (conn_.write_all(&done, sizeof done) != int64_t(sizeof done)) {
    // With results, a server that closed first has ended the session as well: the results
    // still missing fail the run (run()). One that took nothing for the whole time-out has
    // not. Over TLS a server ends a session only after DONE or a failure, and in the base
    // protocol only its end confirms the batch files: theirs may not all be stored.
    if ((conn_.caps & CAP_RESULTS) && !conn_.tls && !conn_.timed_out) return true;
    conn_.report_failure("write DONE");
    ok_ = false;
    return false;
  }
  // The connection is over only once every file has its result. The result of a range comes
  // once the file's last range is in, perhaps long after this connection's: while the run's
  // other connections still send, silence here is no time-out.
  uint64_t sent = run_.bytes_sent.load();
  while ((conn_.caps & CAP_RESULTS) && !conn_.results.read(conn_.stream(), true)) {
    const uint64_t sent_now = run_.bytes_sent.load();
    if (errno == EAGAIN && conn_.results.only_ranges_wait() && sent_now != sent) {
      sent = sent_now;
      continue;
    }
    conn_.note_failure();  // a time-out is reported by run()
    ok_ = false;
    return false;
  }
  if (confirm_end_of_session(conn_)) return true;
  // Run out of time (reported by run()), or not confirmed (reported): either way the files of
  // this connection may not all be stored.
  ok_ = false;
  return false;
}

void Worker::run() {
  const bool done = converse();
  // Files this worker took and never came to: the others need not wait for their ranges.
  for (; holds_ > 0; --holds_) wq_release(queue_);
  if (!counted_sending_) run_.workers_sending.fetch_sub(1);
  if (conn_.results.any_failed()) ok_ = false;
  // Ranges whose results never came (the connection failed) fail their files.
  if (conn_.results.waiting() > 0) {
    ok_ = false;
    conn_.results.abandon();
  }
  if (!done || !ok_ || conn_.timed_out) run_.workers_failed = true;
  // In the base protocol only a confirmed end of the session says that the receiver took the
  // batch files: those of a connection that did not end so count as failed, not as sent.
  if (!done && conn_.unconfirmed_files > 0) {
    run_.files_sent.fetch_sub(conn_.unconfirmed_files);
    run_.bytes_sent.fetch_sub(conn_.unconfirmed_bytes);
    run_.files_unconfirmed.fetch_add(conn_.unconfirmed_files);
    errorf("[thread %d] %llu files sent to %s count as failed: the receiver did not confirm "
           "that it took them\n",
           index_, static_cast<unsigned long long>(conn_.unconfirmed_files), conn_.peer.c_str());
  }
  // The connection ends now on every way out, not when the driver destroys the worker.
  conn_.udp.reset();
  conn_.tls.reset();
  conn_.tcp.reset();
  run_.workers_open.fetch_sub(1);
  run_.workers_open.notify_all();
  if (conn_.timed_out) {
    ok_ = false;
    errorf("[thread %d] Connection to %s timed out: nothing could be sent or received for %d s\n",
           index_, conn_.peer.c_str(), conn_.timeout_s);
  }
  if (done) outf("[thread %d] Done.\n", index_);
}

}  // namespace korrin
