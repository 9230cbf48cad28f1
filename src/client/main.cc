#include <signal.h>

#include "client/client.h"

int main(int argc, char** argv) {
  // A server that closes its connection must fail our next write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  korrin::ClientOptions opts;
  if (korrin::parse_client_options(argc, argv, &opts) != 0) return 1;
  return korrin::run_client(opts);
}
