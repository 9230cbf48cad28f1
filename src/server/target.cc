#include "server/target.h"

namespace korrin {}  // namespace korrin
