#pragma once
// Loopback sockets for the benchmarks that talk to a server the way a client
// does: a connected pair with Nagle off, a send that finishes the bytes, and
// the bare peer a server is measured beside (an echo of the same bytes);
// reading CRI frames up to a given reply.

#include <cstddef>
#include <string>
#include <thread>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZorvanBench {

// {server end, client end} of one loopback TCP connection.
inline std::pair<int, int> LoopbackPair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener, 8);
    socklen_t length = sizeof address;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    ::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof address);
    const int server = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    const int one = 1;
    ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return {server, client};
}

// A loopback port nobody listens on at this moment.
inline int FreeLoopbackPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t length = sizeof address;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    ::close(fd);
    return ntohs(address.sin_port);
}

// Reads the CRI frames "CRISTART <id> <payload> CRIEND\n" arriving on fd
// until one whose payload begins with reply has come whole; received keeps
// the bytes behind it for the next call. False when the connection ended.
inline bool ReadUntilReply(int fd, std::string& received, const std::string& reply)
{
    char chunk[4096];
    for (;;) {
        std::size_t end;
        while ((end = received.find('\n')) != std::string::npos) {
            // The payload starts behind "CRISTART <id> ".
            const std::size_t idEnd = received.find(' ', 9);
            const bool found = idEnd != std::string::npos && idEnd < end &&
                received.compare(idEnd + 1, reply.size(), reply) == 0 &&
                (received[idEnd + 1 + reply.size()] == ' ' || idEnd + 1 + reply.size() == end);
            received.erase(0, end + 1);
            if (found)
                return true;
        }
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0)
            return false;
        received.append(chunk, static_cast<std::size_t>(n));
    }
}

// False when the connection broke before every byte was sent.
inline bool SendAll(int fd, const std::string& bytes)
{
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        done += static_cast<std::size_t>(sent);
    }
    return true;
}

// The same bytes sent back by a thread of its own, as a connection's
// reader and writer would at best.
class LoopbackEcho {
public:
    LoopbackEcho()
    {
        const auto [server, client] = LoopbackPair();
        m_Server = server;
        m_Client = client;
        m_Thread = std::thread([this] {
            char chunk[4096];
            for (;;) {
                const ssize_t n = ::recv(m_Server, chunk, sizeof chunk, 0);
                if (n <= 0 || !SendAll(m_Server, std::string(chunk, static_cast<std::size_t>(n))))
                    return;
            }
        });
    }
    ~LoopbackEcho()
    {
        ::shutdown(m_Client, SHUT_RDWR);
        ::shutdown(m_Server, SHUT_RDWR);
        m_Thread.join();
        ::close(m_Client);
        ::close(m_Server);
    }
    // Sends the bytes and waits until all of them came back.
    void RoundTrip(const std::string& bytes)
    {
        SendAll(m_Client, bytes);
        char chunk[4096];
        std::size_t received = 0;
        while (received < bytes.size()) {
            const ssize_t n = ::recv(m_Client, chunk, sizeof chunk, 0);
            if (n <= 0)
                return;
            received += static_cast<std::size_t>(n);
        }
    }

private:
    int m_Server = -1;
    int m_Client = -1;
    std::thread m_Thread;
};

} // namespace ZorvanBench
