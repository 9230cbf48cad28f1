// The client's summary for scripts (--json): what a run did as one JSON object, in place of
// the summary lines. Its field names are stable; the README ("Summary for scripts") and the
// client's man page list them.
#pragma once

#include <string>
#include <string_view>

#include "client/options.h"
#include "client/run_state.h"

namespace korrin {

// Appends `text` to *out as a JSON string, quotes included. Valid UTF-8 is kept as it is, but
// for the escapes JSON requires (`"`, `\`, and every byte below 0x20: \b \f \n \r \t, the
// others as \u00XX) and, so that the object is safe to show on a terminal, DEL and the C1
// controls (U+0080 to U+009F) as \u007f and \u0080 to \u009f. Each byte that is not part of
// valid UTF-8 (a stray continuation byte, a sequence cut short, an overlong form, a surrogate,
// anything above U+10FFFF) becomes U+FFFD, the replacement character, written as \ufffd.
// Returns false when that happened: the string then does not give the bytes back.
bool append_json_string(std::string* out, std::string_view text);

// `bytes` as lower-case hexadecimal, two digits a byte: how the summary gives back a name
// that is not valid UTF-8 ("name_hex").
std::string hex_of(std::string_view bytes);

// The --json object of a run, on one line without its newline. Call once every worker has
// been joined; `end` says how long the run took and how the program ends.
std::string json_summary(const RunState& run, const ClientOptions& opts, const RunEnd& end);

}  // namespace korrin
