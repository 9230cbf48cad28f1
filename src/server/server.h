// The server program: command line, destination directory, listening socket, accept loop.
#pragma once

#include <string>

#include "common/wire.h"

namespace korrin {

struct ServerOptions {
  int port = DEFAULT_PORT;
  std::string dest_dir;
};

// Writes the usage text to stderr.
void print_usage(const char* prog);

// Parses "p:d:" and the long forms (--port, --dest, --help, --version). Returns 0 when the
// server should run; 1 after writing the usage to stderr (the exit status is then 1); 2 after
// answering --help (usage on stdout) or --version (program base name and version on stdout),
// where the program ends with status 0.
int parse_server_options(int argc, char** argv, ServerOptions* out);

// Prepares the destination, starts the flusher thread that every session shares, listens and
// serves for ever, one detached thread per connection. Returns only on a start-up failure
// (destination, flusher thread, listening socket), with the exit status (1) after reporting it.
int run_server(const ServerOptions& opts);

}  // namespace korrin
