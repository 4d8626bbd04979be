#pragma once
// The process-wide logger. Every subsystem reports through it; the logger
// stamps nothing itself and hands each message to its writers in a fixed
// order: console, log files, CRI relay.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace Zorvan {
namespace Logging {

enum class LogLevel : int32_t {
    DEBUG = 0,
    APP_INFO = 1,
    APP_ERROR = 2,
    INFO = 3,
    WARN = 4,
    ERROR = 5,
    FATAL = 6,
};

// Printed name of a level; "UNKNOWN" outside 0..6.
const char* LogLevelToString(LogLevel level);

class ILogWriter;
class CriLogWriter;

} // namespace Logging

class Log {
public:
    // The process's logger, created on first use and never destroyed; its
    // file writer keeps its files in the working folder of that moment.
    static Log* instance();

    // A logger of its own whose file writer keeps its files in logFolder
    // (the working folder when empty). The process uses instance(); tests
    // build their own to watch the writers together.
    explicit Log(const std::filesystem::path& logFolder);
    ~Log();
    Log(const Log&) = delete;
    Log& operator=(const Log&) = delete;

    // Hands a finished text to every writer in order. Takes no lock: the
    // writer list never changes after construction. On the control cycle's
    // thread (core/TickLog.h) the process's logger queues the line instead,
    // for the tick log's thread to write: the cycle never waits for a
    // writer.
    void addInternal(Logging::LogLevel level, const std::string& text);
    // printf-style; the format must be a literal (checked by the compiler),
    // outside text goes in as an argument ("%s", or "%.*s" with
    // (int)view.size(), view.data() for a string view).
    void addInternal(Logging::LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    static void addDebug(const std::string& text);
    static void addInfo(const std::string& text);
    static void addWarn(const std::string& text);
    static void addError(const std::string& text);
    static void addFatal(const std::string& text);

    // A block of asterisks with the title centred in it, at INFO.
    static void addSeparatorInfo(const std::string& title);

    // The elapsed-time text of the file writer; "n/a" without one.
    static std::string GetLogFileTime();

    // Read-only after construction; other subsystems read them directly
    // (the CRI server fetches from criLogWriter and stamps relative to
    // startTime, the project reader finds the file writer in writers).
    const Logging::LogLevel minLevel = Logging::LogLevel::DEBUG;
    std::vector<std::shared_ptr<Logging::ILogWriter>> writers;
    const std::chrono::steady_clock::time_point startTime;
    std::shared_ptr<Logging::CriLogWriter> criLogWriter;
};

} // namespace Zorvan
