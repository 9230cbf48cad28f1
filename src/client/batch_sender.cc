#include "client/batch_sender.h"

#include <errno.h>
#include <fcntl.h>
#include <lz4.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <new>

#include "common/batch_format.h"
#include "common/io.h"
#include "common/wire.h"

namespace korrin {

namespace {

// Bytes of LZ4 output buffers that all workers may hold at once (256 MiB). Sixteen workers
// each compressing a multi-GiB file would otherwise need twice their sizes in memory; a file
// whose block bound alone exceeds this is sent raw instead of waiting for ever.
constexpr size_t COMPRESS_BUDGET = size_t(256) << 20;

// Largest single sendfile request; the kernel moves at most about 2 GiB per call anyway.
constexpr size_t SENDFILE_MAX = size_t(1) << 30;

// The process-wide compression budget. Each worker holds at most one reservation at a time,
// so every waiter is eventually served.
struct CompressBudget {
  std::mutex lock;  // guards in_use
  std::condition_variable room;
  size_t in_use = 0;
};
CompressBudget g_budget;

class BudgetReservation {
 public:
  explicit BudgetReservation(size_t bytes) : bytes_(bytes) {
    std::unique_lock<std::mutex> guard(g_budget.lock);
    g_budget.room.wait(guard, [&] { return g_budget.in_use + bytes_ <= COMPRESS_BUDGET; });
    g_budget.in_use += bytes_;
  }
  ~BudgetReservation() {
    std::lock_guard<std::mutex> guard(g_budget.lock);
    g_budget.in_use -= bytes_;
    g_budget.room.notify_all();
  }
  BudgetReservation(const BudgetReservation&) = delete;
  BudgetReservation& operator=(const BudgetReservation&) = delete;

 private:
  size_t bytes_;
};

// A read-only mapping of a file's first `size` bytes, unmapped on destruction.
class Mapping {
 public:
  Mapping(int fd, size_t size) : size_(size) {
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (p != MAP_FAILED) {
      addr_ = p;
      madvise(p, size, MADV_SEQUENTIAL);
    }
  }
  ~Mapping() {
    if (addr_ != nullptr) munmap(addr_, size_);
  }
  Mapping(const Mapping&) = delete;
  Mapping& operator=(const Mapping&) = delete;
  const char* data() const { return static_cast<const char*>(addr_); }

 private:
  void* addr_ = nullptr;
  size_t size_;
};

// One file of the batch, opened before the header goes out.
struct OpenFile {
  const WorkItem* item;
  UniqueFd fd;
  uint64_t size;
  uint32_t mode;
};

enum class Sent { kDone, kNotShorter, kBroken };

// Writes the record and the name in one call.
bool write_record_and_name(int sock, const FileRecord& rec, const std::string& name) {
  std::vector<char> buf(sizeof rec + name.size());
  memcpy(buf.data(), &rec, sizeof rec);
  memcpy(buf.data() + sizeof rec, name.data(), name.size());
  return writen(sock, buf.data(), buf.size()) == int64_t(buf.size());
}

// Sends the file as one LZ4 block when that block is strictly shorter than the file.
// kNotShorter means nothing was written and the caller sends the file raw.
Sent send_compressed(int sock, const OpenFile& f, FileRecord rec) {
  if (f.size > uint64_t(LZ4_MAX_INPUT_SIZE)) return Sent::kNotShorter;
  const int input_size = int(f.size);
  const int bound = LZ4_compressBound(input_size);
  if (bound <= 0 || size_t(bound) > COMPRESS_BUDGET) return Sent::kNotShorter;

  BudgetReservation reservation{size_t(bound)};
  std::unique_ptr<char[]> block(new (std::nothrow) char[size_t(bound)]);
  if (!block) return Sent::kNotShorter;
  int r;
  {
    // Reading through the page cache keeps only the block buffer in our own memory.
    Mapping input(f.fd.get(), size_t(f.size));
    if (input.data() == nullptr) return Sent::kNotShorter;
    // Touching a mapped page past the end of a file that has shrunk would raise SIGBUS; a
    // file found shorter now goes the raw way, which reports the shrink.
    struct stat st;
    if (fstat(f.fd.get(), &st) != 0 || uint64_t(st.st_size) < f.size) return Sent::kNotShorter;
    r = LZ4_compress_default(input.data(), block.get(), input_size, bound);
  }
  if (r <= 0 || uint64_t(r) >= f.size) return Sent::kNotShorter;

  rec.compressed = 1;
  rec.comp_size = uint64_t(r);
  if (!write_record_and_name(sock, rec, f.item->name)) return Sent::kBroken;
  if (writen(sock, block.get(), uint64_t(r)) != r) return Sent::kBroken;
  return Sent::kDone;
}

// Sends the record, the name and exactly f.size bytes of content straight from the file.
// A file that has shrunk since it was opened cannot fill the payload the record announced.
bool send_raw(int sock, const OpenFile& f, const FileRecord& rec) {
  if (!write_record_and_name(sock, rec, f.item->name)) return false;
  off_t offset = 0;
  uint64_t sent = 0;
  while (sent < f.size) {
    size_t want = size_t(std::min<uint64_t>(f.size - sent, SENDFILE_MAX));
    ssize_t r = sendfile(sock, f.fd.get(), &offset, want);
    if (r < 0) {
      if (errno == EINTR) continue;
      report("sendfile", f.item->path);
      return false;
    }
    if (r == 0) {
      errorf("sendfile: %s: file shrank while being sent\n", f.item->path.c_str());
      return false;
    }
    sent += uint64_t(r);
  }
  return true;
}

}  // namespace

BatchStatus send_batch_files(Connection& conn,
                             const std::vector<std::unique_ptr<WorkItem>>& items) {
  std::vector<OpenFile> files;
  files.reserve(items.size());
  bool left_out = false;
  uint32_t total_name_len = 0;
  uint64_t total_size = 0;
  // Everything that can fail without breaking the stream happens before the header: a file
  // that cannot be opened now is left out, and the header counts only the others.
  for (const auto& item : items) {
    if (item->name.empty() || item->name.size() > MAX_NAME_LEN) {
      errorf("open: %s: name of %zu bytes cannot be sent\n", item->path.c_str(),
             item->name.size());
      left_out = true;
      continue;
    }
    UniqueFd fd(open(item->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
      report("open", item->path);
      left_out = true;
      continue;
    }
    struct stat st;
    if (fstat(fd.get(), &st) != 0) {
      report("stat", item->path);
      left_out = true;
      continue;
    }
    if (!S_ISREG(st.st_mode)) {
      errorf("open: %s: no longer a regular file\n", item->path.c_str());
      left_out = true;
      continue;
    }
    uint64_t size = uint64_t(st.st_size);
    total_name_len += uint32_t(item->name.size());
    total_size += size;
    files.push_back(OpenFile{item.get(), std::move(fd), size, uint32_t(st.st_mode)});
  }
  if (files.empty()) return left_out ? BatchStatus::kFailedInStep : BatchStatus::kSent;

  const int sock = conn.tcp.get();
  BatchHeader header = make_batch_header(uint32_t(files.size()), total_name_len, total_size);
  if (writen(sock, &header, sizeof header) != int64_t(sizeof header)) {
    return BatchStatus::kStreamBroken;
  }

  for (OpenFile& f : files) {
    FileRecord rec =
        make_file_record(uint32_t(f.item->name.size()), f.size, f.mode, f.item->checksum);
    Sent how = Sent::kNotShorter;
    if (conn.compress && f.size > 0) how = send_compressed(sock, f, rec);
    if (how == Sent::kBroken) return BatchStatus::kStreamBroken;
    if (how == Sent::kNotShorter && !send_raw(sock, f, rec)) return BatchStatus::kStreamBroken;
    f.fd.reset();
    g_bytes_sent.fetch_add(f.size);
    if (!g_quiet) printf("[thread] Sent (pipelined+%s): %s\n", how == Sent::kDone ? "compress" : "sendfile",
           f.item->name.c_str());
  }
  g_files_sent.fetch_add(files.size());
  return left_out ? BatchStatus::kFailedInStep : BatchStatus::kSent;
}

}  // namespace korrin
