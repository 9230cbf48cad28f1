#include "server/server.h"

namespace korrin {

void print_usage(const char*) {}
int parse_server_options(int, char**, ServerOptions*) { return 1; }
int run_server(const ServerOptions&) { return 1; }

}  // namespace korrin
