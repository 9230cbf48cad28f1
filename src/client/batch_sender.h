// Sending work items as one pipelined batch on a worker's connection.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "client/connection.h"
#include "client/work_queue.h"
#include "common/content_hash.h"
#include "common/outcome.h"
#include "common/ring.h"
#include "common/wire.h"

struct ZSTD_CCtx_s;

namespace korrin {

// A growable byte buffer that, unlike std::string or std::vector, does not clear the bytes it
// adds: its contents are always written over before they are read. Its first allocation is
// the most a batch can need (a flush's worth and the largest file read whole, about 5 MiB), so
// it is never moved: memory untouched stays unmapped, and a page is faulted in once, not at
// every doubling. Move-only; not thread-safe.
class ByteBuffer {
 public:
  char* data() { return data_.get(); }
  size_t size() const { return size_; }
  void clear() { size_ = 0; }
  // Sets the size to n, keeping the first min(n, size()) bytes; the bytes added are
  // unspecified. Throws std::bad_alloc when it cannot grow.
  void resize(size_t n);
  void append(const void* p, size_t n);

 private:
  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t cap_ = 0;
};

// One worker's buffers for its batches, kept across batches so that small files cost no
// allocation. Each is allocated at its first use. Owned by one worker: two batches sent at
// the same time need two of these.
// Frees a zstd compression context (large files' chunks, big_file_sender.cc).
struct ZstdContextFree {
  void operator()(ZSTD_CCtx_s* c) const;
};

struct BatchBuffers {
  ByteBuffer out;     // what goes on the wire next: header, records, names, payloads
  ByteBuffer block;   // one file's LZ4 block, before it replaces the content in `out`
  ByteBuffer sample;  // a trial compression of the head of a larger file
  std::unique_ptr<ContentHash> hasher;  // with CAP_HASH: the hash of a file sent in pieces
  std::unique_ptr<ZSTD_CCtx_s, ZstdContextFree> zstd;  // with CAP_ZSTD, made at first use
  ByteBuffer prefetch;  // the contents of a batch's small files, read together
  // The worker's ring: a batch's opens, reads and closes, each kind in one system call. Made
  // at the first batch; without one (ring.h) each file costs its own calls.
  std::unique_ptr<Ring> ring;
};

// The trailer of a file opened as `st` (mode and time with CAP_META, owner and group with
// CAP_OWNER, as agreed in `caps`); its hash is left zero for the caller.
FileTrailer make_trailer(const struct stat& st, uint32_t caps);

// Reads exactly n bytes at `offset` of the file open as `fd` (named `path` in reports). False
// when the file ends early (it shrank) or fails (reported).
bool read_exact_at(int fd, const std::string& path, char* dst, uint64_t n, uint64_t offset);

// True when LZ4 may make `size` bytes of content at `data` shorter: always for up to 256 KiB,
// else when a trial compression of its first 64 KiB (into `sample`) gains at least 1/32.
bool worth_compressing(const char* data, uint64_t size, ByteBuffer* sample);

// Opens every file (by its name below the run's source_dir when there is one, else by its
// path), writes the header for the files actually opened, then record, name and payload per
// file (an LZ4 block when conn.compress is set and the block is strictly shorter, else the raw
// content; checksums unless conn.raw). After the bytes of a file are written it counts in the
// run's files_sent / bytes_sent and, unless the run is quiet, gets its "[thread] Sent ..."
// line on standard output. With CAP_RESULTS each file takes the connection's next entry number
// and waits in conn.results for its result. With CAP_HASH or CAP_META a trailer follows each
// payload: the content's XXH3-128 (of the bytes read to be sent; with CAP_HASH a file too
// large to read whole goes through buffers->out in pieces, not by sendfile), the mode and the
// modification time, and with CAP_OWNER the owner and group. Returns kDone when every file went
// out; kFileFailed when some or all were left out before the header (reported; the stream is in
// step); kEndConnection when a failure after the header left the stream out of step (reported).
// Does not free the items.
Outcome send_batch_files(Connection& conn, BatchBuffers* buffers,
                         const std::vector<std::unique_ptr<WorkItem>>& items);

}  // namespace korrin
