#include "server/udp_receiver.h"

namespace korrin {

int receive_file_udp_loop(int, const UdpChannel&, UdpTransfer*) { return -1; }

}  // namespace korrin
