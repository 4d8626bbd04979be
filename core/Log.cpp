#include "core/Log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace Zorvan {
namespace Logging {

const char* LogLevelToString(LogLevel level)
{
    switch (level) {
    case LogLevel::DEBUG: return "DEBUG";
    case LogLevel::APP_INFO: return "APP_INFO";
    case LogLevel::APP_ERROR: return "APP_ERROR";
    case LogLevel::INFO: return "INFO";
    case LogLevel::WARN: return "WARN";
    case LogLevel::ERROR: return "ERROR";
    case LogLevel::FATAL: return "FATAL";
    }
    return "UNKNOWN";
}

} // namespace Logging

Log::Log() = default;

Log* Log::instance()
{
    static Log s_Instance;
    return &s_Instance;
}

void Log::addInternal(Logging::LogLevel level, const std::string& text)
{
    std::ostream& out = (level == Logging::LogLevel::ERROR || level == Logging::LogLevel::FATAL) ? std::cerr : std::cout;
    out << Logging::LogLevelToString(level) << ":\t" << text << std::endl;
}

void Log::addInternal(Logging::LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    char* buffer = nullptr;
    int length = vasprintf(&buffer, format, args);
    va_end(args);
    if (length < 0) {
        addInternal(Logging::LogLevel::ERROR, std::string("Failed to write log entry: ") + format);
        return;
    }
    std::string text(buffer, static_cast<std::size_t>(length));
    std::free(buffer);
    addInternal(level, text);
}

void Log::addDebug(const std::string& text) { instance()->addInternal(Logging::LogLevel::DEBUG, text); }
void Log::addInfo(const std::string& text) { instance()->addInternal(Logging::LogLevel::INFO, text); }
void Log::addWarn(const std::string& text) { instance()->addInternal(Logging::LogLevel::WARN, text); }
void Log::addError(const std::string& text) { instance()->addInternal(Logging::LogLevel::ERROR, text); }
void Log::addFatal(const std::string& text) { instance()->addInternal(Logging::LogLevel::FATAL, text); }

} // namespace Zorvan
