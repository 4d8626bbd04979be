#pragma once
// Log lines caused by bus frames (emergencies, short frames), limited per
// node: a babbling node gets at most LinesPerWindow lines per window, the
// rest are counted, and the next line that passes carries that count. So a
// node cannot rotate the logs away, and nothing is hidden without a trace.
//
// Threads: [bus reader] only (not synchronised).

#include "core/Clock.h"
#include "hardware/can/BusLineLimiter.h"
#include "hardware/can/CanMessage.h"

#include <chrono>
#include <string_view>

namespace Zorvan::Hardware {

class CanOpenBusLines {
public:
    static constexpr unsigned LinesPerWindow = BusLineLimiter::LinesPerWindow;
    static constexpr std::chrono::seconds Window = BusLineLimiter::Window;

    // Whether a line of this node may be logged now; when it may,
    // `suppressed` is the number of lines held back since the last one.
    bool Allow(CanId node, SteadyTime now, unsigned& suppressed)
    {
        return m_Limiter.Allow(static_cast<unsigned>(node.GetValue()) & 0x7Fu, now, suppressed);
    }

    // The ERROR line of a frame shorter than it must be:
    // "CANopen: Dropped short <kind> from node 0x05 (ID 0x585, length 3)".
    void ShortFrame(CanId node, const CanMessage& message, std::string_view kind, SteadyTime now);

    // " (N similar lines suppressed)" for N > 0, else "".
    static void SuppressedSuffix(unsigned suppressed, char (&out)[48])
    {
        BusLineLimiter::SuppressedSuffix(suppressed, out);
    }

private:
    BusLineLimiter m_Limiter{128};
};

} // namespace Zorvan::Hardware
