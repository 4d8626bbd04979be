#pragma once
// The client side of one CRI connection on a socket: sends frames (ALIVEJOG
// among them) and reads whatever the connection sends, handing each
// frame's payload to a handler when one is given (else dropping it).

#include <functional>
#include <string>
#include <string_view>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

namespace ZorvanTest {

class JogClient {
public:
    // Called on the reader thread with the payload of each frame
    // ("CRISTART <id> <payload> CRIEND").
    using FrameHandler = std::function<void(std::string_view payload)>;

    explicit JogClient(int fd, FrameHandler handler = {}) : m_Fd(fd), m_Handler(std::move(handler))
    {
        m_Reader = std::thread([this] {
            std::string pending;
            char buffer[65536];
            ssize_t got = 0;
            while ((got = ::recv(m_Fd, buffer, sizeof buffer, 0)) > 0) {
                if (m_Handler)
                    Split(pending.append(buffer, static_cast<std::size_t>(got)));
            }
        });
    }
    ~JogClient()
    {
        ::shutdown(m_Fd, SHUT_RDWR);
        m_Reader.join();
        ::close(m_Fd);
    }
    JogClient(const JogClient&) = delete;
    JogClient& operator=(const JogClient&) = delete;

    void Send(const std::string& text) { (void)!::send(m_Fd, text.data(), text.size(), MSG_NOSIGNAL); }
    void AliveJog(float first) { Send("CRISTART 1 ALIVEJOG " + std::to_string(first) + " 0 0 0 0 0 0 0 0 CRIEND"); }

private:
    // Hands out the complete frames of pending and keeps the rest.
    void Split(std::string& pending)
    {
        std::size_t end = 0;
        while ((end = pending.find(" CRIEND")) != std::string::npos) {
            const std::size_t start = pending.find("CRISTART ");
            const std::size_t id = start < end ? pending.find(' ', start + 9) : std::string::npos;
            if (id < end)
                m_Handler(std::string_view(pending).substr(id + 1, end - id - 1));
            pending.erase(0, end + 7);
        }
    }

    int m_Fd;
    FrameHandler m_Handler;
    std::thread m_Reader;
};

} // namespace ZorvanTest
