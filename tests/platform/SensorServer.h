#pragma once
// The network sensor process of the client tests: tests/data/platform/
// sensor_server.py started on a free loopback port, what it received read
// back from its record file, and waiting for events with a bound.

#include "core/Log.h"
#include "core/Process.h"

#include "support/LogCapture.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ZorvanTest {

// Polls condition every 10 ms until it holds or limit passes.
inline bool WaitFor(const std::function<bool()>& condition, std::chrono::seconds limit = std::chrono::seconds(30))
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class SensorServer {
public:
    explicit SensorServer(std::vector<std::string> options) : m_Record(m_Dir / "record.txt")
    {
        std::vector<std::string> args = {"python3", TestDataPath("platform/sensor_server.py").string(), "--record",
                                         m_Record.string()};
        args.insert(args.end(), options.begin(), options.end());
        m_Process.Start("/usr/bin/python3", args);
        std::string out;
        WaitFor([&] {
            m_Process.ReadStdout(out);
            return out.find('\n') != std::string::npos;
        });
        m_Port = std::stoi(out);
    }
    ~SensorServer() { m_Process.Terminate(); }

    int Port() const { return m_Port; }
    // The record's lines.
    std::vector<std::string> Events() const
    {
        std::vector<std::string> lines;
        std::istringstream in(ReadWholeFile(m_Record));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Everything received, as text, in order.
    std::string Received() const
    {
        std::string text;
        for (const std::string& line : Events())
            if (line.rfind("RECV ", 0) == 0)
                for (std::size_t i = 5; i + 1 < line.size(); i += 2)
                    text += static_cast<char>(std::stoi(line.substr(i, 2), nullptr, 16));
        return text;
    }
    int Count(const std::string& prefix) const
    {
        int n = 0;
        for (const std::string& line : Events())
            n += line.rfind(prefix, 0) == 0 ? 1 : 0;
        return n;
    }

private:
    TempDir m_Dir{"server"};
    std::filesystem::path m_Record;
    System::Process m_Process;
    int m_Port = 0;
};

// Collects the relayed log lines as they come.
class LogLines {
public:
    LogLines() { DrainRelay(); }
    // Lines of that level seen so far (draining the relay).
    std::vector<std::string> Texts(Zorvan::Logging::LogLevel level)
    {
        for (const RelayedEntry& e : DrainRelay())
            m_Entries.push_back(e);
        return TextsOf(m_Entries, level);
    }
    int Count(Zorvan::Logging::LogLevel level, const std::string& text)
    {
        int n = 0;
        for (const std::string& t : Texts(level))
            n += t == text ? 1 : 0;
        return n;
    }

private:
    std::vector<RelayedEntry> m_Entries;
};

// A loopback port that nothing listens on (bound once, then closed).
inline int ClosedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(fd);
    return ntohs(address.sin_port);
}

} // namespace ZorvanTest
