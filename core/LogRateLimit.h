#pragma once
// A budget of log lines for lines that a peer outside can cause at will
// (bad frames, refused connections, failing writes): at most a number of
// lines per interval, and the first line after held-back ones says how many
// were held back, so a flood cannot rotate the log files away and still
// shows in the log.
//
// Threads: not synchronised; its owner calls it under its own lock or from
// one thread. Bounded, never allocates.

#include "core/Clock.h"

#include <chrono>

namespace Zorvan {

class LogRateLimit {
public:
    LogRateLimit(unsigned linesPerInterval, std::chrono::nanoseconds interval)
        : m_LinesPerInterval(linesPerInterval), m_Interval(interval)
    {
    }

    // Whether a line may be written at now. suppressed is the count of the
    // lines held back since the last one allowed (0 when none were).
    bool Allow(SteadyTime now, unsigned& suppressed)
    {
        suppressed = 0;
        if (m_Lines == 0 || now - m_WindowStart >= m_Interval) {
            m_WindowStart = now;
            m_Lines = 0;
        }
        if (m_Lines >= m_LinesPerInterval) {
            ++m_Suppressed;
            return false;
        }
        ++m_Lines;
        suppressed = m_Suppressed;
        m_Suppressed = 0;
        return true;
    }
    // The lines held back since the last one allowed; the count starts anew.
    unsigned TakeSuppressed()
    {
        const unsigned count = m_Suppressed;
        m_Suppressed = 0;
        return count;
    }

private:
    unsigned m_LinesPerInterval;
    std::chrono::nanoseconds m_Interval;
    SteadyTime m_WindowStart{};
    unsigned m_Lines = 0;
    unsigned m_Suppressed = 0;
};

} // namespace Zorvan
