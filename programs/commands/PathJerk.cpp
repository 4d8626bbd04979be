#include "programs/commands/PathJerk.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Programs::PathJerk {

namespace {

// From v at rest acceleration down to cap, the acceleration rising to its
// peak and back at jerk: the velocity is symmetric about its middle, so
// the way is the mean speed times the time.
double Symmetric(double v, double cap, double rate, double jerk)
{
    const double drop = v - cap;
    if (!(drop > 0.0))
        return 0.0;
    const double peak = std::min(rate, std::sqrt(drop * jerk));
    return 0.5 * (v + cap) * (drop / peak + peak / jerk);
}

} // namespace

double BrakingWay(double v, double a, double cap, double rate, double jerk)
{
    cap = std::max(cap, 0.0);
    if (!(rate > 0.0))
        return Settled(v, a, jerk) > cap ? HUGE_VAL : 0.0;
    if (!(jerk > 0.0))
        return v > cap ? (v * v - cap * cap) / (2.0 * rate) : 0.0;
    if (a > 0.0) {
        // The acceleration let go first: the speed still rises meanwhile.
        const double t = a / jerk;
        const double way = v * t + a * t * t / 2.0 - jerk * t * t * t / 6.0;
        const double top = v + a * a / (2.0 * jerk);
        return top > cap ? way + Symmetric(top, cap, rate, jerk) : 0.0;
    }
    if (!(v > cap))
        return 0.0;
    rate = std::max(rate, -a);
    if (v - a * a / (2.0 * jerk) <= cap) {
        // Letting the deceleration go now passes cap on the way there.
        const double root = std::sqrt(std::max(0.0, a * a - 2.0 * jerk * (v - cap)));
        const double t = (-a - root) / jerk;
        return v * t + a * t * t / 2.0 + jerk * t * t * t / 6.0;
    }
    // A braking already under way: the symmetric one it is part of, from
    // where its deceleration was 0, less the way it has come since.
    const double t = -a / jerk;
    const double start = v + a * a / (2.0 * jerk);
    const double since = start * t - jerk * t * t * t / 6.0;
    return std::max(0.0, Symmetric(start, cap, rate, jerk) - since);
}

double Settled(double v, double a, double jerk) { return jerk > 0.0 ? v + a * std::fabs(a) / (2.0 * jerk) : v; }

double ChangeToSettle(double v, double target, double jerk, double seconds)
{
    const double dt = seconds;
    if (!(jerk > 0.0))
        return dt > 0.0 ? (target - v) / dt : 0.0;
    // v + a dt + a |a| / (2 jerk) = target, solved for a.
    if (target >= v)
        return jerk * (-dt + std::sqrt(dt * dt + 2.0 * (target - v) / jerk));
    return jerk * (dt - std::sqrt(dt * dt + 2.0 * (v - target) / jerk));
}

} // namespace Zorvan::Programs::PathJerk
