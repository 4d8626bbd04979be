#pragma once
// The relay queue of the logger: keeps the newest messages until the CRI
// server takes them (once per pass of the main loop) for its clients.

#include "core/LogWriter.h"

#include <chrono>
#include <cstddef>
#include <deque>
#include <shared_mutex>
#include <string>
#include <thread>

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
        std::thread::id get_Thread() const { return thread; }

    private:
        std::string message; // the text as logged, without time and level
        LogLevel level;
        std::chrono::steady_clock::time_point timeStamp; // when Write was called
        std::thread::id thread; // the thread that called Write
    };

    void Write(const std::string& text, LogLevel level) override;

    // Takes out the oldest entry; false (out-arguments untouched) when empty.
    // thread, when given, receives the thread that logged it (tests tell
    // their own lines from those of threads running beside them).
    bool FetchEntry(std::chrono::steady_clock::time_point& timeStamp, LogLevel& level, std::string& text,
                    std::thread::id* thread = nullptr);

private:
    std::deque<LogEntry> entries;
    std::shared_mutex lock;
};

} // namespace Zorvan::Logging
