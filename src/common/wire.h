// Everything that travels between client and server: magics, response codes, the packed
// records of the TCP control channel, the batch stream and the UDP data channel, and the
// limits both sides hold the peer to.
//
// All integers travel little-endian, which is the host order of every machine we build for
// (checked below), so a record is filled in host order and copied to or from the wire with
// memcpy: never cast a pointer onto a receive buffer.
#pragma once

#include <limits.h>

#include <bit>
#include <cstddef>
#include <cstdint>

namespace korrin {

static_assert(std::endian::native == std::endian::little,
              "the wire format is little-endian and records are copied as they lie in memory");

// Builds a magic from four letters read as a big-endian number: on the wire (little-endian)
// the letters appear in reverse order.
constexpr uint32_t make_magic(char a, char b, char c, char d) {
  return (uint32_t(uint8_t(a)) << 24) | (uint32_t(uint8_t(b)) << 16) |
         (uint32_t(uint8_t(c)) << 8) | uint32_t(uint8_t(d));
}

// Command magics on the TCP connection; MAGIC_SYNC and MAGIC_RAW double as the connection mode.
inline constexpr uint32_t MAGIC_SYNC = make_magic('S', 'Y', 'N', 'C');         // 0x53594E43
inline constexpr uint32_t MAGIC_RAW = make_magic('\0', 'R', 'A', 'W');         // 0x00524157
inline constexpr uint32_t MAGIC_BATCH = make_magic('B', 'A', 'T', 'C');        // 0x42415443
inline constexpr uint32_t MAGIC_DONE = make_magic('D', 'O', 'N', 'E');         // 0x444F4E45
inline constexpr uint32_t MAGIC_UDP_REQUEST = make_magic('U', 'D', 'P', 'R');  // 0x55445052
// UDP data channel.
inline constexpr uint32_t MAGIC_UDP_KNOCK = make_magic('U', 'D', 'P', 'K');  // 0x5544504B
inline constexpr uint32_t MAGIC_UDP_DATA = make_magic('U', 'D', 'P', 'D');   // 0x55445044
inline constexpr uint32_t MAGIC_UDP_ACK = make_magic('U', 'D', 'P', 'A');    // 0x55445041
inline constexpr uint32_t MAGIC_VERIFY = make_magic('V', 'E', 'R', 'Y');     // 0x56455259

// Response codes: every answer of the server is, or begins with, one of these.
inline constexpr uint32_t RESP_ERROR = 0;
inline constexpr uint32_t RESP_USE_TCP = 1;
inline constexpr uint32_t RESP_SKIP = 2;
inline constexpr uint32_t RESP_OK = 3;
inline constexpr uint32_t RESP_USE_UDP = 4;

inline constexpr int DEFAULT_PORT = 8082;
inline constexpr int MAX_CONNECTIONS = 16;
// Files per batch: the server refuses a larger count, so it also bounds the descriptors a
// client worker holds open at once.
inline constexpr uint32_t BATCH_MAX_FILES = 64;
// Longest relative name the client sends and a SYNC header may carry; with a 1023-byte
// destination the joined target path still fits PATH_BUF_SIZE (io.h).
inline constexpr uint32_t MAX_NAME_LEN = 1023;
inline constexpr uint32_t MAX_DEST_LEN = 1023;
// Longest name in a batch's file record that the receiver reads into memory (a stack
// buffer): no path the system can open is longer. A longer name is refused unread: its bytes
// and the file's payload are consumed in fixed-size chunks and dropped, so a hostile name_len
// costs no allocation and the batch stays in step. A name up to this length is read, then
// stored only if it passes the name checks and the joined target fits PATH_BUF_SIZE (io.h):
// unlike a SYNC header, a batch may carry a name above MAX_NAME_LEN.
inline constexpr uint32_t MAX_BATCH_NAME_LEN = PATH_MAX - 1;  // 4095 on Linux

inline constexpr uint32_t UDP_BLOCK_SIZE = 1400;  // payload per datagram, below a 1500 MTU
inline constexpr uint32_t UDP_MAX_RETRIES = 4;    // so a block is sent at most 5 times
// The receiver writes an ACK after storing the lowest missing block, or after this many blocks
// stored since its previous ACK: a sender that sends each run of this many blocks highest
// first gets one ACK per run.
inline constexpr uint32_t UDP_ACK_EVERY_BLOCKS = 10;
// Blocks the receiver tracks past its lowest missing one; a block further ahead is dropped like
// a lost datagram, so no sender's window may reach beyond it.
inline constexpr uint32_t UDP_RECEIVER_WINDOW_BLOCKS = 1u << 20;
inline constexpr size_t UDP_HEADER_SIZE = 40;
inline constexpr size_t UDP_MAX_DATAGRAM = UDP_HEADER_SIZE + UDP_BLOCK_SIZE;
inline constexpr uint32_t UDP_ACK_BITMAP_BLOCKS = 128;  // blocks the ACK bitmap can name
inline constexpr uint32_t UDP_DATA_FLAG_RETRANSMIT = 1;
inline constexpr uint32_t UDP_DATA_FLAG_LAST = 2;

#pragma pack(push, 1)

// First 8 bytes of every connection, client to server.
struct ConnOptions {
  uint32_t mode;      // MAGIC_RAW, else sync
  uint32_t compress;  // non-zero: the client compresses
};
static_assert(sizeof(ConnOptions) == 8);

// Per-file metadata: follows MAGIC_SYNC in a SYNC header and opens every file of a batch.
struct FileRecord {
  uint32_t reserved;
  uint32_t name_len;
  uint64_t file_size;  // uncompressed size
  uint32_t mode;       // only the nine permission bits are used by the server
  uint64_t checksum;   // quick checksum; 0 in raw mode
  uint32_t compressed; // 1: the batch payload is an LZ4 block (when comp_size != 0)
  uint64_t comp_size;
};
static_assert(sizeof(FileRecord) == 40);

// Server's answer to a SYNC header.
struct FileResponse {
  uint32_t code;
  uint32_t file_id;  // with RESP_USE_UDP only
  uint64_t reserved;
};
static_assert(sizeof(FileResponse) == 16);

// Follows RESP_USE_UDP in the answer to MAGIC_UDP_REQUEST.
struct ChannelReply {
  uint32_t udp_port;  // host order, upper 16 bits zero
  uint64_t session_id;
};
static_assert(sizeof(ChannelReply) == 12);

// MAGIC_DONE and 36 zero bytes; the server reads only the magic.
struct DoneRecord {
  uint32_t magic;
  uint8_t zero[36];
};
static_assert(sizeof(DoneRecord) == 40);

struct BatchHeader {
  uint32_t magic;           // MAGIC_BATCH
  uint32_t count;           // files that follow, at most BATCH_MAX_FILES
  uint32_t total_name_len;  // informational, modulo 2^32
  uint64_t total_size;      // informational
};
static_assert(sizeof(BatchHeader) == 20);

struct KnockDatagram {
  uint32_t magic;  // MAGIC_UDP_KNOCK
  uint64_t session_id;
  uint8_t reserved[28];
};
static_assert(sizeof(KnockDatagram) == 40);
// A knock is valid once its magic and session id are there; the reserved bytes are not read.
inline constexpr size_t UDP_KNOCK_MIN_SIZE = 12;

struct DataHeader {
  uint32_t magic;  // MAGIC_UDP_DATA
  uint64_t session_id;
  uint32_t file_id;
  uint32_t block_index;
  uint64_t offset;  // UDP_BLOCK_SIZE * block_index
  uint32_t length;  // payload bytes after the header
  uint32_t sequence;
  uint32_t flags;   // UDP_DATA_FLAG_*
};
static_assert(sizeof(DataHeader) == UDP_HEADER_SIZE);

struct UdpAck {
  uint32_t magic;  // MAGIC_UDP_ACK
  uint64_t session_id;
  uint32_t file_id;
  int32_t cumulative;  // highest h with blocks 0..h stored; -1 when block 0 is missing
  uint32_t bitmap[4];  // bit b of word w: block 32*w+b stored (blocks below 128 only)
};
static_assert(sizeof(UdpAck) == 36);

struct VerifyQuery {
  uint32_t magic;  // MAGIC_VERIFY
  uint32_t file_id;
};
static_assert(sizeof(VerifyQuery) == 8);

#pragma pack(pop)

// Number of UDP blocks of a file of `size` bytes, as 64-bit arithmetic; callers check it
// against UINT32_MAX before storing it in a 32-bit count.
constexpr uint64_t udp_block_count(uint64_t size) {
  return (size + UDP_BLOCK_SIZE - 1) / UDP_BLOCK_SIZE;
}

}  // namespace korrin
