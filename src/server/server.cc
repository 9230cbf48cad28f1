#include "server/server.h"

#include <errno.h>
#include <getopt.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "common/cli.h"
#include "common/congestion.h"
#include "common/io.h"
#include "common/net_address.h"
#include "common/secret.h"
#include "common/tls.h"
#include "common/wire.h"
#include "server/destination.h"
#include "server/flusher.h"
#include "server/listener.h"
#include "server/progress_watch.h"
#include "server/range_assembly.h"
#include "server/session.h"
#include "server/session_registry.h"
#include "server/stale_temp.h"

namespace korrin {

namespace {

// The server's long-only options, numbered after those of cli.h.
constexpr int OPT_BIND = OPT_FIRST_OWN;
constexpr int OPT_ALLOW = OPT_FIRST_OWN + 1;
constexpr int OPT_MAX_SESSIONS = OPT_FIRST_OWN + 2;
constexpr int OPT_TIMEOUT = OPT_FIRST_OWN + 3;
constexpr int OPT_GRACE = OPT_FIRST_OWN + 4;
constexpr int OPT_SECRET_FILE = OPT_FIRST_OWN + 5;
constexpr int OPT_GEN_SECRET = OPT_FIRST_OWN + 6;
constexpr int OPT_DECODE_MEMORY = OPT_FIRST_OWN + 7;
constexpr int OPT_CC = OPT_FIRST_OWN + 8;

// Largest --timeout and --grace (a day, in seconds): the waits are counted in milliseconds in
// an int, and a longer one is surely a typing error.
constexpr long MAX_SECONDS = 86400;
// Largest --max-sessions: far beyond what the descriptor limit of one process allows.
constexpr long MAX_SESSIONS_LIMIT = 1000000;
// Bounds of --decode-memory, in MiB: below 16 our own client's compressed files (up to 4 MiB,
// with their blocks) could not all be decoded side by side with a larger one; above 1 TiB is
// surely a typing error.
constexpr long DECODE_MEMORY_MIN_MIB = 16;
constexpr long DECODE_MEMORY_MAX_MIB = 1 << 20;

void write_usage(FILE* to, const char* prog) {
  fprintf(to, "Usage: %s [-p <port>] -d <destination_dir>\n", prog);
  fprintf(to,
          "       [--bind <address>] [--allow <prefix>]... [--max-sessions <n>]\n"
          "       [--timeout <seconds>] [--decode-memory <MiB>] [--grace <seconds>]\n"
          "       [--secret-file <file>] [--cc <name>]\n"
          "  --bind          listen on this IPv4 or IPv6 address only\n"
          "                  (default: every address, IPv4 and IPv6)\n"
          "  --allow         serve only peers within this prefix, e.g. 10.0.0.0/8 or\n"
          "                  2001:db8::/32; repeatable (default: serve everyone)\n"
          "  --max-sessions  sessions served at once; more connections wait (default: 256)\n"
          "  --timeout       end a session that sends nothing for this long, 0 = never\n"
          "                  (default: 300)\n"
          "  --decode-memory memory all sessions together may use to decode compressed\n"
          "                  files, in MiB (default: 1024)\n"
          "  --grace         on SIGTERM or SIGINT, time running sessions get to finish\n"
          "                  (default: 30)\n"
          "  --secret-file   serve only clients that hold this secret, over TLS 1.3\n"
          "                  (default: no secret, no encryption)\n"
          "  --cc            TCP congestion control of accepted connections (default: bbr\n"
          "                  where the kernel offers it, else the kernel's default)\n"
          "  --gen-secret    write a new secret to this file (mode 0600) and exit;\n"
          "                  nothing else is needed then\n");
}

// Everything a session needs besides its connection: shared by every session, outliving them.
struct SessionShared {
  const Destination& dest;
  Flusher& flusher;
  RangeAssemblies& ranges;
  SessionRegistry& sessions;
  const TlsContext* tls;  // null: no secret, plain connections
  int timeout_s;          // --timeout, which also bounds the TLS handshake
  SessionLimits limits;   // what bounds each session's share of the server
};

// Thread entry of one connection: owns the socket, so every way out of the session closes it,
// and only after the registry has forgotten it. With a secret the session starts only once
// the handshake has proved it: a peer that fails it gets one line and nothing else.
void session_thread(UniqueFd conn, std::string peer, const SessionShared* shared) {
  if (shared->tls == nullptr) {
    handle_client(Stream(conn.get()), shared->dest, shared->flusher, peer, &shared->ranges,
                  shared->limits);
  } else {
    std::string why;
    std::unique_ptr<TlsSession> tls = shared->tls->handshake(conn.get(), shared->timeout_s, &why);
    if (!tls) {
      errorf("Refused connection from %s: TLS handshake failed: %s\n", peer.c_str(),
             why.c_str());
    } else if (handle_client(Stream(conn.get(), tls.get()), shared->dest, shared->flusher, peer,
                             &shared->ranges, shared->limits)) {
      // Only a session that ended with DONE says so: the client takes the close_notify as the
      // sign that everything it sent was taken.
      tls->close_notify();
    }
  }
  shared->sessions.remove(conn.get());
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

// Hands the connection to a detached thread of its own, registered while it runs.
void start_session(UniqueFd conn, std::string peer, const SessionShared& shared) {
  const int fd = conn.get();
  shared.sessions.add(fd, peer);
  try {
    std::thread(session_thread, std::move(conn), std::move(peer), &shared).detach();
  } catch (const std::system_error& e) {
    // The connection went into the thread's arguments, which are destroyed with the failed
    // thread: the socket is closed already. Only this thread ends sessions, so the number
    // cannot have been reused by a session meanwhile.
    shared.sessions.remove(fd);
    errno = e.code().value();
    report("pthread_create");
  }
}

// A second SIGTERM or SIGINT: no more waiting. Targets are only ever replaced by rename, so none
// is left half-written; temporary files left behind go at the next start.
extern "C" void exit_at_once(int sig) {
  static const char line[] = "Second signal: stopping at once.\n";
  ssize_t ignored = write(STDOUT_FILENO, line, sizeof line - 1);
  (void)ignored;
  _exit(128 + sig);
}

// SIGTERM and SIGINT, taken from a descriptor by the thread that runs the accept loop, so that
// it can wait for a connection and a signal at once.
class StopSignals {
 public:
  // Blocks both signals in the calling thread, so that threads started afterwards inherit the
  // mask and no thread is ended by them, and opens the descriptor. Returns 0, or -1 with errno.
  int open() {
    sigemptyset(&set_);
    sigaddset(&set_, SIGTERM);
    sigaddset(&set_, SIGINT);
    int err = pthread_sigmask(SIG_BLOCK, &set_, nullptr);
    if (err != 0) {
      errno = err;
      return -1;
    }
    fd_.reset(signalfd(-1, &set_, SFD_CLOEXEC | SFD_NONBLOCK));
    return fd_.valid() ? 0 : -1;
  }
  int fd() const { return fd_.get(); }

  // The signal that arrived, or 0 when none is pending.
  int take() {
    signalfd_siginfo info{};
    ssize_t n;
    do {
      n = ::read(fd_.get(), &info, sizeof info);
    } while (n < 0 && errno == EINTR);
    return n == ssize_t(sizeof info) ? int(info.ssi_signo) : 0;
  }

  // From now on a further SIGTERM or SIGINT ends the process at once. The calling thread takes
  // it: every other thread keeps both blocked.
  void exit_on_next() {
    struct sigaction sa{};
    sa.sa_handler = exit_at_once;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
    pthread_sigmask(SIG_UNBLOCK, &set_, nullptr);
  }

 private:
  sigset_t set_;
  UniqueFd fd_;
};

// Accepts connections and starts their sessions until SIGTERM or SIGINT comes; returns that
// signal. While opts.max_sessions sessions run it does not accept: further connections wait in
// the listen queue, costing no thread and no memory of ours.
int accept_until_signal(const ServerOptions& opts, const std::string& cc, int listener,
                        StopSignals& signals,
                        const SessionShared& shared) {
  SessionRegistry& sessions = shared.sessions;
  for (;;) {
    bool room = sessions.count() < size_t(opts.max_sessions);
    if (!room) {
      // Cleared before the count is read again, so that a session ending after the read
      // still wakes the poll below.
      sessions.clear_ended();
      room = sessions.count() < size_t(opts.max_sessions);
    }
    pollfd fds[2] = {{signals.fd(), POLLIN, 0}, {room ? listener : sessions.ended_fd(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      report("poll failed");
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    if (fds[0].revents != 0) {
      int sig = signals.take();
      if (sig != 0) return sig;
    }
    if (!room || fds[1].revents == 0) continue;

    NetAddress peer;
    peer.len = sizeof peer.storage;
    UniqueFd conn(::accept4(listener, peer.get(), &peer.len, SOCK_CLOEXEC));
    if (!conn.valid()) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      report("accept failed");
      // Out of descriptors or memory: the pending connection stays queued, so retrying at
      // once would only spin. Give running sessions a moment to release something.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      continue;
    }
    std::string who = format_address(peer.get(), peer.len);
    if (!opts.allow.admits(peer.get(), peer.len)) {
      outf("Refused connection from %s: not in --allow\n", who.c_str());
      continue;  // closed here, before any session starts
    }
    outf("\nConnection accepted from %s\n", who.c_str());
    tune_tcp_socket(conn.get());
    if (!cc.empty()) set_congestion(conn.get(), cc);
    if (set_io_timeouts(conn.get(), opts.timeout_s) != 0) {
      report("Failed to set the session time-out", who);
    }
    start_session(std::move(conn), std::move(who), shared);
  }
}

// The address family of socket `fd`; AF_INET when it cannot be read.
int listener_family(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return AF_INET;
  return ss.ss_family;
}

// Everything from the flusher to the end of the last session. Returns 0 after a stop by
// signal, 1 when the server could not start.
int serve(const ServerOptions& opts, StopSignals& signals, const TlsContext* tls) {
  // Resolved once, here: sessions reach everything below it through this descriptor.
  Destination dest;
  if (dest.open(opts.dest_dir) != 0) {
    report("open dest_dir", opts.dest_dir);
    return 1;
  }
  // Declared before the sessions' registry, destroyed after it: every session has ended before
  // the destination and the flusher they use go.
  Flusher flusher;
  if (flusher.start() != 0) {
    report("Failed to start the flusher thread");
    return 1;
  }
  // Without it the server still works; leftovers merely stay until a later start.
  StaleTempSweep sweep;
  if (sweep.start(opts.dest_dir) != 0) {
    report("Failed to start the walk for stale temporary files", opts.dest_dir);
  }
  Listener listener = open_listener(opts.bind_addr, opts.port);
  if (!listener.sock.valid()) return 1;
  // Large files that arrive in ranges on several sessions: a file none of whose ranges arrives
  // for a session's time-out (300 s where sessions never time out) fails.
  RangeAssemblies ranges(std::chrono::seconds(opts.timeout_s > 0 ? opts.timeout_s : 300));
  // What every session's LZ4 decoding holds at once; a session waits for room as long as it
  // would wait for its peer.
  DecodeBudget decode(uint64_t(opts.decode_memory_mib) << 20, std::chrono::seconds(opts.timeout_s));
  // The deadline of every step a session waits for, which a peer that trickles its bytes does
  // not put off as it does the sockets' time-outs.
  ProgressWatch watch(std::chrono::seconds(opts.timeout_s));
  if (opts.timeout_s > 0 && watch.start() != 0) {
    report("Failed to start the thread that ends stalled sessions");
    return 1;
  }
  SessionRegistry sessions;
  if (sessions.open() != 0) {
    report("eventfd");
    return 1;
  }
  outf("Listening on %s\n", listener.description.c_str());
  outf("Server listening on port %d, writing to directory: %s\n", listener.port,
       opts.dest_dir.c_str());

  if (tls != nullptr) {
    outf("Serving only clients that hold the secret of %s (TLS 1.3)\n",
         opts.secret_file.c_str());
  }
  const SessionShared shared{dest,
                             flusher,
                             ranges,
                             sessions,
                             tls,
                             opts.timeout_s,
                             SessionLimits{&decode, opts.timeout_s > 0 ? &watch : nullptr}};
  // Asked for on every connection only when the kernel takes it: where it does not, each
  // refusal could cost the kernel a search for a module.
  const std::string wanted = opts.cc.empty() ? DEFAULT_CONGESTION : opts.cc;
  const std::string in_use = congestion_for(wanted, listener_family(listener.sock.get()));
  if (!in_use.empty()) outf("TCP congestion control: %s\n", in_use.c_str());
  int sig = accept_until_signal(opts, in_use == wanted ? wanted : "", listener.sock.get(),
                                signals, shared);
  listener.sock.reset();  // connections still queued are refused
  signals.exit_on_next();
  outf("Stopping on %s: no new connections; %zu sessions running get %d s to finish\n",
       sig == SIGINT ? "SIGINT" : "SIGTERM", sessions.count(), opts.grace_s);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opts.grace_s);
  if (!sessions.wait_until_empty(deadline)) {
    outf("Grace period over: ending the sessions still running\n");
    sessions.end_all();
    // Sessions waiting for other sessions' ranges end too.
    ranges.fail_all("Server stopped");
    sessions.wait_until_empty();
  }
  return 0;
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
      {"bind", required_argument, nullptr, OPT_BIND},
      {"allow", required_argument, nullptr, OPT_ALLOW},
      {"max-sessions", required_argument, nullptr, OPT_MAX_SESSIONS},
      {"timeout", required_argument, nullptr, OPT_TIMEOUT},
      {"grace", required_argument, nullptr, OPT_GRACE},
      {"decode-memory", required_argument, nullptr, OPT_DECODE_MEMORY},
      {"secret-file", required_argument, nullptr, OPT_SECRET_FILE},
      {"gen-secret", required_argument, nullptr, OPT_GEN_SECRET},
      {"cc", required_argument, nullptr, OPT_CC},
      {nullptr, 0, nullptr, 0},
  };
  // Names the bad value, then the usage follows: a usage error.
  auto refuse = [&](const char* what, const char* expected) {
    fprintf(stderr, "Invalid %s '%s': %s\n", what, optarg, expected);
    print_usage(argv[0]);
    return 1;
  };
  NetAddress unused;
  optind = 0;  // full rescan, so the parser can run more than once in a process
  int c;
  while ((c = getopt_long(argc, argv, "p:d:", long_options, nullptr)) != -1) {
    if (answer_help_or_version(c, argv[0], "server", write_usage)) return 2;
    switch (c) {
      case 'p':
        // Plain base-10 conversion: no range check, text that is no number gives 0.
        opts.port = int(strtol(optarg, nullptr, 10));
        break;
      case 'd':
        opts.dest_dir = optarg;
        have_dest = true;
        break;
      case OPT_BIND:
        if (!parse_numeric_address(optarg, 0, &unused)) {
          return refuse("--bind address", "expected a numeric IPv4 or IPv6 address");
        }
        opts.bind_addr = optarg;
        break;
      case OPT_ALLOW:
        if (!opts.allow.add(optarg)) {
          return refuse("--allow prefix",
                        "expected ADDRESS or ADDRESS/BITS, e.g. 10.0.0.0/8 or 2001:db8::/32");
        }
        break;
      case OPT_MAX_SESSIONS:
        if (!parse_decimal(optarg, 1, MAX_SESSIONS_LIMIT, &opts.max_sessions)) {
          return refuse("--max-sessions", "expected a whole number from 1 to 1000000");
        }
        break;
      case OPT_TIMEOUT:
        if (!parse_decimal(optarg, 0, MAX_SECONDS, &opts.timeout_s)) {
          return refuse("--timeout", "expected seconds from 0 (never) to 86400");
        }
        break;
      case OPT_DECODE_MEMORY:
        if (!parse_decimal(optarg, DECODE_MEMORY_MIN_MIB, DECODE_MEMORY_MAX_MIB,
                           &opts.decode_memory_mib)) {
          return refuse("--decode-memory", "expected MiB from 16 to 1048576");
        }
        break;
      case OPT_GRACE:
        if (!parse_decimal(optarg, 0, MAX_SECONDS, &opts.grace_s)) {
          return refuse("--grace", "expected seconds from 0 to 86400");
        }
        break;
      case OPT_SECRET_FILE:
        opts.secret_file = optarg;
        break;
      case OPT_GEN_SECRET:
        opts.gen_secret_file = optarg;
        break;
      case OPT_CC:
        if (!congestion_name_valid(optarg)) {
          return refuse("--cc name", "expected a congestion control such as bbr or cubic");
        }
        opts.cc = optarg;
        break;
      default:
        print_usage(argv[0]);
        return 1;
    }
  }
  if (!have_dest && opts.gen_secret_file.empty()) {
    print_usage(argv[0]);
    return 1;
  }
  *out = std::move(opts);
  return 0;
}

int run_server(const ServerOptions& opts) {
  std::string why;
  if (!opts.gen_secret_file.empty()) {
    if (generate_secret_file(opts.gen_secret_file, &why) != 0) {
      errorf("Cannot make a secret: %s\n", why.c_str());
      return 1;
    }
    outf("Wrote a new secret to %s (readable by its owner only). Copy it to each client host "
         "and pass it to both programs with --secret-file.\n",
         opts.gen_secret_file.c_str());
    return 0;
  }
  // The secret is wiped as soon as the keys are derived from it.
  std::unique_ptr<TlsContext> tls;
  if (!opts.secret_file.empty()) {
    Secret secret;
    if (load_secret(opts.secret_file, &secret, &why) == 0) {
      tls = TlsContext::create(secret, TlsRole::kServer, &why);
    }
    if (!tls) {
      errorf("Cannot use the secret: %s\n", why.c_str());
      return 1;
    }
  }
  // A name given with --cc must be one the kernel gives us; the default falls back silently.
  int refused = 0;
  if (!opts.cc.empty()) {
    refused = try_congestion(opts.cc, AF_INET);
    // A host without IPv4 still has TCP sockets of the other family to ask on.
    if (refused != 0 && errno == EAFNOSUPPORT) refused = try_congestion(opts.cc, AF_INET6);
  }
  if (refused != 0) {
    errorf("Cannot use congestion control %s: %s\n", opts.cc.c_str(),
           congestion_refusal(errno).c_str());
    return 1;
  }
  StopSignals signals;
  if (signals.open() != 0) {
    report("signalfd");
    return 1;
  }
  if (prepare_destination(opts.dest_dir) != 0) return 1;
  int status = serve(opts, signals, tls.get());
  // The flusher and the walk have ended with serve(): nothing of ours writes after this line.
  if (status == 0) outf("Server stopped.\n");
  return status;
}

}  // namespace korrin
