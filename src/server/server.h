// The server program: command line, destination directory, listening socket, accept loop,
// and the orderly stop on SIGTERM or SIGINT.
#pragma once

#include <string>

#include "common/wire.h"
#include "server/allow_list.h"

namespace korrin {

struct ServerOptions {
  int port = DEFAULT_PORT;
  std::string dest_dir;
  std::string bind_addr;  // numeric IPv4 or IPv6 address; empty: every address of both families
  AllowList allow;        // peers served; empty: everyone
  // Sessions served at once (256): each is a thread with its buffers and descriptors (README,
  // "What a session costs"); further connections wait in the listen queue until one ends.
  int max_sessions = 256;
  // Seconds a session may go without receiving anything before it is ended (300: long enough
  // for a client that pauses on a slow disk, short enough that vanished peers do not hold
  // session slots for long); 0 never ends one.
  int timeout_s = 300;
  // Seconds the sessions that run at SIGTERM or SIGINT get to finish before they are ended (30:
  // room for a batch to complete and be flushed, within the 90 s systemd waits by default).
  int grace_s = 30;
};

// Writes the usage text to stderr.
void print_usage(const char* prog);

// Parses "p:d:", the long forms (--port, --dest, --help, --version) and the long-only --bind,
// --allow (repeatable), --max-sessions, --timeout and --grace. Returns 0 when the server should
// run; 1 after writing the usage to stderr, preceded by a line naming the bad value when one
// was (the exit status is then 1); 2 after answering --help (usage on stdout) or --version
// (program base name and version on stdout), where the program ends with status 0.
int parse_server_options(int argc, char** argv, ServerOptions* out);

// Blocks SIGTERM and SIGINT (so call it before starting any other thread), prepares the
// destination, starts the flusher thread that every session shares and the walk that removes
// stale temporary files, listens, and serves each admitted connection on a detached thread of
// its own, at most opts.max_sessions at once. On SIGTERM or SIGINT it stops accepting, lets the
// sessions run for opts.grace_s seconds, ends those that remain, waits for every thread of its
// own, and returns 0 after "Server stopped."; a second signal ends the process at once with
// status 128 + the signal. Returns 1 on a start-up failure, after reporting it.
int run_server(const ServerOptions& opts);

}  // namespace korrin
