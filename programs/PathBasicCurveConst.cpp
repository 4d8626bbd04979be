/*
 * Covers m_Length at constant speed: planning turns the length into a duration, which GetValue
 * needs to decide when to stop scaling time by m_Vel and return m_Length.
 */
#include "programs/PathBasicCurveConst.h"

#include "core/StringUtils.h"

namespace Zorvan::Programs {

float PathBasicCurveConst::PrepareAcceleration()
{
    m_Duration = m_Length / m_Vel * 1000.0f;
    return m_Duration;
}

float PathBasicCurveConst::GetValue(float t) const
{
    if (t >= m_Duration)
        return m_Length;
    if (t > 0.0f)
        return t * m_Vel / 1000.0f;
    return 0.0f;
}

std::string PathBasicCurveConst::ToString() const
{
    return StringUtils::Format("From 0 to %.2f with %.2f units/s in %.2f ms", m_Length, m_Vel, m_Duration);
}

} // namespace Zorvan::Programs
