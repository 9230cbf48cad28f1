/*
 * Turns signature requests and replies into bytes and back by copying fixed structs whole. The
 * encoders append header, fixed fields and variable tail to the caller's string, keeping what it
 * already holds. The decoders take only what follows the ExtHeader, so that header has to be read
 * first to frame the body. Each decoder finishes its checks before it writes a result, so a
 * refused body leaves the caller's struct as it was.
 */
#include "common/delta_format.h"

#include <string.h>

namespace korrin {

void encode_sig_request(uint64_t copy_size, uint32_t first_block, uint32_t count,
                        std::string_view name, std::string* out) {
  SigRequest r{};
  r.magic = MAGIC_SIG_REQUEST;
  r.length = SIG_REQUEST_FIXED_LENGTH + uint32_t(name.size());
  r.copy_size = copy_size;
  r.first_block = first_block;
  r.count = count;
  r.name_len = uint32_t(name.size());
  out->append(reinterpret_cast<const char*>(&r), sizeof r);
  out->append(name);
}

const char* decode_sig_request(std::string_view body, SigAsk* ask) {
  SigRequest r{};
  constexpr size_t fixed = SIG_REQUEST_FIXED_LENGTH;
  if (body.size() < fixed) return "Signature request too short";
  // The body lacks the ExtHeader, so it lands behind that part of the struct; magic and length
  // stay 0 here.
  memcpy(reinterpret_cast<char*>(&r) + sizeof(ExtHeader), body.data(), fixed);
  // The size check above keeps this subtraction from wrapping.
  if (r.name_len != body.size() - fixed) return "Signature request lengths do not add up";
  if (r.name_len == 0 || r.name_len > MAX_BATCH_NAME_LEN) return "Invalid name length";
  const std::string_view name = body.substr(fixed);
  if (name.find('\0') != std::string_view::npos) return "NUL byte in a name";
  if (r.count == 0 || r.count > DELTA_MAX_BLOCKS) return "Invalid block count";
  ask->copy_size = r.copy_size;
  ask->first_block = r.first_block;
  ask->count = r.count;
  ask->name.assign(name);
  return nullptr;
}

void encode_sig_reply(uint32_t status, uint32_t block_size, uint64_t copy_size,
                      uint32_t first_block, const std::vector<BlockSig>& sigs, std::string* out) {
  SigReplyHeader h{};
  h.magic = MAGIC_SIG_REPLY;
  h.length = SIG_REPLY_FIXED_LENGTH + uint32_t(sigs.size() * sizeof(BlockSig));
  h.status = status;
  h.block_size = block_size;
  h.copy_size = copy_size;
  h.first_block = first_block;
  h.count = uint32_t(sigs.size());
  out->append(reinterpret_cast<const char*>(&h), sizeof h);
  if (!sigs.empty()) {
    out->append(reinterpret_cast<const char*>(sigs.data()), sigs.size() * sizeof(BlockSig));
  }
}

const char* decode_sig_reply(std::string_view body, SigAnswer* answer) {
  SigReplyHeader h{};
  constexpr size_t fixed = SIG_REPLY_FIXED_LENGTH;
  if (body.size() < fixed) return "Signature reply too short";
  memcpy(reinterpret_cast<char*>(&h) + sizeof(ExtHeader), body.data(), fixed);
  // The product is taken in 64 bits so it cannot wrap into a match, and the bound on count also
  // limits the resize below.
  if (h.count > DELTA_MAX_BLOCKS ||
      body.size() != fixed + uint64_t(h.count) * sizeof(BlockSig)) {
    return "Signature reply lengths do not add up";
  }
  if (h.status != SIG_OK && h.status != SIG_NO_COPY) return "Unknown signature status";
  // The reverse is accepted: SIG_OK with a count of 0.
  if (h.status == SIG_NO_COPY && h.count != 0) return "Signatures of no copy";
  answer->status = h.status;
  answer->block_size = h.block_size;
  answer->copy_size = h.copy_size;
  answer->first_block = h.first_block;
  answer->sigs.resize(h.count);
  if (h.count > 0) memcpy(answer->sigs.data(), body.data() + fixed, h.count * sizeof(BlockSig));
  return nullptr;
}

}  // namespace korrin
