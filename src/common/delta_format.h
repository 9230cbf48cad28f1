// Building and parsing the records of a delta transfer (CAP_DELTA, docs/protocol.md 15.10):
// the signature request, its reply, and the header of a delta command. The operations of a
// delta are fixed records (DeltaOp, wire.h) that each side reads and writes itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/wire.h"

namespace korrin {

// The whole signature request for blocks [first_block, first_block + count) of the copy of
// `name`, said to hold copy_size bytes, appended to *out.
void encode_sig_request(uint64_t copy_size, uint32_t first_block, uint32_t count,
                        std::string_view name, std::string* out);

// A signature request's fields once parsed.
struct SigAsk {
  uint64_t copy_size = 0;
  uint32_t first_block = 0;
  uint32_t count = 0;
  std::string name;
};

// Parses the body of a request (the bytes after its 8-byte header, which the caller bounded
// by SIG_REQUEST_MAX_LENGTH). Returns nullptr with *ask filled, or why it cannot be used: too
// short, a name_len that is not the rest, an empty name or one holding a NUL, a count of 0 or
// above DELTA_MAX_BLOCKS.
const char* decode_sig_request(std::string_view body, SigAsk* ask);

// The whole reply: `status`, the copy's block size, the request's copy_size and first block,
// and `sigs` (none unless SIG_OK), appended to *out.
void encode_sig_reply(uint32_t status, uint32_t block_size, uint64_t copy_size,
                      uint32_t first_block, const std::vector<BlockSig>& sigs, std::string* out);

// A reply once parsed.
struct SigAnswer {
  uint32_t status = SIG_NO_COPY;
  uint32_t block_size = 0;
  uint64_t copy_size = 0;
  uint32_t first_block = 0;
  std::vector<BlockSig> sigs;
};

// Parses the body of a reply (bounded by SIG_REPLY_MAX_LENGTH by the caller). Returns nullptr
// with *answer filled, or why it cannot be used: lengths that do not add up with its count, an
// unknown status, signatures with SIG_NO_COPY.
const char* decode_sig_reply(std::string_view body, SigAnswer* answer);

}  // namespace korrin
