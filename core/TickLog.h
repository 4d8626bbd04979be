#pragma once
// Log lines of the control cycle. The process's logger writes each line to
// its files under a lock that every thread takes: a line logged on the
// tick would wait for the disk and for any front end that logs. The tick
// log formats the line into a buffer of the caller's stack and queues it;
// its own thread hands it to the logger. A line that finds the queue full
// (or another producer posting at that moment) is dropped and counted; the
// thread says so in the log.
//
// The cycle's thread is known: while a Scope lives on a thread (the
// timer's loop, each tick), everything that thread logs through the
// process's logger (Log::instance) comes here instead of to the writers,
// so no code the cycle calls has to know.
//
// Threads: Instance and Start [setup] first (Start starts the thread; the
// robot master's FinishInit and the sensor hub's set-up do), then Instance
// [any]; Post, PostText, PostOutput [tick] or [any] (bounded, no
// allocation, no lock waited for, no I/O); Scope [tick]; WaitWritten
// [setup, tests].

#include "core/Log.h"
#include "core/RecordWriter.h"

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>
#include <string_view>
#include <thread>

namespace Zorvan {

class TickLog {
public:
    // A line longer than this is cut.
    static constexpr std::size_t kMaxLine = 512;

    // Never destroyed: the cycle may still log while the process ends with
    // exit(); what is queued then is written at exit.
    static TickLog& Instance();
    // [setup] Starts the thread unless it runs (lines posted before wait
    // for it; WaitWritten without it writes them on the caller's thread).
    void Start() { m_Writer.Start(); }

    // Queues the formatted line at that level; false when it was dropped.
    bool Post(Logging::LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool PostV(Logging::LogLevel level, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
    // Queues a finished text (cut at kMaxLine - 1 bytes).
    bool PostText(Logging::LogLevel level, std::string_view text);
    // Queues a formatted text for standard output, written as it stands.
    bool PostOutput(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // Returns once every line posted before the call is in the log.
    void WaitWritten() { m_Writer.WaitWritten(); }
    std::uint64_t Dropped() const { return m_Dropped.load(std::memory_order_relaxed); }
    // The thread that writes the lines (none before Start).
    std::thread::id WriterThread() const { return m_Writer.ThreadId(); }

    // Marks the calling thread as the control cycle's while it lives
    // (nesting allowed).
    class Scope {
    public:
        Scope();
        ~Scope();
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        bool m_Outer;
    };
    // Whether a Scope lives on the calling thread.
    static bool OnCycleThread();

private:
    TickLog();
    bool Queue(std::uint32_t kind, const char* text, int length);
    void Report(bool final);

    std::atomic<std::uint64_t> m_Dropped{0};
    DropReport m_Report; // the thread's
    std::mutex m_Producer; // only ever try-locked
    RecordWriter m_Writer; // last: its thread uses the members above
};

} // namespace Zorvan
