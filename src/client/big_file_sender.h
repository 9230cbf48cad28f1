// Sending one large file alone (MAGIC_BIG_FILE, with CAP_RESUME) on a worker's connection,
// from its first byte or from where a cut transfer of it ended, and deciding where that is
// from the receiver's verdict on the partial file it kept.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "client/batch_sender.h"
#include "client/connection.h"
#include "client/work_queue.h"
#include "common/content_hash.h"
#include "common/outcome.h"
#include "common/wire.h"

namespace korrin {

// How `n` bytes of content at `data` (1 to BIG_CHUNK_MAX) travel as a chunk: the wire_len of
// its BigFileChunk. `n` when they go as they are; otherwise they are compressed (LZ4, or with
// CAP_ZSTD a zstd frame, BIG_CHUNK_ZSTD set) into buffers->block, where the wire_len's other
// bits count them: where compression is on (conn.compress), the connection's gauge says it
// pays and a trial on the first bytes gains, as for every chunk of a large file.
uint32_t pack_chunk(Connection& conn, BatchBuffers* buffers, const char* data, uint32_t n);

// Where the transfer of `item` resumes, given the receiver's verdict on it: for
// VERDICT_PARTIAL, hashes the first verdict.partial_size bytes of the file (XXH3-128, into
// `prefix`, reset first) and returns partial_size when that hash is the verdict's, so that the
// receiver's partial file holds exactly these bytes. Returns 0 (send from the first byte) for
// any other verdict, a partial_size of 0 or past the file's end, a file whose size or
// modification time is no longer the item's (the receiver chose its partial file by those), a
// hash that differs, or a file that cannot be read (reported). `prefix` may then be handed to send_big_file with the offset.
uint64_t resume_offset(const WorkItem& item, const QueryVerdict& verdict, ContentHash* prefix);

// Sends `item` as one large-file command from byte `offset` (docs/protocol.md, section 15):
// header and name, the content from `offset` in chunks of 1 MiB (each an LZ4 block where
// compression is on, the connection's gauge says it pays and a trial on the chunk gains, as
// batch files do; else raw), then the trailer with the XXH3-128 of the whole
// file and, as agreed, its mode, time and owner. `prefix`, when given with an offset, holds the
// hash of bytes [0, offset) as resume_offset left it; without it those bytes are read and
// hashed here. An offset past the file's size (it shrank) sends from the first byte. With
// CAP_SPARSE the file's holes (lseek SEEK_HOLE/SEEK_DATA) go as hole records, hashed as zero
// bytes and counted in the run's hole_bytes, not bytes_sent; its data chunks then end where a
// hole starts.
// With CAP_RESULTS the file takes the connection's next entry number. Counts in the run's
// files_sent and bytes_sent (as chunks go out), and a resumed file in resumed_files and
// resumed_bytes (once announced). Where the stream can send from a file (no TLS, or the
// kernel's), the chunks are hashed and compressed through a mapping of the file, and raw ones
// go out by sendfile; through user-space TLS they are read into a buffer. Prints "[thread]
// Sent (large file): NAME" or "[thread] Sent (resumed from N bytes): NAME" unless the run is
// quiet. Returns kDone; kFileFailed when the file could not be opened or named (reported,
// nothing written, in step); kEndConnection when a failure after the header left the stream
// out of step (reported), a file cut short while it was sent among them.
//
// A range of a file (item.split) goes as one range command (BIG_FLAG_RANGE): bytes
// [range_offset, range_offset + range_len), its trailer hashing them alone; `offset` and
// `prefix` are not used. Its result settles the file (settle_range) instead of counting, and
// the file counts in files_sent once every range is stored; "[thread] Sent (range of N bytes
// at OFFSET): NAME" unless the run is quiet. A file whose size is no longer the item's fails with
// kFileFailed before anything is written.
Outcome send_big_file(Connection& conn, BatchBuffers* buffers, const WorkItem& item,
                      uint64_t offset, ContentHash* prefix = nullptr);

}  // namespace korrin
