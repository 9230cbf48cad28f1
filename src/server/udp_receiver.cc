#include "server/udp_receiver.h"

#include <errno.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <new>
#include <vector>

#include "common/udp_ack.h"
#include "common/wire.h"

namespace korrin {
namespace {

// Indices per write of a missing-block reply: the list is streamed in pieces of this many
// entries, so a verify query on a huge file costs no allocation proportional to the file.
constexpr size_t MISSING_CHUNK = 4096;

// Bytes of block `index` (a block of the file): UDP_BLOCK_SIZE, but the remainder of the file
// for the last one.
uint64_t block_length(const UdpTransfer& t, uint32_t index) {
  uint64_t offset = uint64_t(index) * UDP_BLOCK_SIZE;
  return index + 1 < t.received.block_count() ? UDP_BLOCK_SIZE : t.file_size - offset;
}

// Answers a verify query: the number of missing blocks, then their indices in ascending order.
// Returns 0, or -1 when the reply cannot be written.
int send_missing_reply(const Stream& tcp, const ReceivedBlocks& r) {
  uint32_t count = r.missing_count();
  if (tcp.writen(&count, sizeof count) < 0) return -1;
  std::vector<uint32_t> chunk;
  chunk.reserve(MISSING_CHUNK);
  for (uint32_t i = r.lowest_missing(); i < r.block_count(); ++i) {
    if (r.is_stored(i)) continue;
    chunk.push_back(i);
    if (chunk.size() == MISSING_CHUNK) {
      if (tcp.writen(chunk.data(), chunk.size() * sizeof(uint32_t)) < 0) return -1;
      chunk.clear();
    }
  }
  if (!chunk.empty() && tcp.writen(chunk.data(), chunk.size() * sizeof(uint32_t)) < 0) {
    return -1;
  }
  return 0;
}

}  // namespace

namespace {

// Messages taken from the socket per recvmmsg, and the bytes of each: with receive offload
// (UDP_GRO) one message holds up to 64 KiB of datagrams of one size, cut apart here; without it,
// one datagram. At most 8 messages: 512 KiB, allocated per file, fewer for small files.
constexpr size_t RECV_MSGS = 8;
constexpr size_t RECV_MSG_BYTES = 65536;
// Datagrams taken from one batch at most; those of an offloaded message past this are dropped
// like lost ones (a message of our sender's holds 45).
constexpr size_t MAX_SEGMENTS = 512;
// Before a verify query is answered, the datagrams already queued are taken, at most this many
// batches: more than a socket buffer holds, so the reply counts every block that arrived
// before the query, and the loop stays bounded against a peer that never stops sending.
constexpr int DRAIN_BATCHES_MAX = 4096;
// Batches taken in a row while datagrams keep coming, before the control connection is looked
// at again.
constexpr int RECV_BATCHES_IN_A_ROW = 16;

// One batch of received datagrams and the ACKs it brings, reused for the whole file.
struct RecvBatch {
  explicit RecvBatch(size_t msg_count)
      : msg_count(msg_count), data(new (std::nothrow) uint8_t[msg_count * RECV_MSG_BYTES]) {}
  const size_t msg_count;
  std::unique_ptr<uint8_t[]> data;
  mmsghdr msgs[RECV_MSGS];
  iovec iov[RECV_MSGS];
  NetAddress from[RECV_MSGS];
  alignas(cmsghdr) uint8_t control[RECV_MSGS][CMSG_SPACE(sizeof(int))];
  // The datagrams of the batch in arrival order.
  size_t count = 0;
  const uint8_t* payload[MAX_SEGMENTS];  // the bytes after the header
  DataHeader headers[MAX_SEGMENTS];
  bool valid[MAX_SEGMENTS];
  bool written[MAX_SEGMENTS];
  uint32_t order[MAX_SEGMENTS];  // valid datagrams by block index, for the writes
  UdpAck acks[MAX_SEGMENTS];
};

// Writes the `n` bytes at `data` at `offset` of `fd` whole: a short write is carried on, so
// that a failure shows with its own errno (ENOSPC on a full disk). False with errno set.
bool write_block(int fd, const void* data, size_t n, off_t offset) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = pwrite(fd, static_cast<const uint8_t*>(data) + done, n - done,
                             offset + off_t(done));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    done += size_t(w);
  }
  return true;
}

// Adds to t->hash the blocks from t->hashed_blocks up to the lowest missing one, read back from
// the file. False (reported) when they cannot be read.
bool catch_up_hash(UdpTransfer* t) {
  constexpr uint32_t CHUNK_BLOCKS = 64;
  uint8_t buf[CHUNK_BLOCKS * UDP_BLOCK_SIZE];
  while (t->hashed_blocks < t->received.lowest_missing()) {
    const uint32_t first = t->hashed_blocks;
    const uint32_t count = std::min(CHUNK_BLOCKS, t->received.lowest_missing() - first);
    const uint64_t offset = uint64_t(first) * UDP_BLOCK_SIZE;
    const uint64_t bytes =
        std::min<uint64_t>(uint64_t(count) * UDP_BLOCK_SIZE, t->file_size - offset);
    if (pread(t->fd, buf, size_t(bytes), off_t(offset)) != ssize_t(bytes)) {
      report("read back stored blocks for the hash", t->name);
      return false;
    }
    t->hash->update(buf, size_t(bytes));
    t->hashed_blocks += count;
  }
  return true;
}

// Writes the payloads of the valid datagrams of `b`, contiguous blocks with one pwritev, and
// sets b->written[k] for each stored. A failed write is counted in t->write_failures (the
// first reported) and leaves its blocks missing, to come again.
void write_blocks(RecvBatch* b, UdpTransfer* t) {
  size_t m = 0;
  for (size_t k = 0; k < b->count; ++k) {
    b->written[k] = false;
    if (b->valid[k]) b->order[m++] = uint32_t(k);
  }
  // By block, and a block's copies in arrival order: a second copy in the same batch is a
  // duplicate, as if the first were stored already.
  std::sort(b->order, b->order + m, [&](uint32_t x, uint32_t y) {
    const uint32_t bx = b->headers[x].block_index, by = b->headers[y].block_index;
    return bx != by ? bx < by : x < y;
  });
  size_t unique = 0;
  for (size_t j = 0; j < m; ++j) {
    const uint32_t k = b->order[j];
    if (unique > 0 && b->headers[b->order[unique - 1]].block_index == b->headers[k].block_index) {
      b->valid[k] = false;
    } else {
      b->order[unique++] = k;
    }
  }
  m = unique;
  static_assert(MAX_SEGMENTS <= IOV_MAX);
  iovec iov[MAX_SEGMENTS];
  for (size_t j = 0; j < m;) {
    // A run of blocks that follow each other in the file.
    size_t e = j + 1;
    while (e < m && b->headers[b->order[e]].block_index ==
                        b->headers[b->order[e - 1]].block_index + 1) {
      ++e;
    }
    uint64_t bytes = 0;
    for (size_t r = j; r < e; ++r) {
      const uint32_t k = b->order[r];
      iov[r - j] = iovec{const_cast<uint8_t*>(b->payload[k]), b->headers[k].length};
      bytes += b->headers[k].length;
    }
    const off_t offset = off_t(b->headers[b->order[j]].offset);
    ssize_t w;
    do {
      w = pwritev(t->fd, iov, int(e - j), offset);
    } while (w < 0 && errno == EINTR);
    if (w == ssize_t(bytes)) {
      for (size_t r = j; r < e; ++r) {
        const uint32_t k = b->order[r];
        b->written[k] = true;
        if (t->hash && b->headers[k].block_index == t->hashed_blocks) {
          t->hash->update(b->payload[k], b->headers[k].length);
          ++t->hashed_blocks;
        }
      }
    } else {
      // Block by block, so that those that can be written are.
      for (size_t r = j; r < e; ++r) {
        const uint32_t k = b->order[r];
        if (write_block(t->fd, iov[r - j].iov_base, iov[r - j].iov_len,
                        off_t(b->headers[k].offset))) {
          b->written[k] = true;
        } else if (t->write_failures++ == 0) {
          report("pwrite file block failed", t->name);
        }
      }
    }
    j = e;
  }
}

// Adds the datagram `d` of `len` bytes from `from` to the batch, valid or not. On a sealed
// channel it is opened in place first (its plain bytes then start UDP_SEAL_COUNTER_SIZE in).
void take_datagram(RecvBatch* b, uint8_t* d, size_t len, bool from_peer, const UdpChannel& ch,
                   const UdpTransfer& t) {
  const size_t k = b->count++;
  DataHeader& h = b->headers[k];
  if (from_peer && ch.seal) {
    // Forged, altered, replayed or of a wrong size: invalid like any datagram that is no block.
    const ssize_t n = ch.seal->open(d, len, d + UDP_SEAL_COUNTER_SIZE);
    d += UDP_SEAL_COUNTER_SIZE;
    len = n < 0 ? 0 : size_t(n);
  }
  bool valid = from_peer && len >= UDP_HEADER_SIZE && len <= UDP_MAX_DATAGRAM;
  if (valid) {
    memcpy(&h, d, sizeof h);
    b->payload[k] = d + UDP_HEADER_SIZE;
    // Only the knock's source may write into the file: with the session id this keeps other
    // hosts and local processes from injecting content. A block past the tracked window is
    // dropped like a lost datagram; the sender's time-out brings it again. A block goes only at
    // its own place with its own length, so no datagram can make the file longer than
    // announced or leave a hole in a file reported complete.
    valid = h.magic == MAGIC_UDP_DATA && h.session_id == ch.session_id &&
            h.file_id == t.file_id && t.received.accepts(h.block_index) &&
            h.offset == uint64_t(h.block_index) * UDP_BLOCK_SIZE &&
            h.length == block_length(t, h.block_index) && h.length <= len - UDP_HEADER_SIZE;
  }
  b->valid[k] = valid;
}

// Takes what is queued on the channel without waiting (at most msg_count messages), stores
// the blocks among it, and writes the ACKs they bring in one write, exactly the ACKs the
// datagrams would bring taken one by one; sets *stored when a block was. Returns the messages
// taken (0 when none was queued), or -1 on failure (reported).
int receive_batch(const Stream& tcp, const UdpChannel& ch, UdpTransfer* t, RecvBatch* b,
                  uint32_t* since_ack, bool* stored) {
  for (size_t k = 0; k < b->msg_count; ++k) {
    b->iov[k] = iovec{b->data.get() + k * RECV_MSG_BYTES, RECV_MSG_BYTES};
    b->msgs[k] = mmsghdr{};
    msghdr& m = b->msgs[k].msg_hdr;
    m.msg_name = b->from[k].get();
    m.msg_namelen = sizeof b->from[k].storage;
    m.msg_iov = &b->iov[k];
    m.msg_iovlen = 1;
    m.msg_control = b->control[k];
    m.msg_controllen = sizeof b->control[k];
  }
  int got;
  do {
    // MSG_TRUNC makes each length the message's real size, so one longer than the buffer is
    // seen and dropped rather than cut.
    got = recvmmsg(ch.sock.get(), b->msgs, unsigned(b->msg_count), MSG_DONTWAIT | MSG_TRUNC,
                   nullptr);
  } while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    report("recvmmsg UDP data");
    return -1;
  }
  b->count = 0;
  for (int k = 0; k < got; ++k) {
    msghdr& m = b->msgs[k].msg_hdr;
    const size_t len = b->msgs[k].msg_len;
    if (len > RECV_MSG_BYTES || (m.msg_flags & MSG_TRUNC)) continue;
    b->from[k].len = m.msg_namelen;
    const bool from_peer = same_source(b->from[k], ch.peer);
    // With receive offload the kernel names the size of the datagrams it joined; only the last
    // may be shorter.
    size_t segment = len;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); c != nullptr; c = CMSG_NXTHDR(&m, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int size = 0;
        memcpy(&size, CMSG_DATA(c), sizeof size);
        if (size > 0) segment = size_t(size);
      }
    }
    uint8_t* d = b->data.get() + size_t(k) * RECV_MSG_BYTES;
    for (size_t off = 0; off < len && b->count < MAX_SEGMENTS; off += segment) {
      take_datagram(b, d + off, std::min(segment, len - off), from_peer, ch, *t);
    }
  }
  write_blocks(b, t);

  // Marked in arrival order: the ACKs are those the datagrams bring one by one.
  ReceivedBlocks& received = t->received;
  size_t acks = 0;
  for (size_t k = 0; k < b->count && !received.complete(); ++k) {
    if (!b->written[k]) continue;
    const uint32_t index = b->headers[k].block_index;
    const bool was_lowest = index == received.lowest_missing();
    received.mark(index);
    *stored = true;
    ++*since_ack;
    if (was_lowest || *since_ack >= UDP_ACK_EVERY_BLOCKS) {
      uint32_t bits[4];
      received.ack_bitmap(bits);
      b->acks[acks++] = build_udp_ack(ch.session_id, t->file_id, received.block_count(),
                                      received.lowest_missing(), bits);
      *since_ack = 0;
    }
  }
  // Blocks that came ahead of a gap the batch filled: read back now that they are in order.
  if (t->hash && !catch_up_hash(t)) return -1;
  // The block that completes the file is always the lowest missing one, so the ACK naming the
  // whole file is among these.
  if (acks > 0 && tcp.writen(b->acks, acks * sizeof(UdpAck)) < 0) {
    report("Failed to send UDP ACK");
    return -1;
  }
  return got;
}

// The loop of receive_file_udp_loop, which reports the failed writes it counted.
int receive_blocks(const Stream& tcp, const UdpChannel& ch, UdpTransfer* t) {
  ReceivedBlocks& received = t->received;
  if (received.complete()) return 0;  // no blocks at all
  uint32_t since_ack = 0;
  // Receive offload lets one message carry many datagrams (failure ignored: then one each).
  int one = 1;
  setsockopt(ch.sock.get(), SOL_UDP, UDP_GRO, &one, sizeof one);
  // A small file needs few buffers: one message holds 45 of our datagrams.
  const size_t msgs = std::min<size_t>(RECV_MSGS, received.block_count() / 45 + 1);
  std::unique_ptr<RecvBatch> batch_owner(new (std::nothrow) RecvBatch(msgs));
  if (!batch_owner || !batch_owner->data) {
    errno = ENOMEM;
    report("allocate UDP receive buffers");
    return -1;
  }
  RecvBatch& batch = *batch_owner;

  // The session's time-out on its TCP socket covers both sockets here: the deadline moves on
  // with every block stored and every query answered.
  const int idle_ms = receive_timeout_ms(tcp.fd());
  uint64_t last_progress_ns = monotonic_ns();
  pollfd fds[2] = {{tcp.fd(), POLLIN, 0}, {ch.sock.get(), POLLIN, 0}};
  while (true) {
    int wait_ms = -1;
    if (idle_ms > 0) {
      uint64_t idle_for_ms = (monotonic_ns() - last_progress_ns) / 1000000;
      if (idle_for_ms >= uint64_t(idle_ms)) {
        t->timed_out = true;
        return -1;
      }
      wait_ms = idle_ms - int(idle_for_ms);
    }
    fds[0].revents = fds[1].revents = 0;
    // A query that TLS has taken from the socket already shows in no poll: read it at once.
    const bool query_waiting = tcp.has_buffered();
    if (poll(fds, 2, query_waiting ? 0 : wait_ms) < 0) {
      if (errno == EINTR) continue;
      report("poll failed");
      return -1;
    }
    if (query_waiting) fds[0].revents |= POLLIN;

    if (fds[1].revents) {
      for (int i = 0; i < RECV_BATCHES_IN_A_ROW; ++i) {
        bool stored = false;
        const int got = receive_batch(tcp, ch, t, &batch, &since_ack, &stored);
        if (got < 0) return -1;
        if (stored) last_progress_ns = monotonic_ns();
        if (received.complete()) return 0;
        if (got < int(batch.msg_count)) break;
      }
    }

    if (fds[0].revents) {
      // Datagrams that arrived before the query are counted in the reply: a sender takes a
      // block the reply lists, and that it sent before the query, for lost. Should they
      // complete the file, the query stays unread, as for a query that came after the file.
      for (int i = 0; i < DRAIN_BATCHES_MAX; ++i) {
        bool stored = false;
        const int got = receive_batch(tcp, ch, t, &batch, &since_ack, &stored);
        if (got < 0) return -1;
        if (stored) last_progress_ns = monotonic_ns();
        if (received.complete()) return 0;
        if (got < int(batch.msg_count)) break;
      }
      // Reads a field of a query: the bytes read, or -1. A query cut short and then silent
      // times out like the loop.
      auto read_field = [&](void* field, size_t n) {
        int64_t got = tcp.readn(field, n);
        if (got < 0 && is_timeout_error(errno)) t->timed_out = true;
        return got;
      };
      uint32_t magic = 0;
      if (read_field(&magic, sizeof magic) <= 0) return -1;
      if (magic != MAGIC_VERIFY) {
        errorf("Received unexpected TCP command magic: 0x%08x\n", magic);
        return -1;
      }
      uint32_t file_id = 0;
      if (read_field(&file_id, sizeof file_id) != int64_t(sizeof file_id)) return -1;
      if (file_id != t->file_id) {
        errorf("File ID mismatch on verify query: got %u, active is %u\n", file_id, t->file_id);
        return -1;
      }
      if (send_missing_reply(tcp, received) < 0) return -1;
      last_progress_ns = monotonic_ns();
    }
  }
}

}  // namespace

int receive_file_udp_loop(const Stream& tcp, const UdpChannel& ch, UdpTransfer* t) {
  const uint64_t failures_before = t->write_failures;
  const int rc = receive_blocks(tcp, ch, t);
  const uint64_t more = t->write_failures - failures_before;
  if (more > 1) {
    errorf("pwrite file block failed: %s: %lu more writes of its blocks failed\n",
           t->name.c_str(), static_cast<unsigned long>(more - 1));
  }
  return rc;
}

}  // namespace korrin
