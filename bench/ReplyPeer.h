#pragma once
// A loopback server for the camera clients' benchmarks: it answers every
// burst of requests (one receive) that contains a trigger text with one
// reply, and records when each reply's first byte left. Clients that ask
// on every pass are thus kept busy with replies as fast as they read them.
// With a limit of replies per connection, later requests on that
// connection go unanswered: a benchmark of one reply then times that reply
// alone, not the ones its extra requests would start behind it (which
// would also move the recorded send start to a reply nobody timed).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZorvanBench {

class ReplyPeer {
public:
    using Clock = std::chrono::steady_clock;

    ReplyPeer(std::string reply, std::string trigger, int repliesPerConnection = 0)
        : m_Reply(std::move(reply)), m_Trigger(std::move(trigger)), m_RepliesPerConnection(repliesPerConnection)
    {
        m_Listen = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(m_Listen, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_Listen, reinterpret_cast<sockaddr*>(&address), sizeof address);
        socklen_t length = sizeof address;
        ::getsockname(m_Listen, reinterpret_cast<sockaddr*>(&address), &length);
        m_Port = ntohs(address.sin_port);
        ::listen(m_Listen, 4);
        m_Thread = std::thread([this] { Serve(); });
    }
    // The clients must have closed their connections by now.
    ~ReplyPeer()
    {
        m_Running = false;
        ::shutdown(m_Listen, SHUT_RDWR);
        ::close(m_Listen);
        m_Thread.join();
        for (std::thread& connection : m_Connections)
            connection.join();
    }
    ReplyPeer(const ReplyPeer&) = delete;
    ReplyPeer& operator=(const ReplyPeer&) = delete;

    int Port() const { return m_Port; }
    // When the last reply's first byte went out.
    Clock::time_point SendStart() const { return Clock::time_point(Clock::duration(m_SendStart.load())); }
    // A connected client socket (the bare client of a benchmark).
    int Connect() const
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(static_cast<uint16_t>(m_Port));
        ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
        return fd;
    }

private:
    void Serve()
    {
        while (m_Running) {
            const int fd = ::accept(m_Listen, nullptr, nullptr);
            if (fd < 0)
                return;
            m_Connections.emplace_back([this, fd] { Answer(fd); });
        }
    }

    void Answer(int fd)
    {
        char buffer[4096];
        int replies = 0;
        for (;;) {
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0)
                break;
            if (std::string_view(buffer, static_cast<std::size_t>(n)).find(m_Trigger) == std::string_view::npos)
                continue;
            if (m_RepliesPerConnection > 0 && replies == m_RepliesPerConnection)
                continue;
            ++replies;
            m_SendStart = Clock::now().time_since_epoch().count();
            if (::send(fd, m_Reply.data(), m_Reply.size(), MSG_NOSIGNAL) < 0)
                break;
        }
        ::close(fd);
    }

    std::string m_Reply;
    std::string m_Trigger;
    int m_RepliesPerConnection = 0; // 0: no limit
    int m_Listen = -1;
    int m_Port = 0;
    std::atomic<bool> m_Running{true};
    std::atomic<Clock::rep> m_SendStart{0};
    std::thread m_Thread;
    std::vector<std::thread> m_Connections; // the accepting thread's
};

// The picture both camera benchmarks send: a 640 x 480 8-bit bitmap with a
// grey palette (308,278 bytes), every pixel 0x40.
inline std::string Bitmap640x480()
{
    const std::uint32_t size = 54 + 1024 + 640 * 480;
    std::string file(size, '\x40');
    auto put4 = [&file](std::size_t at, std::uint32_t value) {
        for (int i = 0; i < 4; ++i)
            file[at + i] = static_cast<char>(value >> (8 * i));
    };
    std::fill(file.begin(), file.begin() + 54, '\0');
    file[0] = 'B';
    file[1] = 'M';
    put4(2, size);
    put4(10, 1078);
    put4(14, 40);
    put4(18, 640);
    put4(22, 480);
    file[26] = 1;
    file[28] = 8;
    for (int i = 0; i < 256; ++i) {
        file[54 + 4 * i] = file[55 + 4 * i] = file[56 + 4 * i] = static_cast<char>(i);
        file[57 + 4 * i] = 0;
    }
    return file;
}

} // namespace ZorvanBench
