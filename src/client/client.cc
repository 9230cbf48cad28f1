#include "client/client.h"

namespace korrin {

int parse_client_options(int, char**, ClientOptions*) { return 1; }
int run_client(const ClientOptions&) { return 1; }

}  // namespace korrin
