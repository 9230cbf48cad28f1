/*
 * Asks the kernel for a congestion control by name and reports the one a socket ends up with.
 * Setting on a live socket ignores refusal and reads the result back, while the two probing
 * functions try a fresh, unconnected socket: one keeps the kernel's error, the other the name
 * obtained. Names are checked before they reach the kernel.
 */
#include "common/congestion.h"

#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cstring>

#include "common/io.h"

namespace korrin {

bool congestion_name_valid(const std::string& name) {
  if (name.empty() || name.size() > CONGESTION_NAME_MAX) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string congestion_of(int fd) {
  char name[CONGESTION_NAME_MAX + 1] = {};
  socklen_t len = sizeof name - 1;  // room for the NUL whatever the kernel writes
  if (getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name, &len) != 0) return "";
  // The length returned may count NUL padding after the name, so the string is cut at the first
  // NUL.
  return std::string(name, strnlen(name, len));
}

std::string set_congestion(int fd, const std::string& name) {
  // The kernel keeps the socket's algorithm when it refuses another: nothing to undo.
  if (congestion_name_valid(name)) {
    // The result is ignored on purpose, since the read-back below tells whether the name was
    // taken.
    setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, name.data(), socklen_t(name.size()));
  }
  return congestion_of(fd);
}

int try_congestion(const std::string& name, int family) {
  if (!congestion_name_valid(name)) {
    // A malformed name fails like a kernel refusal, so callers have one errno path to handle.
    errno = EINVAL;
    return -1;
  }
  UniqueFd probe(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return -1;
  return setsockopt(probe.get(), IPPROTO_TCP, TCP_CONGESTION, name.data(),
                    socklen_t(name.size()));
}

std::string congestion_refusal(int err) {
  if (err == ENOENT) {
    return "the kernel offers no such algorithm (see "
           "/proc/sys/net/ipv4/tcp_available_congestion_control)";
  }
  if (err == EPERM) {
    return "not allowed to this process (see /proc/sys/net/ipv4/tcp_allowed_congestion_control)";
  }
  return strerror(err);
}

std::string congestion_for(const std::string& name, int family) {
  // Unlike try_congestion, a refused or malformed name still yields an answer here: the algorithm
  // the new socket started with.
  UniqueFd probe(socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return "";
  return set_congestion(probe.get(), name);
}

}  // namespace korrin
