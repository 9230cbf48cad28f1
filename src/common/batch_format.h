// Helpers shared by the batch sender and the batch receiver. A batch is MAGIC_BATCH, the rest
// of a BatchHeader, then per file a FileRecord, the name (name_len bytes, no NUL) and the
// payload: one LZ4 block of comp_size bytes when compressed == 1 and comp_size != 0, else the
// file_size raw bytes.
#pragma once

#include <cstdint>

#include "common/wire.h"

namespace korrin {

inline BatchHeader make_batch_header(uint32_t count, uint32_t total_name_len,
                                     uint64_t total_size) {
  return BatchHeader{MAGIC_BATCH, count, total_name_len, total_size};
}

// True when the payload after the name is an LZ4 block rather than the raw content.
inline bool payload_is_compressed(const FileRecord& rec) {
  return rec.compressed == 1 && rec.comp_size != 0;
}

// Bytes of payload that follow the name: what a reader must consume to stay in step.
inline uint64_t payload_length(const FileRecord& rec) {
  return payload_is_compressed(rec) ? rec.comp_size : rec.file_size;
}

// A record for a file sent raw; the sender sets compressed/comp_size when it sends a block.
FileRecord make_file_record(uint32_t name_len, uint64_t file_size, uint32_t mode,
                            uint64_t checksum);

}  // namespace korrin
