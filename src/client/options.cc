/*
 * Turns the client's command line into one ClientOptions, or into a status that tells the caller
 * not to run. The option loop collects values into a local object that starts from the defaults in
 * options.h, and small helpers turn digits into counts and refuse bad text. Rules that involve
 * more than one option are checked only after the loop, so the order of options on the command
 * line does not matter to them. The caller's object is written once, at the very end, when
 * everything has passed.
 */
#include "client/options.h"

#include <errno.h>
#include <getopt.h>
#include <stdio.h>
#include <stdlib.h>

#include <algorithm>
#include <utility>

#include "client/rate_limit.h"
#include "common/cli.h"
#include "common/congestion.h"
#include "common/io.h"

namespace korrin {

namespace {

// The client's long-only options, numbered after those of cli.h.
constexpr int OPT_TIMEOUT = OPT_FIRST_OWN;
// Every value in this list has to be unique, as all of them arrive at the same switch. Two equal
// ones would not compile there as duplicate case labels, but a clash with OPT_HELP or OPT_VERSION
// would, because those are answered before the switch. The highest offset in use is 25, so a new
// option takes 26.
constexpr int OPT_PLAIN = OPT_FIRST_OWN + 1;
constexpr int OPT_OWNER = OPT_FIRST_OWN + 2;
constexpr int OPT_UDP_MIN = OPT_FIRST_OWN + 3;
constexpr int OPT_SECRET_FILE = OPT_FIRST_OWN + 4;
constexpr int OPT_CHECKSUM = OPT_FIRST_OWN + 5;
constexpr int OPT_NO_RESUME = OPT_FIRST_OWN + 6;
constexpr int OPT_BIG_MIN = OPT_FIRST_OWN + 7;
constexpr int OPT_DELETE = OPT_FIRST_OWN + 8;
constexpr int OPT_DRY_RUN = OPT_FIRST_OWN + 9;
constexpr int OPT_NO_RANGES = OPT_FIRST_OWN + 10;
constexpr int OPT_RANGE_MIN = OPT_FIRST_OWN + 11;
constexpr int OPT_WHOLE_FILE = OPT_FIRST_OWN + 12;
constexpr int OPT_DELTA_MIN = OPT_FIRST_OWN + 13;
constexpr int OPT_CC = OPT_FIRST_OWN + 14;
constexpr int OPT_DELTA = OPT_FIRST_OWN + 15;
constexpr int OPT_EXCLUDE = OPT_FIRST_OWN + 16;
constexpr int OPT_INCLUDE = OPT_FIRST_OWN + 17;
constexpr int OPT_EXCLUDE_FROM = OPT_FIRST_OWN + 18;
constexpr int OPT_INCLUDE_FROM = OPT_FIRST_OWN + 19;
constexpr int OPT_DELETE_EXCLUDED = OPT_FIRST_OWN + 20;
constexpr int OPT_NO_HARD_LINKS = OPT_FIRST_OWN + 21;
constexpr int OPT_NO_SPARSE = OPT_FIRST_OWN + 22;
constexpr int OPT_JSON = OPT_FIRST_OWN + 23;
constexpr int OPT_BWLIMIT = OPT_FIRST_OWN + 24;
constexpr int OPT_XATTRS = OPT_FIRST_OWN + 25;

// Takes the stream as a parameter because the same text serves as the answer to --help and as the
// explanation after an error. The whole text is one printf format with a single %s for prog, so a
// literal percent sign added to it must be written as %%.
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
          "  --xattrs  also carry extended attributes of files, directories and links: user.*,\n"
          "           and security.*, trusted.* and ACLs when the server runs as root (not\n"
          "           with --plain or -u)\n"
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
          "           travels as a delta of that copy (default: 262144)\n"
          "  --delta  deltas to a server on this host too, where sending whole is faster\n"
          "  --delete  once every file has arrived, remove on the receiver whatever the source's\n"
          "           directories no longer hold (not with --plain or -r)\n"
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
          "           kernel offers it, else the kernel's default; with --plain the kernel's)\n"
          "  --json  at the end, one JSON object on stdout instead of the summary lines (the\n"
          "           other lines go to stderr)\n"
          "  --bwlimit RATE  send at most RATE over all connections together: bytes per\n"
          "           second, with K, M, G (1000s) or Ki, Mi, Gi (1024s), 'bit' for bits:\n"
          "           50M, 400Mbit, 512Ki (default: 0, no limit)\n",
          prog);
}

// A count of seconds: digits only (no sign, nothing after them), clamped into int range.
// False for anything else.
bool to_seconds(const char* text, int* out) {
  // Parsed at 64 bits first, so that a count too large for int is cut to the limit instead of
  // wrapping: 3000000000 becomes 2147483647, about 68 years. Digits that parse_digits itself
  // refuses are an error, not a clamp. On failure *out keeps its value.
  uint64_t v = 0;
  if (!parse_digits(text, &v)) return false;
  *out = int(std::min<uint64_t>(v, INT32_MAX));
  return true;
}

// A count of bytes: digits only, at most 2^63 - 1. False for anything else.
bool to_bytes(const char* text, uint64_t* out) {
  uint64_t v = 0;
  // Unlike to_seconds, a value out of range is refused, not clamped: 9223372036854775807 passes
  // and 9223372036854775808 does not. The limit means an accepted size also fits a signed 64-bit
  // integer.
  if (!parse_digits(text, &v) || v > uint64_t(INT64_MAX)) return false;
  *out = v;
  return true;
}

}  // namespace

// Returns 0 to run, 1 after a usage error and 2 after --help or --version. With 1 or 2, *out has
// not been touched, so its contents must not be taken for the settings asked for.
int parse_client_options(int argc, char** argv, ClientOptions* out) {
  ClientOptions opts;
  bool have_host = false;
  // The size alone cannot tell a typed --udp-min 4194304 from the default, which is the same
  // number. The check against --plain below needs to know which it was.
  bool udp_min_given = false;
  bool have_source = false;
  // With a null flag pointer, getopt_long returns the fourth field, so a long form that shares a
  // letter with a short one lands in the same case. getopt_long also accepts an unambiguous
  // beginning of a name (--bw for --bwlimit), while an exact name wins over longer ones (--delta
  // over --delta-min). A new name can therefore make an abbreviation ambiguous that worked before.
  // The entry of zeros ends the table and must stay last.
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
      {"xattrs", no_argument, nullptr, OPT_XATTRS},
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
      {"json", no_argument, nullptr, OPT_JSON},
      {"bwlimit", required_argument, nullptr, OPT_BWLIMIT},
      {nullptr, 0, nullptr, 0},
  };
  optind = 0;  // full re-initialisation, so that the parser can run more than once
  int c;
  int option_index = 0;
  // A colon after a letter means that it takes a value. Here -h is the host and takes one, so help
  // has only its long form. A new short option needs its letter in this string, and its long form
  // needs an entry in the table as well.
  while ((c = getopt_long(argc, argv, "h:p:s:n:rcuqH", long_options, &option_index)) != -1) {
    // Answered as soon as it is met, so what follows on the command line is not examined, and
    // neither a missing host nor a forbidden combination gets in the way. A bad option that stands
    // earlier has already ended the parse with 1.
    if (answer_help_or_version(c, argv[0], "client", print_usage)) return 2;
    switch (c) {
      case 'h':
        opts.host = optarg;
        have_host = true;
        break;
      case 'p':
        opts.port = int(decimal_or_zero(optarg));
        break;
      case 's':
        opts.source = optarg;
        have_source = true;
        break;
      case 'n':
        // Out-of-range counts are corrected without a message: 0 becomes 1, and anything above
        // MAX_CONNECTIONS becomes MAX_CONNECTIONS. The clamp works on long and comes before the
        // cast, so a huge number cannot wrap into a small or negative int.
        opts.connections = int(std::clamp<long>(decimal_or_zero(optarg), 1, MAX_CONNECTIONS));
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
        // Writes straight into opts, which is harmless on failure since opts is then thrown away.
        // The byte options below work the same way.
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
        // Both fields change together here and in --no-hard-links, so the last of the two options
        // wins completely. After -H --no-hard-links, no request is left over that a later stage
        // would report as impossible to keep.
        opts.hard_links = opts.hard_links_asked = true;
        break;
      case OPT_NO_HARD_LINKS:
        opts.hard_links = opts.hard_links_asked = false;
        break;
      case OPT_XATTRS:
        opts.xattrs = true;
        break;
      case OPT_UDP_MIN:
        if (!to_bytes(optarg, &opts.udp_min_size)) {
          print_usage(stderr, argv[0]);
          return 1;
        }
        // Reached only once the value has parsed, and set for 0 too; the check after the loop
        // sorts out which values are allowed.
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
        // Separate from delta_here, which --delta sets: --whole-file --delta leaves delta false
        // and delta_here true, in either order.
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
        // Checked before it is stored, since an empty opts.cc has a meaning of its own, the
        // default choice, and must not come from an empty argument.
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
        // The four options are two independent choices: exclude or include, and a pattern or a
        // file of patterns. For example, --include-from gives kInclude with from_file true.
        const auto action = c == OPT_EXCLUDE || c == OPT_EXCLUDE_FROM ? Filter::Action::kExclude
                                                                      : Filter::Action::kInclude;
        std::string why;
        const bool from_file = c == OPT_EXCLUDE_FROM || c == OPT_INCLUDE_FROM;
        // Rules go into the filter as they are met, and the first match decides, so this order is
        // part of their meaning. --include '*.h' --exclude '*' keeps names such as a.h, while the
        // reverse order lets the exclusion match first.
        if (!(from_file ? opts.filter.add_file(action, optarg, &why)
                        : opts.filter.add(action, optarg, &why))) {
          // A file's reason names the file already.
          const std::string detail =
              from_file ? ": " + why : " '" + std::string(optarg) + "': " + why;
          // The option's name is taken from the table, so it is spelled in full even if the user
          // shortened it. option_index is set only for long options, which holds here because none
          // of these four has a short letter. A bad pattern reads as --exclude 'PATTERN': reason,
          // and a bad file as --exclude-from: reason.
          errorf("%s: --%s%s\n", program_name(argv[0], "client"), long_options[option_index].name,
                 detail.c_str());
          print_usage(stderr, argv[0]);
          return 1;
        }
        break;
      }
      case OPT_DELETE_EXCLUDED:
        // Implies --delete, so the checks after the loop treat both alike: --dry-run is accepted
        // with it, and --plain or -r is refused.
        opts.mirror = true;
        opts.delete_excluded = true;
        break;
      case OPT_JSON:
        opts.json = true;
        break;
      // The braces confine the string to this case. Without them the jump to the default label
      // would cross its initialisation, which C++ does not allow.
      case OPT_BWLIMIT: {
        std::string why;
        if (!parse_rate(optarg, &opts.bwlimit, &why)) {
          errorf("%s: --bwlimit '%s': %s\n", program_name(argv[0], "client"), optarg, why.c_str());
          print_usage(stderr, argv[0]);
          return 1;
        }
        break;
      }
      // getopt_long returns '?' for an unknown or ambiguous option and for a missing value, and by
      // default has already printed its own line on stderr, so only the usage is added.
      default:
        print_usage(stderr, argv[0]);
        return 1;
    }
  }
  // Host and source are the two settings without a usable default. This can be judged only after
  // the loop, since they may stand anywhere on the command line.
  if (!have_host || !have_source) {
    print_usage(stderr, argv[0]);
    return 1;
  }
  // Only the receiver can compare a file with its copy, and only the extensions ask it to.
  if (opts.checksum && (opts.raw || opts.plain)) {
    errorf("%s: --checksum cannot be used with -r or --plain\n", argv[0]);
    return 1;
  }
  // Deleting needs the receiver's answers, which ride on the extensions of a sync run.
  const char* without_answers = opts.plain ? "--plain" : opts.raw ? "-r" : nullptr;
  // When both --plain and -r are given, the message names --plain, which is tested first. Since
  // mirror is also set by --delete-excluded, that option ends here too, and the message then
  // speaks of --delete.
  if (opts.mirror && without_answers != nullptr) {
    errorf(
        "%s: --delete cannot be used with %s: it needs the receiver's answers of a sync "
        "run\n",
        program_name(argv[0], "client"), without_answers);
    print_usage(stderr, argv[0]);
    return 1;
  }
  // Attribute records ride on the extensions, which --plain does without.
  if (opts.xattrs && opts.plain) {
    errorf("%s: --xattrs cannot be used with --plain: extended attributes need the "
           "extensions\n",
           program_name(argv[0], "client"));
    print_usage(stderr, argv[0]);
    return 1;
  }
  // A base sender sends every file over the UDP channel once it has one.
  if (opts.plain && udp_min_given && opts.udp_min_size != 0) {
    // An explicit --udp-min 0 gets past this check, because it asks for every file over UDP, which
    // is what --plain does anyway. The untouched default is not zero, and only udp_min_given keeps
    // a bare --plain from being refused.
    errorf("%s: --udp-min cannot be used with --plain: every file goes over the UDP channel\n",
           program_name(argv[0], "client"));
    print_usage(stderr, argv[0]);
    return 1;
  }
  // Tests mirror and not the option itself, so either spelling of deletion satisfies it. It comes
  // after the --plain and -r check, so --dry-run --delete --plain is reported as a conflict with
  // --plain.
  if (opts.dry_run && !opts.mirror) {
    errorf("%s: --dry-run goes only with --delete\n", program_name(argv[0], "client"));
    print_usage(stderr, argv[0]);
    return 1;
  }
  *out = std::move(opts);
  // Reached only when every check has passed. opts has been moved from by now, so a new check
  // belongs above the move.
  return 0;
}

}  // namespace korrin
