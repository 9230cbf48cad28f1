// One server session: the whole conversation on one accepted TCP connection.
#pragma once

#include <string>

namespace korrin {

// Reads the connection options, then commands until MAGIC_DONE, the end of the stream or
// anything that cannot be framed; stores files below `dest_dir`. Never closes `fd` (the caller
// does); closes every socket and file of its own before it returns. Never throws.
void handle_client(int fd, const std::string& dest_dir);

}  // namespace korrin
