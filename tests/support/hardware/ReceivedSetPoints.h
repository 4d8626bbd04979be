#pragma once
// Set-points as an emulated drive or module received them (in its counts or
// encoder ticks), and their judge: the last set-point an axis that does not
// follow set-points gets before it follows again must be where the axis
// stands (else it would step there when enabled); the set-points an enabled
// axis follows, from where it stood when it was enabled (or stood through
// cycles without one), must keep within the joint's velocity and
// acceleration limits.

#include "core/Clock.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace ZorvanTest {

struct ReceivedSetPoint {
    Zorvan::SteadyTime at{};
    std::int32_t target = 0; // counts
    std::int32_t standing = 0; // the axis' position when the set-point came
    bool enabled = false; // the axis followed its set-points then
};

struct AxisSetPointLimits {
    double scale = 1.0; // counts = scale x joint + zero
    double zero = 0.0;
    double velocity = 0.0; // joint units per second
    double acceleration = 0.0; // joint units per second squared
    std::chrono::nanoseconds cycle{4'000'000};
};

// The first few violations, as text ("set-point 12 ..."); empty when none.
// Set-points closer together than one cycle count as one cycle apart; one
// count of rounding is allowed in each step.
std::vector<std::string> JudgeReceived(const std::vector<ReceivedSetPoint>& points, const AxisSetPointLimits& limits);

// Stricter for an axis that does not follow (switched off, in fault,
// restarted): every target it is sent then is where it stands, within one
// count, so that no set-point reaches an axis that is not enabled. The
// first few violations.
std::vector<std::string> JudgeNotFollowing(const std::vector<ReceivedSetPoint>& points,
                                           const AxisSetPointLimits& limits);

} // namespace ZorvanTest
