#include "client/udp_sender.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <netinet/udp.h>
#include <sys/uio.h>
#include <time.h>

#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "client/base_window.h"
#include "client/batch_sender.h"
#include "client/send_window.h"
#include "common/checksum.h"
#include "common/content_hash.h"
#include "common/io.h"
#include "common/udp_ack.h"
#include "common/wire.h"

namespace korrin {
namespace {

constexpr uint64_t NS_PER_S = 1000000000;

// "STEP: the system's description of errno", for the reason a file failed.
std::string step_failed(const char* step) { return std::string(step) + ": " + strerror(errno); }

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

// Blocks read from the file by one pread: 448 KB, a multiple of the runs of
// UDP_ACK_EVERY_BLOCKS in which new blocks go, so a run never straddles two reads.
constexpr uint32_t READ_CHUNK_BLOCKS = 320;
static_assert(READ_CHUNK_BLOCKS % UDP_ACK_EVERY_BLOCKS == 0);
// Datagrams planned and handed to the kernel per round of the send loop: enough to amortise the
// system calls, few enough that ACKs are read between rounds.
constexpr size_t MAX_BATCH = 256;
// Datagrams in one segmentation-offload send: 45 full ones make 64,800 bytes, the most that
// fits one UDP datagram of 65,507 bytes that the kernel then cuts; 44 sealed ones make 64,416.
constexpr size_t GSO_MAX_SEGMENTS = 45;
constexpr size_t GSO_MAX_SEGMENTS_SEALED = 44;
// Bytes of the control stream read at once: ACKs and missing-block replies.
constexpr size_t CONTROL_BUFFER = 65536;
// The longest the send loop sleeps without a timer due, so that the silence limit is looked at.
constexpr uint64_t MAX_WAIT_NS = 100 * NS_PER_MS;
// The knock is repeated this often until the ready code comes: more than a round trip on most
// paths, so that a knock that got through is rarely repeated, and short enough that a lost one
// costs little. Repetitions stop once the server's wait for it (30 s) is over.
constexpr uint64_t KNOCK_REPEAT_NS = 200 * NS_PER_MS;
constexpr uint64_t KNOCK_REPEAT_FOR_NS = 30000 * NS_PER_MS;

// How a file's blocks went; the reason for a failure is the sender's why().
enum class Transfer {
  kComplete,    // every block acknowledged
  kIncomplete,  // the transfer gave up; the count of blocks acknowledged says how far it came
  kUnreadable,  // a block could not be read from the file
};

// Sends one file's blocks as SendWindow plans them. New blocks come from the file in chunks of
// READ_CHUNK_BLOCKS, retransmissions by one pread each; datagrams go out in batches with
// sendmmsg, several datagrams per message by UDP segmentation offload where the kernel has it.
// ACKs and missing-block replies are read from the control connection without blocking, so
// sending and reading interleave.
class BlockSender {
 public:
  // With `hash`, the content is hashed as it is read to be sent (hashed_whole()).
  BlockSender(Connection& conn, const WorkItem& item, uint32_t file_id, int fd, uint32_t n,
              ContentHash* hash = nullptr)
      : conn_(conn),
        item_(item),
        file_id_(file_id),
        fd_(fd),
        n_(n),
        window_(n, &conn.udp_path, monotonic_ns()),
        chunk_(new (std::nothrow) uint8_t[size_t(READ_CHUNK_BLOCKS) * UDP_BLOCK_SIZE]),
        retx_(new (std::nothrow) uint8_t[MAX_BATCH * UDP_BLOCK_SIZE]),
        control_(new (std::nothrow) uint8_t[CONTROL_BUFFER]),
        hash_(hash) {
    if (conn.udp_seal) sealed_.reset(new (std::nothrow) uint8_t[MAX_BATCH * UDP_SEALED_MAX]);
  }

  using Result = Transfer;
  // Runs the window until every block is acknowledged or the transfer gives up.
  Result run();
  uint32_t acked_count() const { return window_.stored_count(); }
  // True when the hash given to the constructor holds the whole content, every chunk read in
  // order once.
  bool hashed_whole() const { return hash_ != nullptr && hashed_blocks_ == n_; }
  // After kComplete: reads the final code, from what the loop read ahead first. Returns false
  // (why() says why) when it cannot be read or more bytes follow it.
  bool read_final_code(uint32_t* code);
  // Why the transfer failed, once run() or read_final_code() said it did.
  const std::string& why() const { return why_; }

 private:
  enum class Flush { kSent, kBlocked, kUnreadable };
  enum class Control { kOk, kFailed };
  // Sends the planned transmissions plan_[0, count), telling the window of each that went.
  Flush transmit(size_t count);
  // Hands datagrams [0, count) of the batch to the kernel; on_sent for those that went.
  Flush flush(size_t count);
  // Sends messages [0, count) of msgs_; returns how many went, or -1 with errno.
  int send_messages(size_t count);
  // The payload of block `index` for datagram `k` of the batch, or nullptr (reported) when the
  // file cannot be read. May read the next chunk only while no datagram of the batch points
  // into the current one (`prepared` == 0).
  const uint8_t* payload(uint32_t index, bool retransmit, size_t k, size_t prepared,
                         bool* need_flush);
  bool load_chunk(uint32_t first);
  // Replaces datagram k's two vectors (header, payload) by one holding it sealed. False
  // (reported) when the cipher fails.
  bool seal_datagram(size_t k);
  uint32_t length_of(uint32_t index) const {
    return index + 1 < n_ ? UDP_BLOCK_SIZE
                          : uint32_t(item_.facts.size - uint64_t(index) * UDP_BLOCK_SIZE);
  }
  // Reads what the control connection has and hands complete records to the window.
  Control read_control(uint64_t now, bool* news);
  Control parse_control(uint64_t now, bool* news);

  Connection& conn_;
  const WorkItem& item_;
  const uint32_t file_id_;
  const int fd_;
  const uint32_t n_;
  SendWindow window_;
  Transmission plan_[MAX_BATCH];
  DataHeader headers_[MAX_BATCH];
  iovec iov_[2 * MAX_BATCH];
  mmsghdr msgs_[MAX_BATCH];
  // One UDP_SEGMENT control message per mmsghdr.
  alignas(cmsghdr) uint8_t cmsg_[MAX_BATCH][CMSG_SPACE(sizeof(uint16_t))];
  size_t batch_first_[MAX_BATCH];  // the first datagram of each message
  std::unique_ptr<uint8_t[]> chunk_;
  uint32_t chunk_first_ = 0;
  uint32_t chunk_blocks_ = 0;  // 0: nothing read yet
  std::unique_ptr<uint8_t[]> retx_;
  // On a sealed channel, each datagram of the batch sealed (UDP_SEALED_MAX bytes apiece).
  std::unique_ptr<uint8_t[]> sealed_;
  bool udp_blocked_ = false;  // the socket's buffer is full: wait until it can take more
  bool send_error_reported_ = false;
  std::unique_ptr<uint8_t[]> control_;
  size_t control_begin_ = 0, control_end_ = 0;
  uint32_t reply_left_ = 0;  // indices of a missing-block reply still to come
  ContentHash* const hash_;
  uint32_t hashed_blocks_ = 0;  // blocks [0, hashed_blocks_) are in hash_
  std::string why_;
};

bool BlockSender::seal_datagram(size_t k) {
  // The plain datagram is gathered where its sealed form goes, and sealed there in place; the
  // message then carries the sealed bytes in its first vector and nothing in its second.
  uint8_t* out = sealed_.get() + k * UDP_SEALED_MAX;
  uint8_t* plain = out + UDP_SEAL_COUNTER_SIZE;
  memcpy(plain, iov_[2 * k].iov_base, UDP_HEADER_SIZE);
  memcpy(plain + UDP_HEADER_SIZE, iov_[2 * k + 1].iov_base, iov_[2 * k + 1].iov_len);
  const size_t n = conn_.udp_seal->seal(plain, UDP_HEADER_SIZE + iov_[2 * k + 1].iov_len, out);
  if (n == 0) {
    why_ = "a datagram could not be sealed";
    return false;
  }
  iov_[2 * k] = iovec{out, n};
  iov_[2 * k + 1] = iovec{out + n, 0};
  return true;
}

bool BlockSender::load_chunk(uint32_t first) {
  const uint32_t count = std::min(READ_CHUNK_BLOCKS, n_ - first);
  const uint64_t offset = uint64_t(first) * UDP_BLOCK_SIZE;
  const uint64_t bytes =
      std::min<uint64_t>(uint64_t(count) * UDP_BLOCK_SIZE, item_.facts.size - offset);
  uint64_t got = 0;
  while (got < bytes) {
    const ssize_t r = pread(fd_, chunk_.get() + got, bytes - got, off_t(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      // A short read means the file shrank since it was scanned.
      if (r == 0) errno = ENODATA;
      chunk_blocks_ = 0;
      why_ = step_failed("read block");
      return false;
    }
    got += uint64_t(r);
  }
  chunk_first_ = first;
  chunk_blocks_ = count;
  // New blocks go in order: each chunk is read once, right after the one before.
  if (hash_ && first == hashed_blocks_) {
    hash_->update(chunk_.get(), bytes);
    hashed_blocks_ += count;
  }
  return true;
}

const uint8_t* BlockSender::payload(uint32_t index, bool retransmit, size_t k, size_t prepared,
                                    bool* need_flush) {
  *need_flush = false;
  if (chunk_blocks_ > 0 && index >= chunk_first_ && index - chunk_first_ < chunk_blocks_) {
    return chunk_.get() + size_t(index - chunk_first_) * UDP_BLOCK_SIZE;
  }
  if (!retransmit) {
    // New blocks go in order, so the chunk that holds this one is the next to read.
    if (prepared > 0) {
      *need_flush = true;
      return nullptr;
    }
    if (!load_chunk(index - index % READ_CHUNK_BLOCKS)) return nullptr;
    return chunk_.get() + size_t(index - chunk_first_) * UDP_BLOCK_SIZE;
  }
  uint8_t* dst = retx_.get() + k * UDP_BLOCK_SIZE;
  const uint32_t length = length_of(index);
  ssize_t r;
  do {
    r = pread(fd_, dst, length, off_t(uint64_t(index) * UDP_BLOCK_SIZE));
  } while (r < 0 && errno == EINTR);
  if (r != ssize_t(length)) {
    if (r >= 0) errno = ENODATA;
    why_ = step_failed("read block");
    return nullptr;
  }
  return dst;
}

int BlockSender::send_messages(size_t count) {
  int r;
  do {
    r = sendmmsg(conn_.udp.get(), msgs_, unsigned(count), MSG_DONTWAIT);
  } while (r < 0 && errno == EINTR);
  return r;
}

BlockSender::Flush BlockSender::flush(size_t count) {
  size_t done = 0;  // datagrams handed over (or given up as lost)
  while (done < count) {
    // Messages from datagram `done` on: with offload, runs of full-size datagrams (the last
    // may be shorter) share one message.
    size_t msgs = 0;
    const size_t max_segments = sealed_ ? GSO_MAX_SEGMENTS_SEALED : GSO_MAX_SEGMENTS;
    for (size_t k = done; k < count;) {
      size_t m = 1;
      if (conn_.udp_gso) {
        while (m < max_segments && k + m < count && headers_[k + m - 1].length == UDP_BLOCK_SIZE) {
          ++m;
        }
      }
      mmsghdr& h = msgs_[msgs];
      h = mmsghdr{};
      h.msg_hdr.msg_name = conn_.udp_addr.get();
      h.msg_hdr.msg_namelen = conn_.udp_addr.len;
      h.msg_hdr.msg_iov = &iov_[2 * k];
      h.msg_hdr.msg_iovlen = 2 * m;
      if (m > 1) {
        cmsghdr* c = reinterpret_cast<cmsghdr*>(cmsg_[msgs]);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = uint16_t(sealed_ ? UDP_SEALED_MAX : UDP_MAX_DATAGRAM);
        memcpy(CMSG_DATA(c), &segment, sizeof segment);
        h.msg_hdr.msg_control = c;
        h.msg_hdr.msg_controllen = CMSG_SPACE(sizeof(uint16_t));
      }
      batch_first_[msgs++] = k;
      k += m;
    }
    // Transmissions are timed when they start: on loopback the receiver may answer the first
    // datagrams of a batch before the call returns.
    const uint64_t now = monotonic_ns();
    const int sent = send_messages(msgs);
    size_t went = 0;  // datagrams of the messages that went
    if (sent > 0) {
      went = (size_t(sent) < msgs ? batch_first_[sent] : count) - done;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      udp_blocked_ = true;
      return Flush::kBlocked;
    } else if (conn_.udp_gso && msgs_[0].msg_hdr.msg_iovlen > 2 &&
               (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP || errno == ENOPROTOOPT)) {
      // The kernel or the device refuses segmentation offload: send one datagram per message
      // from now on.
      conn_.udp_gso = false;
      continue;
    } else {
      // The first message failed (ENOBUFS from a full device queue, an unreachable network):
      // it counts as sent and lost, and the window's loss rules take it from there.
      if (!send_error_reported_ && errno != ENOBUFS) {
        report("sendto UDP data", conn_.peer);
        send_error_reported_ = true;
      }
      went = (msgs > 1 ? batch_first_[1] : count) - done;
    }
    uint64_t bytes = 0;  // of the datagrams that went
    for (size_t k = done; k < done + went; ++k) {
      window_.on_sent(plan_[k], now);
      bytes += iov_[2 * k].iov_len + iov_[2 * k + 1].iov_len;
    }
    if (sent > 0) {
      conn_.sent(bytes);
      // The run's rate limit is paid after the fact: run() plans no more until it allows.
      conn_.run().limit.take(bytes, now);
    }
    done += went;
  }
  return Flush::kSent;
}

BlockSender::Flush BlockSender::transmit(size_t count) {
  size_t prepared = 0;  // datagrams of plan_[0, count) in the batch, from plan_[0] on
  size_t first = 0;     // the plan entry that is datagram 0 of the batch
  for (size_t j = 0; j < count; ++j) {
    const Transmission& t = plan_[j];
    bool need_flush = false;
    const uint8_t* data = payload(t.index, t.retransmit, prepared, prepared, &need_flush);
    if (need_flush) {
      const Flush f = flush(prepared);
      if (f != Flush::kSent) return f;
      // The batch starts over at this entry; move the plan so that datagram k is plan_[k].
      first = j;
      std::copy(plan_ + first, plan_ + count, plan_);
      count -= first;
      j = 0;
      prepared = 0;
      data = payload(plan_[0].index, plan_[0].retransmit, 0, 0, &need_flush);
    }
    if (data == nullptr) return Flush::kUnreadable;
    const uint32_t index = plan_[j].index;
    DataHeader& h = headers_[prepared];
    h.magic = MAGIC_UDP_DATA;
    h.session_id = conn_.session_id;
    h.file_id = file_id_;
    h.block_index = index;
    h.offset = uint64_t(index) * UDP_BLOCK_SIZE;
    h.length = length_of(index);
    h.sequence = index;  // the receiver does not read it; the sequence is the block index
    h.flags = (index + 1 == n_ ? UDP_DATA_FLAG_LAST : 0) |
              (plan_[j].retransmit ? UDP_DATA_FLAG_RETRANSMIT : 0);
    iov_[2 * prepared] = iovec{&h, UDP_HEADER_SIZE};
    iov_[2 * prepared + 1] = iovec{const_cast<uint8_t*>(data), h.length};
    if (sealed_ && !seal_datagram(prepared)) return Flush::kUnreadable;
    ++prepared;
  }
  return prepared > 0 ? flush(prepared) : Flush::kSent;
}

BlockSender::Control BlockSender::parse_control(uint64_t now, bool* news) {
  const uint8_t* buf = control_.get();
  while (true) {
    const size_t avail = control_end_ - control_begin_;
    const uint8_t* p = buf + control_begin_;
    if (reply_left_ > 0) {
      const size_t take = std::min<size_t>(avail / 4, reply_left_);
      for (size_t i = 0; i < take; ++i) {
        uint32_t index;
        memcpy(&index, p + 4 * i, 4);
        if (!window_.on_missing(index)) {
          why_ = format("the server's missing-block reply is out of step (block %u)", index);
          return Control::kFailed;
        }
      }
      control_begin_ += 4 * take;
      reply_left_ -= uint32_t(take);
      *news = *news || take > 0;
      if (reply_left_ > 0) return Control::kOk;
      window_.on_missing_end();
      continue;
    }
    // The final code follows the ACK that completes the file: it is not read here.
    if (window_.complete() || avail < 4) return Control::kOk;
    uint32_t word;
    memcpy(&word, p, 4);
    if (word == MAGIC_UDP_ACK) {
      if (avail < sizeof(UdpAck)) return Control::kOk;
      UdpAck ack;
      memcpy(&ack, p, sizeof ack);
      control_begin_ += sizeof ack;
      if (ack.session_id != conn_.session_id || ack.file_id != file_id_) continue;
      window_.on_ack(ack, now);
      *news = true;
    } else if (window_.verify_outstanding()) {
      // A missing-block reply: its count first. A count equal to the ACK magic is never asked
      // for: the window sends no query for a file of that many blocks.
      if (!window_.on_missing_count(word, now)) {
        why_ = format("the server's missing-block reply is out of step (%u blocks)", word);
        return Control::kFailed;
      }
      control_begin_ += 4;
      reply_left_ = word;
      *news = true;
    } else {
      why_ = format("unexpected TCP magic 0x%08x during the transfer", word);
      return Control::kFailed;
    }
  }
}

BlockSender::Control BlockSender::read_control(uint64_t now, bool* news) {
  // Moves what is left of a record to the front, then reads what fits behind it.
  if (control_begin_ > 0) {
    memmove(control_.get(), control_.get() + control_begin_, control_end_ - control_begin_);
    control_end_ -= control_begin_;
    control_begin_ = 0;
  }
  const ssize_t r = ssize_t(
      conn_.stream().read_available(control_.get() + control_end_, CONTROL_BUFFER - control_end_));
  if (r < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Control::kOk;
    why_ = step_failed("read ACK");
    return Control::kFailed;
  }
  if (r == 0) {
    why_ = "the server closed the connection during the transfer";
    return Control::kFailed;
  }
  control_end_ += size_t(r);
  return parse_control(now, news);
}

bool BlockSender::read_final_code(uint32_t* code) {
  uint8_t bytes[4];
  size_t have = std::min<size_t>(4, control_end_ - control_begin_);
  memcpy(bytes, control_.get() + control_begin_, have);
  control_begin_ += have;
  if (control_begin_ != control_end_) {
    why_ = "unexpected bytes after the last ACK";
    return false;
  }
  const int64_t got = have < 4 ? conn_.read_all(bytes + have, 4 - have) : 0;
  if (got != int64_t(4 - have)) {
    why_ = got < 0 ? step_failed("read final ack") : "the connection ended before the final ack";
    return false;
  }
  memcpy(code, bytes, 4);
  return true;
}

BlockSender::Result BlockSender::run() {
  if (!chunk_ || !retx_ || !control_) {
    errno = ENOMEM;
    why_ = step_failed("allocate UDP send buffers");
    return Result::kIncomplete;
  }
  // The socket's receive time-out cannot see a server that stays silent while blocks are
  // outstanding, as the ACKs are waited for with poll: the silence is measured here.
  const uint64_t silence_limit = uint64_t(conn_.timeout_s) * NS_PER_S;
  uint64_t last_news = monotonic_ns();
  const int tcp = conn_.tcp.get();

  while (!window_.complete()) {
    uint64_t now = monotonic_ns();
    window_.on_tick(now);
    if (window_.failed()) {
      why_ = format("block %u was sent %u times without an acknowledgement",
                    window_.failed_block(), UDP_MAX_RETRIES + 1);
      return Result::kIncomplete;
    }
    if (silence_limit > 0 && now - last_news >= silence_limit) {
      conn_.timed_out = true;
      why_ = format("no acknowledgement for %d s", conn_.timeout_s);
      return Result::kIncomplete;
    }
    size_t planned = 0;
    // Under the run's rate limit (--bwlimit) no more datagrams are planned than it holds
    // bytes for, one at least; while it holds none, the loop waits for it as for a timer.
    size_t most = MAX_BATCH;
    uint64_t limit_wait = 0;
    if (conn_.run().limit.limited()) {
      const uint64_t room = conn_.run().limit.available(now, &limit_wait);
      most =
          size_t(std::min<uint64_t>(MAX_BATCH, (room + UDP_MAX_DATAGRAM - 1) / UDP_MAX_DATAGRAM));
    }
    if (!udp_blocked_ && most > 0) {
      planned = window_.plan(now, plan_, most);
      if (planned > 0 && transmit(planned) == Flush::kUnreadable) return Result::kUnreadable;
      now = monotonic_ns();
    }
    // After the retransmissions, so that the reply does not list them again.
    if (window_.wants_verify(now)) {
      const VerifyQuery q{MAGIC_VERIFY, file_id_};
      if (conn_.write_all(&q, sizeof q) != int64_t(sizeof q)) {
        why_ = step_failed("write verify query");
        return Result::kIncomplete;
      }
      window_.on_verify_sent(now);
    }

    // Sleeps until a timer is due, pacing lets more go, or the control connection or a full
    // socket buffer has news; never without looking at the control connection.
    uint64_t wait = MAX_WAIT_NS;
    const uint64_t due = window_.next_deadline(now);
    if (!udp_blocked_) wait = due <= now ? 0 : std::min(wait, due - now);
    // Held by the limit: what is due now waits for it; anything due earlier wakes us first.
    if (most == 0)
      wait = wait == 0 ? std::min(limit_wait, MAX_WAIT_NS) : std::min(wait, limit_wait);
    // A plan that could send nothing while the window says something is due would spin.
    if (wait == 0 && planned == 0) wait = NS_PER_MS;
    if (silence_limit > 0) {
      const uint64_t silence_end = last_news + silence_limit;
      wait = std::min(wait, silence_end > now ? silence_end - now : 0);
    }
    // What TLS has taken from the socket already shows in no poll: it is read at once.
    const bool control_waiting = conn_.stream().has_buffered();
    if (control_waiting) wait = 0;
    KernelTime ts = kernel_time(wait);
    pollfd fds[2] = {{tcp, POLLIN, 0}, {conn_.udp.get(), short(udp_blocked_ ? POLLOUT : 0), 0}};
    const int ready = ppoll(fds, 2, &ts, nullptr);
    if (ready < 0) {
      if (errno == EINTR) continue;
      why_ = step_failed("poll");
      return Result::kIncomplete;
    }
    if (control_waiting) fds[0].revents |= POLLIN;
    if (fds[1].revents & (POLLOUT | POLLERR)) udp_blocked_ = false;
    if (fds[0].revents) {
      bool news = false;
      if (read_control(monotonic_ns(), &news) != Control::kOk) return Result::kIncomplete;
      if (news) last_news = monotonic_ns();
    }
  }
  return Result::kComplete;
}

// Sends one file's blocks as the base protocol's sender does, by BaseWindow (--plain): one
// datagram per send call; each block read from the file when it first goes and kept until it
// is acknowledged (the window holds 16); ACKs read whole from the control connection between
// sweeps, the wait for them 10 ms after a sweep that sent blocks again and 50 ms otherwise.
class PlainBlockSender {
 public:
  PlainBlockSender(Connection& conn, const WorkItem& item, uint32_t file_id, int fd, uint32_t n)
      : conn_(conn), item_(item), file_id_(file_id), fd_(fd), n_(n), window_(n) {}

  Transfer run();
  uint32_t acked_count() const { return window_.acked_count(); }
  const std::string& why() const { return why_; }

 private:
  static uint64_t clock_ms() { return monotonic_ns() / NS_PER_MS; }
  uint32_t length_of(uint32_t index) const {
    return index + 1 < n_ ? UDP_BLOCK_SIZE
                          : uint32_t(item_.facts.size - uint64_t(index) * UDP_BLOCK_SIZE);
  }
  // Sends block `index` from its slot; false when the datagram could not be handed over.
  bool send(uint32_t index, bool retransmit);
  // Reads block `index` into its slot and sends it for the first time, timed at `now_ms`, or
  // by the clock right after the send when `now_ms` is 0. False (why_ set) when the block
  // cannot be read.
  bool send_first(uint32_t index, uint64_t now_ms);

  Connection& conn_;
  const WorkItem& item_;
  const uint32_t file_id_;
  const int fd_;
  const uint32_t n_;
  BaseWindow window_;
  // Block i in data_[i % UDP_BASE_WINDOW] from its first transmission until acknowledged.
  uint8_t data_[UDP_BASE_WINDOW][UDP_BLOCK_SIZE];
  uint8_t datagram_[UDP_SEALED_MAX];
  bool send_error_reported_ = false;
  std::string why_;
};

bool PlainBlockSender::send(uint32_t index, bool retransmit) {
  DataHeader h{};
  h.magic = MAGIC_UDP_DATA;
  h.session_id = conn_.session_id;
  h.file_id = file_id_;
  h.block_index = index;
  h.offset = uint64_t(index) * UDP_BLOCK_SIZE;
  h.length = length_of(index);
  h.sequence = index;
  h.flags = (index + 1 == n_ ? UDP_DATA_FLAG_LAST : 0) |
            (retransmit ? UDP_DATA_FLAG_RETRANSMIT : 0);
  // Assembled where a sealed channel seals it in place.
  uint8_t* plain = conn_.udp_seal ? datagram_ + UDP_SEAL_COUNTER_SIZE : datagram_;
  memcpy(plain, &h, sizeof h);
  memcpy(plain + sizeof h, data_[index % UDP_BASE_WINDOW], h.length);
  size_t len = sizeof h + h.length;
  if (conn_.udp_seal) {
    len = conn_.udp_seal->seal(plain, len, datagram_);
    if (len == 0) return false;
  }
  conn_.pace(len);
  ssize_t r;
  do {
    r = sendto(conn_.udp.get(), datagram_, len, 0, conn_.udp_addr.get(), conn_.udp_addr.len);
  } while (r < 0 && errno == EINTR);
  if (r > 0) conn_.sent(uint64_t(r));
  return r == ssize_t(len);
}

bool PlainBlockSender::send_first(uint32_t index, uint64_t now_ms) {
  const uint32_t length = length_of(index);
  ssize_t r;
  do {
    r = pread(fd_, data_[index % UDP_BASE_WINDOW], length,
              off_t(uint64_t(index) * UDP_BLOCK_SIZE));
  } while (r < 0 && errno == EINTR);
  if (r != ssize_t(length)) {
    if (r >= 0) errno = ENODATA;  // the file shrank since it was scanned
    why_ = step_failed("read block");
    return false;
  }
  const bool ok = send(index, false);
  // Once a file: the block's timer stays at 0 and the next sweep sends it again.
  if (!ok && !send_error_reported_) {
    report("sendto UDP data", conn_.peer);
    send_error_reported_ = true;
  }
  window_.on_sent(index, ok, now_ms != 0 ? now_ms : clock_ms());
  return true;
}

Transfer PlainBlockSender::run() {
  // A file that shrank since the scan fails before its first datagram.
  struct stat st;
  if (fstat(fd_, &st) == 0 && uint64_t(st.st_size) < item_.facts.size) {
    errno = ENODATA;
    why_ = step_failed("read block");
    return Transfer::kUnreadable;
  }
  uint32_t index;
  while (window_.next_new(&index)) {
    if (!send_first(index, 0)) return Transfer::kUnreadable;
  }
  window_.start(clock_ms());
  // As in BlockSender::run: the silence of a server is measured here.
  const uint64_t silence_limit = uint64_t(conn_.timeout_s) * NS_PER_S;
  uint64_t last_news = monotonic_ns();
  std::vector<uint32_t> resend;
  resend.reserve(UDP_BASE_WINDOW);
  while (!window_.complete()) {
    const uint64_t now = clock_ms();
    if (silence_limit > 0 && monotonic_ns() - last_news >= silence_limit) {
      conn_.timed_out = true;
      why_ = format("no acknowledgement for %d s", conn_.timeout_s);
      return Transfer::kIncomplete;
    }
    resend.clear();
    const bool alive = window_.sweep(now, &resend);
    for (uint32_t i : resend) send(i, true);  // a copy lost at the sender is lost on the way
    if (!alive) {
      why_ = format("block %u was sent %u times without an acknowledgement",
                    window_.failed_block(), UDP_MAX_RETRIES + 1);
      return Transfer::kIncomplete;
    }
    // What TLS has taken from the socket already shows in no poll.
    const bool buffered = conn_.stream().has_buffered();
    pollfd p{conn_.tcp.get(), POLLIN, 0};
    const int ready =
        buffered ? 1 : poll(&p, 1, resend.empty() ? BASE_WAIT_IDLE_MS : BASE_WAIT_BUSY_MS);
    if (ready < 0) {
      if (errno == EINTR) continue;
      why_ = step_failed("poll");
      return Transfer::kIncomplete;
    }
    if (ready == 0) continue;
    UdpAck ack;
    const int64_t got = conn_.read_all(&ack, sizeof ack);
    if (got != int64_t(sizeof ack)) {
      why_ = got < 0 ? step_failed("read ACK")
                     : std::string("the server closed the connection during the transfer");
      return Transfer::kIncomplete;
    }
    if (ack.magic != MAGIC_UDP_ACK) {
      why_ = format("unexpected TCP magic 0x%08x during the transfer", ack.magic);
      return Transfer::kIncomplete;
    }
    if (ack.session_id != conn_.session_id || ack.file_id != file_id_) continue;
    last_news = monotonic_ns();
    window_.on_ack(ack);
    if (window_.complete()) break;
    // New blocks go at the cycle's time, as the window base moved.
    while (window_.next_new(&index)) {
      if (!send_first(index, now)) return Transfer::kUnreadable;
    }
  }
  return Transfer::kComplete;
}

// Sends the blocks of a file the server accepted with `file_id` and reads the final
// acknowledgement. Returns true when the server stored the file; otherwise *why says why. Any
// failure leaves the connection out of step: the server still waits for this file's blocks,
// or has ended the session after failing to store it.
//
// With CAP_UDP the trailer (hash of what was sent, mode, time and, with CAP_OWNER, owner)
// follows the last ACK, and a final code of RESP_ERROR is a file the server failed in step:
// kFileFailed, whose result tells why. kDone when stored; kEndConnection otherwise.
Outcome send_blocks(Connection& conn, bool plain, const WorkItem& item, uint32_t file_id,
                    std::string* why) {
  const bool extended = (conn.caps & CAP_UDP) != 0 && !plain;
  uint64_t blocks = udp_block_count(item.facts.size);
  UniqueFd fd(open(item.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    *why = step_failed("open");
    return Outcome::kEndConnection;
  }
  FileTrailer trailer{};
  std::unique_ptr<ContentHash> hash;
  if (extended) {
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
      *why = step_failed("fstat");
      return Outcome::kEndConnection;
    }
    trailer = make_trailer(st, conn.caps);
    hash = std::make_unique<ContentHash>();
  }
  if (blocks > UINT32_MAX) {
    // The server refuses such a file before granting it, so this is a server out of step.
    *why = "too large for the UDP channel, yet the server granted it";
    return Outcome::kEndConnection;
  }
  const uint32_t n = uint32_t(blocks);
  std::unique_ptr<BlockSender> sender;
  if (n > 0) {
    Transfer result;
    uint32_t acked;
    if (plain) {
      PlainBlockSender sender(conn, item, file_id, fd.get(), n);
      result = sender.run();
      acked = sender.acked_count();
      *why = sender.why();
    } else {
      sender = std::make_unique<BlockSender>(conn, item, file_id, fd.get(), n, hash.get());
      result = sender->run();
      acked = sender->acked_count();
      *why = sender->why();
    }
    if (result != Transfer::kComplete) {
      if (result == Transfer::kIncomplete) {
        *why += format(" (%u of %u blocks acknowledged)", acked, n);
      }
      return Outcome::kEndConnection;
    }
    why->clear();
  }
  if (extended) {
    // What was read to be sent; a file whose chunks did not all go in order is read again.
    if (!(sender && sender->hashed_whole())) {
      hash->reset();
      if (!hash_file_head(fd.get(), item.facts.size, hash.get())) {
        *why = step_failed("read the file again for its hash");
        return Outcome::kEndConnection;
      }
    }
    hash->digest(trailer.hash);
  }
  fd.reset();
  // Counted once every block is acknowledged, before the final acknowledgement is read: a
  // file whose final acknowledgement then fails still counts as sent.
  if (!conn.scope.quiet) {
    outf("[thread] UDP sent: %s (%lu bytes, %u blocks)\n", item.path.c_str(),
         (unsigned long)item.facts.size, n);
  }
  conn.run().bytes_sent.fetch_add(item.facts.size);
  conn.run().files_sent.fetch_add(1);

  if (extended && conn.write_all(&trailer, sizeof trailer) != int64_t(sizeof trailer)) {
    *why = step_failed("write trailer");
    return Outcome::kEndConnection;
  }
  uint32_t final_ack = 0;
  if (sender) {
    // The loop may have read it already, behind the last ACK.
    if (!sender->read_final_code(&final_ack)) {
      *why = sender->why();
      return Outcome::kEndConnection;
    }
  } else {
    const int64_t got = conn.read_all(&final_ack, sizeof final_ack);
    if (got != int64_t(sizeof final_ack)) {
      *why = got < 0 ? step_failed("read final ack") : "the connection ended before the final ack";
      return Outcome::kEndConnection;
    }
  }
  if (extended && final_ack == RESP_ERROR) return Outcome::kFileFailed;
  if (final_ack != RESP_OK) {
    *why = format("the server's final code was %u, not RESP_OK", final_ack);
    return Outcome::kEndConnection;
  }
  return Outcome::kDone;
}

}  // namespace

UdpOpen open_udp_channel(Connection& conn, const NetAddress& server) {
  uint32_t code = MAGIC_UDP_REQUEST;
  if (conn.write_all(&code, sizeof code) < 0) {
    conn.report_failure("write UDP request");
    return UdpOpen::kFailed;
  }
  const int64_t got = conn.read_all(&code, sizeof code);
  if (got != int64_t(sizeof code)) {
    conn.report_failure("read UDP reply", got >= 0);
    return UdpOpen::kFailed;
  }
  conn.answered = true;
  if (code != RESP_USE_UDP) {
    errorf("[thread] Server refused UDP, using TCP.\n");
    return UdpOpen::kRefused;
  }
  ChannelReply reply{};
  if (conn.read_all(&reply, sizeof reply) != int64_t(sizeof reply)) return UdpOpen::kFailed;
  conn.session_id = reply.session_id;
  if (conn.tls) {
    conn.udp_seal = UdpSeal::from_tls(*conn.tls, conn.session_id);
    if (!conn.udp_seal) {
      errorf("[thread] Cannot derive the UDP channel's key from the TLS session with %s\n",
             conn.peer.c_str());
      return UdpOpen::kFailed;
    }
  }

  // The channel goes to the address the control connection reached, in its family: the
  // server opened its UDP socket on that address.
  conn.udp.reset(socket(server.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!conn.udp.valid()) {
    report("UDP socket");
    return UdpOpen::kFailed;
  }
  // The same 4 MiB as the TCP connections, failures ignored: the system's defaults work too.
  int size = SOCKET_BUFFER_SIZE;
  setsockopt(conn.udp.get(), SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  setsockopt(conn.udp.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  // Segmentation offload is used when the kernel knows the option; a device that still refuses
  // it turns it off at the first send.
  int gso = 0;
  socklen_t gso_len = sizeof gso;
  conn.udp_gso = getsockopt(conn.udp.get(), SOL_UDP, UDP_SEGMENT, &gso, &gso_len) == 0;
  conn.udp_addr = server;
  // The port travels as a 32-bit host-order number; only its low 16 bits are a port.
  conn.udp_addr.set_port(int(reply.udp_port & 0xFFFF));

  // The knock goes again every KNOCK_REPEAT_NS until the ready code arrives, for as long as
  // the server waits: a lost datagram then costs a repetition, not the connection. The server
  // takes the first and ignores the copies.
  KnockDatagram knock{};
  knock.magic = MAGIC_UDP_KNOCK;
  knock.session_id = conn.session_id;
  const uint64_t repeat_until = monotonic_ns() + KNOCK_REPEAT_FOR_NS;
  while (true) {
    // Each copy sealed afresh: a counter is never used twice.
    uint8_t datagram[UDP_SEALED_MAX];
    size_t len = sizeof knock;
    memcpy(datagram, &knock, sizeof knock);
    if (conn.udp_seal) {
      memcpy(datagram + UDP_SEAL_COUNTER_SIZE, &knock, sizeof knock);
      len = conn.udp_seal->seal(datagram + UDP_SEAL_COUNTER_SIZE, sizeof knock, datagram);
    }
    // A send that fails is like a lost datagram: the next copy may get through.
    if (len > 0 &&
        sendto(conn.udp.get(), datagram, len, 0, conn.udp_addr.get(), conn.udp_addr.len) > 0) {
      conn.sent(len);
    }
    const uint64_t now = monotonic_ns();
    if (conn.stream().has_buffered() || now >= repeat_until) break;
    pollfd p{conn.tcp.get(), POLLIN, 0};
    const uint64_t wait = std::min(KNOCK_REPEAT_NS, repeat_until - now);
    const int ready = poll(&p, 1, int((wait + NS_PER_MS - 1) / NS_PER_MS));
    if (ready != 0 && !(ready < 0 && errno == EINTR)) break;  // the answer, or the read says
  }
  const int64_t ready = conn.read_all(&code, sizeof code);
  if (ready != int64_t(sizeof code) || code != RESP_OK) {
    const std::string why =
        ready < 0 ? step_failed("read ready code")
        : ready < int64_t(sizeof code)
            ? std::string("the connection ended")
            : format("the server answered %u: no knock reached it within its wait", code);
    errorf("[thread] UDP knock failed with %s: %s\n", conn.peer.c_str(), why.c_str());
    conn.udp.reset();
    return UdpOpen::kFailed;
  }
  outf("[thread] UDP session ready (port %u)\n", reply.udp_port);
  conn.udp_active = true;
  return UdpOpen::kReady;
}

FileRecord sync_record(const WorkItem& item, bool raw) {
  FileRecord rec{};
  rec.name_len = uint32_t(item.name.size());
  rec.file_size = item.facts.size;
  // The server creates the file with these bits (less its umask): a private file stays
  // private. Type and set-id bits stay behind, as a base receiver expects nothing else here.
  rec.mode = item.facts.mode & 0777;
  rec.checksum = raw ? 0 : quick_checksum(item.path.c_str(), item.facts.size);
  return rec;
}

Outcome send_file_over_udp(Connection& conn, const WorkItem& item, bool plain, std::string* why) {
  uint32_t magic = MAGIC_SYNC;
  const FileRecord rec = sync_record(item, conn.raw);
  // Five separate writes for magic, name_len, file_size, the rest of the record and the name,
  // on purpose: a failure is told by the piece it hit ("write magic", "write name_len", ...).
  uint8_t bytes[sizeof rec];
  memcpy(bytes, &rec, sizeof rec);
  const struct {
    const void* data;
    size_t size;
    const char* step;
  } pieces[] = {
      {&magic, sizeof magic, "write magic"},
      {bytes, 8, "write name_len"},
      {bytes + 8, 8, "write file_size"},
      {bytes + 16, sizeof rec - 16, "write mode"},
      {item.name.data(), item.name.size(), "write filename"},
  };
  for (const auto& piece : pieces) {
    if (conn.write_all(piece.data, piece.size) < 0) {
      *why = step_failed(piece.step);
      return Outcome::kEndConnection;
    }
  }

  const uint64_t asked = monotonic_ns();
  // With CAP_UDP the server writes every result and reply it owes before the file's answer.
  if ((conn.caps & CAP_UDP) && !plain && !conn.results.read_owed(conn.stream())) {
    *why = "the results before the file's answer could not be read";
    conn.note_failure();
    return Outcome::kEndConnection;
  }
  FileResponse resp{};
  const int64_t got = conn.read_all(&resp, sizeof resp);
  if (got != int64_t(sizeof resp)) {
    *why = got < 0 ? step_failed("read response") : "the connection ended before the response";
    return Outcome::kEndConnection;
  }
  // The header's round trip is the first RTT the channel knows of: its first blocks are then
  // timed by it rather than by a guess.
  if (conn.udp_path.srtt_ns == 0) conn.udp_path.on_rtt_sample(monotonic_ns() - asked, asked);
  // With CAP_UDP every file the server answers is an entry, numbered as the server numbers it:
  // a refused one's result says why.
  const bool extended = (conn.caps & CAP_UDP) && !plain;
  if (extended && (resp.code == RESP_USE_UDP || resp.code == RESP_ERROR)) {
    conn.results.expect(conn.next_seq++, item.name);
  }
  switch (resp.code) {
    case RESP_SKIP:
      if (!conn.scope.quiet) outf("[thread] Skip (checksum match): %s\n", item.name.c_str());
      conn.run().files_sent.fetch_add(1);
      return Outcome::kDone;
    case RESP_USE_UDP: {
      const Outcome r = send_blocks(conn, plain, item, resp.file_id, why);
      // A file the server failed after its blocks is reported by its result.
      return r == Outcome::kFileFailed ? Outcome::kDone : r;
    }
    case RESP_ERROR:
      if (extended) return Outcome::kDone;
      *why = "refused by the server";
      return Outcome::kFileFailed;
    default:
      // RESP_USE_TCP: the server now takes the next bytes as this file's contents, so nothing
      // more may be written on this connection. A code we do not know leaves the server's
      // state unknown: nothing more can follow either.
      *why = format("the server answered %u, not RESP_USE_UDP", resp.code);
      return Outcome::kEndConnection;
  }
}

}  // namespace korrin
