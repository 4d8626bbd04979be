#pragma once
// A scripted status panel on a pseudo-terminal pair: the display opens the
// slave by its path, the test plays the panel on the master. Both sides are
// raw from the start, so bytes written before the display configures the
// port arrive unchanged.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

namespace ZorvanTest {

using Bytes = std::vector<std::uint8_t>;

// Polls pred every millisecond until it holds or the time is up.
inline bool WaitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10))
{
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

class PtyPanel {
public:
    PtyPanel()
    {
        char name[256] = {};
        if (::openpty(&m_Master, &m_Slave, name, nullptr, nullptr) != 0)
            throw std::runtime_error("openpty failed");
        m_Name = name;
        termios raw{};
        ::tcgetattr(m_Slave, &raw);
        ::cfmakeraw(&raw);
        ::tcsetattr(m_Slave, TCSANOW, &raw);
        ::fcntl(m_Master, F_SETFL, ::fcntl(m_Master, F_GETFL) | O_NONBLOCK);
    }
    ~PtyPanel()
    {
        CloseMaster();
        ::close(m_Slave);
    }
    PtyPanel(const PtyPanel&) = delete;
    PtyPanel& operator=(const PtyPanel&) = delete;

    const std::string& Path() const { return m_Name; }

    // Panel to controller; returns once the bytes wait at the controller's
    // side of the line.
    void Send(const Bytes& bytes)
    {
        const int before = Pending();
        ASSERT_EQ(::write(m_Master, bytes.data(), bytes.size()), static_cast<long>(bytes.size()));
        ASSERT_TRUE(WaitFor([&] { return Pending() >= before + static_cast<int>(bytes.size()); }));
    }
    // From another thread while the display's reader runs.
    void SendNoWait(const Bytes& bytes) { (void)!::write(m_Master, bytes.data(), bytes.size()); }
    // Throws away what the controller has sent, without waiting.
    void Discard()
    {
        std::uint8_t buffer[4096];
        while (::read(m_Master, buffer, sizeof buffer) > 0) {
        }
    }
    // Bytes waiting to be read by the controller.
    int Pending() const
    {
        int count = 0;
        ::ioctl(m_Slave, FIONREAD, &count);
        return count;
    }

    // Controller to panel: exactly n bytes, or fewer when they do not come.
    Bytes Receive(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(2))
    {
        Bytes out;
        const auto end = std::chrono::steady_clock::now() + timeout;
        while (out.size() < n && std::chrono::steady_clock::now() < end) {
            std::uint8_t buffer[256];
            const long got = ::read(m_Master, buffer, std::min(sizeof buffer, n - out.size()));
            if (got > 0)
                out.insert(out.end(), buffer, buffer + got);
            else
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return out;
    }
    // Everything the controller has sent so far (waits briefly for stragglers).
    Bytes Drain()
    {
        Bytes out;
        for (;;) {
            pollfd p{m_Master, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0)
                return out;
            std::uint8_t buffer[4096];
            const long got = ::read(m_Master, buffer, sizeof buffer);
            if (got <= 0)
                return out;
            out.insert(out.end(), buffer, buffer + got);
        }
    }

    // The panel is unplugged: the controller's writes fail from now on.
    void CloseMaster()
    {
        if (m_Master >= 0)
            ::close(m_Master);
        m_Master = -1;
    }

    // How many descriptors of this process are open on the slave, the
    // test's own included.
    int OpenDescriptors() const
    {
        int count = 0;
        for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
            std::error_code error;
            if (std::filesystem::read_symlink(entry.path(), error) == m_Name)
                ++count;
        }
        return count;
    }

private:
    int m_Master = -1;
    int m_Slave = -1;
    std::string m_Name;
};

// A 17-byte input frame: jog mode, value byte, nine jog bytes, key code.
inline Bytes InputFrame(int jogMode, int value, const std::array<int, 9>& jog, int key)
{
    Bytes frame(17, 0);
    frame[0] = 0xFF;
    frame[1] = 0x00;
    frame[2] = 0x11;
    frame[3] = static_cast<std::uint8_t>(jogMode);
    frame[4] = static_cast<std::uint8_t>(value);
    for (int k = 0; k < 9; ++k)
        frame[5 + k] = static_cast<std::uint8_t>(jog[k]);
    frame[14] = static_cast<std::uint8_t>(key);
    frame[15] = 0x5A;
    frame[16] = 0xA5;
    return frame;
}

inline Bytes CentredFrame(int jogMode = 0, int key = 0, int value = 0)
{
    return InputFrame(jogMode, value, {128, 128, 128, 128, 128, 128, 128, 128, 128}, key);
}

} // namespace ZorvanTest
