#include "server/udp_receiver.h"

namespace korrin {}  // namespace korrin
