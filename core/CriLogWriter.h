#pragma once
// The relay queue of the logger: keeps the newest messages until the CRI
// server takes them (once per pass of the main loop) for its clients.

#include "core/LogWriter.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>

namespace Zorvan::Logging {

class CriLogWriter : public ILogWriter {
public:
    // A full queue drops its oldest entry; logging never waits for the relay.
    static constexpr std::size_t MaxEntries = 1024;

    class LogEntry {
    public:
        LogEntry(std::chrono::steady_clock::time_point timeStamp, LogLevel level, std::string message);
        const std::string& get_LogMessage() const { return message; }
        LogLevel get_LogLevel() const { return level; }
        std::chrono::steady_clock::time_point get_TimeStamp() const { return timeStamp; }

    private:
        std::string message; // the text as logged, without time and level
        LogLevel level;
        std::chrono::steady_clock::time_point timeStamp; // when Write was called
    };

    void Write(const std::string& text, LogLevel level) override;

    // Takes out the oldest entry; false (out-arguments untouched) when empty.
    bool FetchEntry(std::chrono::steady_clock::time_point& timeStamp, LogLevel& level, std::string& text);

private:
    std::deque<LogEntry> entries;
    std::shared_mutex lock;
};

} // namespace Zorvan::Logging
