#include "client/client.h"

#include <errno.h>
#include <inttypes.h>
#include <stdio.h>
#include <fcntl.h>
#include <sys/stat.h>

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
#include "common/congestion.h"
#include "common/io.h"
#include "common/net_address.h"
#include "common/secret.h"
#include "common/tls.h"
#include "common/wire.h"
#include "common/work_queue.h"

namespace korrin {

namespace {

// The congestion control the connections of a run ask for: opts.cc when given, else
// DEFAULT_CONGESTION, but nothing with --plain unless --cc named one: the base sender sets
// none. Empty: the sockets keep the kernel's default.
std::string wanted_congestion(const ClientOptions& opts) {
  if (!opts.cc.empty()) return opts.cc;
  return opts.plain ? "" : DEFAULT_CONGESTION;
}

}  // namespace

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
  const MirrorPlan plan{&scan.dir_names, &scan.failed, opts.dry_run};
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
