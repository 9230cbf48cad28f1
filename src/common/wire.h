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
#include <cstring>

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
// Extension records (docs/protocol.md, section 15). Each starts with its magic and the number
// of bytes that follow (ExtHeader), so that a reader can frame one it does not know.
inline constexpr uint32_t MAGIC_HELLO = make_magic('X', 'H', 'L', 'O');        // 0x58484C4F
inline constexpr uint32_t MAGIC_HELLO_REPLY = make_magic('X', 'H', 'L', 'A');  // 0x58484C41
inline constexpr uint32_t MAGIC_RESULT = make_magic('X', 'R', 'E', 'S');       // 0x58524553
inline constexpr uint32_t MAGIC_TRAILER = make_magic('X', 'T', 'R', 'L');      // 0x5854524C
inline constexpr uint32_t MAGIC_ENTRY = make_magic('X', 'E', 'N', 'T');        // 0x58454E54
inline constexpr uint32_t MAGIC_QUERY = make_magic('X', 'Q', 'R', 'Y');        // 0x58515259
inline constexpr uint32_t MAGIC_QUERY_REPLY = make_magic('X', 'Q', 'R', 'A');  // 0x58515241
inline constexpr uint32_t MAGIC_PRUNE = make_magic('X', 'P', 'R', 'N');        // 0x5850524E
inline constexpr uint32_t MAGIC_PRUNE_REPLY = make_magic('X', 'P', 'R', 'A');  // 0x58505241
inline constexpr uint32_t MAGIC_BIG_FILE = make_magic('X', 'B', 'I', 'G');     // 0x58424947
inline constexpr uint32_t MAGIC_SIG_REQUEST = make_magic('X', 'S', 'G', 'Q');  // 0x58534751
inline constexpr uint32_t MAGIC_SIG_REPLY = make_magic('X', 'S', 'G', 'A');    // 0x58534741
inline constexpr uint32_t MAGIC_DELTA = make_magic('X', 'D', 'L', 'T');        // 0x58444C54
inline constexpr uint32_t MAGIC_XATTRS = make_magic('X', 'X', 'A', 'T');       // 0x58584154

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

// Version of the extensions this program speaks; the greeting carries it, no other record.
inline constexpr uint32_t EXT_VERSION = 1;
// Capability bits of the greeting. A side ignores bits it does not know; the server answers
// with the bits both sides will use, and neither uses any other.
inline constexpr uint32_t CAP_RESULTS = 1;  // the server reports each entry's outcome (XRES)
inline constexpr uint32_t CAP_HASH = 2;     // batch files carry XXH3-128 of their content
inline constexpr uint32_t CAP_META = 4;     // times, modes, directories and symbolic links
inline constexpr uint32_t CAP_OWNER = 8;    // numeric owner and group (a root server only)
inline constexpr uint32_t CAP_SKIP = 16;    // the client asks which files are current (XQRY)
inline constexpr uint32_t CAP_MIRROR = 32;  // the client has what the source lacks removed (XPRN)
inline constexpr uint32_t CAP_RESUME = 64;  // large files go alone (XBIG); cut ones resume
inline constexpr uint32_t CAP_RANGES = 128;  // a large file may come in ranges on several connections
inline constexpr uint32_t CAP_ZSTD = 256;   // a large file's chunks may be zstd frames
inline constexpr uint32_t CAP_DELTA = 512;  // a changed file may travel as a delta of the copy
// With CAP_META: a file's further names travel as hard-link entries (ENTRY_HARDLINK).
inline constexpr uint32_t CAP_HARDLINK = 1024;
inline constexpr uint32_t CAP_SPARSE = 2048;  // a large file's chunk may be a hole (no bytes)
// With CAP_META: each name's extended attributes of the user namespace travel as an XXAT
// record, and the receiver makes its set of them exactly the sender's.
inline constexpr uint32_t CAP_XATTRS = 4096;
// With CAP_XATTRS (a root server only): the security and trusted namespaces and the POSIX ACLs
// (system.posix_acl_access, system.posix_acl_default) travel and are managed as well.
inline constexpr uint32_t CAP_XATTRS_SYSTEM = 8192;
// With CAP_RESULTS, CAP_HASH and CAP_META: a SYNC file sent over the UDP data channel takes an
// entry number and a result, and a trailer follows its last acknowledged block.
inline constexpr uint32_t CAP_UDP = 16384;
// A trailer follows every batch payload when either of these was agreed.
inline constexpr uint32_t CAPS_WITH_TRAILER = CAP_HASH | CAP_META;

// Outcomes of an entry in a result record.
inline constexpr uint32_t RESULT_STORED = 1;   // in place (a file: flushed and renamed)
inline constexpr uint32_t RESULT_CURRENT = 2;  // the copy was current; metadata applied
inline constexpr uint32_t RESULT_FAILED = 3;   // not stored; the reason text says why

// Verdicts of a query reply, one per file asked about.
inline constexpr uint32_t VERDICT_SEND = 1;     // the file must be sent
inline constexpr uint32_t VERDICT_CURRENT = 2;  // the copy is current; metadata applied
inline constexpr uint32_t VERDICT_PARTIAL = 3;  // send it; a cut transfer of it can resume
// With CAP_DELTA: send it; the receiver holds a regular file of partial_size bytes at the name,
// from which a delta (MAGIC_DELTA) may build it.
inline constexpr uint32_t VERDICT_DELTA = 4;
// Flags of a query.
inline constexpr uint32_t QUERY_BY_HASH = 1;  // content hashes decide, not size and time

// Kinds of an entry record.
inline constexpr uint32_t ENTRY_DIR = 1;
inline constexpr uint32_t ENTRY_LINK = 2;
// With CAP_HARDLINK: the name is made a hard link to the file at `target`, a name of the same
// tree sent as a file in the same run, whose modification time the record carries.
inline constexpr uint32_t ENTRY_HARDLINK = 3;

// Flags of a prune record (and, PRUNE_LAST only, of its reply).
inline constexpr uint32_t PRUNE_DRY_RUN = 1;  // list what would go; remove nothing
inline constexpr uint32_t PRUNE_LAST = 2;     // the directory's last record; its last reply
// What became of one entry the receiver has and the source lacks, in a prune reply.
inline constexpr uint8_t PRUNE_DELETED = 1;
inline constexpr uint8_t PRUNE_WOULD_DELETE = 2;  // a dry run
inline constexpr uint8_t PRUNE_FAILED = 3;        // kept; the reason text says why
// What that entry was.
inline constexpr uint8_t PRUNE_KIND_FILE = 1;
inline constexpr uint8_t PRUNE_KIND_DIR = 2;
inline constexpr uint8_t PRUNE_KIND_LINK = 3;
inline constexpr uint8_t PRUNE_KIND_OTHER = 4;  // a device, FIFO or socket

// Bounds on extension records, checked before anything is read into memory. A greeting may
// grow fields we do not know (they are read and dropped), but never past this.
inline constexpr uint32_t HELLO_MAX_LENGTH = 256;
// A trailer's length: at least the fields we read, at most this (later fields are dropped).
inline constexpr uint32_t TRAILER_MAX_LENGTH = 256;
// Reason text of a result; the server cuts longer text, the client refuses longer records.
inline constexpr uint32_t RESULT_REASON_MAX = 256;
// Longest link text an entry may carry: what readlink can return.
inline constexpr uint32_t MAX_LINK_TARGET_LEN = PATH_MAX - 1;
// Content of a large file sent alone (MAGIC_BIG_FILE) travels in chunks of at most this many
// bytes (1 MiB) before any compression: the receiver holds one chunk, and one decoded chunk,
// at a time. A kept partial file is offered for resuming in whole multiples of it.
inline constexpr uint32_t BIG_CHUNK_MAX = uint32_t(1) << 20;
// Names of a directory that one prune record carries, in bytes (2 per name plus the name): a
// directory with more goes in several records.
inline constexpr uint32_t PRUNE_NAMES_MAX = uint32_t(1) << 20;
// Entries of one prune reply, in bytes: the receiver writes a reply once this much is gathered
// (and at a directory's end); a reply may pass it by one entry.
inline constexpr uint32_t PRUNE_REPLY_FLUSH = uint32_t(64) << 10;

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

// The first 8 bytes of every extension record.
struct ExtHeader {
  uint32_t magic;
  uint32_t length;  // bytes that follow this header
};
static_assert(sizeof(ExtHeader) == 8);

// The greeting (MAGIC_HELLO, client to server, the first command) and its answer
// (MAGIC_HELLO_REPLY): version and capability bits.
struct HelloRecord {
  uint32_t magic;
  uint32_t length;  // 8 from us; a reader takes the fields it knows and drops the rest
  uint32_t version;
  uint32_t caps;
};
static_assert(sizeof(HelloRecord) == 16);
inline constexpr uint32_t HELLO_LENGTH = sizeof(HelloRecord) - sizeof(ExtHeader);

// Follows the payload of every batch file on a connection that agreed CAP_HASH or CAP_META.
// Fields of a capability not agreed are zero and not read.
struct FileTrailer {
  uint32_t magic;       // MAGIC_TRAILER
  uint32_t length;      // 40 from us
  uint32_t mode;        // CAP_META: the source's mode word (the server uses 07777)
  uint32_t mtime_nsec;  // CAP_META: modification time, nanoseconds part
  int64_t mtime_sec;    // CAP_META: modification time, seconds since the epoch
  uint32_t uid;         // CAP_OWNER
  uint32_t gid;         // CAP_OWNER
  uint8_t hash[16];     // CAP_HASH: XXH3-128 of the content, canonical (big-endian) form
};
static_assert(sizeof(FileTrailer) == 48);
inline constexpr uint32_t TRAILER_LENGTH = sizeof(FileTrailer) - sizeof(ExtHeader);

// Server to client with CAP_RESULTS: what became of one entry; the reason text (failures
// only, at most RESULT_REASON_MAX bytes) follows.
struct ResultRecord {
  uint32_t magic;   // MAGIC_RESULT
  uint32_t length;  // 12 + reason bytes
  uint64_t seq;     // the entry's number on the connection, from 0 (docs/protocol.md)
  uint32_t status;  // RESULT_*
};
static_assert(sizeof(ResultRecord) == 20);
inline constexpr uint32_t RESULT_FIXED_LENGTH = sizeof(ResultRecord) - sizeof(ExtHeader);

// A command with CAP_META: a directory or a symbolic link (with CAP_HARDLINK also a hard link).
// The name (name_len bytes) and, for a link, its text (target_len bytes; a hard link: the
// name of its first file, relative to the tree) follow.
struct EntryRecord {
  uint32_t magic;   // MAGIC_ENTRY
  uint32_t length;  // 36 + name_len + target_len
  uint32_t kind;    // ENTRY_DIR, ENTRY_LINK or ENTRY_HARDLINK
  uint32_t mode;    // the source's mode word (directories: the server uses 07777)
  int64_t mtime_sec;
  uint32_t mtime_nsec;
  uint32_t uid;  // CAP_OWNER
  uint32_t gid;  // CAP_OWNER
  uint32_t name_len;
  uint32_t target_len;  // 0 for a directory
};
static_assert(sizeof(EntryRecord) == 44);
inline constexpr uint32_t ENTRY_FIXED_LENGTH = sizeof(EntryRecord) - sizeof(ExtHeader);
// Bounds the bytes an entry record may announce: the longest name and link text.
inline constexpr uint32_t ENTRY_MAX_LENGTH =
    ENTRY_FIXED_LENGTH + MAX_BATCH_NAME_LEN + MAX_LINK_TARGET_LEN;

// A command with CAP_XATTRS: the whole set of extended attributes of the entry `name`
// (name_len bytes follow), in the namespaces agreed; `count` XattrItem records follow the
// name, each followed by its key and its value. The receiver adds, changes and removes
// attributes of those namespaces until the entry holds exactly this set.
struct XattrRecord {
  uint32_t magic;   // MAGIC_XATTRS
  uint32_t length;  // 8 + name_len + the items with their keys and values
  uint32_t name_len;
  uint32_t count;
};
static_assert(sizeof(XattrRecord) == 16);
inline constexpr uint32_t XATTR_FIXED_LENGTH = sizeof(XattrRecord) - sizeof(ExtHeader);
struct XattrItem {
  uint32_t key_len;    // 1 to XATTR_KEY_MAX: the full name, "user.mime_type"
  uint32_t value_len;  // 0 to XATTR_VALUE_MAX
};
static_assert(sizeof(XattrItem) == 8);
// The bounds of the system itself for one attribute's name and value.
inline constexpr uint32_t XATTR_KEY_MAX = 255;
inline constexpr uint32_t XATTR_VALUE_MAX = 65536;
// Bounds the items of one record (their XattrItem headers, keys and values added up), and so
// what a receiver holds of one: 256 KiB, four values of the largest size.
inline constexpr uint32_t XATTR_SET_MAX = 256 * 1024;
inline constexpr uint32_t XATTR_MAX_LENGTH = XATTR_FIXED_LENGTH + MAX_BATCH_NAME_LEN + XATTR_SET_MAX;

// A command with CAP_SKIP: which of `count` files (1 to BATCH_MAX_FILES) the server already
// has. `count` QueryEntry records follow, each followed by its name.
struct QueryHeader {
  uint32_t magic;   // MAGIC_QUERY
  uint32_t length;  // 8 + the entries and their names
  uint32_t flags;   // QUERY_BY_HASH
  uint32_t count;
};
static_assert(sizeof(QueryHeader) == 16);

struct QueryEntry {
  uint64_t size;
  int64_t mtime_sec;
  uint32_t mtime_nsec;
  uint32_t mode;      // the source's mode word
  uint32_t uid;       // CAP_OWNER
  uint32_t gid;       // CAP_OWNER
  uint32_t name_len;  // 1 to MAX_BATCH_NAME_LEN
  uint8_t hash[16];   // QUERY_BY_HASH: XXH3-128 of the content; else zero
};
static_assert(sizeof(QueryEntry) == 52);
// Bounds the bytes a query may announce.
inline constexpr uint32_t QUERY_MAX_LENGTH =
    8 + BATCH_MAX_FILES * (uint32_t(sizeof(QueryEntry)) + MAX_BATCH_NAME_LEN);

// The server's answer to a query, written in the order queries arrived: `count` verdicts,
// one per file asked about, in the order asked.
struct QueryReplyHeader {
  uint32_t magic;   // MAGIC_QUERY_REPLY
  uint32_t length;  // 8 + 32 * count
  uint32_t count;
  uint32_t reserved;
};
static_assert(sizeof(QueryReplyHeader) == 16);

struct QueryVerdict {
  uint32_t verdict;           // VERDICT_*
  uint32_t reserved;
  uint64_t partial_size;      // VERDICT_PARTIAL: bytes of the cut transfer kept
  uint8_t partial_hash[16];   // VERDICT_PARTIAL: XXH3-128 of those bytes
};
static_assert(sizeof(QueryVerdict) == 32);

// A command with CAP_RESUME: one large file sent alone, from byte `offset` on. The name
// (name_len bytes) follows, then the content from `offset` as chunks (BigFileChunk and its
// wire bytes) until offset plus the chunks' raw_len add up to file_size, then a FileTrailer
// whose hash covers the whole file, bytes [0, file_size). The receiver keeps what arrived in a
// partial file named by the target, file_size and the modification time, so that a transfer
// cut short resumes from a later offset.
struct BigFileHeader {
  uint32_t magic;   // MAGIC_BIG_FILE
  uint32_t length;  // 64 + name_len
  uint64_t file_size;
  uint64_t offset;  // first byte sent; the receiver's partial file holds [0, offset)
  uint32_t mode;    // the source's mode word
  uint32_t mtime_nsec;
  int64_t mtime_sec;  // with file_size, names the partial file of this source
  uint32_t uid;       // CAP_OWNER
  uint32_t gid;       // CAP_OWNER
  uint8_t prefix_hash[16];  // XXH3-128 of bytes [0, offset), canonical; zero when offset is 0
                            // (with BIG_FLAG_RANGE: a BigFileRange instead)
  uint32_t name_len;        // 1 to MAX_BATCH_NAME_LEN
  uint32_t flags;           // with CAP_RANGES: BIG_FLAG_RANGE or 0; otherwise 0, not read
};
static_assert(sizeof(BigFileHeader) == 72);

// With CAP_RANGES, a large-file command whose flags hold BIG_FLAG_RANGE carries bytes
// [offset, offset + range_len) of the file only, and its trailer's hash covers those bytes
// alone: the receiver puts the ranges of one transfer, sent on any of the client's
// connections, together into one file before it renames it over the target
// (docs/protocol.md, 15.9). Its prefix_hash field then holds a BigFileRange. Other flag bits
// are 0 and not read.
inline constexpr uint32_t BIG_FLAG_RANGE = 1;
struct BigFileRange {
  uint64_t range_len;    // 1 or more; offset + range_len at most file_size
  uint64_t transfer_id;  // the sender's random number for the file: the same in each range
};
static_assert(sizeof(BigFileRange) == sizeof(BigFileHeader::prefix_hash));

// The range a header with BIG_FLAG_RANGE carries, and the other way round.
inline BigFileRange big_file_range(const BigFileHeader& h) {
  BigFileRange r;
  memcpy(&r, h.prefix_hash, sizeof r);
  return r;
}
inline void set_big_file_range(BigFileHeader* h, const BigFileRange& r) {
  memcpy(h->prefix_hash, &r, sizeof r);
}
inline constexpr uint32_t BIG_FILE_FIXED_LENGTH = sizeof(BigFileHeader) - sizeof(ExtHeader);
// Bounds the bytes a big file's header may announce: the fields and the longest name.
inline constexpr uint32_t BIG_FILE_MAX_LENGTH = BIG_FILE_FIXED_LENGTH + MAX_BATCH_NAME_LEN;

// Opens each chunk of a big file's content: raw_len bytes of content (1 to BIG_CHUNK_MAX),
// carried in wire_len bytes: the content itself when wire_len equals raw_len, one LZ4 block
// that decodes to exactly raw_len bytes when it is smaller (never 0, never larger). With
// CAP_ZSTD, a wire_len with BIG_CHUNK_ZSTD set carries, in its other bits, the length of one
// zstd frame that decodes to exactly raw_len bytes (again fewer than raw_len, never 0).
// With CAP_SPARSE, a wire_len of 0 (BIG_CHUNK_HOLE) is a hole: raw_len zero bytes (1 to
// UINT32_MAX, no more than are left) of which nothing follows, and which the receiver leaves
// unwritten.
struct BigFileChunk {
  uint32_t raw_len;
  uint32_t wire_len;
};
static_assert(sizeof(BigFileChunk) == 8);
inline constexpr uint32_t BIG_CHUNK_ZSTD = uint32_t(1) << 31;
inline constexpr uint32_t BIG_CHUNK_HOLE = 0;
// The longest hole one chunk record of our sender announces (1 GiB): a longer one goes in
// several records, each a whole number of MiB from the first.
inline constexpr uint32_t BIG_HOLE_MAX = uint32_t(1) << 30;

// A command with CAP_MIRROR: names that the source holds in one of its directories, so that
// the receiver removes what else that directory has there (docs/protocol.md, 15.8). The
// directory's name (dir_len bytes, relative; empty: the destination itself) follows, then the
// names, each a uint16_t length and that many bytes. A directory with more names than one
// record holds goes in several records in a row, PRUNE_LAST on the final one.
struct PruneHeader {
  uint32_t magic;    // MAGIC_PRUNE
  uint32_t length;   // 8 + dir_len + the names
  uint32_t flags;    // PRUNE_DRY_RUN, PRUNE_LAST
  uint32_t dir_len;  // at most MAX_BATCH_NAME_LEN
};
static_assert(sizeof(PruneHeader) == 16);
inline constexpr uint32_t PRUNE_FIXED_LENGTH = sizeof(PruneHeader) - sizeof(ExtHeader);
inline constexpr uint32_t PRUNE_MAX_LENGTH =
    PRUNE_FIXED_LENGTH + MAX_BATCH_NAME_LEN + PRUNE_NAMES_MAX;

// The receiver's answer to the prune records of one directory, written in the order the
// directories' last records arrived: `count` entries, each a PruneReplyEntry, the name and the
// reason. One or more replies per directory, PRUNE_LAST on its final one.
struct PruneReplyHeader {
  uint32_t magic;   // MAGIC_PRUNE_REPLY
  uint32_t length;  // 8 + the entries
  uint32_t flags;   // PRUNE_LAST
  uint32_t count;
};
static_assert(sizeof(PruneReplyHeader) == 16);
inline constexpr uint32_t PRUNE_REPLY_FIXED_LENGTH = sizeof(PruneReplyHeader) - sizeof(ExtHeader);

struct PruneReplyEntry {
  uint8_t status;       // PRUNE_DELETED, PRUNE_WOULD_DELETE, PRUNE_FAILED
  uint8_t kind;         // PRUNE_KIND_*
  uint16_t name_len;    // 1 or more: the entry's name relative to the destination
  uint16_t reason_len;  // PRUNE_FAILED: at most RESULT_REASON_MAX; else 0
};
static_assert(sizeof(PruneReplyEntry) == 6);
// Bounds the bytes a prune reply may announce: a reply is written once PRUNE_REPLY_FLUSH bytes
// of entries are gathered, so it holds at most that and one entry of the longest name.
inline constexpr uint32_t PRUNE_REPLY_MAX_LENGTH = PRUNE_REPLY_FIXED_LENGTH + PRUNE_REPLY_FLUSH +
                                                   uint32_t(sizeof(PruneReplyEntry)) + UINT16_MAX +
                                                   RESULT_REASON_MAX;

// With CAP_DELTA (docs/protocol.md, 15.10). A copy is cut into blocks of delta_block_size()
// bytes (block_signature.h), at most DELTA_MAX_BLOCKS of them, which bounds what both sides
// hold of a file's signatures whatever its size; a copy that would need more gets no delta.
inline constexpr uint32_t DELTA_MAX_BLOCKS = uint32_t(1) << 16;
// What a signature reply answers (SigReplyHeader::status).
inline constexpr uint32_t SIG_OK = 0;       // the signatures of the blocks asked for follow
inline constexpr uint32_t SIG_NO_COPY = 1;  // no regular file of the size asked about: none
// Kinds of the operations of a delta.
inline constexpr uint32_t DELTA_OP_COPY = 1;  // blocks of the receiver's copy
inline constexpr uint32_t DELTA_OP_DATA = 2;  // literal bytes, as a large file's chunk

// A command with CAP_DELTA: the signatures of blocks [first_block, first_block + count) of the
// receiver's copy of the name (name_len bytes follow), which the sender was told holds
// copy_size bytes. Answered by one SigReplyHeader and its signatures, among the results.
struct SigRequest {
  uint32_t magic;   // MAGIC_SIG_REQUEST
  uint32_t length;  // 24 + name_len
  uint64_t copy_size;
  uint32_t first_block;
  uint32_t count;     // 1 to DELTA_MAX_BLOCKS; blocks past the copy's end are not answered
  uint32_t name_len;  // 1 to MAX_BATCH_NAME_LEN
  uint32_t reserved;
};
static_assert(sizeof(SigRequest) == 32);
inline constexpr uint32_t SIG_REQUEST_FIXED_LENGTH = sizeof(SigRequest) - sizeof(ExtHeader);
inline constexpr uint32_t SIG_REQUEST_MAX_LENGTH = SIG_REQUEST_FIXED_LENGTH + MAX_BATCH_NAME_LEN;

// One block's signature: the rolling weak checksum and XXH3-64 of the block's bytes.
struct BlockSig {
  uint32_t weak;
  uint64_t strong;
};
static_assert(sizeof(BlockSig) == 12);

struct SigReplyHeader {
  uint32_t magic;   // MAGIC_SIG_REPLY
  uint32_t length;  // 24 + 12 * count
  uint32_t status;  // SIG_OK or SIG_NO_COPY
  uint32_t block_size;  // delta_block_size(copy_size); 0 with SIG_NO_COPY
  uint64_t copy_size;   // as asked
  uint32_t first_block;  // as asked
  uint32_t count;        // signatures that follow: those of the blocks asked for that exist
};
static_assert(sizeof(SigReplyHeader) == 32);
inline constexpr uint32_t SIG_REPLY_FIXED_LENGTH = sizeof(SigReplyHeader) - sizeof(ExtHeader);
inline constexpr uint32_t SIG_REPLY_MAX_LENGTH =
    SIG_REPLY_FIXED_LENGTH + DELTA_MAX_BLOCKS * uint32_t(sizeof(BlockSig));

// A command with CAP_DELTA: the file `name` (name_len bytes follow) built from the receiver's
// copy of copy_size bytes, cut into blocks of block_size, by DeltaOp records until their bytes
// add up to file_size, then a FileTrailer whose hash covers the whole new file.
struct DeltaHeader {
  uint32_t magic;   // MAGIC_DELTA
  uint32_t length;  // 48 + name_len
  uint64_t file_size;
  uint64_t copy_size;
  uint32_t mode;
  uint32_t mtime_nsec;
  int64_t mtime_sec;
  uint32_t uid;  // CAP_OWNER
  uint32_t gid;  // CAP_OWNER
  uint32_t block_size;  // delta_block_size(copy_size), as the signatures had it
  uint32_t name_len;
};
static_assert(sizeof(DeltaHeader) == 56);
inline constexpr uint32_t DELTA_FIXED_LENGTH = sizeof(DeltaHeader) - sizeof(ExtHeader);
inline constexpr uint32_t DELTA_MAX_LENGTH = DELTA_FIXED_LENGTH + MAX_BATCH_NAME_LEN;

// One operation of a delta. DELTA_OP_COPY: `len` blocks (1 or more) of the copy from block
// `arg` on, all within the copy. DELTA_OP_DATA: `len` literal bytes (1 to BIG_CHUNK_MAX) carried
// in `arg` wire bytes that follow, exactly as a BigFileChunk's wire_len says (raw, LZ4, or with
// BIG_CHUNK_ZSTD a zstd frame).
struct DeltaOp {
  uint32_t kind;
  uint32_t len;
  uint64_t arg;
};
static_assert(sizeof(DeltaOp) == 16);

#pragma pack(pop)

// Number of UDP blocks of a file of `size` bytes, as 64-bit arithmetic; callers check it
// against UINT32_MAX before storing it in a 32-bit count.
constexpr uint64_t udp_block_count(uint64_t size) {
  return (size + UDP_BLOCK_SIZE - 1) / UDP_BLOCK_SIZE;
}

}  // namespace korrin
