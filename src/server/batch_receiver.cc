#include "server/batch_receiver.h"

#include <errno.h>
#include <limits.h>
#include <lz4.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>

#include <memory>
#include <new>

#include "common/batch_format.h"
#include "common/checksum.h"
#include "common/io.h"
#include "common/temp_file.h"
#include "common/wire.h"
#include "server/target.h"

namespace korrin {

namespace {

// Longest name read into memory: no path the system can open is longer. A longer name is
// skipped over unread, so a hostile name_len cannot make us allocate.
constexpr uint32_t MAX_BATCH_NAME_LEN = PATH_MAX - 1;

enum class FileStep {
  kNext,    // the file's bytes were consumed (or the connection failed): go on
  kBroken,  // its record or name could not be read: abandon the batch
};

struct BatchContext {
  int fd;
  const std::string& dest_dir;
  bool sync;  // skip files whose copy is current
  char* buf;  // CHUNK_SIZE bytes for payload traffic
};

// One file of the batch once its record and name are in.
struct BatchFile {
  FileRecord rec;
  std::string name;
  std::string target;
};

// Reads past the payload so the next record is found. A cut connection shows at the next
// record read, so it is not reported here.
void discard_payload(const BatchContext& ctx, const FileRecord& rec) {
  discardn(ctx.fd, payload_length(rec));
}

// True when the file must not be stored: the name could leave the destination directory, or
// the joined path does not fit the path buffer (cutting it could land on another file).
bool refuse(const BatchFile& f) {
  if (!name_is_acceptable(f.name)) {
    errorf("Refused file name outside the destination: %s\n", f.name.c_str());
    return true;
  }
  if (f.target.size() >= PATH_BUF_SIZE) {
    errno = ENAMETOOLONG;
    report("Failed to open target file", f.target);
    return true;
  }
  return false;
}

// In a sync session, true when the existing copy is current: same size and quick checksum.
bool copy_is_current(const BatchContext& ctx, const BatchFile& f) {
  if (!ctx.sync) return false;
  struct stat st;
  if (::stat(f.target.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      uint64_t(st.st_size) != f.rec.file_size) {
    return false;
  }
  return quick_checksum(f.target.c_str(), f.rec.file_size) == f.rec.checksum;
}

// Streams file_size raw bytes into `tmp`; after a write failure the rest is read and dropped.
// Returns true when every byte was stored.
bool receive_raw(const BatchContext& ctx, const BatchFile& f, TempFile* tmp) {
  uint64_t remaining = f.rec.file_size;
  bool write_failed = false;
  while (remaining > 0) {
    uint64_t want = remaining < CHUNK_SIZE ? remaining : CHUNK_SIZE;
    int64_t n = readn(ctx.fd, ctx.buf, want);
    if (n < 0) {
      report("Socket read error", f.target);
      return false;
    }
    if (uint64_t(n) < want) {
      errorf("Unexpected socket EOF\n");
      return false;
    }
    if (!write_failed && writen(tmp->fd(), ctx.buf, uint64_t(n)) != n) {
      report("File write error", f.target);
      write_failed = true;
    }
    remaining -= uint64_t(n);
  }
  return !write_failed;
}

// Reads one LZ4 block of comp_size bytes and decodes it into exactly file_size bytes.
// Returns true when the decoded content was written to `tmp`.
bool receive_compressed(const BatchContext& ctx, const BatchFile& f, TempFile* tmp) {
  const uint64_t file_size = f.rec.file_size;
  const uint64_t comp_size = f.rec.comp_size;
  // No single block decodes to more than LZ4_MAX_INPUT_SIZE bytes, nor is a valid block
  // longer than the bound for its content: larger claims are refused before anything is
  // allocated for them.
  if (file_size > uint64_t(LZ4_MAX_INPUT_SIZE) ||
      comp_size > uint64_t(LZ4_compressBound(int(file_size)))) {
    errorf("Decompression failed: expected %lu, got %d\n", static_cast<unsigned long>(file_size),
           -1);
    discardn(ctx.fd, comp_size);
    return false;
  }
  // Left uninitialised: pages are touched only as data arrives or is decoded.
  std::unique_ptr<char[]> block(new (std::nothrow) char[comp_size]);
  if (!block) {
    errno = ENOMEM;
    report("malloc comp_buf", f.target);
    discardn(ctx.fd, comp_size);
    return false;
  }
  int64_t n = readn(ctx.fd, block.get(), comp_size);
  if (n < 0) {
    report("Socket read error (compressed)", f.target);
    return false;
  }
  if (uint64_t(n) < comp_size) {
    errorf("Unexpected socket EOF (compressed)\n");
    return false;
  }
  // One spare byte so an empty file still gets a real buffer.
  std::unique_ptr<char[]> out(new (std::nothrow) char[file_size + 1]);
  if (!out) {
    errno = ENOMEM;
    report("malloc decomp_buf", f.target);
    return false;
  }
  int got = LZ4_decompress_safe(block.get(), out.get(), int(comp_size), int(file_size));
  if (got < 0 || uint64_t(got) != file_size) {
    errorf("Decompression failed: expected %lu, got %d\n", static_cast<unsigned long>(file_size),
           got);
    return false;
  }
  if (writen(tmp->fd(), out.get(), file_size) != int64_t(file_size)) {
    report("File write error (decompressed)", f.target);
    return false;
  }
  return true;
}

// Flushes the complete content and puts it in place of the target.
void finish_file(const BatchFile& f, TempFile* tmp) {
  if (tmp->flush() != 0) {
    report("File write error", f.target);
    return;
  }
  if (tmp->commit() != 0) {
    report("Failed to replace target file", f.target);
    return;
  }
  printf("Saved (pipelined TCP): %s\n", f.target.c_str());
}

// Decides what becomes of a file whose record and name are in, and consumes its payload.
void store_file(const BatchContext& ctx, const BatchFile& f) {
  if (refuse(f)) {
    discard_payload(ctx, f.rec);
    return;
  }
  if (copy_is_current(ctx, f)) {
    printf("Skip (checksum match): %s\n", f.target.c_str());
    discard_payload(ctx, f.rec);
    return;
  }
  if (make_parent_dirs(f.target) != 0) {
    report("Failed to create parent directory path", f.target);
    discard_payload(ctx, f.rec);
    return;
  }
  // The content goes to a temporary file beside the target: until it is complete an existing
  // copy stays as it was, and on failure the temporary file is removed.
  TempFile tmp;
  if (tmp.open(f.target, f.rec.mode & 0777) != 0) {
    report("Failed to open target file", f.target);
    discard_payload(ctx, f.rec);
    return;
  }
  printf("Receiving (pipelined%s): %s (%lu bytes)\n", f.rec.compressed != 0 ? "+compress" : "",
         f.name.c_str(), static_cast<unsigned long>(f.rec.file_size));
  bool ok = payload_is_compressed(f.rec) ? receive_compressed(ctx, f, &tmp)
                                         : receive_raw(ctx, f, &tmp);
  if (ok) finish_file(f, &tmp);
}

FileStep receive_file(const BatchContext& ctx, uint32_t index) {
  BatchFile f;
  if (readn(ctx.fd, &f.rec, sizeof f.rec) != int64_t(sizeof f.rec)) {
    errorf("Failed to read pipelined file meta %u\n", index);
    return FileStep::kBroken;
  }
  if (f.rec.name_len > MAX_BATCH_NAME_LEN) {
    errorf("Filename too long: %u bytes\n", f.rec.name_len);
    if (discardn(ctx.fd, f.rec.name_len) == int64_t(f.rec.name_len)) discard_payload(ctx, f.rec);
    return FileStep::kNext;
  }
  char name[MAX_BATCH_NAME_LEN + 1];
  if (readn(ctx.fd, name, f.rec.name_len) != int64_t(f.rec.name_len)) {
    errorf("Failed to read pipelined filename %u\n", index);
    return FileStep::kBroken;
  }
  // The name ends at its first NUL, if any, as a C string would.
  f.name.assign(name, strnlen(name, f.rec.name_len));
  f.target = target_path(ctx.dest_dir, f.name);
  store_file(ctx, f);
  return FileStep::kNext;
}

}  // namespace

BatchResult receive_batch(int fd, const std::string& dest_dir, uint32_t mode, uint32_t* count) {
  uint32_t n = 0;
  uint32_t total_name_len = 0;
  uint64_t total_size = 0;
  if (readn(fd, &n, sizeof n) != int64_t(sizeof n) ||
      readn(fd, &total_name_len, sizeof total_name_len) != int64_t(sizeof total_name_len) ||
      readn(fd, &total_size, sizeof total_size) != int64_t(sizeof total_size)) {
    errorf("Failed to read batch header\n");
    return BatchResult::kEndSession;
  }
  if (n > BATCH_MAX_FILES) {
    errorf("Batch count %u exceeds max %d\n", n, int(BATCH_MAX_FILES));
    return BatchResult::kEndSession;
  }
  *count = n;
  char buf[CHUNK_SIZE];
  BatchContext ctx{fd, dest_dir, mode != MAGIC_RAW, buf};
  for (uint32_t i = 0; i < n; ++i) {
    if (receive_file(ctx, i) == FileStep::kBroken) break;
  }
  return BatchResult::kContinue;
}

}  // namespace korrin
