/*
 * Turns command-line text into names and numbers for the programs' option handling. The three
 * conversions differ in strictness: one takes whatever leading number it finds, one demands a
 * whole number within a range, and one takes bare digits and saturates.
 */
#include "common/cli.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <climits>

#include "common/io.h"

namespace korrin {

const char* program_name(const char* argv0, const char* fallback) {
  if (argv0 == nullptr || *argv0 == '\0') return fallback;
  const char* slash = strrchr(argv0, '/');
  return slash ? slash + 1 : argv0;
}

void print_version(const char* argv0, const char* fallback) {
  outf("%s %s\n", program_name(argv0, fallback), KORRIN_VERSION);
}

bool answer_help_or_version(int c, const char* argv0, const char* fallback,
                            void (*usage)(FILE* to, const char* prog)) {
  if (c == OPT_HELP) {
    usage(stdout, argv0);
    return true;
  }
  if (c == OPT_VERSION) {
    print_version(argv0, fallback);
    return true;
  }
  return false;
}

long decimal_or_zero(const char* text) {
  // With a 64-bit long, "5000000000" becomes 2147483647, so narrowing the result to int cannot
  // wrap.
  const long v = strtol(text, nullptr, 10);
  return std::clamp<long>(v, INT32_MIN, INT32_MAX);
}

bool parse_decimal(const char* text, long min, long max, int* out) {
  errno = 0;
  char* end = nullptr;
  const long v = strtol(text, &end, 10);
  // No digits leave end at text, and "12x" leaves it at the x; errno catches values beyond long,
  // which strtol would otherwise return as its limit.
  if (errno != 0 || end == text || *end != '\0' || v < min || v > max) return false;
  *out = int(v);
  return true;
}

bool parse_digits(const char* text, uint64_t* out) {
  // strtoull itself skips blanks and takes a sign, turning "-1" into UINT64_MAX, so the first
  // character must be a digit.
  if (*text < '0' || *text > '9') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long v = strtoull(text, &end, 10);
  if (*end != '\0') return false;
  *out = errno == ERANGE ? UINT64_MAX : uint64_t(v);
  return true;
}

}  // namespace korrin
