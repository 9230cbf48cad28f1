// Preloaded (LD_PRELOAD) into the client by a delta test to play a slow disk: every pread() of
// at least KORRIN_SLOW_READ_BYTES bytes first sleeps KORRIN_SLOW_READ_MS milliseconds.
// Everything else goes to the C library.
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/types.h>

#include <chrono>
#include <thread>

namespace {

long from_env(const char* name) {
  const char* v = getenv(name);
  return v == nullptr ? 0 : strtol(v, nullptr, 10);
}

void maybe_sleep(size_t n) {
  static const long min_bytes = from_env("KORRIN_SLOW_READ_BYTES");
  static const long ms = from_env("KORRIN_SLOW_READ_MS");
  if (ms <= 0 || min_bytes <= 0 || n < size_t(min_bytes)) return;
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

extern "C" ssize_t pread(int fd, void* buf, size_t n, off_t offset) {
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pread"));
  maybe_sleep(n);
  return real(fd, buf, n, offset);
}

extern "C" ssize_t pread64(int fd, void* buf, size_t n, off_t offset) {
  using Fn = ssize_t (*)(int, void*, size_t, off_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "pread64"));
  maybe_sleep(n);
  return real(fd, buf, n, offset);
}
