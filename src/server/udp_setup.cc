#include "server/udp_setup.h"

namespace korrin {

int setup_udp_session(int, UdpChannel*) { return -1; }

}  // namespace korrin
