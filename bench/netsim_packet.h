// Packet surgery for netsim_router: its TUN devices take TCP and UDP segmentation offload, so
// the sending stack hands over one large TCP/IPv4 packet (or one UDP/IPv4 packet of many
// datagrams) where a NIC would be given one too (one read instead of forty), and the router
// cuts it into the 1500-byte packets that travel the emulated wire, as the NIC would. On the
// receiving side it joins consecutive segments of a flow that leave the wire together back
// into one large packet, as a NIC's receive offload (GRO) does, so that the receiving stack
// handles one packet instead of forty. Pure functions on byte buffers; thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>

namespace netsim {

// The header a TUN device with IFF_VNET_HDR puts before every packet (struct virtio_net_hdr;
// little-endian fields, which is this machine's order).
struct VnetHeader {
  uint8_t flags;
  uint8_t gso_type;
  uint16_t hdr_len;
  uint16_t gso_size;
  uint16_t csum_start;
  uint16_t csum_offset;
};
static_assert(sizeof(VnetHeader) == 10);

inline constexpr uint8_t VNET_NEEDS_CSUM = 1;  // the checksum at csum_start+csum_offset is partial
inline constexpr uint8_t VNET_GSO_NONE = 0;
inline constexpr uint8_t VNET_GSO_TCPV4 = 1;
// Datagrams of one UDP flow, each gso_size payload bytes (the last may be shorter), under one
// IP and UDP header (VIRTIO_NET_HDR_GSO_UDP_L4).
inline constexpr uint8_t VNET_GSO_UDP_L4 = 5;
// Where the UDP checksum lies in the UDP header (csum_offset for a partial one).
inline constexpr uint16_t UDP_CHECKSUM_OFFSET = 6;

// Joined packets stay below the largest IP packet.
inline constexpr size_t MAX_JOINED = 65535;

// Where the parts of a TCP/IPv4 packet are.
struct Tcp4Layout {
  size_t ip_header;  // bytes of IP header (options included)
  size_t headers;    // bytes of IP and TCP headers together
  size_t payload;    // TCP payload bytes after them
};

// Finds the layout of the TCP/IPv4 packet in buf[0, len). Returns false when it is not one (a
// fragment is not), or when its header lengths do not fit in len: the kernel built the packet, but a bad length must
// not let the router read or write past its buffers.
bool tcp4_layout(const uint8_t* buf, size_t len, Tcp4Layout* out);

// The Internet checksum (RFC 1071) of buf[0, len), complemented: the value a header stores,
// most significant byte first.
uint16_t internet_checksum(const uint8_t* buf, size_t len);

// Writes segment `index` of the large TCP/IPv4 packet `pkt` (laid out as `l`) into `out`:
// the headers with this segment's IP length, IP id (the first one's plus index), IP header
// checksum, sequence number and flags (FIN and PSH only on the last segment, CWR only on the
// first), then payload bytes [index * mss, index * mss + mss) of the packet. The TCP checksum
// is left partial (the pseudo-header sum), for the receiving device to treat as offloaded: its
// position is l.ip_header + 16. `out` needs l.headers + mss bytes. Returns the segment's length.
// Callers keep index < segment_count(l, mss).
size_t tcp4_segment(const uint8_t* pkt, const Tcp4Layout& l, size_t mss, size_t index,
                    uint8_t* out);

// Whether segment `next` (laid out as `nl`) can be joined after the segments joined so far,
// which start with `first` (laid out as `fl`) and hold `joined` payload bytes: the same flow
// (addresses, ports), the next sequence number, the same IP and TCP header bytes otherwise
// (ack, window, options such as timestamps: as a receive offload demands), only ACK set in
// the first (PSH or FIN may end the run in `next`), every segment so far a full one of the
// first's size and `next` no longer, and the sum below MAX_JOINED.
bool tcp4_can_join(const uint8_t* first, const Tcp4Layout& fl, size_t joined,
                   const uint8_t* next, const Tcp4Layout& nl);

// Writes the headers of the large packet made of segments that start with `first` and carry
// `payload` bytes in all: the first's headers with the total IP length, a new IP header
// checksum, the last segment's PSH and FIN, and a partial TCP checksum at l.ip_header + 16.
// `out` needs l.headers bytes; the payloads follow it in order.
void tcp4_join_headers(const uint8_t* first, const Tcp4Layout& l, size_t payload,
                       uint8_t last_flags, uint8_t* out);

// Where the parts of a UDP/IPv4 packet are: `headers` is the IP header and the 8-byte UDP
// header; `payload` the bytes after them (many datagrams' worth in an offloaded packet).
using Udp4Layout = Tcp4Layout;

// Finds the layout of the UDP/IPv4 packet in buf[0, len). Returns false when it is not one (a
// fragment is not) or its IP header does not fit in len with a UDP header after it.
bool udp4_layout(const uint8_t* buf, size_t len, Udp4Layout* out);

// Writes datagram `index` of the offloaded UDP/IPv4 packet `pkt` (laid out as `l`, datagrams of
// `size` payload bytes) into `out`: the headers with this datagram's IP length, IP id (the
// first one's plus index), IP header checksum and UDP length, then payload bytes
// [index * size, index * size + size). The UDP checksum is left partial (the pseudo-header
// sum) at l.ip_header + 6. `out` needs l.headers + size bytes. Returns the datagram's length.
// Callers keep index < segment_count(l, size).
size_t udp4_segment(const uint8_t* pkt, const Udp4Layout& l, size_t size, size_t index,
                    uint8_t* out);

// Whether datagram `next` (laid out as `nl`) can be joined after the datagrams joined so far,
// which start with `first` (laid out as `fl`) and hold `joined` payload bytes: the same flow
// (addresses, ports) and IP header bytes but for length, id and checksum, every datagram so far
// a full one of the first's size and `next` not empty and no longer, and the sum below
// MAX_JOINED. What a receive offload for UDP demands.
bool udp4_can_join(const uint8_t* first, const Udp4Layout& fl, size_t joined,
                   const uint8_t* next, const Udp4Layout& nl);

// Writes the headers of the offloaded packet made of datagrams that start with `first` and
// carry `payload` bytes in all: the first's headers with the total IP and UDP lengths, a new
// IP header checksum and a partial UDP checksum. `out` needs l.headers bytes.
void udp4_join_headers(const uint8_t* first, const Udp4Layout& l, size_t payload,
                       uint8_t* out);

// The TCP flags byte of a TCP/IPv4 packet laid out as `l`.
inline uint8_t tcp4_flags(const uint8_t* pkt, const Tcp4Layout& l) {
  return pkt[l.ip_header + 13];
}

// Segments a payload of l.payload bytes makes at mss bytes each; 1 when it is empty.
inline size_t segment_count(const Tcp4Layout& l, size_t mss) {
  return l.payload == 0 ? 1 : (l.payload + mss - 1) / mss;
}

}  // namespace netsim
