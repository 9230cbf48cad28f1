// Helpers shared by the UDP data channel's tests: sockets bound to loopback, bounded reads, and
// the datagrams and ACKs a scripted peer sends.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <vector>

#include "client/udp_sender.h"
#include "client/worker.h"
#include "common/checksum.h"
#include "common/net_address.h"
#include "common/udp_ack.h"
#include "common/wire.h"
#include "server/received_blocks.h"
#include "server/udp_receiver.h"
#include "server/udp_setup.h"
#include "test_util.h"


namespace korrin::udp_test {

inline constexpr uint64_t SESSION = 0x8877665544332211ull;
inline constexpr int WAIT_MS = 5000;  // bound of every wait for the peer in the scripted tests

// A UDP socket bound to a port of `host` (a numeric address) that the system chooses.
struct UdpSock {
  UniqueFd fd;
  NetAddress addr;
  explicit UdpSock(const char* host = "127.0.0.1") {
    EXPECT_TRUE(parse_numeric_address(host, 0, &addr)) << host;
    fd.reset(socket(addr.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    EXPECT_EQ(bind(fd.get(), addr.get(), addr.len), 0) << host;
    addr.len = sizeof addr.storage;
    getsockname(fd.get(), addr.get(), &addr.len);
  }
  uint16_t port() const { return uint16_t(addr.port()); }
  void send_to(const std::vector<uint8_t>& bytes, const NetAddress& to) const {
    ASSERT_EQ(sendto(fd.get(), bytes.data(), bytes.size(), 0, to.get(), to.len),
              ssize_t(bytes.size()));
  }
  // Next datagram, or nothing within `ms`.
  std::optional<std::vector<uint8_t>> recv(int ms = WAIT_MS) const {
    pollfd p{fd.get(), POLLIN, 0};
    if (poll(&p, 1, ms) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(65536);
    ssize_t n = ::recv(fd.get(), buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(size_t(n));
    return buf;
  }
};

inline NetAddress loopback(uint16_t port) {
  NetAddress a;
  parse_numeric_address("127.0.0.1", port, &a);
  return a;
}

// Reads exactly n bytes within WAIT_MS; false on time-out or end of stream.
inline bool read_within(int fd, void* buf, size_t n) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(WAIT_MS);
  size_t got = 0;
  while (got < n) {
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(
                       deadline - std::chrono::steady_clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

template <typename T>
void write_record(int fd, const T& rec) {
  ASSERT_EQ(writen(fd, &rec, sizeof rec), int64_t(sizeof rec));
}

inline std::vector<uint8_t> data_datagram(uint64_t session, uint32_t file_id, uint32_t index,
                                   const std::string& payload, uint64_t offset,
                                   uint32_t flags = 0) {
  DataHeader h{MAGIC_UDP_DATA, session, file_id, index, offset, uint32_t(payload.size()),
               index, flags};
  std::vector<uint8_t> d(sizeof h + payload.size());
  memcpy(d.data(), &h, sizeof h);
  memcpy(d.data() + sizeof h, payload.data(), payload.size());
  return d;
}

inline DataHeader header_of(const std::vector<uint8_t>& d) {
  DataHeader h{};
  EXPECT_GE(d.size(), sizeof h);
  if (d.size() >= sizeof h) memcpy(&h, d.data(), sizeof h);
  return h;
}

inline UdpAck make_ack(uint32_t file_id, int32_t cumulative, std::vector<uint32_t> bits = {},
                uint64_t session = SESSION) {
  UdpAck a{};
  a.magic = MAGIC_UDP_ACK;
  a.session_id = session;
  a.file_id = file_id;
  a.cumulative = cumulative;
  for (uint32_t b : bits) a.bitmap[b / 32] |= 1u << (b % 32);
  return a;
}

inline std::vector<uint32_t> range(uint32_t from, uint32_t to) {  // [from, to)
  std::vector<uint32_t> v;
  for (uint32_t i = from; i < to; ++i) v.push_back(i);
  return v;
}

// The sender's record after ACKs named exactly `set`: its leading run as the base, the rest
// (all below 128, as only a bitmap can name them) as bits.
inline AckedBlocks acked_of(std::vector<uint32_t> set) {
  std::sort(set.begin(), set.end());
  AckedBlocks a;
  for (uint32_t i : set) {
    if (i == a.base) {
      ++a.base;
    } else {
      EXPECT_LT(i, UDP_ACK_BITMAP_BLOCKS);
      a.low[i / 32] |= 1u << (i % 32);
    }
  }
  return a;
}


}  // namespace korrin::udp_test
