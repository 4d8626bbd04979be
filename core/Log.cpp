/*
 * Passes log lines at or above a minimum level to a list of writers for the command line, a file
 * and CRI. The static functions go through one process-wide instance. On the cycle thread that
 * instance hands its lines to the tick log instead of calling the writers itself. The printf-style
 * overload otherwise builds the text first and gives it to the string overload, which runs the
 * writer loop.
 */
#include "core/Log.h"

#include "core/CriLogWriter.h"
#include "core/FileLogWriter.h"
#include "core/LogWriter.h"
#include "core/TickLog.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <exception>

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
    // Reached only by a value outside the enumeration, such as a cast integer.
    return "UNKNOWN";
}

} // namespace Logging

using Logging::LogLevel;

Log::Log(const std::filesystem::path& logFolder)
    : startTime(std::chrono::steady_clock::now()), criLogWriter(std::make_shared<Logging::CriLogWriter>())
{
    writers.push_back(std::make_shared<Logging::CommandLineLogWriter>());
    writers.push_back(std::make_shared<Logging::FileLogWriter>(logFolder));
    // The list and the member share this one writer object.
    writers.push_back(criLogWriter);
}

Log::~Log() = default;

Log* Log::instance()
{
    // Never destroyed: a thread may still log while another ends the
    // process with exit() (the CRI listener does, with the cycle running),
    // and must not meet a destroyed writer list. Every writer flushes each
    // line, so nothing is lost without the destructor.
    static Log* const s_Instance = new Log{std::filesystem::path()};
    return s_Instance;
}

void Log::addInternal(LogLevel level, const std::string& text)
{
    if (minLevel > level)
        return;
    // Only the shared instance defers to the tick log; another Log object writes directly, even on
    // the cycle thread.
    if (TickLog::OnCycleThread() && this == instance()) {
        TickLog::Instance().PostText(level, text);
        return;
    }
    for (const auto& entry : writers) {
        std::shared_ptr<Logging::ILogWriter> writer = entry;
        writer->Write(text, level);
    }
}

void Log::addInternal(LogLevel level, const char* format, ...)
{
    // Tested before formatting, so a suppressed line costs no formatting work.
    if (minLevel > level)
        return;
    if (TickLog::OnCycleThread() && this == instance()) {
        // Formatted on the cycle's stack, written by the tick log's thread.
        va_list args;
        va_start(args, format);
        TickLog::Instance().PostV(level, format, args);
        va_end(args);
        return;
    }
    try {
        char* buffer = nullptr;
        va_list args;
        va_start(args, format);
        // vasprintf allocates a buffer of the needed size. After a failure the pointer's content
        // is undefined, so the owner below then gets null instead.
        int length = vasprintf(&buffer, format, args);
        va_end(args);
        // Freed also when building the text or a writer throws.
        std::unique_ptr<char, decltype(&std::free)> owned(length == -1 ? nullptr : buffer, &std::free);
        if (length == -1) {
            // Goes to the string overload, so the format is logged as plain text and its % signs
            // are not interpreted.
            addInternal(LogLevel::ERROR, std::string("Failed to write log entry: ") + format);
            return;
        }
        std::string text(buffer, static_cast<std::size_t>(length));
        // The text has its own copy by now, so the buffer is freed before the writers run.
        owned.reset();
        addInternal(level, text);
    } catch (const std::exception&) {
        addInternal(LogLevel::ERROR, std::string("Exception while writing log entry: ") + format);
    }
}

void Log::addDebug(const std::string& text) { instance()->addInternal(LogLevel::DEBUG, text); }
void Log::addInfo(const std::string& text) { instance()->addInternal(LogLevel::INFO, text); }
void Log::addWarn(const std::string& text) { instance()->addInternal(LogLevel::WARN, text); }
void Log::addError(const std::string& text) { instance()->addInternal(LogLevel::ERROR, text); }
void Log::addFatal(const std::string& text) { instance()->addInternal(LogLevel::FATAL, text); }

void Log::addSeparatorInfo(const std::string& title)
{
    constexpr std::size_t width = 80;
    Log* log = instance();
    const std::size_t length = title.size();
    if (length == 0) {
        log->addInternal(LogLevel::INFO, std::string());
        log->addInternal(LogLevel::INFO, std::string(width, '*'));
        return;
    }
    log->addInternal(LogLevel::INFO, std::string());
    log->addInternal(LogLevel::INFO, std::string());
    // From 72 characters on, the title gets a fixed frame of three stars and a blank on each side,
    // so the line may exceed the width. Below that p is at least 4, which keeps p - 1 and p +
    // length inside the line.
    if (length >= width - 8) {
        log->addInternal(LogLevel::INFO, "*** %s ***", title.c_str());
        return;
    }
    // Title from p, framed by one blank on each side.
    const std::size_t p = (width - length) / 2;
    std::string line(width, '*');
    line[p - 1] = ' ';
    line.replace(p, length, title);
    line[p + length] = ' ';
    log->addInternal(LogLevel::INFO, line);
}

std::string Log::GetLogFileTime()
{
    for (const auto& writer : instance()->writers) {
        // The file writer is found by its type, so its place in the list does not matter.
        if (dynamic_cast<const Logging::FileLogWriter*>(writer.get()) != nullptr)
            return writer->GetTimeString();
    }
    return "n/a";
}

} // namespace Zorvan
