/*
 * Asks the kernel for a TCP socket's delivery rate and turns a failed call, a short answer or a
 * sender-limited sample into 0, which CompressionGauge::link_rate ignores.
 */
#include "client/link_rate.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace korrin {

uint64_t tcp_delivery_rate(int fd) {
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  // An older kernel fills less of the structure.
  if (len < offsetof(struct tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate) {
    return 0;
  }
  if (info.tcpi_delivery_rate_app_limited) return 0;
  return info.tcpi_delivery_rate;
}

}  // namespace korrin
