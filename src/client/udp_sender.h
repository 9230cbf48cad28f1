// The client side of the UDP data channel: opening it, and sending one file over it.
#pragma once

#include <cstdint>
#include <string>

#include "client/connection.h"
#include "client/work_queue.h"
#include "common/net_address.h"
#include "common/outcome.h"
#include "common/wire.h"

namespace korrin {

enum class UdpOpen {
  kReady,    // channel open: conn.udp_active, udp, udp_addr and session_id are set
  kRefused,  // the server refused; go on with batches (conn.udp_active stays false)
  kFailed,   // the connection must end with status failed (reported where there is a cause)
};

// Sends MAGIC_UDP_REQUEST, reads the channel reply, opens a UDP socket in the family of
// `server` (the address conn.tcp is connected to; its port is not used), sends the knock there
// at the reply's port and reads the ready code. Over TLS every datagram of the channel is
// sealed (udp_seal.h) with conn.udp_seal, set here. The only place that sets conn.udp_active.
UdpOpen open_udp_channel(Connection& conn, const NetAddress& server);

// The file record of the SYNC header that announces `item`: its name's length, its size, its
// permission bits (item.mode & 0777) and, unless `raw`, the quick checksum of the file at
// item.path (0 when it cannot be opened).
FileRecord sync_record(const WorkItem& item, bool raw);

// Announces `item` with a SYNC header (its quick checksum unless conn.raw), reads the file
// response and, on RESP_USE_UDP, sends the blocks with the window, retransmission and ACK
// handling (`plain`, --plain: as the base sender paces them), then reads the final
// acknowledgement. Prints the per-file lines of a file sent or skipped unless the run is quiet
// and raises the run's files_sent / bytes_sent. Returns kDone when the
// server stored or skipped the file; kFileFailed when the server refused the file (RESP_ERROR)
// and the next may be announced; and kEndConnection when nothing more may be written on the
// connection: the connection failed, the server answered out of step, or a granted transfer
// did not complete (the server then still waits for its blocks, or ends the session; that
// includes conn.timeout_s seconds without an acknowledgement of the file while blocks are
// outstanding, noted in conn.timed_out). The files not taken yet stay in the queue for the
// other workers. On either failure prints nothing and sets *why to the reason, for the
// caller's one line about the file.
// With CAP_UDP agreed (and not `plain`), a file granted the channel takes the connection's next
// entry number and waits for its result in conn.results; its trailer (hash of the bytes sent,
// mode, time, owner) goes once every block is acknowledged, and a final code of RESP_ERROR
// returns kDone, as does a refusal (RESP_ERROR as the file response): the file failed on the
// server, in step, and its result says why. What the server owed before
// (results, replies) is read between the header and the answer (ResultReader::read_owed).
Outcome send_file_over_udp(Connection& conn, const WorkItem& item, bool plain, std::string* why);

}  // namespace korrin
