// One connection worker: connects, optionally opens the UDP channel, sends popped work items.
#pragma once

#include <cstdint>
#include <string>

#include "common/wire.h"
#include "common/work_queue.h"

namespace korrin {

struct WorkerArgs {
  int index = 0;
  WorkQueue* queue = nullptr;
  std::string host;             // as given, for messages
  uint32_t server_addr_be = 0;  // resolved address, network order
  int port = DEFAULT_PORT;
  bool udp = false;
  bool raw = false;
  bool compress = true;
  int status = 0;  // set to -1 by the worker on any failure; read after the join
};

void worker_thread(WorkerArgs* args);

}  // namespace korrin
