#include "client/worker.h"

namespace korrin {}  // namespace korrin
