#include "client/udp_sender.h"

namespace korrin {}  // namespace korrin
