#include "client/scanner.h"

namespace korrin {}  // namespace korrin
