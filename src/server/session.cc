#include "server/session.h"

namespace korrin {}  // namespace korrin
