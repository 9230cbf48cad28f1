// Receiving one extended-attribute record (MAGIC_XATTRS already read) in a session that agreed
// CAP_XATTRS: the entry it names, a file, directory or symbolic link beneath the destination,
// is given exactly the record's set in the namespaces the session manages (user.*, and with
// CAP_XATTRS_SYSTEM security.*, trusted.* and the POSIX ACLs). The entry is reached through its
// directory's descriptor, which was opened beneath the destination without following a link,
// and its own name is never followed either (the l* calls on /proc/self/fd/DIR/NAME).
#pragma once

#include <string>
#include <vector>

#include "common/outcome.h"
#include "common/xattr_format.h"
#include "server/destination.h"
#include "server/entry_receiver.h"
#include "server/payload_reader.h"
#include "server/session_context.h"

namespace korrin {

// Makes the attributes of the entry `base` in the directory `dir` that `caps` manages
// (xattr_managed) exactly `want`: those missing or of another value are set, those `want`
// lacks are removed (but security.selinux, the label of a system that runs SELinux, which is
// never removed), the others left alone; attributes of namespaces not managed are never
// looked at. A regular file or directory of the server's user that lacks owner write (which
// the user namespace needs) gets it for the steps, and its bits back afterwards. Sets
// *changed when anything changed. Returns "", or the reason a step failed (with errno's text).
std::string apply_xattrs(int dir, const std::string& base, const std::vector<Xattr>& want,
                         uint32_t caps, bool* changed);

// Reads the record's length, checks it against XATTR_FIXED_LENGTH and XATTR_MAX_LENGTH before
// reading anything more, reads the rest and applies it (apply_xattrs). Every file the session
// received before is in place already (the session sees to it). A record that is framed but
// unusable (decode_xattrs), a key of a namespace the session does not manage, a name refused
// as an entry's would be, a missing entry or a failing step fails the entry (reported), in
// step. With CAP_RESULTS it takes the session's next number and gets one result:
// RESULT_STORED when anything changed, RESULT_CURRENT when the entry held the set already,
// RESULT_FAILED with the reason. Returns kEndConnection (reported) when the length is out of
// bounds or the record is cut short, else kDone. `run`, when given, lends its directories and
// takes the log lines, as for entry records.
Outcome receive_xattrs(PayloadReader& in, const Destination& dest, const SessionContext& session,
                       EntryRun* run = nullptr);

}  // namespace korrin
