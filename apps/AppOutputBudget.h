#pragma once
// What an app's executables may put into the log, all of them together: a
// budget of lines and bytes that refills at a steady rate (a token bucket),
// so that a flood of output takes a bounded share of the log and cannot
// rotate the controller's own lines (the last run's, this start-up's) away;
// a line longer than the cap is cut there. What is held back is counted,
// and the count is reported in the log.
//
// Threads: not synchronised; the app's monitor thread owns it. Bounded,
// never allocates.

#include "core/Clock.h"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <optional>

namespace Zorvan::Apps {

class AppOutputBudget {
public:
    struct Limits {
        // Lines (and bytes) that may come at once, and the rate at which
        // the budget refills up to them.
        double burstLines = 200;
        double linesPerSecond = 2;
        double burstBytes = 256 * 1024;
        double bytesPerSecond = 8 * 1024;
        // A report of what was held back comes at most this often.
        std::chrono::nanoseconds reportInterval = std::chrono::seconds(10);
    };
    // Held back and cut since the last report.
    struct Dropped {
        unsigned long long lines = 0;
        unsigned long long bytes = 0;
        unsigned long long cutLines = 0;
        unsigned long long cutBytes = 0;
    };

    AppOutputBudget() : AppOutputBudget(Limits()) {}
    explicit AppOutputBudget(const Limits& limits)
        : m_Limits(limits), m_Lines(limits.burstLines), m_Bytes(limits.burstBytes)
    {
    }

    // Whether a line of bytes bytes may be logged at now; one that may not
    // is counted as held back.
    bool Take(SteadyTime now, std::size_t bytes)
    {
        Refill(now);
        if (m_Lines < 1.0 || m_Bytes < static_cast<double>(bytes)) {
            ++m_Dropped.lines;
            m_Dropped.bytes += bytes;
            return false;
        }
        m_Lines -= 1.0;
        m_Bytes -= static_cast<double>(bytes);
        return true;
    }
    // A line logged cut: bytes of it were not.
    void CountCut(std::size_t bytes)
    {
        ++m_Dropped.cutLines;
        m_Dropped.cutBytes += bytes;
    }
    // Bytes of a cut line that came after its first part.
    void CountCutRest(std::size_t bytes) { m_Dropped.cutBytes += bytes; }
    // What was held back or cut, when there is any and a report is due at
    // now (force: whenever there is any); the counts start anew.
    std::optional<Dropped> TakeReport(SteadyTime now, bool force)
    {
        if (m_Dropped.lines == 0 && m_Dropped.cutBytes == 0)
            return std::nullopt;
        if (!force && m_Reported && now - m_LastReport < m_Limits.reportInterval)
            return std::nullopt;
        m_Reported = true;
        m_LastReport = now;
        const Dropped dropped = m_Dropped;
        m_Dropped = {};
        return dropped;
    }

private:
    void Refill(SteadyTime now)
    {
        if (m_Filled) {
            const double seconds = std::chrono::duration<double>(now - m_LastFill).count();
            if (seconds > 0) {
                m_Lines = std::min(m_Limits.burstLines, m_Lines + seconds * m_Limits.linesPerSecond);
                m_Bytes = std::min(m_Limits.burstBytes, m_Bytes + seconds * m_Limits.bytesPerSecond);
            }
        }
        if (!m_Filled || now > m_LastFill)
            m_LastFill = now;
        m_Filled = true;
    }

    Limits m_Limits;
    double m_Lines;
    double m_Bytes;
    bool m_Filled = false;
    SteadyTime m_LastFill{};
    bool m_Reported = false;
    SteadyTime m_LastReport{};
    Dropped m_Dropped;
};

} // namespace Zorvan::Apps
