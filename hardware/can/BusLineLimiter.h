#pragma once
// Log lines caused by bus frames, limited per source (a CANopen node, a QTX
// module): a babbling source gets at most LinesPerWindow lines per window,
// the rest are counted, and the next line that passes reports that count.
// So a module cannot rotate the logs away, and nothing is hidden without a
// trace.
//
// Threads: [bus reader] only (not synchronised). The slots are allocated
// once, at construction.

#include "core/Clock.h"

#include <chrono>
#include <memory>

namespace Zorvan::Hardware {

class BusLineLimiter {
public:
    static constexpr unsigned LinesPerWindow = 10;
    static constexpr std::chrono::seconds Window{1};

    // Sources 0 .. sources - 1 (others share a slot: source modulo sources).
    explicit BusLineLimiter(unsigned sources);

    // Whether a line of this source may be logged now; when it may,
    // `suppressed` is the number of lines held back since its last one.
    bool Allow(unsigned source, SteadyTime now, unsigned& suppressed);

    // " (N similar lines suppressed)" for N > 0, else "".
    static void SuppressedSuffix(unsigned suppressed, char (&out)[48]);

private:
    struct Slot {
        SteadyTime windowStart{};
        unsigned lines = 0;
        unsigned suppressed = 0;
    };
    std::unique_ptr<Slot[]> m_Slots;
    unsigned m_Count;
};

} // namespace Zorvan::Hardware
