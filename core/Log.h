#pragma once
// The process-wide logger. Every subsystem reports through it; the logger
// hands each message to its writers (console, log files, CRI relay).

#include <cstdint>
#include <string>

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

} // namespace Logging

class Log {
public:
    static Log* instance();

    // Hands a finished text to every writer.
    void addInternal(Logging::LogLevel level, const std::string& text);
    // printf-style; the format must be a literal (checked by the compiler),
    // outside text goes in as an argument.
    void addInternal(Logging::LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));

    static void addDebug(const std::string& text);
    static void addInfo(const std::string& text);
    static void addWarn(const std::string& text);
    static void addError(const std::string& text);
    static void addFatal(const std::string& text);

private:
    Log();
};

} // namespace Zorvan
