#include "client/client.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "client/connection.h"
#include "client/mirror.h"
#include "client/progress.h"
#include "client/run_state.h"
#include "client/scanner.h"
#include "client/work_queue.h"
#include "client/worker.h"
#include "common/congestion.h"
#include "common/io.h"
#include "common/net_address.h"
#include "common/secret.h"
#include "common/tls.h"
#include "common/wire.h"

namespace korrin {

namespace {

// The congestion control the connections of a run ask for: opts.cc when given, else
// DEFAULT_CONGESTION, but nothing with --plain unless --cc named one: the base sender sets
// none. Empty: the sockets keep the kernel's default.
std::string wanted_congestion(const ClientOptions& opts) {
  if (!opts.cc.empty()) return opts.cc;
  return opts.plain ? "" : DEFAULT_CONGESTION;
}

// While it lives, what the run writes to stdout goes to stderr instead (--json: stdout is the
// object's alone); restore() and the destructor put the original stdout back.
class StdoutToStderr {
 public:
  StdoutToStderr() = default;
  StdoutToStderr(const StdoutToStderr&) = delete;
  StdoutToStderr& operator=(const StdoutToStderr&) = delete;
  ~StdoutToStderr() { restore(); }
  // False (errno set) when the descriptors cannot be moved.
  bool start() {
    saved_.reset(fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    return saved_.valid() && dup2(STDERR_FILENO, STDOUT_FILENO) >= 0;
  }
  void restore() {
    if (saved_.valid()) dup2(saved_.get(), STDOUT_FILENO);
    saved_.reset();
  }

 private:
  UniqueFd saved_;
};

}  // namespace

int run_client(const ClientOptions& opts) {
  StdoutToStderr redirect;
  if (opts.json && !redirect.start()) {
    report("move stdout aside for --json");
    return 1;
  }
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
  std::string worker_cc;  // what every connection asks for
  if (!wanted.empty()) {
    const std::string in_use = congestion_for(wanted, server.front().family());
    // Only a name the kernel took is asked for again on every connection.
    worker_cc = in_use == wanted ? wanted : "";
    if (!in_use.empty()) cc_line = ", cc=" + in_use;
  }
  outf("Starting %s: %s \u2192 %s  (connections=%d, udp=%s, mode=%s, compress=%s%s%s)\n",
       opts.raw ? "raw send" : "sync", opts.source.c_str(),
       peer_label(opts.host, opts.port).c_str(), opts.connections, opts.udp ? "yes" : "no",
       opts.raw ? "raw" : "sync", opts.compress ? "yes" : "no", tls ? ", tls=yes" : "",
       cc_line.c_str());

  RunState run(opts.bwlimit);
  run.source_dir = source_dir.get();
  run.keep_failed_files = opts.xattrs;
  WorkQueue queue;
  wq_init(&queue);
  ScanArgs scan;
  scan.queue = &queue;
  scan.source = opts.source;
  // Directories and links travel only as entry records, which need the extensions; a dry run
  // sends none.
  scan.want_entries = !opts.plain && !opts.dry_run;
  scan.want_names = opts.mirror;
  scan.want_hard_links = opts.hard_links;
  scan.want_xattrs = opts.xattrs;
  if (opts.hard_links_asked && !scan.want_entries && !opts.dry_run) {
    errorf("-H: hard links need the extensions (not with --plain): every name of a file "
           "goes as a file\n");
  }
  scan.filter = &opts.filter;
  scan.failures = &run.failures;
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
  ProgressLine progress(&scan, &run);
  run.workers_sending = opts.connections;
  run.workers_open = opts.connections;
  const WorkerContext context{opts,
                              &run,
                              worker_cc,
                              &queue,
                              server,
                              scan.want_entries ? &scan.entries : nullptr,
                              tls.get(),
                              opts.mirror ? &plan : nullptr,
                              &scan.link_copies,
                              opts.xattrs && scan.want_entries ? &scan.xattr_targets : nullptr};
  for (int i = 0; i < opts.connections; ++i) {
    workers.push_back(std::make_unique<Worker>(context, i));
    try {
      threads.emplace_back(&Worker::run, workers.back().get());
    } catch (const std::system_error& e) {
      // The workers already running still drain the queue; with none, the run fails below.
      errorf("Cannot start worker thread %d: %s\n", i, e.what());
      failed = true;
      // Those that never run neither send nor hold a connection.
      run.workers_failed = true;
      const int missing = opts.connections - i;
      run.workers_sending -= missing;
      run.workers_open -= missing;
      run.workers_open.notify_all();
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

  if (!counts_ok(run, opts)) failed = true;
  redirect.restore();
  report_summary(run, opts, RunEnd{ms, tls != nullptr, failed ? 1 : 0});
  wq_destroy(&queue);
  return failed ? 1 : 0;
}

}  // namespace korrin
