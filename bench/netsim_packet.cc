#include "netsim_packet.h"

#include <algorithm>
#include <cstring>

namespace netsim {

namespace {

constexpr uint8_t TCP_FIN = 0x01, TCP_PSH = 0x08, TCP_ACK = 0x10, TCP_CWR = 0x80;

uint32_t get32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  put16(p, uint16_t(v >> 16));
  put16(p + 2, uint16_t(v));
}

// Ones' complement sum of big-endian 16-bit words, folded to 16 bits, not complemented.
uint16_t fold_sum(const uint8_t* buf, size_t len, uint32_t sum) {
  for (size_t i = 0; i + 1 < len; i += 2) sum += get16(buf + i);
  if (len & 1) sum += uint32_t(buf[len - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

// The partial TCP checksum of a packet with headers `ip`: the folded pseudo-header sum of
// source, destination, protocol and TCP length, not complemented.
uint16_t pseudo_sum(const uint8_t* ip, size_t tcp_len) {
  return fold_sum(ip + 12, 8, 6 + uint32_t(tcp_len));
}

}  // namespace

bool tcp4_layout(const uint8_t* buf, size_t len, Tcp4Layout* out) {
  // A fragment (more fragments, or an offset) has no TCP header of its own where it seems to.
  if (len < 20 || buf[0] >> 4 != 4 || buf[9] != 6 || (get16(buf + 6) & 0x3FFF) != 0) return false;
  size_t ip = size_t(buf[0] & 0x0F) * 4;
  if (ip < 20 || ip + 20 > len) return false;
  size_t tcp = size_t(buf[ip + 12] >> 4) * 4;
  if (tcp < 20 || ip + tcp > len) return false;
  *out = Tcp4Layout{ip, ip + tcp, len - ip - tcp};
  return true;
}

uint16_t internet_checksum(const uint8_t* buf, size_t len) {
  return uint16_t(~fold_sum(buf, len, 0));
}

size_t tcp4_segment(const uint8_t* pkt, const Tcp4Layout& l, size_t mss, size_t index,
                    uint8_t* out) {
  size_t offset = index * mss;
  size_t len = std::min(mss, l.payload - offset);
  bool first = index == 0;
  bool last = offset + len >= l.payload;
  std::memcpy(out, pkt, l.headers);
  std::memcpy(out + l.headers, pkt + l.headers + offset, len);

  uint8_t* ip = out;
  put16(ip + 2, uint16_t(l.headers + len));
  put16(ip + 4, uint16_t(get16(pkt + 4) + index));
  put16(ip + 10, 0);
  put16(ip + 10, internet_checksum(ip, l.ip_header));

  uint8_t* tcp = out + l.ip_header;
  put32(tcp + 4, get32(pkt + l.ip_header + 4) + uint32_t(offset));
  if (!last) tcp[13] &= uint8_t(~(TCP_FIN | TCP_PSH));
  if (!first) tcp[13] &= uint8_t(~TCP_CWR);
  put16(tcp + 16, pseudo_sum(ip, l.headers - l.ip_header + len));
  return l.headers + len;
}

bool tcp4_can_join(const uint8_t* first, const Tcp4Layout& fl, size_t joined,
                   const uint8_t* next, const Tcp4Layout& nl) {
  if (nl.ip_header != fl.ip_header || nl.headers != fl.headers) return false;
  size_t mss = fl.payload;
  if (mss == 0 || joined % mss != 0 || nl.payload == 0 || nl.payload > mss) return false;
  if (fl.headers + joined + nl.payload > MAX_JOINED) return false;
  if (tcp4_flags(first, fl) != TCP_ACK) return false;
  if ((tcp4_flags(next, nl) & ~(TCP_PSH | TCP_FIN)) != TCP_ACK) return false;
  // IP: version, header length, TOS must match; length, id and checksum differ; then flags
  // and fragment offset, TTL, protocol; checksum differs; addresses and options must match.
  if (first[0] != next[0] || first[1] != next[1]) return false;
  if (std::memcmp(first + 6, next + 6, 4) != 0) return false;
  if (std::memcmp(first + 12, next + 12, fl.ip_header - 12) != 0) return false;
  const uint8_t* ft = first + fl.ip_header;
  const uint8_t* nt = next + nl.ip_header;
  if (std::memcmp(ft, nt, 4) != 0) return false;  // ports
  if (get32(nt + 4) != get32(ft + 4) + uint32_t(joined)) return false;
  // Ack, header length, window, urgent pointer and options must match; flags and checksum
  // are checked above or differ.
  if (std::memcmp(ft + 8, nt + 8, 5) != 0 || std::memcmp(ft + 14, nt + 14, 2) != 0) return false;
  return std::memcmp(ft + 18, nt + 18, fl.headers - fl.ip_header - 18) == 0;
}

void tcp4_join_headers(const uint8_t* first, const Tcp4Layout& l, size_t payload,
                       uint8_t last_flags, uint8_t* out) {
  std::memcpy(out, first, l.headers);
  put16(out + 2, uint16_t(l.headers + payload));
  put16(out + 10, 0);
  put16(out + 10, internet_checksum(out, l.ip_header));
  uint8_t* tcp = out + l.ip_header;
  tcp[13] = uint8_t(tcp[13] | (last_flags & (TCP_PSH | TCP_FIN)));
  put16(tcp + 16, pseudo_sum(out, l.headers - l.ip_header + payload));
}

}  // namespace netsim
