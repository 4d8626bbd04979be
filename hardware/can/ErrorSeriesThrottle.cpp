/*
 * Picks the failures worth a log line by counting how many with the same error number came before.
 */
#include "hardware/can/ErrorSeriesThrottle.h"

#include <climits>

namespace Zorvan::Hardware {

ErrorSeriesThrottle::Line ErrorSeriesThrottle::Failure(int error, int& count)
{
    Line line = Line::None;
    int c = 0;
    if (error == m_LastError) {
        c = m_Count;
        // Reached only when the first failure recorded has error 0, which equals the initial
        // m_LastError.
        if (c == 0)
            line = Line::Short;
        else if (c == 10 || c == 25 || c % 50 == 0)
            line = Line::Long;
    } else {
        m_LastError = error;
        line = Line::Short;
    }
    m_Count = c < INT_MAX ? c + 1 : c; // a bus left broken for weeks
    count = c;
    return line;
}

} // namespace Zorvan::Hardware
