#include "client/client.h"

#include <errno.h>
#include <getopt.h>
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/connection.h"
#include "client/mirror.h"
#include "client/progress.h"
#include "client/results.h"
#include "client/scanner.h"
#include "client/delta_sender.h"
#include "client/worker.h"
#include "common/cli.h"
#include "common/congestion.h"
#include "common/io.h"
#include "common/net_address.h"
#include "common/secret.h"
#include "common/tls.h"
#include "common/wire.h"
#include "common/work_queue.h"

namespace korrin {

namespace {

// Long-only options: values outside the range of characters.
constexpr int OPT_HELP = 256;
constexpr int OPT_VERSION = 257;
constexpr int OPT_TIMEOUT = 258;
constexpr int OPT_PLAIN = 259;
constexpr int OPT_OWNER = 260;
constexpr int OPT_UDP_MIN = 261;
constexpr int OPT_SECRET_FILE = 262;
constexpr int OPT_CHECKSUM = 263;
constexpr int OPT_NO_RESUME = 264;
constexpr int OPT_BIG_MIN = 265;
constexpr int OPT_DELETE = 266;
constexpr int OPT_DRY_RUN = 267;
constexpr int OPT_NO_RANGES = 268;
constexpr int OPT_RANGE_MIN = 269;
constexpr int OPT_WHOLE_FILE = 270;
constexpr int OPT_DELTA_MIN = 271;
constexpr int OPT_CC = 272;
constexpr int OPT_DELTA = 273;
constexpr int OPT_EXCLUDE = 274;
constexpr int OPT_INCLUDE = 275;
constexpr int OPT_EXCLUDE_FROM = 276;
constexpr int OPT_INCLUDE_FROM = 277;
constexpr int OPT_DELETE_EXCLUDED = 278;
constexpr int OPT_NO_HARD_LINKS = 279;
constexpr int OPT_NO_SPARSE = 280;

void print_usage(FILE* to, const char* prog) {
  fprintf(to,
          "Usage: %s -h <host> [-p <port>] -s <source> [-n <connections>] [-u] [-r] [-c]\n"
          "  -n  number of parallel TCP connections (default: 4)\n"
          "  -u  enable UDP data channel (experimental)\n"
          "  -r  raw mode: send ALL files, no checksum/skip logic\n"
          "  -c  DISABLE compression (default: ON with LZ4)\n"
          "      (default: sync mode - only send new/updated files)\n"
          "  --timeout SECONDS  fail a connection after SECONDS without anything sent or\n"
          "      received (default: 300; 0: never)\n"
          "  --plain  speak only the base protocol: no times, modes, links, empty directories,\n"
          "           per-file results or verification (as with a receiver that lacks them)\n"
          "  --owner  also carry numeric owners and groups of files, directories and links\n"
          "           (when the server runs as root)\n"
          "  -H, --hard-links  names of the source that are one file arrive as one file and\n"
          "           hard links to it (the default; needs the extensions)\n"
          "  --no-hard-links  send every name of a file as a file of its own\n"
          "  --udp-min BYTES  with -u, files smaller than BYTES go in TCP batches\n"
          "           (default: 4194304; 0: every file over UDP)\n"
          "  --secret-file FILE  encrypt every connection (TLS 1.3) and talk only to a server\n"
          "      holding the same secret (made by the server's --gen-secret)\n"
          "  --checksum  in sync mode, a file whose copy has the same size and content hash\n"
          "      is current (both sides read every such file); without it, one whose copy has\n"
          "      the same size and modification time is current and is not sent\n"
          "  --no-resume  send large files in batches too: a cut transfer of one starts over\n"
          "  --big-min BYTES  files of at least BYTES go alone, and resume where a cut\n"
          "           transfer ended (default: 67108864)\n"
          "  --no-ranges  send each large file on one connection only\n"
          "  --range-min BYTES  with several connections, a file of at least BYTES travels\n"
          "           in ranges on several connections at once (default: 134217728)\n"
          "  --whole-file  send a changed file whole, never as a delta of the receiver's copy\n"
          "  --no-sparse  send the holes of sparse files as zero bytes, stored as data\n"
          "  --delta-min BYTES  a changed file of at least BYTES whose receiver holds a copy\n"
          "           travels as a delta of that copy (default: 1048576)\n"
          "  --delta  deltas to a server on this host too, where sending whole is faster\n"
          "  --delete  once every file has arrived, remove on the receiver whatever the source's\n"
          "           directories no longer hold (not with --plain, -u or -r)\n"
          "  --dry-run  with --delete: send nothing and change nothing on the receiver,\n"
          "           only list what --delete would remove\n"
          "  --exclude PATTERN  leave out what PATTERN matches (repeatable; with --include,\n"
          "           the first rule that matches decides): '*' '?' '[...]' within a name,\n"
          "           '**' across directories, a leading '/' anchors at the source, a trailing\n"
          "           '/' matches directories only; an excluded directory is not read\n"
          "  --include PATTERN  send what PATTERN matches even if a later rule excludes it\n"
          "  --exclude-from FILE, --include-from FILE  the same, one pattern a line ('#' and\n"
          "           blank lines ignored)\n"
          "  --delete-excluded  --delete, and remove what the rules exclude on the receiver too\n"
          "           (without it, --delete keeps what they exclude)\n"
          "  --cc NAME  TCP congestion control of every connection (default: bbr where the\n"
          "           kernel offers it, else the kernel's default; with --plain the kernel's)\n",
          prog);
}

// Base-10 conversion where text that is not a number counts as 0, clamped into int range.
long to_long(const char* text) {
  long v = strtol(text, nullptr, 10);
  return std::clamp<long>(v, INT32_MIN, INT32_MAX);
}

// A count of seconds: digits only (no sign, nothing after them), clamped into int range.
// False for anything else.
bool to_seconds(const char* text, int* out) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (*end != '\0') return false;
  *out = int(std::min<long>(v, INT32_MAX));
  return true;
}

// A count of bytes: digits only, at most 2^63 - 1. False for anything else.
bool to_bytes(const char* text, uint64_t* out) {
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long v = strtoull(text, &end, 10);
  if (*end != '\0' || errno == ERANGE || v > uint64_t(INT64_MAX)) return false;
  *out = v;
  return true;
}

// The congestion control the connections of a run ask for: opts.cc when given, else
// DEFAULT_CONGESTION, but nothing with --plain unless --cc named one: the base sender sets
// none. Empty: the sockets keep the kernel's default.
std::string wanted_congestion(const ClientOptions& opts) {
  if (!opts.cc.empty()) return opts.cc;
  return opts.plain ? "" : DEFAULT_CONGESTION;
}

}  // namespace

int parse_client_options(int argc, char** argv, ClientOptions* out) {
  ClientOptions opts;
  bool have_host = false;
  bool udp_min_given = false;
  bool have_source = false;
  static const option long_options[] = {
      {"host", required_argument, nullptr, 'h'},
      {"port", required_argument, nullptr, 'p'},
      {"source", required_argument, nullptr, 's'},
      {"connections", required_argument, nullptr, 'n'},
      {"raw", no_argument, nullptr, 'r'},
      {"no-compress", no_argument, nullptr, 'c'},
      {"udp", no_argument, nullptr, 'u'},
      {"quiet", no_argument, nullptr, 'q'},
      {"timeout", required_argument, nullptr, OPT_TIMEOUT},
      {"secret-file", required_argument, nullptr, OPT_SECRET_FILE},
      {"help", no_argument, nullptr, OPT_HELP},
      {"version", no_argument, nullptr, OPT_VERSION},
      {"plain", no_argument, nullptr, OPT_PLAIN},
      {"owner", no_argument, nullptr, OPT_OWNER},
      {"hard-links", no_argument, nullptr, 'H'},
      {"no-hard-links", no_argument, nullptr, OPT_NO_HARD_LINKS},
      {"udp-min", required_argument, nullptr, OPT_UDP_MIN},
      {"checksum", no_argument, nullptr, OPT_CHECKSUM},
      {"no-resume", no_argument, nullptr, OPT_NO_RESUME},
      {"big-min", required_argument, nullptr, OPT_BIG_MIN},
      {"no-ranges", no_argument, nullptr, OPT_NO_RANGES},
      {"range-min", required_argument, nullptr, OPT_RANGE_MIN},
      {"delete", no_argument, nullptr, OPT_DELETE},
      {"dry-run", no_argument, nullptr, OPT_DRY_RUN},
      {"whole-file", no_argument, nullptr, OPT_WHOLE_FILE},
      {"no-sparse", no_argument, nullptr, OPT_NO_SPARSE},
      {"delta", no_argument, nullptr, OPT_DELTA},
      {"delta-min", required_argument, nullptr, OPT_DELTA_MIN},
      {"cc", required_argument, nullptr, OPT_CC},
      {"exclude", required_argument, nullptr, OPT_EXCLUDE},
      {"include", required_argument, nullptr, OPT_INCLUDE},
      {"exclude-from", required_argument, nullptr, OPT_EXCLUDE_FROM},
      {"include-from", required_argument, nullptr, OPT_INCLUDE_FROM},
      {"delete-excluded", no_argument, nullptr, OPT_DELETE_EXCLUDED},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // full re-initialisation, so that the parser can run more than once
  int c;
  int option_index = 0;
  while ((c = getopt_long(argc, argv, "h:p:s:n:rcuqH", long_options, &option_index)) != -1) {
    switch (c) {
      case OPT_HELP:
        print_usage(stdout, argv[0]);
        return 2;
      case OPT_VERSION:
        print_version(argv[0], "client");
        return 2;
      case 'h':
        opts.host = optarg;
        have_host = true;
        break;
      case 'p':
        opts.port = int(to_long(optarg));
        break;
      case 's':
        opts.source = optarg;
        have_source = true;
        break;
      case 'n':
        opts.connections = int(std::clamp<long>(to_long(optarg), 1, MAX_CONNECTIONS));
        break;
      case 'r':
        opts.raw = true;
        break;
      case 'c':
        opts.compress = false;
        break;
      case 'u':
        opts.udp = true;
        break;
      case 'q':
        opts.quiet = true;
        break;
      case OPT_TIMEOUT:
        if (!to_seconds(optarg, &opts.timeout_s)) {
          print_usage(stderr, argv[0]);
          return 1;
        }
        break;
      case OPT_PLAIN:
        opts.plain = true;
        break;
      case OPT_OWNER:
        opts.owner = true;
        break;
      case 'H':
        opts.hard_links = opts.hard_links_asked = true;
        break;
      case OPT_NO_HARD_LINKS:
        opts.hard_links = opts.hard_links_asked = false;
        break;
      case OPT_UDP_MIN:
        if (!to_bytes(optarg, &opts.udp_min_size)) {
          print_usage(stderr, argv[0]);
          return 1;
        }
        udp_min_given = true;
        break;
      case OPT_SECRET_FILE:
        opts.secret_file = optarg;
        break;
      case OPT_CHECKSUM:
        opts.checksum = true;
        break;
      case OPT_NO_RESUME:
        opts.resume = false;
        break;
      case OPT_BIG_MIN:
        if (!to_bytes(optarg, &opts.big_min_size)) {
          print_usage(stderr, argv[0]);
          return 1;
        }
        break;
      case OPT_NO_RANGES:
        opts.ranges = false;
        break;
      case OPT_RANGE_MIN:
        if (!to_bytes(optarg, &opts.range_min)) {
          print_usage(stderr, argv[0]);
          return 1;
        }
        break;
      case OPT_DELETE:
        opts.mirror = true;
        break;
      case OPT_DRY_RUN:
        opts.dry_run = true;
        break;
      case OPT_WHOLE_FILE:
        opts.delta = false;
        break;
      case OPT_NO_SPARSE:
        opts.sparse = false;
        break;
      case OPT_DELTA:
        opts.delta_here = true;
        break;
      case OPT_DELTA_MIN:
        if (!to_bytes(optarg, &opts.delta_min)) {
          print_usage(stderr, argv[0]);
          return 1;
        }
        break;
      case OPT_CC:
        if (!congestion_name_valid(optarg)) {
          errorf("%s: --cc '%s': not a congestion control name (such as bbr or cubic)\n",
                 program_name(argv[0], "client"), optarg);
          print_usage(stderr, argv[0]);
          return 1;
        }
        opts.cc = optarg;
        break;
      // The filter rules, in the order given (client/filter.h).
      case OPT_EXCLUDE:
      case OPT_INCLUDE:
      case OPT_EXCLUDE_FROM:
      case OPT_INCLUDE_FROM: {
        const auto action = c == OPT_EXCLUDE || c == OPT_EXCLUDE_FROM ? Filter::Action::kExclude
                                                                      : Filter::Action::kInclude;
        std::string why;
        const bool from_file = c == OPT_EXCLUDE_FROM || c == OPT_INCLUDE_FROM;
        if (!(from_file ? opts.filter.add_file(action, optarg, &why)
                        : opts.filter.add(action, optarg, &why))) {
          // A file's reason names the file already.
          const std::string detail =
              from_file ? ": " + why : " '" + std::string(optarg) + "': " + why;
          errorf("%s: --%s%s\n", program_name(argv[0], "client"), long_options[option_index].name,
                 detail.c_str());
          print_usage(stderr, argv[0]);
          return 1;
        }
        break;
      }
      case OPT_DELETE_EXCLUDED:
        opts.mirror = true;
        opts.delete_excluded = true;
        break;
      default:
        print_usage(stderr, argv[0]);
        return 1;
    }
  }
  if (!have_host || !have_source) {
    print_usage(stderr, argv[0]);
    return 1;
  }
  // Only the receiver can compare a file with its copy, and only the extensions ask it to.
  if (opts.checksum && (opts.raw || opts.plain || opts.udp)) {
    errorf("%s: --checksum cannot be used with -r, --plain or -u\n", argv[0]);
    return 1;
  }
  // Deleting needs the receiver's answers, which ride on the extensions of TCP batches.
  const char* without_answers = opts.plain ? "--plain"
                                : opts.udp ? "-u"
                                : opts.raw ? "-r"
                                           : nullptr;
  if (opts.mirror && without_answers != nullptr) {
    errorf(
        "%s: --delete cannot be used with %s: it needs the receiver's answers of a sync "
        "run\n",
        program_name(argv[0], "client"), without_answers);
    print_usage(stderr, argv[0]);
    return 1;
  }
  // A base sender sends every file over the UDP channel once it has one.
  if (opts.plain && udp_min_given && opts.udp_min_size != 0) {
    errorf("%s: --udp-min cannot be used with --plain: every file goes over the UDP channel\n",
           program_name(argv[0], "client"));
    print_usage(stderr, argv[0]);
    return 1;
  }
  if (opts.dry_run && !opts.mirror) {
    errorf("%s: --dry-run goes only with --delete\n", program_name(argv[0], "client"));
    print_usage(stderr, argv[0]);
    return 1;
  }
  *out = std::move(opts);
  return 0;
}

int run_client(const ClientOptions& opts) {
  // The secret is wiped as soon as the keys are derived from it.
  std::unique_ptr<TlsContext> tls;
  if (!opts.secret_file.empty()) {
    std::string why;
    Secret secret;
    if (load_secret(opts.secret_file, &secret, &why) == 0) {
      tls = TlsContext::create(secret, TlsRole::kClient, &why);
    }
    if (!tls) {
      errorf("Cannot use the secret: %s\n", why.c_str());
      return 1;
    }
  }
  struct stat st;
  if (stat(opts.source.c_str(), &st) != 0) {
    report("stat source", opts.source);
    return 1;
  }
  UniqueFd source_dir;
  if (S_ISDIR(st.st_mode)) {
    source_dir.reset(open(opts.source.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  ClientOptions worker_opts = opts;
  worker_opts.source_dir = source_dir.get();
  // Resolved once for every worker; an unresolvable host must not turn into a connection to
  // some default address.
  std::string why;
  const std::vector<NetAddress> server = resolve_host(host_to_resolve(opts.host), opts.port, &why);
  if (server.empty()) {
    errorf("Cannot resolve host %s: %s\n", opts.host.c_str(), why.c_str());
    return 1;
  }
  // A name given with --cc must be one the kernel gives us; the default falls back silently.
  const std::string wanted = wanted_congestion(opts);
  if (!opts.cc.empty() && try_congestion(opts.cc, server.front().family()) != 0) {
    errorf("Cannot use congestion control %s: %s\n", opts.cc.c_str(),
           congestion_refusal(errno).c_str());
    return 1;
  }
  std::string cc_line;
  if (!wanted.empty()) {
    const std::string in_use = congestion_for(wanted, server.front().family());
    // Only a name the kernel took is asked for again on every connection.
    worker_opts.cc = in_use == wanted ? wanted : "";
    if (!in_use.empty()) cc_line = ", cc=" + in_use;
  }
  outf("Starting %s: %s \u2192 %s  (connections=%d, udp=%s, mode=%s, compress=%s%s%s)\n",
       opts.raw ? "raw send" : "sync", opts.source.c_str(),
       peer_label(opts.host, opts.port).c_str(), opts.connections, opts.udp ? "yes" : "no",
       opts.raw ? "raw" : "sync", opts.compress ? "yes" : "no", tls ? ", tls=yes" : "",
       cc_line.c_str());

  g_files_sent = 0;
  g_bytes_sent = 0;
  g_files_unconfirmed = 0;
  g_ext_state = kExtUnknown;
  g_results_stored = 0;
  g_results_current = 0;
  g_results_failed = 0;
  g_entry_results_stored = 0;
  g_entry_results_current = 0;
  g_entry_results_failed = 0;
  g_results_agreed = false;
  g_files_skipped = 0;
  g_bytes_skipped = 0;
  g_resumed_files = 0;
  g_resumed_bytes = 0;
  g_hole_bytes = 0;
  g_delta_files = 0;
  g_delta_matched = 0;
  g_deleted = 0;
  g_delete_failed = 0;
  g_workers_failed = false;
  g_prune_decided = false;
  WorkQueue queue;
  wq_init(&queue);
  ScanArgs scan;
  scan.queue = &queue;
  scan.source = opts.source;
  // Directories and links travel only as entry records, which ride on batches; a dry run
  // sends none.
  scan.want_entries = !opts.plain && !opts.udp && !opts.dry_run;
  scan.want_names = opts.mirror;
  scan.want_hard_links = opts.hard_links;
  if (opts.hard_links_asked && !scan.want_entries && !opts.dry_run) {
    errorf("-H: hard links need the extensions (not with --plain or -u): every name of a file "
           "goes as a file\n");
  }
  scan.filter = &opts.filter;
  MirrorPlan plan{&scan.dir_names, &scan.failed, opts.dry_run};
  if (!opts.filter.empty() && !opts.delete_excluded) plan.keep = &opts.filter;
  std::thread scanner;
  try {
    scanner = std::thread(scanner_thread, &scan);
  } catch (const std::system_error& e) {
    errorf("Cannot start the scanner thread: %s\n", e.what());
    return 1;
  }

  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::thread> threads;
  bool failed = false;
  const uint64_t start = monotonic_ns();
  ProgressLine progress(&scan);
  g_workers_sending = opts.connections;
  g_workers_open = opts.connections;
  for (int i = 0; i < opts.connections; ++i) {
    workers.push_back(std::make_unique<Worker>(
        worker_opts, i, &queue, server, scan.want_entries ? &scan.entries : nullptr, tls.get()));
    if (opts.mirror) workers.back()->set_mirror(&plan);
    workers.back()->set_link_copies(&scan.link_copies);
    try {
      threads.emplace_back(&Worker::run, workers.back().get());
    } catch (const std::system_error& e) {
      // The workers already running still drain the queue; with none, the run fails below.
      errorf("Cannot start worker thread %d: %s\n", i, e.what());
      failed = true;
      // Those that never run neither send nor hold a connection.
      g_workers_failed = true;
      const int missing = opts.connections - i;
      g_workers_sending -= missing;
      g_workers_open -= missing;
      g_workers_open.notify_all();
      break;
    }
  }
  for (size_t i = 0; i < threads.size(); ++i) {
    threads[i].join();
    if (!workers[i]->ok()) failed = true;
  }
  const double ms = double(monotonic_ns() - start) / 1e6;
  // The scanner may still be walking when every worker has given up; the queue must outlive it.
  scanner.join();
  if (scan.failed) failed = true;
  progress.stop();

  const uint64_t files = g_files_sent.load();
  const uint64_t bytes = g_bytes_sent.load();
  const double mbs = ms > 0 ? (double(bytes) / 1048576.0) / (ms / 1000.0) : 0.0;
  // With results, what the receiver made of the source's files, then (when the tree had any)
  // of its directories and links: files are counted as files everywhere on the line.
  std::string results;
  if (g_results_agreed) {
    results = "; " + std::to_string(g_results_stored.load()) + " stored, " +
              std::to_string(g_results_current.load()) + " already current, " +
              std::to_string(g_results_failed.load()) + " failed on the receiver";
    const uint64_t entries_failed = g_entry_results_failed.load();
    if (g_entry_results_stored.load() + g_entry_results_current.load() + entries_failed != 0) {
      results += "; directories and links: " + std::to_string(g_entry_results_stored.load()) +
                 " stored, " + std::to_string(g_entry_results_current.load()) +
                 " already current, " + std::to_string(entries_failed) + " failed";
    }
    if (g_results_failed.load() + entries_failed != 0) failed = true;
  }
  // Base-protocol files of connections whose end the receiver did not confirm (reported).
  if (g_files_unconfirmed.load() != 0) {
    results += "; " + std::to_string(g_files_unconfirmed.load()) +
               " failed: not confirmed by the receiver";
    failed = true;
  }
  if (opts.mirror) {
    if (g_delete_failed.load() != 0) failed = true;
    // The last connection never came to deleting (it failed first, reported).
    if (!g_prune_decided) {
      errorf("Nothing was deleted: the transfer did not complete\n");
      failed = true;
    }
  }
  outf("\n=== Sync complete: %" PRIu64 " files, %" PRIu64 " bytes, %.1f ms, %.2f MB/s%s ===\n",
       files, bytes, ms, mbs, results.c_str());
  if (g_results_agreed) {
    // A dry run of --delete removes nothing: what it counts would be deleted.
    std::string deleted = std::to_string(g_deleted.load()) +
                          (opts.dry_run ? " would be deleted" : " deleted");
    if (g_delete_failed.load() != 0) {
      deleted += ", " + std::to_string(g_delete_failed.load()) + " not deleted";
    }
    outf("Files: %" PRIu64 " sent (%" PRIu64 " bytes), %" PRIu64 " already current (%" PRIu64
         " bytes not sent), %" PRIu64 " resumed (%" PRIu64 " bytes not sent), %s\n",
         files, bytes, g_files_skipped.load(), g_bytes_skipped.load(), g_resumed_files.load(),
         g_resumed_bytes.load(), deleted.c_str());
    if (g_hole_bytes.load() != 0) {
      outf("Sparse: %" PRIu64 " bytes of holes not sent\n", g_hole_bytes.load());
    }
    if (g_delta_files.load() != 0) {
      outf("Deltas: %" PRIu64 " files sent as deltas (%" PRIu64 " bytes not sent)\n",
           g_delta_files.load(), g_delta_matched.load());
    }
  }
  outf("BENCH: connections=%d bytes=%" PRIu64 " ms=%.1f throughput_mbs=%.2f\n", opts.connections,
       bytes, ms, mbs);
  wq_destroy(&queue);
  return failed ? 1 : 0;
}

}  // namespace korrin
