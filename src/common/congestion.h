// The TCP congestion control of our sockets: which algorithm a connection asks the kernel for,
// and which one it got. A path that loses packets at random (a long wireless or shared link)
// holds a loss-based algorithm such as CUBIC to a small share of its rate; BBR, which paces
// at the delivery rate it measures, keeps its rate through such loss.
#pragma once

#include <string>

namespace korrin {

// What both programs ask for unless told otherwise (--cc).
inline constexpr const char* DEFAULT_CONGESTION = "bbr";

// Longest name the kernel takes (TCP_CA_NAME_MAX less the terminating NUL).
inline constexpr size_t CONGESTION_NAME_MAX = 15;

// True for a name that could name an algorithm: 1 to CONGESTION_NAME_MAX letters, digits,
// '_' or '-'. Says nothing of whether this kernel offers it.
bool congestion_name_valid(const std::string& name);

// The algorithm TCP socket `fd` uses, read back with getsockopt(TCP_CONGESTION); empty when it
// cannot be read (no TCP socket).
std::string congestion_of(int fd);

// Asks the kernel for algorithm `name` on TCP socket `fd`. A name the kernel lacks, or does not
// allow this process, leaves the socket as it was: no error, no report. Returns the name in
// use afterwards (congestion_of), which is `name` when the kernel took it.
std::string set_congestion(int fd, const std::string& name);

// Whether the kernel gives `name` to a TCP socket of `family` (AF_INET, AF_INET6) made now,
// tried on a socket of its own that connects nowhere. Returns 0 when it does; else -1 with
// errno as the kernel refused it (ENOENT: no such algorithm, EPERM: not allowed to this
// process), or as the socket could not be made. Thread-safe.
int try_congestion(const std::string& name, int family);

// Why the kernel refused an algorithm, from try_congestion's errno, for a line that names it:
// where to look for the algorithms it offers or allows.
std::string congestion_refusal(int err);

// The algorithm a new TCP socket of `family` gets when it asks for `name`, falling back as
// set_congestion does: the name a connection will report in use. Empty when no TCP socket can
// be made. Thread-safe.
std::string congestion_for(const std::string& name, int family);

}  // namespace korrin
