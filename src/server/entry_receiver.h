// Receiving one entry record (MAGIC_ENTRY already read) in a session that agreed CAP_META: a
// directory, made when missing and given the sender's permission bits and time, a symbolic
// link, made with the sender's text under a temporary name beside its place and renamed over
// it, or (CAP_HARDLINK) a further name of a file sent in the same run, linked the same way. Everything is reached beneath the destination without following a symbolic link
// (target.h), and a link is only ever made, never followed: a link planted by an earlier entry
// cannot lead a later file, directory or link out of the destination.
#pragma once

#include "common/outcome.h"
#include "server/destination.h"
#include "server/payload_reader.h"
#include "server/session_context.h"
#include "server/target.h"

#include <string>

namespace korrin {

// What a session keeps across a run of entry records (they come together, at the end of a
// sync, deepest first): the directories that hold them, opened once for many entries (at most
// MAX_DIRS at a time), and the "Saved"/"Already current" lines not written yet.
struct EntryRun {
  static constexpr size_t MAX_DIRS = 16;
  explicit EntryRun(const Destination& dest) : dirs(dest) {}
  TargetDirs dirs;
  std::string lines;
};

// Reads the record's length, checks it against ENTRY_FIXED_LENGTH and ENTRY_MAX_LENGTH before
// reading anything more, reads the rest and deals with the entry:
// - a directory: made when missing (with any missing parent), then owner (with CAP_OWNER),
//   permission bits (07777 of the mode, exactly) and modification time applied to it; a
//   non-directory at its place fails it ("File exists");
// - a link: when a link with the same text stands at its place, only its owner and time are
//   applied (unless that link has other names, metadata.h); otherwise a new link replaces
//   whatever stands there, but a directory (which fails the entry: "Is a directory").
// - a hard link (CAP_HARDLINK only): when the linked file (the record's text, a name checked
//   as the entry's own) is a regular file with the record's modification time, the name is
//   made another link to it, under a temporary name renamed over whatever stands there but a
//   directory; a name that is that file already is left (RESULT_CURRENT). A linked file
//   missing or of another time fails the entry ("Linked file NAME is not in place").
// A record that is framed but unusable (decode_entry), a name refused as a batch name would
// be, or a failing step fails the entry (reported), in step. With CAP_RESULTS in `session` the
// entry takes the session's next number and gets one result: RESULT_STORED when it was made or
// anything of it changed, RESULT_CURRENT when it was there already as the sender has it,
// RESULT_FAILED with the reason. Returns kEndConnection (reported) when the length is out of bounds
// or the record is cut short, else kDone.
//
// `run`, when given, is what the session keeps across consecutive entries: the directories
// they are made in, and their log lines, which the session then writes; without it both last
// for this entry alone.
// The reason the entry name `name` (shown as `target`, its joined path) must not be used, or
// nullptr: the checks of a batch file's name, a last component that names an entry (not "",
// not "."), and a joined path that fits PATH_BUF_SIZE.
const char* refused_entry_name(const std::string& name, const std::string& target);

Outcome receive_entry(PayloadReader& in, const Destination& dest, const SessionContext& session,
                      EntryRun* run = nullptr);

}  // namespace korrin
