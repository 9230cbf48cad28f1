// What both programs' command lines share: the name they were invoked under, --help and
// --version, and the conversions of their numeric values. Stateless and thread-safe.
#pragma once

#include <stdio.h>

#include <cstdint>

namespace korrin {

// The long-only options both programs take, as getopt_long returns them (values outside the
// range of characters); each program numbers its own from OPT_FIRST_OWN.
inline constexpr int OPT_HELP = 256;
inline constexpr int OPT_VERSION = 257;
inline constexpr int OPT_FIRST_OWN = 258;

// When `c` is OPT_HELP or OPT_VERSION, answers it on standard output (`usage(stdout, argv0)`,
// or print_version) and returns true: the program then ends with status 0. False otherwise,
// with nothing written.
bool answer_help_or_version(int c, const char* argv0, const char* fallback,
                            void (*usage)(FILE* to, const char* prog));

// The part of argv0 after its last '/' (a pointer into argv0), or `fallback` when argv0 is null
// or empty. The installed programs are called korrin-client and korrin-server, so messages
// take the name from the command line rather than a fixed one.
const char* program_name(const char* argv0, const char* fallback);

// Answers --version: writes "<program name> <version>\n" to standard output in one write.
void print_version(const char* argv0, const char* fallback);

// Base-10 conversion where text that is no number counts as 0 (strtol's leading part), clamped
// into int range: a port or a count whose range its user checks.
long decimal_or_zero(const char* text);

// All of `text` as a decimal number (strtol's syntax: leading blanks and a sign allowed) in
// [min, max]. False for anything else, *out untouched.
bool parse_decimal(const char* text, long min, long max, int* out);

// All of `text` as digits only (no sign, no blank, nothing after them), saturating at
// UINT64_MAX when it is larger. False for anything else, *out untouched.
bool parse_digits(const char* text, uint64_t* out);

}  // namespace korrin
