#pragma once
// Peers of the tests: a free loopback port, and a python3 scenario run by
// Debian's interpreter beside the test (a client module of the test folder
// imported by its prelude), read line by line or as a whole at its end.

#include "core/Process.h"

#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZorvanTest {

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

class PythonScenario {
public:
    // Runs prelude + scenario with /usr/bin/python3 (Debian's packages).
    PythonScenario(const std::string& prelude, const std::string& scenario)
    {
        System::ProcessOptions options;
        options.pipeStderr = true;
        m_Process.Start("/usr/bin/python3", {"python3", "-c", prelude + scenario}, options);
    }
    // Its output lines once it has ended; a failure of the scenario fails
    // the test with python's error text.
    std::vector<std::string> Finish(std::chrono::seconds timeout = std::chrono::seconds(60))
    {
        std::string out, err;
        const bool ended = m_Process.Wait(timeout, &out, &err);
        if (!ended)
            m_Process.Terminate();
        EXPECT_TRUE(ended) << "python scenario did not end; stderr:\n" << err;
        EXPECT_EQ(m_Process.ExitCode(), 0) << "python scenario failed:\n" << err;
        return SplitLines(m_Buffer + out);
    }
    // The next line the scenario printed (it must flush), or "<no line>"
    // when none came within timeout.
    std::string ReadLine(std::chrono::milliseconds timeout = std::chrono::milliseconds(30000))
    {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            if (const std::size_t end = m_Buffer.find('\n'); end != std::string::npos) {
                std::string line = m_Buffer.substr(0, end);
                m_Buffer.erase(0, end + 1);
                return line;
            }
            const bool open = m_Process.ReadStdout(m_Buffer);
            if (m_Buffer.find('\n') != std::string::npos)
                continue;
            if (!open || std::chrono::steady_clock::now() > deadline)
                return "<no line>";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    System::Process& Process() { return m_Process; }

private:
    System::Process m_Process;
    std::string m_Buffer;
};

} // namespace ZorvanTest
