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

constexpr uint8_t PROTO_TCP = 6, PROTO_UDP = 17;
constexpr size_t UDP_HEADER = 8;

// The partial TCP or UDP checksum of a packet with headers `ip`: the folded pseudo-header sum
// of source, destination, protocol and the TCP or UDP length, not complemented.
uint16_t pseudo_sum(const uint8_t* ip, uint8_t proto, size_t l4_len) {
  return fold_sum(ip + 12, 8, proto + uint32_t(l4_len));
}

// The IP header of a segment or joined packet: total length `total`, id `id`, a new checksum.
void set_ip_header(uint8_t* ip, size_t ip_header, size_t total, uint16_t id) {
  put16(ip + 2, uint16_t(total));
  put16(ip + 4, id);
  put16(ip + 10, 0);
  put16(ip + 10, internet_checksum(ip, ip_header));
}

// Whether two IPv4 headers of `ip_header` bytes agree in all but length, id and checksum:
// version, header length, TOS, flags and fragment offset, TTL, protocol, addresses, options.
bool same_ip_flow(const uint8_t* a, const uint8_t* b, size_t ip_header) {
  return a[0] == b[0] && a[1] == b[1] && std::memcmp(a + 6, b + 6, 4) == 0 &&
         std::memcmp(a + 12, b + 12, ip_header - 12) == 0;
}

// The IP header length of an unfragmented IPv4 packet of protocol `proto` in buf[0, len) that
// has room for `l4_min` more bytes after it, or 0.
size_t ip4_header(const uint8_t* buf, size_t len, uint8_t proto, size_t l4_min) {
  // A fragment (more fragments, or an offset) has no header of its own where it seems to.
  if (len < 20 || buf[0] >> 4 != 4 || buf[9] != proto || (get16(buf + 6) & 0x3FFF) != 0) {
    return 0;
  }
  size_t ip = size_t(buf[0] & 0x0F) * 4;
  return ip < 20 || ip + l4_min > len ? 0 : ip;
}

}  // namespace

bool tcp4_layout(const uint8_t* buf, size_t len, Tcp4Layout* out) {
  size_t ip = ip4_header(buf, len, PROTO_TCP, 20);
  if (ip == 0) return false;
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
  set_ip_header(ip, l.ip_header, l.headers + len, uint16_t(get16(pkt + 4) + index));

  uint8_t* tcp = out + l.ip_header;
  put32(tcp + 4, get32(pkt + l.ip_header + 4) + uint32_t(offset));
  if (!last) tcp[13] &= uint8_t(~(TCP_FIN | TCP_PSH));
  if (!first) tcp[13] &= uint8_t(~TCP_CWR);
  put16(tcp + 16, pseudo_sum(ip, PROTO_TCP, l.headers - l.ip_header + len));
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
  if (!same_ip_flow(first, next, fl.ip_header)) return false;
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
  set_ip_header(out, l.ip_header, l.headers + payload, get16(first + 4));
  uint8_t* tcp = out + l.ip_header;
  tcp[13] = uint8_t(tcp[13] | (last_flags & (TCP_PSH | TCP_FIN)));
  put16(tcp + 16, pseudo_sum(out, PROTO_TCP, l.headers - l.ip_header + payload));
}

bool udp4_layout(const uint8_t* buf, size_t len, Udp4Layout* out) {
  size_t ip = ip4_header(buf, len, PROTO_UDP, UDP_HEADER);
  if (ip == 0) return false;
  *out = Udp4Layout{ip, ip + UDP_HEADER, len - ip - UDP_HEADER};
  return true;
}

size_t udp4_segment(const uint8_t* pkt, const Udp4Layout& l, size_t size, size_t index,
                    uint8_t* out) {
  size_t offset = index * size;
  size_t len = std::min(size, l.payload - offset);
  std::memcpy(out, pkt, l.headers);
  std::memcpy(out + l.headers, pkt + l.headers + offset, len);
  set_ip_header(out, l.ip_header, l.headers + len, uint16_t(get16(pkt + 4) + index));
  uint8_t* udp = out + l.ip_header;
  put16(udp + 4, uint16_t(UDP_HEADER + len));
  put16(udp + UDP_CHECKSUM_OFFSET, pseudo_sum(out, PROTO_UDP, UDP_HEADER + len));
  return l.headers + len;
}

bool udp4_can_join(const uint8_t* first, const Udp4Layout& fl, size_t joined,
                   const uint8_t* next, const Udp4Layout& nl) {
  if (nl.ip_header != fl.ip_header) return false;
  size_t size = fl.payload;
  if (size == 0 || joined % size != 0 || nl.payload == 0 || nl.payload > size) return false;
  if (fl.headers + joined + nl.payload > MAX_JOINED) return false;
  if (!same_ip_flow(first, next, fl.ip_header)) return false;
  return std::memcmp(first + fl.ip_header, next + nl.ip_header, 4) == 0;  // ports
}

void udp4_join_headers(const uint8_t* first, const Udp4Layout& l, size_t payload,
                       uint8_t* out) {
  std::memcpy(out, first, l.headers);
  set_ip_header(out, l.ip_header, l.headers + payload, get16(first + 4));
  uint8_t* udp = out + l.ip_header;
  put16(udp + 4, uint16_t(UDP_HEADER + payload));
  put16(udp + UDP_CHECKSUM_OFFSET, pseudo_sum(out, PROTO_UDP, UDP_HEADER + payload));
}

}  // namespace netsim
