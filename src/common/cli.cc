/*
 * Derives the invoked name from argv0 and prints the version line; an argv0 ending in a slash
 * gives an empty name.
 */
#include "common/cli.h"

#include <string.h>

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

}  // namespace korrin
