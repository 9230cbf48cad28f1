// The client side of the UDP data channel: opening it, and sending one file over it.
#pragma once

#include "client/connection.h"
#include "common/work_queue.h"

namespace korrin {

enum class UdpOpen {
  kReady,    // channel open: conn.udp_active is set
  kRefused,  // the server refused; go on with batches
  kFailed,   // the connection must end with status failed (already reported)
};

// Sends MAGIC_UDP_REQUEST, reads the channel reply, sends the knock and reads the ready code.
UdpOpen open_udp_channel(Connection& conn);

enum class UdpFileResult {
  kSent,           // stored by the server, or skipped on RESP_SKIP
  kFailed,         // this file failed (reported); the next file may follow
  kEndConnection,  // nothing more may be sent on this connection (reported)
};

// Announces `item` with a SYNC header, reads the file response and, on RESP_USE_UDP, sends the
// blocks with the window, retransmission and ACK handling, then reads the final acknowledgement.
// Prints the per-file lines; the caller prints "[thread %d] UDP send failed for %s" on failure.
UdpFileResult send_file_over_udp(Connection& conn, const WorkItem& item);

}  // namespace korrin
