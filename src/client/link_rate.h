// The kernel's own measure of how fast a TCP connection delivers: what the compression gauge
// weighs compressing against.
#pragma once

#include <cstdint>

namespace korrin {

// The delivery rate of the TCP socket `fd` in bytes per second, as the kernel last sampled
// it; 0 when it has none, cannot say, or the sample was limited by the sender itself (it then
// tells how fast we wrote, not how fast the link is).
uint64_t tcp_delivery_rate(int fd);

}  // namespace korrin
