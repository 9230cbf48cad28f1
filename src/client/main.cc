#include <signal.h>

#include "client/client.h"

int main(int argc, char** argv) {
  // A server that closes its connection must fail our next write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  korrin::ClientOptions opts;
  const int parsed = korrin::parse_client_options(argc, argv, &opts);
  if (parsed != 0) return parsed == 2 ? 0 : 1;  // 2: --help or --version answered
  return korrin::run_client(opts);
}
