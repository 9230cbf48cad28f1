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
  // MiB that every session together may hold to decode LZ4 blocks: a block read whole and its
  // content (1024: our client's compressed files of up to 4 MiB need about 8 MiB each, so some
  // 120 sessions decode at once without waiting; and a file of a base-protocol sender, which
  // compresses files of any size as one block, fits up to several hundred MiB). A block that
  // alone needs more fails; one that finds no room waits up to timeout_s for it.
  int decode_memory_mib = 1024;
  // Seconds the sessions that run at SIGTERM or SIGINT get to finish before they are ended (30:
  // room for a batch to complete and be flushed, within the 90 s systemd waits by default).
  int grace_s = 30;
  // --secret-file: every connection must prove this secret in a TLS 1.3 handshake; empty: no
  // TLS, anyone who reaches the port is served.
  std::string secret_file;
  // --gen-secret: write a new secret to this file and exit, serving nothing.
  std::string gen_secret_file;
  // --cc: the TCP congestion control of every accepted connection (what the server sends on
  // it: replies, results). Empty: bbr (DEFAULT_CONGESTION) where the kernel offers it, else
  // the kernel's default, silently.
  std::string cc;
};

// Writes the usage text to stderr.
void print_usage(const char* prog);

// Parses "p:d:", the long forms (--port, --dest, --help, --version) and the long-only --bind,
// --allow (repeatable), --max-sessions, --timeout, --decode-memory, --grace, --secret-file, --cc
// (a name of 1 to 15 letters, digits, '_' or '-') and --gen-secret (with which -d may be left
// out). Returns 0 when the server should run (or, with --gen-secret, write
// the secret); 1 after writing the usage to stderr, preceded by a line naming the bad value
// when one was (the exit status is then 1); 2 after answering --help (usage on stdout) or
// --version (program base name and version on stdout), where the program ends with status 0.
int parse_server_options(int argc, char** argv, ServerOptions* out);

// With opts.gen_secret_file: writes a new secret there and returns 0, or 1 after saying why it
// could not. Otherwise loads opts.secret_file when given (1 after saying why it cannot be
// used), checks that the kernel gives the congestion control opts.cc names (1 after saying
// why not), blocks SIGTERM and SIGINT (so call it before starting any other thread), prepares the
// destination, starts the flusher thread that every session shares and the walk that removes
// stale temporary files, listens, and serves each admitted connection on a detached thread of
// its own, at most opts.max_sessions at once; with a secret, a connection is served only once
// its TLS handshake proved the secret within opts.timeout_s (a peer that fails is refused with
// one line naming it). On SIGTERM or SIGINT it stops accepting, lets the sessions run for
// opts.grace_s seconds, ends those that remain, waits for every thread of its own, and returns
// 0 after "Server stopped."; a second signal ends the process at once with status 128 + the
// signal. Returns 1 on a start-up failure, after reporting it.
int run_server(const ServerOptions& opts);

}  // namespace korrin
