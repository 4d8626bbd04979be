/*
 * Disables send delay on a socket and sorts socket errors; a failed SetTcpNoDelay leaves errno set
 * for its caller.
 */
#include "core/SocketOptions.h"

#include "core/Log.h"

#include <cerrno>
#include <cstring>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

namespace Zorvan {

bool SetTcpNoDelay(int socket, const char* owner)
{
    const int one = 1;
    if (::setsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) == 0)
        return true;
    // Saved first, because logging may change errno before strerror and the caller use it.
    const int error = errno;
    Log::instance()->addInternal(Logging::LogLevel::ERROR, "%s: Could not turn off send delay: %s", owner,
                                 std::strerror(error));
    errno = error;
    return false;
}

// An orderly close that recv reports as 0 bytes sets no errno and needs its own check.
bool IsPeerDeparture(int error) { return error == EPIPE || error == ECONNRESET || error == ENOTCONN; }

} // namespace Zorvan
