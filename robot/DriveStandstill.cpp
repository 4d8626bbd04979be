#include "robot/DriveStandstill.h"

#include <algorithm>
#include <cmath>

namespace Zorvan {

void DriveStandstill::Observe(const std::array<float, Joints>& joints, const StillSteps& jointSteps,
                              const std::array<float, Wheels>& wheels, const WheelStillSteps& wheelSteps)
{
    if (!m_Judged)
        return;
    m_Arm.Observe(joints.data(), jointSteps.data(), Joints);
    m_Wheels.Observe(wheels.data(), wheelSteps.data(), Wheels);
}

void DriveStandstill::Group::Observe(const float* reported, const double* still, std::size_t count)
{
    count = std::min(count, last.size());
    bool moved = false;
    if (known) {
        for (std::size_t j = 0; j < count; ++j) {
            if (still[j] < 0.0)
                continue;
            const double step = static_cast<double>(reported[j]) - last[j];
            // A report that is not a number is no standstill either.
            if (!(std::fabs(step) <= still[j]))
                moved = true;
        }
    }
    // The basis is no still report: there was none to compare it with.
    const bool basis = !known;
    std::copy(reported, reported + count, last.begin());
    known = true;
    if (moved || basis)
        stillCycles = 0;
    else if (stillCycles < StillCycles)
        ++stillCycles;
    stand.store(stillCycles >= StillCycles);
}

} // namespace Zorvan
