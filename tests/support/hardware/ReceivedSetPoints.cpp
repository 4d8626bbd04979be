/*
 * Checks recorded set-points against what an axis may be sent and returns the violations as text,
 * at most five per call. JudgeReceived walks the list once, carrying the last target, velocity and
 * time from one enabled set-point to the next, so the points must be in order of arrival. A
 * disabled point or a long gap drops that state, and the next enabled point starts again from the
 * standing position. JudgeNotFollowing carries no state and looks at each disabled point alone.
 */
#include "support/hardware/ReceivedSetPoints.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace ZorvanTest {

std::vector<std::string> JudgeReceived(const std::vector<ReceivedSetPoint>& points, const AxisSetPointLimits& limits)
{
    std::vector<std::string> found;
    auto add = [&found](std::size_t i, const char* what, double a, double b) {
        if (found.size() >= 5)
            return;
        char text[160];
        std::snprintf(text, sizeof text, "set-point %zu: %s (%.4f, %.4f)", i, what, a, b);
        found.emplace_back(text);
    };
    const double cycle = std::chrono::duration<double>(limits.cycle).count();
    // The magnitude, since a negative scale would otherwise make the tolerances below negative.
    const double count = 1.0 / std::fabs(limits.scale); // one count in joint units
    auto joint = [&](std::int32_t counts) { return (static_cast<double>(counts) - limits.zero) / limits.scale; };

    bool following = false;
    double last = 0.0;
    double lastVelocity = 0.0;
    Zorvan::SteadyTime lastAt{};
    for (std::size_t i = 0; i < points.size(); ++i) {
        const ReceivedSetPoint& p = points[i];
        const double target = joint(p.target);
        if (!p.enabled) {
            // What an axis that does not follow was sent last, it takes when
            // it follows again: that one must be where it stands. (The ones
            // before may be older: sent before the sender could know.)
            const bool lastOne = i + 1 == points.size() || points[i + 1].enabled;
            if (lastOne && p.target != p.standing)
                add(i, "to an axis that does not follow, away from where it stands (target, standing)", target,
                    joint(p.standing));
            following = false;
            continue;
        }
        // Enabled, or after cycles without a set-point (it stood meanwhile):
        // from rest where it stands.
        if (!following || p.at - lastAt > limits.cycle * 5 / 2) {
            // With a 4 ms cycle a gap above 10 ms starts over. The start time is set one cycle
            // back, so that the first step is judged over a full cycle.
            following = true;
            last = joint(p.standing);
            lastVelocity = 0.0;
            lastAt = p.at - limits.cycle;
        }
        const double dt = std::max(std::chrono::duration<double>(p.at - lastAt).count(), cycle);
        const double velocity = (target - last) / dt;
        // With 1000 counts per unit and 4 ms, one count of rounding allows 0.001 / 0.004 = 0.25
        // units/s extra.
        if (std::fabs(velocity) > limits.velocity * 1.001 + count / dt)
            add(i, "beyond the velocity limit (velocity, limit)", velocity, limits.velocity);
        const double acceleration = (velocity - lastVelocity) / dt;
        // Both velocities may be off by a count, hence the factor 2: in the same example 0.002 /
        // 0.000016 = 125 units/s² extra.
        if (std::fabs(acceleration) > limits.acceleration * 1.02 + 2.0 * count / (dt * dt))
            add(i, "beyond the acceleration limit (acceleration, limit)", acceleration, limits.acceleration);
        last = target;
        lastVelocity = velocity;
        lastAt = p.at;
    }
    return found;
}

std::vector<std::string> JudgeNotFollowing(const std::vector<ReceivedSetPoint>& points,
                                           const AxisSetPointLimits& limits)
{
    std::vector<std::string> found;
    for (std::size_t i = 0; i < points.size() && found.size() < 5; ++i) {
        const ReceivedSetPoint& p = points[i];
        // Widened to 64 bits first, as the difference of two 32-bit counts can overflow.
        if (p.enabled || std::abs(static_cast<std::int64_t>(p.target) - p.standing) <= 1)
            continue;
        char text[160];
        std::snprintf(text, sizeof text, "set-point %zu to an axis that does not follow: %.4f, it stands at %.4f", i,
                      (p.target - limits.zero) / limits.scale, (p.standing - limits.zero) / limits.scale);
        found.emplace_back(text);
    }
    return found;
}

} // namespace ZorvanTest
