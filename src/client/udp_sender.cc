#include "client/udp_sender.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

#include "client/worker.h"
#include "common/checksum.h"
#include "common/io.h"
#include "common/udp_ack.h"
#include "common/wire.h"

namespace korrin {
namespace {

constexpr uint64_t NS_PER_MS = 1000000;
constexpr uint64_t NS_PER_S = 1000000000;

// Retransmission timeout: starts at 100 ms and grows by 100 ms for every 5 s the transfer has
// lasted, up to 5 s, so a long transfer over a congested path backs off instead of flooding.
constexpr uint64_t RETRANSMIT_BASE_MS = 100;
constexpr uint64_t RETRANSMIT_GROWTH_PERIOD_MS = 5000;
constexpr uint64_t RETRANSMIT_MAX_MS = 5000;
// How long to wait for ACKs per cycle: short while retransmissions are going on, so the
// timers are looked at often; otherwise long enough not to spin.
constexpr int ACK_WAIT_BUSY_MS = 10;
constexpr int ACK_WAIT_IDLE_MS = 50;

// The timeout in ns for a transfer `age_ns` old, stepping every whole RETRANSMIT_GROWTH_PERIOD.
uint64_t retransmit_timeout_ns(uint64_t age_ns) {
  uint64_t t = RETRANSMIT_BASE_MS * (1 + age_ns / (RETRANSMIT_GROWTH_PERIOD_MS * NS_PER_MS));
  return std::min(t, RETRANSMIT_MAX_MS) * NS_PER_MS;
}

// Timer of a block between the window base and the next unsent block. At most UDP_WINDOW
// blocks are in that range, so block i lives in slot i % UDP_WINDOW.
struct InFlight {
  uint32_t send_count = 0;  // transmissions so far; 0 until a send succeeded
  uint64_t last_send = 0;   // monotonic_ns() at the latest transmission
};

// Sends one file's blocks. Block contents are read from the file each time a block goes out,
// and what the server has acknowledged is a prefix count and 128 bits, so memory stays the
// same whatever the file size.
class BlockSender {
 public:
  BlockSender(Connection& conn, const WorkItem& item, uint32_t file_id, int fd, uint32_t n)
      : conn_(conn), item_(item), file_id_(file_id), fd_(fd), n_(n) {}

  // How the window ended; only kIncomplete gets the "UDP send incomplete" line.
  enum class Result {
    kComplete,    // every block acknowledged
    kIncomplete,  // the window gave up (reported)
    kUnreadable,  // a block could not be read from the file (reported)
  };
  // Runs the window until every block is acknowledged or the transfer gives up.
  Result run();
  uint32_t acked_count() const { return acked_count_; }

 private:
  enum class Send { kSent, kSendFailed, kReadFailed };
  Send send_block(uint32_t index, bool retransmit);
  bool send_first(uint32_t index, uint64_t now);

  Connection& conn_;
  const WorkItem& item_;
  const uint32_t file_id_;
  const int fd_;
  const uint32_t n_;
  AckedBlocks acked_;  // acked_.base is the window base
  InFlight window_[UDP_WINDOW];
  uint32_t acked_count_ = 0;
  uint8_t datagram_[UDP_MAX_DATAGRAM];
};

BlockSender::Send BlockSender::send_block(uint32_t index, bool retransmit) {
  uint64_t offset = uint64_t(index) * UDP_BLOCK_SIZE;
  uint32_t length = index + 1 < n_ ? UDP_BLOCK_SIZE : uint32_t(item_.size - offset);
  ssize_t r;
  do {
    r = pread(fd_, datagram_ + UDP_HEADER_SIZE, length, off_t(offset));
  } while (r < 0 && errno == EINTR);
  if (r != ssize_t(length)) {
    // A short read means the file shrank since it was scanned.
    if (r >= 0) errno = ENODATA;
    report("read block");
    return Send::kReadFailed;
  }
  DataHeader h{};
  h.magic = MAGIC_UDP_DATA;
  h.session_id = conn_.session_id;
  h.file_id = file_id_;
  h.block_index = index;
  h.offset = offset;
  h.length = length;
  h.sequence = index;  // the receiver does not read it; the sequence is the block index
  h.flags = (index + 1 == n_ ? UDP_DATA_FLAG_LAST : 0) |
            (retransmit ? UDP_DATA_FLAG_RETRANSMIT : 0);
  memcpy(datagram_, &h, sizeof h);
  ssize_t s = sendto(conn_.udp.get(), datagram_, UDP_HEADER_SIZE + length, 0,
                     conn_.udp_addr.get(), conn_.udp_addr.len);
  return s < 0 ? Send::kSendFailed : Send::kSent;
}

// First transmission of `index`. A failed send leaves the block's timer at zero, so the next
// retransmission sweep sends it. Returns false only when the block could not be read.
bool BlockSender::send_first(uint32_t index, uint64_t now) {
  InFlight& slot = window_[index % UDP_WINDOW];
  slot = InFlight{};
  Send s = send_block(index, false);
  if (s == Send::kReadFailed) return false;
  if (s == Send::kSendFailed) {
    report("sendto UDP data");
  } else {
    slot.send_count = 1;
    slot.last_send = now;
  }
  return true;
}

BlockSender::Result BlockSender::run() {
  uint32_t next = n_ < UDP_WINDOW ? n_ : UDP_WINDOW;
  for (uint32_t i = 0; i < next; ++i) {
    if (!send_first(i, monotonic_ns())) return Result::kUnreadable;
  }
  const uint64_t start = monotonic_ns();
  // The socket's receive time-out cannot see a server that stays silent while blocks are
  // outstanding, as the ACKs are waited for with poll: the silence is measured here.
  const uint64_t silence_limit = uint64_t(conn_.timeout_s) * NS_PER_S;
  uint64_t last_ack = start;
  uint8_t ack_buf[sizeof(UdpAck)];
  const int tcp = conn_.tcp.get();

  while (acked_count_ < n_) {
    uint64_t now = monotonic_ns();
    if (silence_limit > 0 && now - last_ack >= silence_limit) {
      conn_.timed_out = true;
      return Result::kIncomplete;
    }
    bool retransmitted = false;
    if (acked_.base < next) {
      uint64_t timeout = retransmit_timeout_ns(now - start);
      for (uint32_t i = acked_.base; i < next; ++i) {
        InFlight& slot = window_[i % UDP_WINDOW];
        if (acked_.has(i) || now - slot.last_send <= timeout) continue;
        if (slot.send_count > UDP_MAX_RETRIES) {
          errorf("[UDP] Block %u exceeded max retries\n", i);
          return Result::kIncomplete;
        }
        if (send_block(i, true) == Send::kReadFailed) return Result::kUnreadable;
        slot.last_send = now;
        ++slot.send_count;
        retransmitted = true;
      }
    }

    pollfd pfd{tcp, POLLIN, 0};
    int ready = poll(&pfd, 1, retransmitted ? ACK_WAIT_BUSY_MS : ACK_WAIT_IDLE_MS);
    if (ready < 0) {
      if (errno == EINTR) continue;
      report("poll");
      return Result::kIncomplete;
    }
    if (ready == 0) continue;

    int64_t got = conn_.read_all(ack_buf, sizeof ack_buf);
    if (got < 0) {
      errorf("[UDP] Failed to read ACK packet (error)\n");
      return Result::kIncomplete;
    }
    if (got < int64_t(sizeof ack_buf)) return Result::kIncomplete;
    UdpAck ack;
    memcpy(&ack, ack_buf, sizeof ack);
    if (ack.magic != MAGIC_UDP_ACK) {
      errorf("[UDP] Unexpected TCP magic: 0x%08x during UDP transfer\n", ack.magic);
      return Result::kIncomplete;
    }
    if (ack.session_id != conn_.session_id || ack.file_id != file_id_) continue;
    last_ack = now;
    acked_count_ += apply_udp_ack(ack, n_, &acked_);
    if (acked_count_ >= n_) break;
    // An ACK may name blocks beyond those sent; they need no sending, so the window restarts
    // at the new base.
    const uint32_t base = acked_.base;
    if (next < base) next = base;
    while (next < n_ && next - base < UDP_WINDOW) {
      if (!send_first(next, now)) return Result::kUnreadable;
      ++next;
    }
  }
  return Result::kComplete;
}

// Sends the blocks of a file the server accepted with `file_id` and reads the final
// acknowledgement. Returns true when the server stored the file. Any failure leaves the
// connection out of step: the server still waits for this file's blocks, or has ended the
// session after failing to store it.
bool send_blocks(Connection& conn, const ClientOptions& opts, const WorkItem& item,
                 uint32_t file_id) {
  uint64_t blocks = udp_block_count(item.size);
  UniqueFd fd(open(item.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    report("open file for UDP send");
    errorf("[thread] UDP data send failed for %s\n", item.name.c_str());
    return false;
  }
  if (blocks > UINT32_MAX) {
    // The server refuses such a file before granting it, so this is a server out of step.
    errorf("[thread] %s is too large for the UDP channel\n", item.path.c_str());
    errorf("[thread] UDP data send failed for %s\n", item.name.c_str());
    return false;
  }
  const uint32_t n = uint32_t(blocks);
  uint32_t acked = 0;
  if (n > 0) {
    BlockSender sender(conn, item, file_id, fd.get(), n);
    BlockSender::Result result = sender.run();
    acked = sender.acked_count();
    if (result != BlockSender::Result::kComplete) {
      if (result == BlockSender::Result::kIncomplete) {
        // The line is fixed as it is, a signed %d for the count included.
        errorf("[thread] UDP send incomplete: %d/%u blocks for %s\n", int(acked), n,
               item.path.c_str());
      }
      errorf("[thread] UDP data send failed for %s\n", item.name.c_str());
      return false;
    }
  }
  fd.reset();
  // Counted once every block is acknowledged, before the final acknowledgement is read: a
  // file whose final acknowledgement then fails still counts as sent.
  if (!opts.quiet) {
    outf("[thread] UDP sent: %s (%lu bytes, %u blocks)\n", item.path.c_str(),
         (unsigned long)item.size, n);
  }
  g_bytes_sent.fetch_add(item.size);
  g_files_sent.fetch_add(1);

  uint32_t final_ack = 0;
  if (conn.read_all(&final_ack, sizeof final_ack) != int64_t(sizeof final_ack)) {
    report("read final ack");
    return false;
  }
  if (final_ack != RESP_OK) {
    errorf("[thread] Server returned error ack: %u\n", final_ack);
    return false;
  }
  return true;
}

}  // namespace

UdpOpen open_udp_channel(Connection& conn, const NetAddress& server) {
  uint32_t code = MAGIC_UDP_REQUEST;
  if (conn.write_all(&code, sizeof code) < 0) return UdpOpen::kFailed;
  if (conn.read_all(&code, sizeof code) != int64_t(sizeof code)) return UdpOpen::kFailed;
  if (code != RESP_USE_UDP) {
    errorf("[thread] Server refused UDP, using TCP.\n");
    return UdpOpen::kRefused;
  }
  ChannelReply reply{};
  if (conn.read_all(&reply, sizeof reply) != int64_t(sizeof reply)) return UdpOpen::kFailed;
  conn.session_id = reply.session_id;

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
  conn.udp_addr = server;
  // The port travels as a 32-bit host-order number; only its low 16 bits are a port.
  conn.udp_addr.set_port(int(reply.udp_port & 0xFFFF));

  // Sent once: the server waits for it, and a lost knock shows as a refused ready code.
  KnockDatagram knock{};
  knock.magic = MAGIC_UDP_KNOCK;
  knock.session_id = conn.session_id;
  sendto(conn.udp.get(), &knock, sizeof knock, 0, conn.udp_addr.get(), conn.udp_addr.len);

  if (conn.read_all(&code, sizeof code) != int64_t(sizeof code) || code != RESP_OK) {
    errorf("[thread] UDP knock failed\n");
    conn.udp.reset();
    return UdpOpen::kFailed;
  }
  outf("[thread] UDP session ready (port %u)\n", reply.udp_port);
  conn.udp_active = true;
  return UdpOpen::kReady;
}

Outcome send_file_over_udp(Connection& conn, const ClientOptions& opts, const WorkItem& item) {
  uint32_t magic = MAGIC_SYNC;
  FileRecord rec{};
  rec.name_len = uint32_t(item.name.size());
  rec.file_size = item.size;
  // Always 0644, whatever the file's mode: the channel does not carry permission bits, and
  // the server creates the file with these.
  rec.mode = 0644;
  rec.checksum = opts.raw ? 0 : quick_checksum(item.path.c_str(), item.size);
  // Four separate writes for magic, name_len, file_size and the rest of the record, on
  // purpose: each failure is reported by the piece it hit ("write magic", "write name_len",
  // ...), and those reports are part of the client's output. Do not merge them.
  uint8_t bytes[sizeof rec];
  memcpy(bytes, &rec, sizeof rec);
  if (conn.write_all(&magic, sizeof magic) < 0) {
    report("write magic");
    return Outcome::kEndConnection;
  }
  if (conn.write_all(bytes, 8) < 0) {
    report("write name_len");
    return Outcome::kEndConnection;
  }
  if (conn.write_all(bytes + 8, 8) < 0) {
    report("write file_size");
    return Outcome::kEndConnection;
  }
  if (conn.write_all(bytes + 16, sizeof rec - 16) < 0) {
    report("write mode");
    return Outcome::kEndConnection;
  }
  if (conn.write_all(item.name.data(), item.name.size()) < 0) {
    report("write filename");
    return Outcome::kEndConnection;
  }

  FileResponse resp{};
  if (conn.read_all(&resp, sizeof resp) != int64_t(sizeof resp)) {
    report("read response");
    return Outcome::kEndConnection;
  }
  switch (resp.code) {
    case RESP_SKIP:
      if (!opts.quiet) outf("[thread] Skip (checksum match): %s\n", item.name.c_str());
      g_files_sent.fetch_add(1);
      return Outcome::kDone;
    case RESP_USE_UDP:
      return send_blocks(conn, opts, item, resp.file_id) ? Outcome::kDone
                                                         : Outcome::kEndConnection;
    case RESP_ERROR:
      errorf("[thread] Server error for %s\n", item.name.c_str());
      return Outcome::kFileFailed;
    case RESP_USE_TCP:
      // The server now takes the next bytes as this file's contents; anything further
      // written on this connection would be stored as such, so the connection ends here.
      errorf("[thread] Expected RESP_USE_UDP, got %u for %s\n", resp.code, item.name.c_str());
      return Outcome::kEndConnection;
    default:
      // A code we do not know leaves the server's state unknown: nothing more can follow.
      errorf("[thread] Expected RESP_USE_UDP, got %u for %s\n", resp.code, item.name.c_str());
      return Outcome::kEndConnection;
  }
}

}  // namespace korrin
