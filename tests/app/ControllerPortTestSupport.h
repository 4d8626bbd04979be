#pragma once
// A CRI port for a controller process under test: free on every interface,
// and so is its position-interface neighbour 20 above.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZorvanTest {

inline bool PortFree(int port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return free;
}

// The range the kernel takes a connecting socket's own port from. A server
// port inside it may be taken by any client's socket before the server
// binds it, and a client that keeps connecting to it before the server
// listens may be given it as its own port and connect to itself.
inline std::pair<int, int> EphemeralPorts()
{
    std::ifstream file("/proc/sys/net/ipv4/ip_local_port_range");
    int low = 0, high = 0;
    if (file >> low >> high && low > 0 && low <= high)
        return {low, high};
    return {32768, 60999};
}

// A free port (and port + 20) outside the ephemeral range where the host
// leaves room for one.
inline int FreeControllerPort()
{
    constexpr int First = 10000;
    constexpr int Last = 65535 - 20;
    const auto [low, high] = EphemeralPorts();
    std::vector<std::pair<int, int>> ranges;
    if (low - 21 >= First)
        ranges.emplace_back(First, low - 21);
    if (high + 1 <= Last)
        ranges.emplace_back(high + 1, Last);
    if (ranges.empty())
        ranges.emplace_back(First, Last);
    int size = 0;
    for (const auto& [first, last] : ranges)
        size += last - first + 1;
    std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int i = 0; i < 200; ++i) {
        int pick = static_cast<int>(random() % static_cast<unsigned>(size));
        for (const auto& [first, last] : ranges) {
            if (pick <= last - first) {
                const int port = first + pick;
                if (PortFree(port) && PortFree(port + 20))
                    return port;
                break;
            }
            pick -= last - first + 1;
        }
    }
    throw std::runtime_error("no free port");
}

} // namespace ZorvanTest
