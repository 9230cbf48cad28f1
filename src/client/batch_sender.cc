#include "client/batch_sender.h"

namespace korrin {}  // namespace korrin
