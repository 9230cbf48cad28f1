// The UDP data channel with arbitrary input: (1) the receiver's record of stored blocks under
// arbitrary marks and window sizes, the ACK built from it, and ACKs applied to the sender's
// record, each checked against one flag per block and the rules; (2) the server's receive loop
// for one file, fed datagrams over loopback UDP (from the channel's peer or from a stranger)
// and control bytes over the TCP-side stream, with the file it writes checked block by block,
// and (CAP_UDP) the trailer read from what the loop left of the stream;
// (3) the channel's setup over a loopback TCP connection, fed datagrams before the knock from
// the client's host and from another one, which must take exactly the first valid knock.
//
// The input's last byte picks which (its value modulo 3). For (3) the rest is a list of
// datagrams, each a flags byte, a length byte and that many bytes (see run_knock_wait), so
// that seeds are easy to write by hand (fuzz/make_corpus.cc).
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "common/content_hash.h"
#include "common/io.h"
#include "common/udp_ack.h"
#include "common/wire.h"
#include "fuzz/fuzz_util.h"
#include "server/payload_reader.h"
#include "server/received_blocks.h"
#include "server/sync_receiver.h"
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

// Most inputs keep the default window, which holds every block of a fuzzed file; the others
// take one small enough to wrap and to refuse blocks.
uint32_t consume_window(FuzzedDataProvider* in) {
  return in->ConsumeBool() ? korrin::ReceivedBlocks::WINDOW_BLOCKS
                           : in->ConsumeIntegralInRange<uint32_t>(0, 200);
}

// The receiver's record after arbitrary marks, against a flag per block: a mark is taken
// exactly when the block is in the file, not stored yet, and less than the window past the
// lowest missing block; then every block's state, the counts and the ACK are checked.
void check_received_blocks(FuzzedDataProvider* in, uint32_t n, std::vector<uint8_t>* stored,
                           korrin::UdpAck* built) {
  uint32_t window = consume_window(in);
  korrin::ReceivedBlocks r;
  if (!r.reset(n, window)) fail("reset");
  uint64_t tracked = (uint64_t(std::min(n, std::max(window, 1u))) + 63) / 64 * 64;
  if (r.window() != (n == 0 ? 0 : tracked)) fail("window size");
  stored->assign(n, 0);
  size_t marks = in->ConsumeIntegralInRange<size_t>(0, 2 * kMaxBlocks);
  for (size_t k = 0; k < marks && in->remaining_bytes() > 0; ++k) {
    uint32_t lowest = leading_set(*stored);
    // Mostly near the lowest missing block, where a sender's window keeps them.
    uint32_t i = in->ConsumeBool() ? lowest + in->ConsumeIntegralInRange<uint32_t>(0, 255)
                                   : in->ConsumeIntegralInRange<uint32_t>(0, n + 1);
    bool want = i < n && !(*stored)[i] && i - lowest < tracked;
    if (r.mark(i) != want) fail("mark taken or refused against the window rule");
    if (want) (*stored)[i] = 1;
  }
  uint32_t lowest = leading_set(*stored);
  if (r.lowest_missing() != lowest || r.complete() != (lowest == n)) fail("lowest missing block");
  uint32_t missing = 0;
  for (uint32_t i = 0; i < n + 2; ++i) {
    bool is = i < n && (*stored)[i];
    if (r.is_stored(i) != is) fail("is_stored differs from the marks");
    missing += i < n && !is;
  }
  if (r.missing_count() != missing) fail("missing count");

  uint32_t bits[4];
  r.ack_bitmap(bits);
  *built = korrin::build_udp_ack(kSession, kFileId, r.block_count(), r.lowest_missing(), bits);
  if (built->magic != korrin::MAGIC_UDP_ACK || built->session_id != kSession ||
      built->file_id != kFileId || built->cumulative != int32_t(lowest) - 1) {
    fail("built ACK header or cumulative index");
  }
  for (uint32_t i = 0; i < korrin::UDP_ACK_BITMAP_BLOCKS; ++i) {
    if (bit_of(*built, i) != (i < n && (*stored)[i])) fail("built ACK bitmap");
  }
}

// Arbitrary ACKs applied one after the other to the sender's record, against a flag per block
// updated by the rule: blocks 0..cumulative (within the file) and the bitmap's blocks below
// 128 become acknowledged, and none stops being so.
void check_apply_rules(FuzzedDataProvider* in, uint32_t n) {
  korrin::AckedBlocks acked;
  std::vector<uint8_t> flags(n, 0);
  size_t acks = in->ConsumeIntegralInRange<size_t>(1, 4);
  for (size_t k = 0; k < acks; ++k) {
    korrin::UdpAck ack{};
    std::vector<uint8_t> raw = in->ConsumeBytes<uint8_t>(sizeof ack);
    if (!raw.empty()) memcpy(&ack, raw.data(), raw.size());
    uint32_t changed = 0;
    for (uint32_t i = 0; i < n; ++i) {
      bool named = (ack.cumulative >= 0 && i <= uint32_t(ack.cumulative)) ||
                   (i < korrin::UDP_ACK_BITMAP_BLOCKS && bit_of(ack, i));
      if (named && !flags[i]) {
        flags[i] = 1;
        ++changed;
      }
    }
    if (korrin::apply_udp_ack(ack, n, &acked) != changed) fail("count of newly acknowledged blocks");
    uint32_t total = 0;
    for (uint32_t i = 0; i < n; ++i) {
      if (acked.has(i) != (flags[i] != 0)) fail("applied ACK marks the wrong blocks");
      total += flags[i];
    }
    if (acked.count(n) != total) fail("count of acknowledged blocks");
    if (acked.base != leading_set(flags)) fail("base not advanced to the first gap");
  }
}

void check_ack_rules(FuzzedDataProvider* in, uint32_t n) {
  std::vector<uint8_t> stored;
  korrin::UdpAck built{};
  check_received_blocks(in, n, &stored, &built);
  check_apply_rules(in, n);

  // The server's ACK applied at the sender acknowledges stored blocks only.
  korrin::AckedBlocks fresh;
  korrin::apply_udp_ack(built, n, &fresh);
  uint32_t lowest = leading_set(stored);
  for (uint32_t i = 0; i < n; ++i) {
    if (fresh.has(i) && !stored[i]) fail("sender acknowledged a block the server does not have");
    if (stored[i] && (i < lowest || i < korrin::UDP_ACK_BITMAP_BLOCKS) && !fresh.has(i)) {
      fail("stored block named by the ACK left unacknowledged");
    }
  }
}

korrin::UniqueFd udp_socket_on_loopback(korrin::NetAddress* addr) {
  korrin::UniqueFd s(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!s.valid()) fail("udp socket");
  if (!korrin::parse_numeric_address("127.0.0.1", 0, addr)) fail("loopback address");
  if (bind(s.get(), addr->get(), addr->len) != 0) fail("udp bind");
  addr->len = sizeof addr->storage;
  if (getsockname(s.get(), addr->get(), &addr->len) != 0) fail("udp getsockname");
  return s;
}

// Bytes of block `index` of a file of `size` bytes in `n` blocks.
uint64_t block_length(uint64_t size, uint32_t n, uint32_t index) {
  return index + 1 < n ? korrin::UDP_BLOCK_SIZE : size - uint64_t(index) * korrin::UDP_BLOCK_SIZE;
}

// One datagram from the input: mostly well formed with fields the input picks, so that the
// loop's later states are reached; sometimes raw bytes. The payload of a well-formed one is its
// block index in every byte; *foreign is set for raw bytes that carry this file's header, whose
// payload could be stored with any content.
std::vector<uint8_t> consume_datagram(FuzzedDataProvider* in, uint32_t n, uint64_t size,
                                      bool* from_peer, bool* foreign) {
  *from_peer = in->ConsumeProbability<float>() < 0.9f;
  *foreign = false;
  if (in->ConsumeProbability<float>() < 0.1f) {
    size_t len = in->ConsumeIntegralInRange<size_t>(0, korrin::UDP_MAX_DATAGRAM + 8);
    std::vector<uint8_t> d = in->ConsumeBytes<uint8_t>(len);
    korrin::DataHeader h{};
    if (d.size() >= sizeof h) memcpy(&h, d.data(), sizeof h);
    *foreign =
        h.magic == korrin::MAGIC_UDP_DATA && h.session_id == kSession && h.file_id == kFileId;
    return d;
  }
  korrin::DataHeader h{};
  h.magic = in->ConsumeProbability<float>() < 0.95f ? korrin::MAGIC_UDP_DATA : in->ConsumeIntegral<uint32_t>();
  h.session_id = in->ConsumeProbability<float>() < 0.95f ? kSession : in->ConsumeIntegral<uint64_t>();
  h.file_id = in->ConsumeProbability<float>() < 0.95f ? kFileId : in->ConsumeIntegral<uint32_t>();
  h.block_index = in->ConsumeIntegralInRange<uint32_t>(0, n + 1);
  h.offset = in->ConsumeProbability<float>() < 0.9f ? uint64_t(h.block_index) * korrin::UDP_BLOCK_SIZE
                                                  : in->ConsumeIntegral<uint64_t>();
  // Mostly the block's own length, so that blocks are stored; else any length up to a block.
  uint32_t payload = h.block_index < n && in->ConsumeProbability<float>() < 0.8f
                         ? uint32_t(block_length(size, n, h.block_index))
                         : in->ConsumeIntegralInRange<uint32_t>(0, korrin::UDP_BLOCK_SIZE);
  h.length = in->ConsumeProbability<float>() < 0.9f ? payload : in->ConsumeIntegral<uint32_t>();
  h.sequence = h.block_index;
  h.flags = in->ConsumeIntegralInRange<uint32_t>(0, 3);
  std::vector<uint8_t> d(sizeof h + payload, uint8_t(h.block_index));
  memcpy(d.data(), &h, sizeof h);
  return d;
}

// The loop for one file of n blocks, whose last block has 1 to 1400 bytes. Beyond the loop's
// own record of stored blocks, the file is checked: never longer than announced, exactly as
// long once complete, and (unless raw bytes from the peer carried this file's header) every
// stored block's bytes at its own place.
void run_receive_loop(FuzzedDataProvider* in, uint32_t n) {
  const uint64_t size =
      n == 0 ? 0
             : uint64_t(n - 1) * korrin::UDP_BLOCK_SIZE +
                   in->ConsumeIntegralInRange<uint32_t>(1, korrin::UDP_BLOCK_SIZE);
  korrin::NetAddress server_addr, peer_addr, stranger_addr;
  korrin::UdpChannel ch;
  ch.sock = udp_socket_on_loopback(&server_addr);
  int big = korrin::SOCKET_BUFFER_SIZE;
  setsockopt(ch.sock.get(), SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  ch.session_id = kSession;
  korrin::UniqueFd peer = udp_socket_on_loopback(&peer_addr);
  korrin::UniqueFd stranger = udp_socket_on_loopback(&stranger_addr);
  ch.peer = peer_addr;

  size_t count = in->ConsumeIntegralInRange<size_t>(0, kMaxDatagrams);
  bool foreign_from_peer = false;
  for (size_t i = 0; i < count && in->remaining_bytes() > 0; ++i) {
    bool from_peer = true, foreign = false;
    std::vector<uint8_t> d = consume_datagram(in, n, size, &from_peer, &foreign);
    foreign_from_peer |= foreign && from_peer;
    sendto(from_peer ? peer.get() : stranger.get(), d.data(), d.size(), 0,
           server_addr.get(), server_addr.len);
  }
  uint32_t window = consume_window(in);
  // With CAP_UDP a complete file's trailer is read from what follows on the stream.
  const bool trailer = in->ConsumeBool();
  std::vector<uint8_t> control = in->ConsumeRemainingBytes<uint8_t>();

  korrin::UniqueFd file(memfd_create("udp-fuzz", MFD_CLOEXEC));
  if (!file.valid()) fail("memfd_create");
  korrin::UdpTransfer t;
  t.file_id = kFileId;
  t.fd = file.get();
  t.file_size = size;
  if (!t.received.reset(n, window)) fail("reset");
  // With CAP_UDP the loop hashes the content as it stores it.
  korrin::ContentHash stored_hash;
  if (trailer) t.hash = &stored_hash;

  korrin::UniqueFd tcp, client;
  korrin::test::socket_pair(&tcp, &client);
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
  int rc = korrin::receive_file_udp_loop(korrin::Stream(tcp.get()), ch, &t);
  korrin::Outcome finished = korrin::Outcome::kEndConnection;
  if (rc == 0 && trailer) {
    korrin::PayloadReader reader{korrin::Stream(tcp.get())};
    std::string reason;
    finished = korrin::finish_udp_file(reader, korrin::CAP_RESULTS | korrin::CAP_HASH |
                                                   korrin::CAP_META | korrin::CAP_UDP,
                                       size, file.get(),
                                       t.hashed_blocks == n ? &stored_hash : nullptr, &reason);
    if (finished == korrin::Outcome::kFileFailed && reason.empty()) fail("a failure without a reason");
  }
  tcp.reset();
  writer.join();
  reader.join();
  if (rc == 0) {
    for (uint32_t i = 0; i < n; ++i) {
      if (!t.received.is_stored(i)) fail("loop reported a complete file with a block missing");
    }
  }
  struct stat st {};
  if (fstat(file.get(), &st) != 0) fail("fstat");
  if (uint64_t(st.st_size) > size) fail("file longer than announced");
  if (rc == 0 && uint64_t(st.st_size) != size) fail("complete file shorter than announced");
  if (rc == 0 && trailer && !foreign_from_peer) {
    // Every block in the hash, in order, whatever order they came in.
    if (t.hashed_blocks != n) fail("complete file not wholly hashed as stored");
    std::string all(size_t(st.st_size), '\0');
    if (pread(file.get(), all.data(), all.size(), 0) != ssize_t(all.size())) fail("pread");
    uint8_t want[korrin::CONTENT_HASH_SIZE], got[korrin::CONTENT_HASH_SIZE];
    korrin::content_hash_of(all.data(), all.size(), want);
    stored_hash.digest(got);
    if (memcmp(want, got, sizeof want) != 0) fail("hash of the blocks as stored differs");
  }
  if (finished == korrin::Outcome::kDone) {
    // Accepted only under the hash of what the file holds, which the input must have carried.
    std::string all(size_t(st.st_size), '\0');
    if (pread(file.get(), all.data(), all.size(), 0) != ssize_t(all.size())) fail("pread");
    uint8_t digest[korrin::CONTENT_HASH_SIZE];
    korrin::content_hash_of(all.data(), all.size(), digest);
    if (std::search(control.begin(), control.end(), digest, digest + sizeof digest) ==
        control.end()) {
      fail("trailer accepted without the hash of the stored content");
    }
  }
  if (foreign_from_peer) return;
  std::vector<uint8_t> content(size_t(st.st_size));
  if (pread(file.get(), content.data(), content.size(), 0) != ssize_t(content.size())) {
    fail("pread");
  }
  for (uint32_t i = 0; i < n; ++i) {
    if (!t.received.is_stored(i)) continue;
    uint64_t at = uint64_t(i) * korrin::UDP_BLOCK_SIZE, len = block_length(size, n, i);
    if (at + len > content.size()) fail("stored block past the end of the file");
    for (uint64_t k = 0; k < len; ++k) {
      if (content[at + k] != uint8_t(i)) fail("stored block's bytes not at its own place");
    }
  }
}

// Flags of a datagram in the knock input. The session id is drawn afresh by every setup, so
// the input asks for it rather than guessing it.
constexpr uint8_t kFromStranger = 1;  // sent from 127.0.0.2, not the control connection's host
constexpr uint8_t kPutSessionId = 2;  // bytes 4..11 become the session id (when there)
constexpr uint8_t kPutKnockMagic = 4;  // bytes 0..3 become MAGIC_UDP_KNOCK (when there)

// One setup: a loopback TCP connection from 127.0.0.1 as its control connection, then the
// input's datagrams to the channel's port. The setup must take the first datagram from the
// client's host that is a knock (and nothing before it), or, when there is none, fail once the
// client closes the control connection; its ready code and the channel's peer must say so.
void run_knock_wait(const std::vector<uint8_t>& input) {
  korrin::NetAddress listen_addr;
  if (!korrin::parse_numeric_address("127.0.0.1", 0, &listen_addr)) fail("loopback address");
  korrin::UniqueFd listener(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid() || bind(listener.get(), listen_addr.get(), listen_addr.len) != 0 ||
      listen(listener.get(), 1) != 0) {
    fail("tcp listener");
  }
  listen_addr.len = sizeof listen_addr.storage;
  getsockname(listener.get(), listen_addr.get(), &listen_addr.len);
  korrin::UniqueFd client_tcp(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (connect(client_tcp.get(), listen_addr.get(), listen_addr.len) != 0) fail("tcp connect");
  korrin::UniqueFd server_tcp(accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (!server_tcp.valid()) fail("tcp accept");

  korrin::UdpChannel ch;
  int rc = -2;
  // An input without a knock closes its control connection, which ends the wait; one whose
  // knock is lost nonetheless fails after 5 s.
  std::thread setup([&] {
    rc = korrin::setup_udp_session(korrin::Stream(server_tcp.get()), &ch,
                                   std::chrono::milliseconds(5000));
  });
  uint32_t code = 0;
  korrin::ChannelReply reply{};
  if (korrin::readn(client_tcp.get(), &code, sizeof code) != int64_t(sizeof code) ||
      code != korrin::RESP_USE_UDP ||
      korrin::readn(client_tcp.get(), &reply, sizeof reply) != int64_t(sizeof reply)) {
    fail("channel reply");
  }
  korrin::NetAddress channel;
  korrin::parse_numeric_address("127.0.0.1", int(reply.udp_port), &channel);
  korrin::NetAddress peer_addr, stranger_addr;
  korrin::UniqueFd peer = udp_socket_on_loopback(&peer_addr);
  korrin::UniqueFd stranger(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  korrin::parse_numeric_address("127.0.0.2", 0, &stranger_addr);
  if (bind(stranger.get(), stranger_addr.get(), stranger_addr.len) != 0) fail("bind 127.0.0.2");

  bool knock_sent = false;
  size_t at = 0;
  for (size_t k = 0; k < kMaxDatagrams && at + 2 <= input.size(); ++k) {
    const uint8_t flags = input[at];
    const size_t len = std::min<size_t>(input[at + 1], input.size() - at - 2);
    std::vector<uint8_t> d(input.begin() + long(at) + 2, input.begin() + long(at + 2 + len));
    at += 2 + len;
    if ((flags & kPutKnockMagic) && d.size() >= 4) {
      memcpy(d.data(), &korrin::MAGIC_UDP_KNOCK, 4);
    }
    if ((flags & kPutSessionId) && d.size() >= 12) memcpy(d.data() + 4, &reply.session_id, 8);
    const bool from_peer = !(flags & kFromStranger);
    sendto(from_peer ? peer.get() : stranger.get(), d.data(), d.size(), 0, channel.get(),
           channel.len);
    // Nothing after the first knock from the client's host can change the outcome.
    if (from_peer && korrin::is_knock(d.data(), d.size(), reply.session_id)) {
      knock_sent = true;
      break;
    }
  }
  // Without a knock the client goes: the setup must notice and fail (well before its wait).
  if (!knock_sent) shutdown(client_tcp.get(), SHUT_WR);
  setup.join();
  server_tcp.reset();  // the ready code, if any, is all that is left on the stream
  uint32_t ready = 0;
  const bool got_ready =
      korrin::readn(client_tcp.get(), &ready, sizeof ready) == int64_t(sizeof ready);
  if (knock_sent) {
    if (rc != 0 || !got_ready || ready != korrin::RESP_OK) fail("valid knock not taken");
    if (!korrin::same_source(ch.peer, peer_addr)) fail("channel peer is not the knock's source");
    if (!ch.sock.valid() || ch.session_id != reply.session_id) fail("channel not set up");
  } else {
    if (rc != -1 || got_ready) fail("setup succeeded without a valid knock");
    if (ch.sock.valid()) fail("failed setup left a socket");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const int mode = in.ConsumeIntegralInRange<int>(0, 2);
  int fds_before = korrin::fuzz::count_fds();
  if (mode == 2) {
    run_knock_wait(in.ConsumeRemainingBytes<uint8_t>());
  } else {
    uint32_t n = in.ConsumeIntegralInRange<uint32_t>(0, kMaxBlocks);
    if (mode == 1) {
      run_receive_loop(&in, n);
    } else {
      check_ack_rules(&in, n);
    }
  }
  if (korrin::fuzz::count_fds() != fds_before) fail("descriptor count changed");
  return 0;
}
