/*
 * Carries log lines and console text from the posting threads to a writer thread. The Post
 * functions format or cut the text in the caller's frame and meet in Queue, which pushes it to
 * m_Writer or counts it as dropped. The record kind travels with the text: a log level, or
 * kStandardOutput, by which the writer's callback picks the logger or stdout. A flag per thread,
 * set by Scope, marks the threads that belong to the cycle.
 */
#include "core/TickLog.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace Zorvan {

namespace {

constexpr std::size_t kQueueBytes = 64 * 1024;
// The record kind of a text for standard output; the levels are 0..6.
constexpr std::uint32_t kStandardOutput = 0x100;

thread_local bool t_OnCycle = false;

} // namespace

TickLog& TickLog::Instance()
{
    // Initialisation of a local static runs once even with several first callers, so the exit
    // handler is registered once.
    static TickLog* const s_Log = [] {
        auto* log = new TickLog;
        // What the cycle queued last reaches the log at exit.
        std::atexit([] { Instance().WaitWritten(); });
        return log;
    }();
    return *s_Log;
}

TickLog::TickLog()
    : m_Writer(
          kQueueBytes, std::chrono::milliseconds(20),
          [](std::uint32_t kind, const std::string& text) {
              // Written for the cycle, never queued again (WaitWritten
              // without the thread plays the lines on the caller's thread).
              const bool onCycle = t_OnCycle;
              t_OnCycle = false;
              // A destructor puts the flag back, so it is restored on the early return and also if
              // the logger throws.
              struct Restore {
                  bool value;
                  ~Restore() { t_OnCycle = value; }
              } restore{onCycle};
              if (kind == kStandardOutput) {
                  std::fwrite(text.data(), 1, text.size(), stdout);
                  std::fflush(stdout);
                  return;
              }
              Log::instance()->addInternal(static_cast<Logging::LogLevel>(kind), text);
          },
          [this](bool final) { Report(final); })
{
}

// The former value is kept, so when an inner Scope ends inside an outer one the thread still
// counts as the cycle's.
TickLog::Scope::Scope() : m_Outer(t_OnCycle) { t_OnCycle = true; }

TickLog::Scope::~Scope() { t_OnCycle = m_Outer; }

bool TickLog::OnCycleThread() { return t_OnCycle; }

bool TickLog::Post(Logging::LogLevel level, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const bool queued = PostV(level, format, args);
    va_end(args);
    return queued;
}

bool TickLog::PostV(Logging::LogLevel level, const char* format, va_list args)
{
    char line[kMaxLine];
    // vsnprintf returns the length of the uncut text: 600 characters give 600 although the buffer
    // holds 511 and the terminator. Queue limits the length to match.
    const int length = std::vsnprintf(line, sizeof line, format, args);
    return Queue(static_cast<std::uint32_t>(level), line, length);
}

bool TickLog::PostText(Logging::LogLevel level, std::string_view text)
{
    // Limited before the cast, so a very long text cannot overflow the int.
    return Queue(static_cast<std::uint32_t>(level), text.data(), static_cast<int>(std::min(text.size(), kMaxLine - 1)));
}

bool TickLog::PostOutput(const char* format, ...)
{
    char line[kMaxLine];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    return Queue(kStandardOutput, line, length);
}

bool TickLog::Queue(std::uint32_t kind, const char* text, int length)
{
    std::unique_lock producer(m_Producer, std::try_to_lock);
    // The order matters: a negative length, which means that formatting failed, must be caught
    // before the cast to size_t, and Push runs only with the producer lock held.
    if (length < 0 || !producer.owns_lock() ||
        !m_Writer.Push(kind, std::string_view(text, std::min(static_cast<std::size_t>(length), kMaxLine - 1)))) {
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
