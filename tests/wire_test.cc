// Byte layouts of every wire record, pinned against literal bytes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/batch_format.h"
#include "common/io.h"
#include "common/wire.h"
#include "test_util.h"

namespace korrin {
namespace {

using test::bytes_of;


// Turns values into their in-memory bytes and compares them with hand-written literals, so a moved
// field, a changed width or a different byte order fails by name. Magics are checked both as bytes
// and as numbers, and whole records as hex text from this helper. The later tests check the rule
// that picks a payload's length and send a record through a socket pair, cut at each length. The
// tests share no state. The expected bytes are little-endian.
std::string hex(const std::string& s) {
  std::string out;
  // Two digits, a space and the terminating NUL fill the four bytes exactly.
  char b[4];
  // Unsigned matters: a negative char would be sign-extended, and 0x80 would print as FFFFFF80,
  // cut short by the buffer.
  for (unsigned char c : s) {
    snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  return out;
}

TEST(Wire, MagicsTravelAsReversedLetters) {
  struct Case {
    const char* name;
    uint32_t magic;
    const char* wire;
  } cases[] = {
      {"SYNC", MAGIC_SYNC, "CNYS"},       {"RAW", MAGIC_RAW, "WAR\0"},
      {"BATCH", MAGIC_BATCH, "CTAB"},     {"DONE", MAGIC_DONE, "ENOD"},
      {"UDPR", MAGIC_UDP_REQUEST, "RPDU"}, {"KNOCK", MAGIC_UDP_KNOCK, "KPDU"},
      {"DATA", MAGIC_UDP_DATA, "DPDU"},   {"ACK", MAGIC_UDP_ACK, "APDU"},
      {"VERIFY", MAGIC_VERIFY, "YREV"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The explicit length keeps the NUL that ends "WAR\0"; building from the pointer alone would
    // stop after three characters.
    EXPECT_EQ(bytes_of(c.magic), std::string(c.wire, 4));
  }
  EXPECT_EQ(MAGIC_SYNC, 0x53594E43u);
  EXPECT_EQ(MAGIC_RAW, 0x00524157u);
  EXPECT_EQ(MAGIC_BATCH, 0x42415443u);
  EXPECT_EQ(MAGIC_DONE, 0x444F4E45u);
  EXPECT_EQ(MAGIC_UDP_REQUEST, 0x55445052u);
  EXPECT_EQ(MAGIC_UDP_KNOCK, 0x5544504Bu);
  EXPECT_EQ(MAGIC_UDP_DATA, 0x55445044u);
  EXPECT_EQ(MAGIC_UDP_ACK, 0x55445041u);
  EXPECT_EQ(MAGIC_VERIFY, 0x56455259u);
}

TEST(Wire, RecordsMatchTheirByteLayouts) {
  // The 5 fills four bytes at offset 4, the 3 eight bytes at offset 8, and mode 0100644 is 0x81A4,
  // hence A4 81 00 00.
  FileRecord rec = make_file_record(5, 3, 0100644, 0x43E80E4A8DBCBF49ull);
  FileRecord compressed = rec;
  compressed.compressed = 1;
  // Eight different bytes, so any swap or truncation shows: they travel as 08 07 down to 01.
  compressed.comp_size = 0x0102030405060708ull;
  ChannelReply reply{40000, 0x1122334455667788ull};
  UdpAck ack{MAGIC_UDP_ACK, 0x0807060504030201ull, 9, -1, {0x7FE, 0, 0, 0x80000000u}};
  // 1400 is 0x578 and takes eight bytes, 78 05 and six zeros; the two flags combine to 3.
  DataHeader data{MAGIC_UDP_DATA, 1, 2, 1, 1400, 1, 1, UDP_DATA_FLAG_LAST | UDP_DATA_FLAG_RETRANSMIT};
  KnockDatagram knock{MAGIC_UDP_KNOCK, 0xAABBCCDDEEFF0011ull, {}};
  DoneRecord done{MAGIC_DONE, {}};
  struct Case {
    const char* name;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"options sync+compress", bytes_of(ConnOptions{MAGIC_SYNC, 1}),
       "43 4E 59 53 01 00 00 00 "},
      {"options raw", bytes_of(ConnOptions{MAGIC_RAW, 0}), "57 41 52 00 00 00 00 00 "},
      {"file record", bytes_of(rec),
       "00 00 00 00 05 00 00 00 03 00 00 00 00 00 00 00 A4 81 00 00 "
       "49 BF BC 8D 4A 0E E8 43 00 00 00 00 00 00 00 00 00 00 00 00 "},
      {"file record compressed", bytes_of(compressed),
       "00 00 00 00 05 00 00 00 03 00 00 00 00 00 00 00 A4 81 00 00 "
       "49 BF BC 8D 4A 0E E8 43 01 00 00 00 08 07 06 05 04 03 02 01 "},
      {"file response", bytes_of(FileResponse{RESP_USE_UDP, 7, 0}),
       "04 00 00 00 07 00 00 00 00 00 00 00 00 00 00 00 "},
      {"channel reply", bytes_of(reply), "40 9C 00 00 88 77 66 55 44 33 22 11 "},
      {"done record", bytes_of(done),
       "45 4E 4F 44 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "},
      {"batch header", bytes_of(make_batch_header(1, 5, 3)),
       "43 54 41 42 01 00 00 00 05 00 00 00 03 00 00 00 00 00 00 00 "},
      {"knock", bytes_of(knock),
       "4B 50 44 55 11 00 FF EE DD CC BB AA 00 00 00 00 00 00 00 00 "
       "00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 "},
      {"data header, block 1 retransmitted last", bytes_of(data),
       "44 50 44 55 01 00 00 00 00 00 00 00 02 00 00 00 01 00 00 00 "
       "78 05 00 00 00 00 00 00 01 00 00 00 01 00 00 00 03 00 00 00 "},
      {"udp ack", bytes_of(ack),
       "41 50 44 55 01 02 03 04 05 06 07 08 09 00 00 00 FF FF FF FF "
       "FE 07 00 00 00 00 00 00 00 00 00 00 00 00 00 80 "},
      {"verify query", bytes_of(VerifyQuery{MAGIC_VERIFY, 3}), "59 52 45 56 03 00 00 00 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The trailing space after the last byte is part of the expected text, and a record of another
    // length fails too.
    EXPECT_EQ(hex(c.bytes), c.expected);
  }
}

TEST(Wire, PayloadLengthFollowsCompressedAndCompSize) {
  struct Case {
    const char* name;
    uint32_t compressed;
    uint64_t comp_size;
    uint64_t expected;
  } cases[] = {
      {"raw", 0, 0, 1000},
      {"lz4 block", 1, 40, 40},
      {"compressed flag without a size is raw", 1, 0, 1000},
      {"any other flag value is raw", 2, 40, 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FileRecord rec = make_file_record(1, 1000, 0644, 0);
    rec.compressed = c.compressed;
    rec.comp_size = c.comp_size;
    // comp_size counts only when compressed is exactly 1 and comp_size is not zero; otherwise the
    // file size of 1000 stands.
    EXPECT_EQ(payload_length(rec), c.expected);
  }
}

// A record cut at any length reads back as a short count, never as a whole record; the full
// record round-trips unchanged.
TEST(Wire, RecordCutAtEveryLengthIsShort) {
  FileRecord rec = make_file_record(5, 3, 0100644, 0x43E80E4A8DBCBF49ull);
  std::string bytes = bytes_of(rec);
  // The bound is inclusive, so the last pass sends the whole record.
  for (size_t cut = 0; cut <= bytes.size(); ++cut) {
    SCOPED_TRACE(cut);
    UniqueFd a, b;
    test::socket_pair(&a, &b);
    ASSERT_EQ(writen(a.get(), bytes.data(), cut), int64_t(cut));
    // Closing the writing end gives the reader an end of stream; without it readn would wait for
    // the missing bytes.
    a.reset();
    FileRecord got{};
    int64_t r = readn(b.get(), &got, sizeof got);
    EXPECT_EQ(r, int64_t(cut));
    if (cut == bytes.size()) {
      EXPECT_EQ(memcmp(&got, &rec, sizeof rec), 0);
    }
  }
}

}  // namespace
}  // namespace korrin
