#include "core/LogWriter.h"

#include <cinttypes>
#include <cstdio>
#include <iostream>

namespace Zorvan::Logging {

std::string ILogWriter::GetTimeString() const
{
    return FormatElapsedTime(std::chrono::steady_clock::now() - Log::instance()->startTime);
}

std::string ILogWriter::FormatElapsedTime(std::chrono::nanoseconds elapsed)
{
    const int64_t ns = elapsed.count();
    const int64_t hours = ns / 3'600'000'000'000LL;
    const int64_t days = hours / 24;
    const int hour = static_cast<int>(hours % 24);
    const int minutes = static_cast<int>((ns / 60'000'000'000LL) % 60);
    const int seconds = static_cast<int>((ns / 1'000'000'000LL) % 60);
    const int millis = static_cast<int>((ns / 1'000'000LL) % 1000);
    char buffer[64];
    int length;
    if (days == 0)
        length = std::snprintf(buffer, sizeof(buffer), "%02d:%02d:%02d.%03d", hour, minutes, seconds, millis);
    else
        length = std::snprintf(buffer, sizeof(buffer), "%" PRId64 "d %02d:%02d:%02d.%03d", days, hour, minutes, seconds,
                               millis);
    return std::string(buffer, static_cast<std::size_t>(length));
}

std::string ILogWriter::FormatLogLine(const std::string& timeText, const std::string& text, LogLevel level)
{
    const char* name = LogLevelToString(level);
    std::string line;
    line.reserve(timeText.size() + text.size() + 16);
    line += timeText;
    line += '\t';
    line += name;
    line += ":\t";
    line += text;
    return line;
}

std::string ILogWriter::MakeLogLine(const std::string& text, LogLevel level) const
{
    return FormatLogLine(GetTimeString(), text, level);
}

CommandLineLogWriter::CommandLineLogWriter() : CommandLineLogWriter(std::cout, std::cerr) {}

CommandLineLogWriter::CommandLineLogWriter(std::ostream& out, std::ostream& err) : m_Out(out), m_Err(err) {}

void CommandLineLogWriter::Write(const std::string& text, LogLevel level)
{
    const bool toErr = level == LogLevel::ERROR || level == LogLevel::FATAL;
    std::atomic<bool>& dropped = toErr ? m_ErrDropped : m_OutDropped;
    if (dropped.load(std::memory_order_relaxed))
        return;
    // Line and newline in one insertion, so that lines of different threads
    // do not meet in the middle.
    std::string line = MakeLogLine(text, level);
    line += '\n';
    std::ostream& out = toErr ? m_Err : m_Out;
    out << line;
    out.flush();
    if (out.good() || dropped.exchange(true))
        return;
    // Told once, through every writer: this one skips the dropped stream
    // (and writes to the other, where that still works).
    Log::instance()
        ->addInternal(LogLevel::WARN,
                      "Console output dropped: standard %s cannot be written, the log goes on in the log files",
                      toErr ? "error" : "output");
}

} // namespace Zorvan::Logging
