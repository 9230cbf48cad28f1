// Reading a file's content where it already lies, in the page cache, through a mapping of the
// file instead of a copy into a buffer: how the sender hashes (and compresses) a large file's
// chunks, which then go out straight from the file.
// A mapped page past the end of a file that another process cut short since faults (SIGBUS);
// every read of a mapping goes through guarded_read, which turns that fault into a failure of
// the read instead of the end of the process.
#pragma once

#include <cstddef>
#include <cstdint>

namespace korrin {

// Read-only windows of one file, mapped as they are asked for: one window at a time, moved on
// as the reads move on. Not thread-safe; one per file being read. Does not own the descriptor.
class FileMap {
 public:
  // `fd` open for reading; `size` bytes of it may be asked for.
  FileMap(int fd, uint64_t size) : fd_(fd), size_(size) {}
  ~FileMap();
  FileMap(const FileMap&) = delete;
  FileMap& operator=(const FileMap&) = delete;

  // Bytes [pos, pos + n) of the file (n at most WINDOW, pos + n at most the size), valid until
  // the next call or the map's end; nullptr (errno set) when they cannot be mapped. Read them
  // only inside guarded_read.
  const char* view(uint64_t pos, size_t n);

  // The largest span a view may cover, and what is mapped at once: one chunk of a large file.
  // Its pages count in the process's resident size while mapped; one window per file keeps
  // that to a MiB.
  static constexpr size_t WINDOW = size_t(1) << 20;

 private:
  void unmap();

  const int fd_;
  const uint64_t size_;
  char* base_ = nullptr;  // the window: bytes [start_, start_ + len_) of the file
  uint64_t start_ = 0;
  size_t len_ = 0;
};

// Runs `reads(arg)`, which reads mapped files. Returns true when it ran to its end; false with
// errno EIO when it touched a mapped page its file no longer reaches, where it stopped: what
// it reads must be left, at any such access, holding no lock and no object whose destructor
// has to run (C code such as hashing and compressing a buffer).
bool guarded_read(void (*reads)(void*), void* arg);

// The same for a callable object.
template <typename F>
bool guarded_read(F&& reads) {
  return guarded_read([](void* f) { (*static_cast<F*>(f))(); }, &reads);
}

}  // namespace korrin
