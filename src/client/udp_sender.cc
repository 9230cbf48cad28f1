#include "client/udp_sender.h"

namespace korrin {

UdpOpen open_udp_channel(Connection&) { return UdpOpen::kRefused; }
UdpFileResult send_file_over_udp(Connection&, const WorkItem&) { return UdpFileResult::kFailed; }

}  // namespace korrin
