#include "server/batch_receiver.h"

namespace korrin {}  // namespace korrin
