// What both programs answer on their command lines besides their own options: the name they
// were invoked under and --version. Stateless and thread-safe.
#pragma once

namespace korrin {

// The part of argv0 after its last '/' (a pointer into argv0), or `fallback` when argv0 is null
// or empty. The installed programs are called korrin-client and korrin-server, so messages
// take the name from the command line rather than a fixed one.
const char* program_name(const char* argv0, const char* fallback);

// Answers --version: writes "<program name> <version>\n" to standard output in one write.
void print_version(const char* argv0, const char* fallback);

}  // namespace korrin
