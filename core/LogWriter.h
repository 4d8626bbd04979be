#pragma once
// The writer interface of the logger and the console writer.

#include "core/Log.h"

#include <atomic>
#include <chrono>
#include <ostream>
#include <string>

namespace Zorvan::Logging {

class ILogWriter {
public:
    // [any]
    virtual void Write(const std::string& text, LogLevel level) = 0;
    // Writers are held through the base in Log::writers.
    virtual ~ILogWriter() = default;

    // Time since the logger started, the same for every writer at the same
    // moment: "00:00:07.250", from one day on "1d 02:03:04.005".
    std::string GetTimeString() const;

    // The time text of a given elapsed time.
    static std::string FormatElapsedTime(std::chrono::nanoseconds elapsed);

    // One log line without its newline: time text, tab, level name, ":\t",
    // then the text unchanged.
    static std::string FormatLogLine(const std::string& timeText, const std::string& text, LogLevel level);

protected:
    // FormatLogLine with the time of now.
    std::string MakeLogLine(const std::string& text, LogLevel level) const;
};

// Standard output, or standard error for ERROR and FATAL; flushed per line.
// A stream that cannot be written (its pipe's reader went away, its terminal
// closed) is dropped: nothing more is written to it, and one WARN line
// through the logger tells the other writers (the log files go on).
class CommandLineLogWriter : public ILogWriter {
public:
    // Writes to out and err (tests); the standard streams by default.
    CommandLineLogWriter();
    CommandLineLogWriter(std::ostream& out, std::ostream& err);
    void Write(const std::string& text, LogLevel level) override;
    // Whether standard output (error) was dropped.
    bool IsOutDropped() const { return m_OutDropped.load(); }
    bool IsErrDropped() const { return m_ErrDropped.load(); }

private:
    std::ostream& m_Out;
    std::ostream& m_Err;
    std::atomic<bool> m_OutDropped{false};
    std::atomic<bool> m_ErrDropped{false};
};

} // namespace Zorvan::Logging
