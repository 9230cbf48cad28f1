// The client's settings, from its command line: what one run is asked to do, and the parser
// that fills them. Read by the driver and handed, whole or in part, to what it starts; nothing
// changes them once the run has started.
#pragma once

#include <cstdint>
#include <string>

#include "client/filter.h"
#include "common/wire.h"

namespace korrin {

// The settings of one run, from the command line. Every worker reads the same instance, which
// nothing changes while they run.
struct ClientOptions {
  std::string host;
  int port = DEFAULT_PORT;
  std::string source;
  int connections = 4;  // clamped to 1..MAX_CONNECTIONS
  bool raw = false;
  bool compress = true;
  bool udp = false;
  bool quiet = false;  // -q: no line per file (the summary and BENCH lines stay)
  // --timeout: seconds a connection may go without anything sent or received before it
  // fails; 0 waits for ever. Five minutes outlast any pause of a working server (a flush of
  // large files to a slow disk) and still end a run whose server or link has gone away.
  int timeout_s = 300;
  bool plain = false;  // --plain: never offer the extensions, speak only the base protocol
  bool owner = false;  // --owner: ask to carry numeric owners and groups (a root server only)
  // -H/--hard-links (the default; --no-hard-links turns it off): names of the tree that are one
  // file arrive as one file and hard links to it (CAP_HARDLINK). `hard_links_asked`: -H was
  // given, so a run that cannot keep them (--plain, -u, a receiver without the bit) says so.
  bool hard_links = true;
  bool hard_links_asked = false;
  // --xattrs: the extended attributes of every file, directory and link travel (CAP_XATTRS,
  // with CAP_XATTRS_SYSTEM also those beyond the user namespace), and the receiver's set of
  // each is made the source's.
  bool xattrs = false;
  // --delete: once every file has arrived, have the receiver remove what the source's
  // directories no longer hold (client/mirror.h). Not with --plain, -u or -r.
  bool mirror = false;
  // --dry-run (with --delete only): send nothing, change nothing on the receiver, and list what
  // --delete would remove.
  bool dry_run = false;
  // --udp-min: with -u, files of at least this many bytes go over the UDP channel and smaller
  // ones in TCP batches on the same connection. A file over UDP costs two round trips of its
  // own (its header's answer, its final acknowledgement), and one that loses a block waits for
  // its retransmission; a batch streams many files per round trip, and TCP recovers a loss
  // within the stream. 4 MiB takes 34 ms at 1 Gbit/s: the round trips of a long link weigh
  // little against that, and on a short one every file below it goes as fast by TCP.
  uint64_t udp_min_size = uint64_t(4) << 20;
  // --no-resume (or -r): never offer CAP_RESUME; every file goes in batches.
  bool resume = true;
  // --big-min: with CAP_RESUME, files of at least this many bytes go alone, each as one
  // command (MAGIC_BIG_FILE) whose transfer resumes from a partial file after a cut. Below
  // 64 MiB a file cut short is cheap to send again whole (half a second at 1 Gbit/s, five at
  // 100 Mbit/s) and goes faster in a batch among others; at and above it a cut costs more than
  // the receiver's look at its partial file (which it hashes, at about a second per GB), and
  // resuming, in whole MiB, saves most of the file.
  uint64_t big_min_size = uint64_t(64) << 20;
  // --no-ranges (or -r): never offer CAP_RANGES; a large file travels on one connection.
  bool ranges = true;
  // --range-min: with CAP_RANGES and more than one connection, a file of at least this many
  // bytes is cut into ranges sent on several connections at once (one per connection, each of
  // at least range_min / 16 bytes, 1 to 64 MiB), so that one large file is not held to one TCP
  // stream's rate on a lossy link: even with BBR one stream there carries a fraction of what
  // four do. At 128 MiB a range holds 8 MiB or more: its own round trips and the receiver's
  // extra file bookkeeping still weigh little against it.
  uint64_t range_min = uint64_t(128) << 20;
  // --no-sparse: never offer CAP_SPARSE; the holes of a sparse file travel as zero bytes and
  // take blocks on the receiver. With it (the default), a file sent alone travels as its data
  // and holes, and a file with holes (st_blocks short of its size by at least a chunk) goes
  // alone whatever its size.
  bool sparse = true;
  // --whole-file: never offer CAP_DELTA; a changed file travels whole.
  bool delta = true;
  // --delta-min: with CAP_DELTA, a file of at least this many bytes whose receiver holds a copy
  // (VERDICT_DELTA) travels as a delta of it. Measured through a 1 Gbit/s link of 40 ms, a file
  // of 256 KiB to 16 MiB with 4 KiB changed took a quarter to a half less time as a delta than
  // whole (the whole file waits for TCP's slow start, the delta's signatures and operations are
  // a few KiB); on loopback, where a changed file goes whole anyway, whole was faster at every
  // size. Smaller files are not worth a signature request of their own.
  uint64_t delta_min = uint64_t(256) << 10;
  // --delta: deltas to a server on this host as well. Without it a changed file to a server
  // reached without a network (loopback, or the host's own address) goes whole: there reading
  // and hashing both copies for a delta takes longer than copying the file (1 GiB: about 1.2 s
  // as a delta against 0.7 s whole on loopback), and saves no link.
  bool delta_here = false;
  // --secret-file: every connection runs TLS 1.3 with the key derived from this secret, and
  // only a server holding the same secret is talked to. Empty: plain connections.
  std::string secret_file;
  // --checksum: in sync mode, the content hash of both copies decides whether a file is
  // current, not its size and modification time (for trees whose times cannot be trusted).
  bool checksum = false;
  // --cc: the TCP congestion control every connection asks the kernel for. Empty: bbr
  // (DEFAULT_CONGESTION) where the kernel offers it, silently the kernel's default where not;
  // with --plain the kernel's default, as the base sender sets none. run_client passes its
  // workers the name resolved (empty: leave the sockets alone).
  std::string cc;
  // --exclude, --include, --exclude-from, --include-from, in the order given: what the walk
  // leaves out and, with --delete, what the receiver keeps. --delete-excluded (which implies
  // --delete) removes what they exclude on the receiver as well.
  Filter filter;
  bool delete_excluded = false;
  // --json: at the end one JSON object on stdout (client/json_summary.h) instead of the summary
  // and BENCH lines; every other line stdout would have had goes to stderr.
  bool json = false;
  // --bwlimit: the most bytes per second all the run's connections together send (TCP, TLS,
  // the UDP channel; client/rate_limit.h). 0: no limit.
  uint64_t bwlimit = 0;
};

// Parses "h:p:s:n:rcuqH" and the long forms (--host, --port, --source, --connections, --udp,
// --raw, --no-compress, --quiet, --help, --version), --timeout, whose value must be a whole
// number of seconds of at least 0, --udp-min and --big-min, whole numbers of bytes, --plain,
// --owner, -H/--hard-links, --no-hard-links, --secret-file, --checksum (not with -r, --plain or
// -u), --no-resume, --no-ranges,
// --range-min (bytes), --whole-file, --delta-min (bytes), --delta, --delete, --dry-run, --cc (a
// name of 1 to 15 letters, digits, '_' or '-'; anything else is a usage error), --exclude,
// --include, --exclude-from, --include-from (a pattern filter.h refuses, or a file that cannot
// be read, is a usage error naming it), --delete-excluded, --json and --bwlimit (a rate as
// parse_rate takes it; anything else is a usage error naming it). Returns 0 when the
// transfer should run; 1 after writing the usage to stderr (the
// exit status is then 1; --checksum or --delete with --plain, -u or -r, and --dry-run without
// --delete, with a line saying so first); 2 after answering --help
// (usage on stdout) or --version (program base name and version on stdout), where the program
// ends with status 0.
int parse_client_options(int argc, char** argv, ClientOptions* out);

}  // namespace korrin
