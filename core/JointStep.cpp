#include "core/JointStep.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Motion {

double BrakeableStep(double distance, double change)
{
    if (!(distance > 0.0))
        return 0.0;
    if (std::isinf(distance))
        return distance;
    if (!(change > 0.0))
        return distance;
    // With k whole steps of slowing after the first, the steps add up to
    // (k + 1) s - change k (k + 1) / 2; k follows from the continuous estimate.
    const double estimate = std::sqrt(2.0 * change * distance + change * change / 4.0) - change / 2.0;
    const double around = std::floor(estimate / change);
    for (double k = std::max(0.0, around - 1.0); k <= around + 1.0; k += 1.0) {
        const double step = (distance + change * k * (k + 1.0) / 2.0) / (k + 1.0);
        if (step >= k * change && step <= (k + 1.0) * change)
            return step;
    }
    return std::min(distance, estimate);
}

double BrakingStep(double previous, double change)
{
    if (!(change > 0.0))
        return 0.0;
    return std::copysign(std::max(0.0, std::fabs(previous) - change), previous);
}

double BrakingDistance(double step, double change)
{
    const double speed = std::fabs(step);
    if (!(change > 0.0) || !(speed > change))
        return 0.0;
    // The steps speed - change, speed - 2 change, ... down to the last one
    // above zero: m of them.
    const double m = std::floor(speed / change);
    return std::copysign(m * speed - change * m * (m + 1.0) / 2.0, step);
}

double LimitJointStep(double wanted, double previous, double at, const JointStepLimit& limit)
{
    double step = wanted;
    if (limit.change > 0.0) {
        step = std::clamp(step, previous - limit.change, previous + limit.change);
        if (limit.hasRange) {
            step = std::min(step, BrakeableStep(limit.max - at, limit.change));
            step = std::max(step, -BrakeableStep(at - limit.min, limit.change));
        }
    }
    return std::clamp(step, -limit.most, limit.most);
}

} // namespace Zorvan::Motion
