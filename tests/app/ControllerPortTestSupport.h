#pragma once
// A CRI port for a controller process under test: free on every interface,
// and so is its position-interface neighbour 20 above.

#include <chrono>
#include <cstdint>
#include <random>
#include <stdexcept>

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

inline int FreeControllerPort()
{
    std::mt19937 random(static_cast<unsigned>(::getpid()) ^
                        static_cast<unsigned>(std::chrono::steady_clock::now().time_since_epoch().count()));
    for (int i = 0; i < 200; ++i) {
        const int port = 20000 + static_cast<int>(random() % 30000);
        if (PortFree(port) && PortFree(port + 20))
            return port;
    }
    throw std::runtime_error("no free port");
}

} // namespace ZorvanTest
