/*
 * Counts log lines per source in time windows: Allow decides on one line and hands over the
 * held-back count, which SuppressedSuffix turns into text for that line.
 */
#include "hardware/can/BusLineLimiter.h"

#include <cstdio>

namespace Zorvan::Hardware {

BusLineLimiter::BusLineLimiter(unsigned sources)
    : m_Slots(std::make_unique<Slot[]>(sources > 0 ? sources : 1)), m_Count(sources > 0 ? sources : 1)
{
}

bool BusLineLimiter::Allow(unsigned source, SteadyTime now, unsigned& suppressed)
{
    Slot& slot = m_Slots[source % m_Count];
    // An unused slot, an expired window or a clock that stepped back opens a new window;
    // suppressed is kept, so the next allowed line still reports it.
    if (slot.lines == 0 || now - slot.windowStart >= Window || now < slot.windowStart) {
        slot.windowStart = now;
        slot.lines = 0;
    }
    if (slot.lines >= LinesPerWindow) {
        ++slot.suppressed;
        return false;
    }
    ++slot.lines;
    suppressed = slot.suppressed;
    slot.suppressed = 0;
    return true;
}

void BusLineLimiter::SuppressedSuffix(unsigned suppressed, char (&out)[48])
{
    out[0] = '\0';
    if (suppressed > 0)
        std::snprintf(out, sizeof out, " (%u similar lines suppressed)", suppressed);
}

} // namespace Zorvan::Hardware
