#include "server/udp_setup.h"

namespace korrin {}  // namespace korrin
