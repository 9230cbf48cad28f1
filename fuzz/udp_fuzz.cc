// The UDP data channel with arbitrary input: (1) building an ACK from stored-block flags and
// applying ACKs to acknowledged-block flags, checked against their rules; (2) the server's
// receive loop for one file, fed datagrams over loopback UDP (from the channel's peer or from
// a stranger) and control bytes over the TCP-side stream.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "common/udp_ack.h"
#include "common/wire.h"
#include "fuzz/fuzz_util.h"
#include "server/udp_receiver.h"
#include "server/udp_setup.h"

namespace {

using korrin::fuzz::fail;

constexpr uint64_t kSession = 0x1122334455667788ull;
constexpr uint32_t kFileId = 7;
constexpr uint32_t kMaxBlocks = 300;  // beyond the 128 blocks an ACK bitmap can name
constexpr size_t kMaxDatagrams = 64;

bool bit_of(const korrin::UdpAck& ack, uint32_t i) { return (ack.bitmap[i / 32] >> (i % 32)) & 1u; }

uint32_t leading_set(const std::vector<uint8_t>& v) {
  uint32_t i = 0;
  while (i < v.size() && v[i]) ++i;
  return i;
}

std::vector<uint8_t> consume_flags(FuzzedDataProvider* in, uint32_t n) {
  std::vector<uint8_t> bytes = in->ConsumeBytes<uint8_t>((n + 7) / 8);
  std::vector<uint8_t> flags(n, 0);
  for (uint32_t i = 0; i < n && i / 8 < bytes.size(); ++i) flags[i] = (bytes[i / 8] >> (i % 8)) & 1;
  return flags;
}

void check_ack_rules(FuzzedDataProvider* in, uint32_t n) {
  std::vector<uint8_t> stored = consume_flags(in, n);
  korrin::UdpAck built = korrin::build_udp_ack(kSession, kFileId, stored.data(), n);
  uint32_t lowest = leading_set(stored);
  if (built.magic != korrin::MAGIC_UDP_ACK || built.session_id != kSession ||
      built.file_id != kFileId || built.cumulative != int32_t(lowest) - 1) {
    fail("built ACK header or cumulative index");
  }
  for (uint32_t i = 0; i < korrin::UDP_ACK_BITMAP_BLOCKS; ++i) {
    if (bit_of(built, i) != (i < n && stored[i])) fail("built ACK bitmap");
  }
  korrin::UdpAck from = korrin::build_udp_ack_from(kSession, kFileId, stored.data(), n, lowest);
  if (memcmp(&from, &built, sizeof from) != 0) fail("build_udp_ack_from differs");

  // An arbitrary ACK applied to arbitrary acknowledged flags.
  std::vector<uint8_t> acked = consume_flags(in, n);
  uint32_t prefix = in->ConsumeIntegralInRange<uint32_t>(0, leading_set(acked));
  korrin::UdpAck ack{};
  std::vector<uint8_t> raw = in->ConsumeBytes<uint8_t>(sizeof ack);
  if (!raw.empty()) memcpy(&ack, raw.data(), raw.size());
  std::vector<uint8_t> before = acked;
  uint32_t newly = korrin::apply_udp_ack(ack, acked.data(), n, &prefix);
  uint32_t changed = 0;
  for (uint32_t i = 0; i < n; ++i) {
    bool named = (ack.cumulative >= 0 && i <= uint32_t(ack.cumulative)) ||
                 (i < korrin::UDP_ACK_BITMAP_BLOCKS && bit_of(ack, i));
    if (before[i] && !acked[i]) fail("acknowledgement withdrawn");
    if (acked[i] != (before[i] || named)) fail("applied ACK marks the wrong blocks");
    changed += !before[i] && acked[i];
  }
  if (newly != changed) fail("count of newly acknowledged blocks");
  if (prefix != leading_set(acked)) fail("prefix not advanced to the first gap");

  // The server's ACK applied at the sender acknowledges stored blocks only.
  std::vector<uint8_t> fresh(n, 0);
  uint32_t p = 0;
  korrin::apply_udp_ack(built, fresh.data(), n, &p);
  for (uint32_t i = 0; i < n; ++i) {
    if (fresh[i] && !stored[i]) fail("sender acknowledged a block the server does not have");
    if (stored[i] && (i < lowest || i < korrin::UDP_ACK_BITMAP_BLOCKS) && !fresh[i]) {
      fail("stored block named by the ACK left unacknowledged");
    }
  }
}

korrin::UniqueFd udp_socket_on_loopback(sockaddr_in* addr) {
  korrin::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) fail("udp socket");
  *addr = sockaddr_in{};
  addr->sin_family = AF_INET;
  addr->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof *addr;
  if (bind(s.get(), reinterpret_cast<sockaddr*>(addr), len) != 0 ||
      getsockname(s.get(), reinterpret_cast<sockaddr*>(addr), &len) != 0) {
    fail("udp bind");
  }
  return s;
}

// One datagram from the input: mostly well formed with fields the input picks, so that the
// loop's later states are reached; sometimes raw bytes.
std::vector<uint8_t> consume_datagram(FuzzedDataProvider* in, uint32_t n, bool* from_peer) {
  *from_peer = in->ConsumeProbability<float>() < 0.9f;
  if (in->ConsumeProbability<float>() < 0.1f) {
    return in->ConsumeBytes<uint8_t>(in->ConsumeIntegralInRange<size_t>(0, korrin::UDP_MAX_DATAGRAM + 8));
  }
  korrin::DataHeader h{};
  h.magic = in->ConsumeProbability<float>() < 0.95f ? korrin::MAGIC_UDP_DATA : in->ConsumeIntegral<uint32_t>();
  h.session_id = in->ConsumeProbability<float>() < 0.95f ? kSession : in->ConsumeIntegral<uint64_t>();
  h.file_id = in->ConsumeProbability<float>() < 0.95f ? kFileId : in->ConsumeIntegral<uint32_t>();
  h.block_index = in->ConsumeIntegralInRange<uint32_t>(0, n + 1);
  h.offset = in->ConsumeProbability<float>() < 0.9f ? uint64_t(h.block_index) * korrin::UDP_BLOCK_SIZE
                                                  : in->ConsumeIntegral<uint64_t>();
  uint32_t payload = in->ConsumeIntegralInRange<uint32_t>(0, korrin::UDP_BLOCK_SIZE);
  h.length = in->ConsumeProbability<float>() < 0.9f ? payload : in->ConsumeIntegral<uint32_t>();
  h.sequence = h.block_index;
  h.flags = in->ConsumeIntegralInRange<uint32_t>(0, 3);
  std::vector<uint8_t> d(sizeof h + payload, uint8_t(h.block_index));
  memcpy(d.data(), &h, sizeof h);
  return d;
}

void run_receive_loop(FuzzedDataProvider* in, uint32_t n) {
  sockaddr_in server_addr, peer_addr, stranger_addr;
  korrin::UdpChannel ch;
  ch.sock = udp_socket_on_loopback(&server_addr);
  int big = korrin::SOCKET_BUFFER_SIZE;
  setsockopt(ch.sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ch.session_id = kSession;
  korrin::UniqueFd peer = udp_socket_on_loopback(&peer_addr);
  korrin::UniqueFd stranger = udp_socket_on_loopback(&stranger_addr);
  ch.peer = peer_addr;

  size_t count = in->ConsumeIntegralInRange<size_t>(0, kMaxDatagrams);
  for (size_t i = 0; i < count && in->remaining_bytes() > 0; ++i) {
    bool from_peer = true;
    std::vector<uint8_t> d = consume_datagram(in, n, &from_peer);
    sendto(from_peer ? peer.get() : stranger.get(), d.data(), d.size(), 0,
           reinterpret_cast<sockaddr*>(&server_addr), sizeof server_addr);
  }
  std::vector<uint8_t> control = in->ConsumeRemainingBytes<uint8_t>();

  korrin::UniqueFd file(memfd_create("udp-fuzz", MFD_CLOEXEC));
  if (!file.valid()) fail("memfd_create");
  korrin::UdpTransfer t;
  t.file_id = kFileId;
  t.fd = file.get();
  t.block_count = n;
  t.received.assign(n, 0);

  korrin::UniqueFd tcp, client;
  korrin::fuzz::make_pair(&tcp, &client);
  int udp_fd = ch.sock.get();
  // The control bytes go at once; the stream is closed only once the queued datagrams have
  // been taken, so that they are all seen before the loop meets the end of the stream.
  std::thread writer([&] {
    size_t done = 0;
    while (done < control.size()) {
      ssize_t w = send(client.get(), control.data() + done, control.size() - done, MSG_NOSIGNAL);
      if (w <= 0) break;
      done += size_t(w);
    }
    for (int i = 0; i < 500; ++i) {
      pollfd p{udp_fd, POLLIN, 0};
      if (poll(&p, 1, 0) == 0) break;
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    shutdown(client.get(), SHUT_WR);
  });
  std::thread reader([&] {
    char buf[65536];
    while (read(client.get(), buf, sizeof buf) > 0) {
    }
  });
  int rc = korrin::receive_file_udp_loop(tcp.get(), ch, &t);
  tcp.reset();
  writer.join();
  reader.join();
  if (rc == 0) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!t.received[i]) fail("loop reported a complete file with a block missing");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, kMaxBlocks);
  bool loop = in.ConsumeBool();
  int fds_before = korrin::fuzz::count_fds();
  if (loop) {
    run_receive_loop(&in, n);
  } else {
    check_ack_rules(&in, n);
  }
  if (korrin::fuzz::count_fds() != fds_before) fail("descriptor count changed");
  return 0;
}
