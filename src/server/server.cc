#include "server/server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <getopt.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "common/cli.h"
#include "common/io.h"
#include "common/net_address.h"
#include "common/wire.h"
#include "server/destination.h"
#include "server/flusher.h"
#include "server/session.h"

namespace korrin {

namespace {

// Pending connections the kernel queues while the accept loop starts their threads.
constexpr int LISTEN_BACKLOG = 32;

// Long-only options: values outside the range of characters.
constexpr int OPT_HELP = 256;
constexpr int OPT_VERSION = 257;

void write_usage(FILE* to, const char* prog) {
  fprintf(to, "Usage: %s [-p <port>] -d <destination_dir>\n", prog);
}

// Thread entry of one connection: owns the socket, so every way out of the session closes it.
// The destination and the flusher live as long as the accept loop, which never ends once
// threads start.
void client_thread(UniqueFd conn, const Destination* dest, Flusher* flusher) {
  handle_client(conn.get(), *dest, *flusher);
}

// Makes sure the destination is a directory, creating its last component if it is missing.
// Returns 0, or 1 after reporting.
int prepare_destination(const std::string& dest) {
  // Sessions join the destination and a name of up to MAX_NAME_LEN bytes into one path
  // buffer; a longer destination would be cut short there.
  if (dest.size() > MAX_DEST_LEN) {
    errorf("Destination path is too long: %zu bytes (at most %u)\n", dest.size(), MAX_DEST_LEN);
    return 1;
  }
  struct stat st;
  if (::stat(dest.c_str(), &st) != 0) {
    if (::mkdir(dest.c_str(), 0755) != 0) {
      report("mkdir dest_dir", dest);
      return 1;
    }
  } else if (!S_ISDIR(st.st_mode)) {
    errorf("Destination path '%s' is not a directory.\n", dest.c_str());
    return 1;
  }
  return 0;
}

// Returns the listening socket, or an invalid one after reporting. Listens on every IPv6 and
// IPv4 address at once (IPv4 peers show as IPv4-mapped IPv6 addresses); on a system without
// IPv6, on every IPv4 address.
UniqueFd open_listener(int port) {
  bool v6 = true;
  UniqueFd sock(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!sock.valid() && errno == EAFNOSUPPORT) {
    v6 = false;
    sock.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  }
  if (!sock.valid()) {
    report("socket creation failed");
    return sock;
  }
  int one = 1;
  if (setsockopt(sock.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    report("setsockopt SO_REUSEADDR failed");
    return UniqueFd();
  }
  // Dual stack whatever the system's default for new sockets.
  int zero = 0;
  if (v6 && setsockopt(sock.get(), IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0) {
    report("setsockopt IPV6_V6ONLY failed");
    return UniqueFd();
  }
  // Only the low 16 bits of the option's value name the port.
  NetAddress addr;
  parse_numeric_address(v6 ? "::" : "0.0.0.0", port, &addr);
  if (::bind(sock.get(), addr.get(), addr.len) != 0) {
    report("bind failed");
    return UniqueFd();
  }
  if (::listen(sock.get(), LISTEN_BACKLOG) != 0) {
    report("listen failed");
    return UniqueFd();
  }
  return sock;
}

// Hands the connection to a detached thread of its own.
void start_session(UniqueFd conn, const Destination& dest, Flusher& flusher) {
  try {
    std::thread(client_thread, std::move(conn), &dest, &flusher).detach();
  } catch (const std::system_error& e) {
    // The connection went into the thread's arguments, which are destroyed with the failed
    // thread: the socket is closed already.
    errno = e.code().value();
    report("pthread_create");
  }
}

}  // namespace

void print_usage(const char* prog) { write_usage(stderr, prog); }

int parse_server_options(int argc, char** argv, ServerOptions* out) {
  ServerOptions opts;
  bool have_dest = false;
  static const option long_options[] = {
      {"port", required_argument, nullptr, 'p'},
      {"dest", required_argument, nullptr, 'd'},
      {"help", no_argument, nullptr, OPT_HELP},
      {"version", no_argument, nullptr, OPT_VERSION},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // full rescan, so the parser can run more than once in a process
  int c;
  while ((c = getopt_long(argc, argv, "p:d:", long_options, nullptr)) != -1) {
    switch (c) {
      case OPT_HELP:
        write_usage(stdout, argv[0]);
        return 2;
      case OPT_VERSION:
        print_version(argv[0], "server");
        return 2;
      case 'p':
        // Plain base-10 conversion: no range check, text that is no number gives 0.
        opts.port = int(strtol(optarg, nullptr, 10));
        break;
      case 'd':
        opts.dest_dir = optarg;
        have_dest = true;
        break;
      default:
        print_usage(argv[0]);
        return 1;
    }
  }
  if (!have_dest) {
    print_usage(argv[0]);
    return 1;
  }
  *out = std::move(opts);
  return 0;
}

int run_server(const ServerOptions& opts) {
  if (prepare_destination(opts.dest_dir) != 0) return 1;
  // Resolved once, here: sessions reach everything below it through this descriptor.
  Destination dest;
  if (dest.open(opts.dest_dir) != 0) {
    report("open dest_dir", opts.dest_dir);
    return 1;
  }
  // Serves every session; never destroyed once sessions run, as this function does not return
  // then, so it outlives their detached threads.
  Flusher flusher;
  if (flusher.start() != 0) {
    report("Failed to start the flusher thread");
    return 1;
  }
  UniqueFd listener = open_listener(opts.port);
  if (!listener.valid()) return 1;
  outf("Server listening on port %d, writing to directory: %s\n", opts.port,
         opts.dest_dir.c_str());

  for (;;) {
    NetAddress peer;
    peer.len = sizeof peer.storage;
    UniqueFd conn(::accept4(listener.get(), peer.get(), &peer.len, SOCK_CLOEXEC));
    if (!conn.valid()) {
      if (errno == EINTR) continue;
      report("accept failed");
      // Out of descriptors or memory: the pending connection stays queued, so retrying at
      // once would only spin. Give running sessions a moment to release something.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    // An IPv4 peer reads as before: its mapped form is shown as the IPv4 address.
    outf("\nConnection accepted from %s\n", format_address(peer.get(), peer.len).c_str());
    tune_tcp_socket(conn.get());
    start_session(std::move(conn), dest, flusher);
  }
}

}  // namespace korrin
