/*
 * Finds the far end of a loopback connection by walking the process's own descriptors and
 * comparing the addresses the kernel reports: two ends belong together when the local address of
 * each is the peer of the other. The option query and the listener stand alone, and nothing is
 * kept between calls.
 */
#include "support/SocketSupport.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZorvanTest {

namespace {

bool SameAddress(const sockaddr_in& a, const sockaddr_in& b)
{
    return a.sin_family == b.sin_family && a.sin_port == b.sin_port && a.sin_addr.s_addr == b.sin_addr.s_addr;
}

// Local and peer address of a connected IPv4 socket; false for anything else.
bool Addresses(int fd, sockaddr_in& local, sockaddr_in& peer)
{
    socklen_t length = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0 || local.sin_family != AF_INET)
        return false;
    // getsockname wrote the stored size into length, so it is set afresh.
    length = sizeof peer;
    return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 && peer.sin_family == AF_INET;
}

} // namespace

int OtherEndOf(int socket)
{
    sockaddr_in local{}, peer{};
    if (!Addresses(socket, local, peer))
        return -1;
    // With the error code, a folder that cannot be opened gives an empty loop and -1, not an
    // exception.
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
        const std::string name = entry.path().filename().string();
        char* end = nullptr;
        const long fd = std::strtol(name.c_str(), &end, 10);
        if (end == name.c_str() || *end != '\0' || fd == socket)
            continue;
        sockaddr_in otherLocal{}, otherPeer{};
        // For a client at port 40000 connected to 5000, the match has local 5000 and peer 40000;
        // the listener on 5000 has no peer, so Addresses drops it.
        if (Addresses(static_cast<int>(fd), otherLocal, otherPeer) && SameAddress(otherLocal, peer) &&
            SameAddress(otherPeer, local))
            return static_cast<int>(fd);
    }
    return -1;
}

bool NoDelayOn(int socket)
{
    int value = 0;
    socklen_t length = sizeof value;
    return ::getsockopt(socket, IPPROTO_TCP, TCP_NODELAY, &value, &length) == 0 && value != 0;
}

int ListenOnFreePort(unsigned& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    // Port 0 from the zeroing lets the kernel choose; getsockname reads the choice back.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t length = sizeof address;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 || ::listen(fd, 1) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(fd);
        return -1;
    }
    // Written only on success; the caller then has to close the descriptor.
    port = ntohs(address.sin_port);
    return fd;
}

} // namespace ZorvanTest
