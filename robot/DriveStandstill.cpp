#include "robot/DriveStandstill.h"

#include <cmath>

namespace Zorvan {

void DriveStandstill::Observe(const std::array<float, Joints>& reported, const StillSteps& still)
{
    if (!m_Judged)
        return;
    bool moved = false;
    if (m_Known) {
        for (std::size_t j = 0; j < Joints; ++j) {
            if (still[j] < 0.0)
                continue;
            const double step = static_cast<double>(reported[j]) - m_Last[j];
            // A report that is not a number is no standstill either.
            if (!(std::fabs(step) <= still[j]))
                moved = true;
        }
    }
    // The basis is no still report: there was none to compare it with.
    const bool basis = !m_Known;
    m_Last = reported;
    m_Known = true;
    if (moved || basis)
        m_StillCycles = 0;
    else if (m_StillCycles < StillCycles)
        ++m_StillCycles;
    m_Stand.store(m_StillCycles >= StillCycles);
}

} // namespace Zorvan
