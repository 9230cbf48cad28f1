// Preloaded (LD_PRELOAD) into the server by the listener tests to play a host without IPv6:
// with KORRIN_NO_IPV6=socket, socket() refuses AF_INET6 with EAFNOSUPPORT, as a kernel without
// IPv6 does; with KORRIN_NO_IPV6=bind, bind() refuses every IPv6 address with EADDRNOTAVAIL,
// as a host with IPv6 switched off may. Everything else goes to the C library.
#include <dlfcn.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

namespace {
bool refusing(const char* what) {
  const char* mode = getenv("KORRIN_NO_IPV6");
  return mode != nullptr && strcmp(mode, what) == 0;
}
}  // namespace

extern "C" int socket(int domain, int type, int protocol) {
  using Fn = int (*)(int, int, int);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "socket"));
  if (domain == AF_INET6 && refusing("socket")) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  return real(domain, type, protocol);
}

extern "C" int bind(int fd, const sockaddr* addr, socklen_t len) {
  using Fn = int (*)(int, const sockaddr*, socklen_t);
  static Fn real = reinterpret_cast<Fn>(dlsym(RTLD_NEXT, "bind"));
  if (addr != nullptr && addr->sa_family == AF_INET6 && refusing("bind")) {
    errno = EADDRNOTAVAIL;
    return -1;
  }
  return real(fd, addr, len);
}
