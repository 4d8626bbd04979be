#pragma once
// Options every TCP connection of ours takes, in one place.
//
// Nagle's algorithm is off on each of them: our replies are small and often
// follow a periodic frame (status, position) on the same connection, and
// Nagle's algorithm would hold a reply back until the peer has acknowledged
// that frame, which a peer with delayed acknowledgements does only
// milliseconds later.

namespace Zorvan {

// [any] Sets TCP_NODELAY on a connected or accepted TCP socket. On a failure
// logs the ERROR "<owner>: Could not turn off send delay: <system text>" and
// returns false; the connection stays usable, only slower to answer.
bool SetTcpNoDelay(int socket, const char* owner);

// [any] Whether the error of a socket call means that the peer has gone (it
// closed or reset the connection): a client leaving, which is logged as
// INFO, not as a fault.
bool IsPeerDeparture(int error);

} // namespace Zorvan
