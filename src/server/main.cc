#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>

#include "common/temp_file.h"
#include "server/server.h"

int main(int argc, char** argv) {
  // Each log line reaches a pipe or a file at once: the server runs for a long time.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  // A peer that closes its connection must fail our next write, not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Every session holds a connection and up to a batch's worth of files open: allow as many
  // descriptors as the system lets us, rather than the small default soft limit.
  struct rlimit nofile;
  if (getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }
  // The server never changes its umask: a received file created with the sender's bits then
  // needs no chmod.
  korrin::fix_process_umask();
  korrin::ServerOptions opts;
  const int parsed = korrin::parse_server_options(argc, argv, &opts);
  if (parsed != 0) return parsed == 2 ? 0 : 1;  // 2: --help or --version answered
  return korrin::run_server(opts);
}
