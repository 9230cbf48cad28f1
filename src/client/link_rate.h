// The kernel's own measure of how fast a TCP connection delivers, and of what holds it back:
// what the compression gauge weighs compressing against.
#pragma once

#include <cstdint>

namespace korrin {

// What the kernel tells of a TCP connection at one moment. The times are totals since the
// connection began.
struct LinkSample {
  // The delivery rate as last sampled, in bytes per second; 0 when there is none, the kernel
  // cannot say, or the sample was limited by the sender itself (it then tells how fast we
  // wrote, not how fast the link is).
  uint64_t delivery_rate = 0;
  uint64_t busy_us = 0;          // time spent with data to send
  uint64_t rwnd_limited_us = 0;  // of which the receiver's window held the sending back
  uint32_t peer_window = 0;      // the window the receiver last offered, in bytes
  bool limits_known = false;     // the three fields above are filled (a newer kernel)
};

// The sample of the TCP socket `fd`; all zero where the socket says nothing.
LinkSample tcp_link_sample(int fd);

}  // namespace korrin
