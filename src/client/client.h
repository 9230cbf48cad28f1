// The client program: command line, start line, scanner and workers, summary and exit status.
#pragma once

#include <string>

namespace korrin {

struct ClientOptions {
  std::string host;
  int port = 8082;
  std::string source;
  int connections = 4;  // clamped to 1..MAX_CONNECTIONS
  bool raw = false;
  bool compress = true;
  bool udp = false;
};

// Parses "h:p:s:n:rcu". Returns 0, or prints the usage to stderr and returns 1.
int parse_client_options(int argc, char** argv, ClientOptions* out);

// Runs a whole transfer. Returns the exit status: 0 when every connection succeeded and every
// file was sent, 1 otherwise.
int run_client(const ClientOptions& opts);

}  // namespace korrin
