#include <signal.h>
#include <stdio.h>

#include "server/server.h"

int main(int argc, char** argv) {
  // Each log line reaches a pipe or a file at once: the server runs for a long time.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A peer that closes its connection must fail our next write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  korrin::ServerOptions opts;
  if (korrin::parse_server_options(argc, argv, &opts) != 0) return 1;
  return korrin::run_server(opts);
}
