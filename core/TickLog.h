#pragma once
// Log lines of the control cycle. The process's logger writes each line to
// its files under a lock that every thread takes: a line logged on the
// tick would wait for the disk and for any front end that logs. The tick
// log formats the line into a buffer of the caller's stack and queues it;
// its own thread hands it to the logger. A line that finds the queue full
// (or another producer posting at that moment) is dropped and counted; the
// thread says so in the log.
//
// Threads: Instance and Start [setup] first (Start starts the thread; the
// sensor hub's set-up does), then Instance [any];
// Post [tick] or [any] (bounded, no allocation, no lock waited for, no
// I/O); WaitWritten [setup, tests].

#include "core/Log.h"
#include "core/RecordWriter.h"

#include <atomic>
#include <cstdint>
#include <mutex>

namespace Zorvan {

class TickLog {
public:
    // A line longer than this is cut.
    static constexpr std::size_t kMaxLine = 512;

    static TickLog& Instance();
    // [setup] Starts the thread unless it runs (lines posted before wait
    // for it; WaitWritten without it writes them on the caller's thread).
    void Start() { m_Writer.Start(); }

    // Queues the formatted line at that level; false when it was dropped.
    bool Post(Logging::LogLevel level, const char* format, ...) __attribute__((format(printf, 3, 4)));
    // Returns once every line posted before the call is in the log.
    void WaitWritten() { m_Writer.WaitWritten(); }
    std::uint64_t Dropped() const { return m_Dropped.load(std::memory_order_relaxed); }

private:
    TickLog();
    void Report(bool final);

    std::atomic<std::uint64_t> m_Dropped{0};
    DropReport m_Report; // the thread's
    std::mutex m_Producer; // only ever try-locked
    RecordWriter m_Writer; // last: its thread uses the members above
};

} // namespace Zorvan
