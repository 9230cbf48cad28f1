// The client program: command line, start line, scanner and workers, summary and exit status.
#pragma once

#include <cstdint>
#include <string>

#include "common/wire.h"

namespace korrin {

struct ClientOptions {
  std::string host;
  int port = DEFAULT_PORT;
  std::string source;
  int connections = 4;  // clamped to 1..MAX_CONNECTIONS
  bool raw = false;
  bool compress = true;
  bool udp = false;
  bool quiet = false;  // -q: no line per file (the summary and BENCH lines stay)
};

// Parses "h:p:s:n:rcuq" and the long forms (--host, --port, --source, --connections, --udp,
// --raw, --no-compress, --quiet, --help, --version). Returns 0 when the transfer should run;
// 1 after writing the usage to stderr (the exit status is then 1); 2 after answering --help
// (usage on stdout) or --version (program base name and version on stdout), where the program
// ends with status 0.
int parse_client_options(int argc, char** argv, ClientOptions* out);

// Runs a whole transfer. Returns the exit status: 0 when every connection succeeded and every
// file was sent, 1 otherwise.
int run_client(const ClientOptions& opts);

// One moment of a transfer, as the progress line shows it.
struct Progress {
  uint64_t files = 0;  // sent so far
  uint64_t bytes = 0;
  bool totals_known = false;  // the walk is over and the totals below are final
  uint64_t total_files = 0;
  uint64_t total_bytes = 0;
  double rate = 0;  // bytes per second over the last moments; 0 when not known yet
};

// The progress line's text, without control sequences, for example
// "12/340 files, 1.5 MB of 42.0 MB, 12.3 MB/s, 0:03 left" (a MB is 1048576 bytes, as in the
// summary). Before the totals are known it reads "12 files, 1.5 MB, 12.3 MB/s, scanning".
std::string format_progress(const Progress& p);

}  // namespace korrin
