/*
 * Holds log messages in a bounded queue between the threads that log and the reader that fetches
 * them. Write appends at the back and trims the front, FetchEntry takes from the front, and both
 * hold the lock exclusively because both change the queue.
 */
#include "core/CriLogWriter.h"

#include <mutex>
#include <utility>

namespace Zorvan::Logging {

// Must run on the logging thread, since the thread id is taken here.
CriLogWriter::LogEntry::LogEntry(std::chrono::steady_clock::time_point timeStamp, LogLevel level, std::string message)
    : message(std::move(message)), level(level), timeStamp(timeStamp), thread(std::this_thread::get_id())
{
}

void CriLogWriter::Write(const std::string& text, LogLevel level)
{
    // Stamp and copy before locking: the entry's time is the moment of the call.
    LogEntry entry(std::chrono::steady_clock::now(), level, text);
    std::unique_lock<std::shared_mutex> guard(lock);
    entries.push_back(std::move(entry));
    // The 1025th entry pushes out the oldest one.
    while (entries.size() > MaxEntries)
        entries.pop_front();
}

bool CriLogWriter::FetchEntry(std::chrono::steady_clock::time_point& timeStamp, LogLevel& level, std::string& text,
                              std::thread::id* thread)
{
    std::unique_lock<std::shared_mutex> guard(lock);
    if (entries.empty())
        return false;
    LogEntry& front = entries.front();
    timeStamp = front.get_TimeStamp();
    level = front.get_LogLevel();
    text = front.get_LogMessage();
    if (thread != nullptr)
        *thread = front.get_Thread();
    entries.pop_front();
    return true;
}

} // namespace Zorvan::Logging
