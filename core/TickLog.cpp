#include "core/TickLog.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

namespace Zorvan {

namespace {

constexpr std::size_t kQueueBytes = 64 * 1024;

} // namespace

TickLog& TickLog::Instance()
{
    static TickLog log;
    return log;
}

TickLog::TickLog()
    : m_Writer(
          kQueueBytes, std::chrono::milliseconds(20),
          [](std::uint32_t level, const std::string& text) {
              Log::instance()->addInternal(static_cast<Logging::LogLevel>(level), text);
          },
          [this](bool final) { Report(final); })
{
}

bool TickLog::Post(Logging::LogLevel level, const char* format, ...)
{
    char line[kMaxLine];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    std::unique_lock producer(m_Producer, std::try_to_lock);
    if (length < 0 || !producer.owns_lock() ||
        !m_Writer.Push(static_cast<std::uint32_t>(level),
                       std::string_view(line, std::min(static_cast<std::size_t>(length), sizeof line - 1)))) {
        m_Dropped.fetch_add(1, std::memory_order_relaxed);
        return false;
    }
    return true;
}

void TickLog::Report(bool final)
{
    m_Report.Tell(m_Dropped.load(std::memory_order_relaxed), final,
                  "Log: ", " lines of the control cycle dropped so far");
}

} // namespace Zorvan
