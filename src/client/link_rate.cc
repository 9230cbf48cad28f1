/*
 * Asks the kernel for TCP_INFO on one socket and copies out the figures its answer is long enough
 * to hold, leaving the rest at zero.
 */
#include "client/link_rate.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>

namespace korrin {

LinkSample tcp_link_sample(int fd) {
  LinkSample s;
  struct tcp_info info {};
  socklen_t len = sizeof info;
  if (::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return s;
  // An older kernel fills less of the structure.
  const auto has = [len](size_t end) { return size_t(len) >= end; };
  if (has(offsetof(struct tcp_info, tcpi_delivery_rate) + sizeof info.tcpi_delivery_rate) &&
      !info.tcpi_delivery_rate_app_limited) {
    s.delivery_rate = info.tcpi_delivery_rate;
  }
  // tcpi_snd_wnd lies after the two times in the structure, so one length check covers all three.
  if (has(offsetof(struct tcp_info, tcpi_snd_wnd) + sizeof info.tcpi_snd_wnd)) {
    s.busy_us = info.tcpi_busy_time;
    s.rwnd_limited_us = info.tcpi_rwnd_limited;
    s.peer_window = info.tcpi_snd_wnd;
    s.limits_known = true;
  }
  return s;
}

}  // namespace korrin
