// The client program: command line, start line, scanner and workers, summary and exit status.
#pragma once

#include "client/options.h"

namespace korrin {

// Runs a whole transfer. Returns the exit status: 0 when every connection succeeded and every
// file was sent, 1 otherwise; 1 at once, with a line saying why, when opts.secret_file cannot
// be used (secret.h) or the kernel refuses the congestion control named by --cc.
int run_client(const ClientOptions& opts);

}  // namespace korrin
