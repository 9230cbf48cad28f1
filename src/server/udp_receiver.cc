#include "server/udp_receiver.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <vector>

#include "common/udp_ack.h"
#include "common/wire.h"

namespace korrin {
namespace {

// Indices per write of a missing-block reply: the list is streamed in pieces of this many
// entries, so a verify query on a huge file costs no allocation proportional to the file.
constexpr size_t MISSING_CHUNK = 4096;

// An ACK goes out at the latest after this many blocks stored since the previous one, so the
// client learns of out-of-order progress while it waits for a lost block.
constexpr uint32_t ACK_EVERY_BLOCKS = 10;

// Bytes of block `index` (a block of the file): UDP_BLOCK_SIZE, but the remainder of the file
// for the last one.
uint64_t block_length(const UdpTransfer& t, uint32_t index) {
  uint64_t offset = uint64_t(index) * UDP_BLOCK_SIZE;
  return index + 1 < t.received.block_count() ? UDP_BLOCK_SIZE : t.file_size - offset;
}

// An IP endpoint reduced to what tells two apart: address bytes (4 for IPv4, mapped or not;
// 16 for IPv6), port and IPv6 scope.
struct Endpoint {
  uint8_t addr[16];
  size_t addr_len;
  uint16_t port;  // network order
  uint32_t scope;
};

bool endpoint_of(const NetAddress& a, Endpoint* e) {
  if (a.family() == AF_INET && a.len >= socklen_t(sizeof(sockaddr_in))) {
    sockaddr_in v4;
    memcpy(&v4, &a.storage, sizeof v4);
    memcpy(e->addr, &v4.sin_addr, 4);
    e->addr_len = 4;
    e->port = v4.sin_port;
    e->scope = 0;
    return true;
  }
  if (a.family() == AF_INET6 && a.len >= socklen_t(sizeof(sockaddr_in6))) {
    sockaddr_in6 v6;
    memcpy(&v6, &a.storage, sizeof v6);
    const bool mapped = IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr);
    e->addr_len = mapped ? 4 : 16;
    memcpy(e->addr, v6.sin6_addr.s6_addr + (mapped ? 12 : 0), e->addr_len);
    e->port = v6.sin6_port;
    e->scope = mapped ? 0 : v6.sin6_scope_id;
    return true;
  }
  return false;
}

// Answers a verify query: the number of missing blocks, then their indices in ascending order.
// Returns 0, or -1 when the reply cannot be written.
int send_missing_reply(int tcp_fd, const ReceivedBlocks& r) {
  uint32_t count = r.missing_count();
  if (writen(tcp_fd, &count, sizeof count) < 0) return -1;
  std::vector<uint32_t> chunk;
  chunk.reserve(MISSING_CHUNK);
  for (uint32_t i = r.lowest_missing(); i < r.block_count(); ++i) {
    if (r.is_stored(i)) continue;
    chunk.push_back(i);
    if (chunk.size() == MISSING_CHUNK) {
      if (writen(tcp_fd, chunk.data(), chunk.size() * sizeof(uint32_t)) < 0) return -1;
      chunk.clear();
    }
  }
  if (!chunk.empty() && writen(tcp_fd, chunk.data(), chunk.size() * sizeof(uint32_t)) < 0) {
    return -1;
  }
  return 0;
}

}  // namespace

bool same_source(const NetAddress& from, const NetAddress& peer) {
  Endpoint a, b;
  return endpoint_of(from, &a) && endpoint_of(peer, &b) && a.addr_len == b.addr_len &&
         a.port == b.port && a.scope == b.scope && memcmp(a.addr, b.addr, a.addr_len) == 0;
}

int receive_file_udp_loop(int tcp_fd, const UdpChannel& ch, UdpTransfer* t) {
  // The knock wait left a receive time-out on the socket; this loop waits with poll instead.
  timeval none{};
  setsockopt(ch.sock.get(), SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none);
  ReceivedBlocks& received = t->received;
  if (received.complete()) return 0;  // no blocks at all
  uint32_t since_ack = 0;

  uint8_t buf[UDP_MAX_DATAGRAM];
  NetAddress from;
  pollfd fds[2] = {{tcp_fd, POLLIN, 0}, {ch.sock.get(), POLLIN, 0}};
  while (true) {
    fds[0].revents = fds[1].revents = 0;
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      report("poll failed");
      return -1;
    }

    if (fds[1].revents) {
      from.len = sizeof from.storage;
      // MSG_TRUNC makes the result the datagram's real size, so an oversized one is seen and
      // dropped rather than taken as its first 1440 bytes.
      ssize_t got = recvfrom(ch.sock.get(), buf, sizeof buf, MSG_TRUNC, from.get(), &from.len);
      DataHeader h{};
      bool valid = got >= ssize_t(UDP_HEADER_SIZE) && size_t(got) <= sizeof buf;
      if (valid) {
        memcpy(&h, buf, sizeof h);
        // Only the knock's source may write into the file: with the session id this keeps
        // other hosts and local processes from injecting content. A block past the tracked
        // window is dropped like a lost datagram; the sender's time-out brings it again. A
        // block goes only at its own place with its own length, so no datagram can make the
        // file longer than announced or leave a hole in a file reported complete.
        valid = h.magic == MAGIC_UDP_DATA && h.session_id == ch.session_id &&
                h.file_id == t->file_id && received.accepts(h.block_index) &&
                h.offset == uint64_t(h.block_index) * UDP_BLOCK_SIZE &&
                h.length == block_length(*t, h.block_index) &&
                h.length <= size_t(got) - UDP_HEADER_SIZE && same_source(from, ch.peer);
      }
      if (valid) {
        ssize_t w;
        do {
          w = pwrite(t->fd, buf + UDP_HEADER_SIZE, h.length, off_t(h.offset));
        } while (w < 0 && errno == EINTR);
        if (w != ssize_t(h.length)) {
          if (w >= 0) errno = EIO;
          report("pwrite file block failed");
        } else {
          bool was_lowest = h.block_index == received.lowest_missing();
          received.mark(h.block_index);
          ++since_ack;
          if (was_lowest || since_ack >= ACK_EVERY_BLOCKS) {
            uint32_t bits[4];
            received.ack_bitmap(bits);
            UdpAck ack = build_udp_ack(ch.session_id, t->file_id, received.block_count(),
                                       received.lowest_missing(), bits);
            if (writen(tcp_fd, &ack, sizeof ack) < 0) {
              report("Failed to send UDP ACK");
              return -1;
            }
            since_ack = 0;
          }
          // The block that completes the file is always the lowest missing one, so the ACK
          // naming the whole file has just been written.
          if (received.complete()) return 0;
        }
      }
    }

    if (fds[0].revents) {
      uint32_t magic = 0;
      if (readn(tcp_fd, &magic, sizeof magic) <= 0) return -1;
      if (magic != MAGIC_VERIFY) {
        errorf("Received unexpected TCP command magic: 0x%08x\n", magic);
        return -1;
      }
      uint32_t file_id = 0;
      if (readn(tcp_fd, &file_id, sizeof file_id) != int64_t(sizeof file_id)) return -1;
      if (file_id != t->file_id) {
        errorf("File ID mismatch on verify query: got %u, active is %u\n", file_id, t->file_id);
        return -1;
      }
      if (send_missing_reply(tcp_fd, received) < 0) return -1;
    }
  }
}

}  // namespace korrin
