/*
 * Starts each record zeroed, so with the compression fields left alone payload_is_compressed reads
 * it as raw.
 */
#include "common/batch_format.h"

namespace korrin {

FileRecord make_file_record(uint32_t name_len, uint64_t file_size, uint32_t mode,
                            uint64_t checksum) {
  FileRecord rec{};
  rec.name_len = name_len;
  rec.file_size = file_size;
  rec.mode = mode;
  rec.checksum = checksum;
  return rec;
}

}  // namespace korrin
