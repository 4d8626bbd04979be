/*
 * Plans a jerk-limited ramp and samples the distance it covers. PrepareAcceleration finds the
 * durations of the jerk phases and the hold, shortens them until velocity and distance fit, and
 * has ComputeAccValues derive speed and distance at each phase boundary. GetValue continues from
 * the boundary before the given time, so a plan has to exist first. Phase durations are in
 * seconds, while the phase ends compared with t are in ms.
 */
#include "programs/PathBasicCurveAcc.h"

#include "core/StringUtils.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace Zorvan::Programs {

float PathBasicCurveAcc::PrepareAcceleration()
{
    // Refuse before touching anything, so a failed plan leaves the part as it was.
    if (!(m_Acc > 0.0f))
        throw std::invalid_argument("PathBasicCurveAcc: acceleration must be greater than 0");
    if (m_AccInc == 0.0f)
        throw std::invalid_argument("PathBasicCurveAcc: accInc must not be 0!");

    const float v = m_VelSetPoint;
    const float acc = m_Acc;
    const float jerk = m_AccInc;
    const float maxLength = m_MaxLength;

    m_VelocityReached = v;
    m_AccReached = acc;
    m_Duration0 = acc / jerk;
    m_Vel0 = jerk / 2.0f * m_Duration0 * m_Duration0;

    // Velocity limit: the two jerk phases alone would overshoot v.
    if (v < 2.0f * m_Vel0) {
        // Two equal jerk phases together gain jerk * t², hence the root. With v 12, acc 100 and
        // jerk 300 full phases would gain 33.3; t becomes 0.2 s and the acceleration peaks at 60.
        m_Duration0 = std::sqrt(v / jerk);
        m_AccReached = m_Duration0 * jerk;
        m_Vel0 = v / 2.0f;
    }
    m_Duration1 = (m_VelocityReached - 2.0f * m_Vel0) / m_AccReached;
    ComputeAccValues();

    // Without a hold the ramp covers jerk * t³. At jerk 300 and maxLength 0.3 the phases shrink to
    // 0.1 s and reach 3 units/s.
    if (jerk * m_Duration0 * m_Duration0 * m_Duration0 > maxLength) {
        // Ramp-length limit: even the jerk phases without a hold are too long.
        m_Duration0 = static_cast<float>(std::cbrt(static_cast<double>(maxLength) / jerk));
        m_Duration1 = 0.0f;
        m_AccReached = jerk * m_Duration0;
        ComputeAccValues();
    } else if (m_Pos2 > maxLength) {
        // Length limit: shorten the hold. The closed-form estimate is never
        // too short; then step back 10 ms at a time until the part fits
        // (a hold of 0 always fits, the ramp-length limit did not apply).
        const double vel0 = m_Vel0;
        // Solves vel0 * t + acc * t² / 2 = length left after the jerk phases. The hold's further
        // share, acc * t * m_Duration0, is left out, so t comes out too long: acc 100, jerk 1000
        // and maxLength 5 give 0.237 s, which the loop trims to 0.167 s.
        const double d =
            vel0 * vel0 + 2.0 * acc * (maxLength - static_cast<double>(jerk) * m_Duration0 * m_Duration0 * m_Duration0);
        const double root = std::sqrt(d);
        m_Duration1 = static_cast<float>(std::max((root - vel0) / acc, -(vel0 + root) / acc));
        m_AccReached = m_Duration0 * jerk;
        ComputeAccValues();
        while (m_Pos2 > maxLength && m_Duration1 > 0.0f) {
            m_Duration1 = m_Duration1 > 0.01f ? m_Duration1 - 0.01f : 0.0f;
            m_AccReached = m_Duration0 * jerk;
            ComputeAccValues();
        }
    }

    m_LengthReached = m_Pos2;
    if (m_VelBase != 0.0f)
        m_LengthReached += m_VelBase * (2.0f * m_Duration0 + m_Duration1);
    m_T0End = m_Duration0 * 1000.0f;
    m_T1End = (m_Duration0 + m_Duration1) * 1000.0f;
    m_Duration = (2.0f * m_Duration0 + m_Duration1) * 1000.0f;
    m_T2End = m_Duration;
    return m_Duration;
}

void PathBasicCurveAcc::ComputeAccValues()
{
    const float a = m_AccReached;
    const float j = m_AccInc;
    const float t0 = m_Duration0;
    const float t1 = m_Duration1;
    const float jerkRamp = j * t0 * t0 * t0 / 6.0f;
    m_Vel0 = j * t0 * t0 / 2.0f;
    m_Pos0 = jerkRamp;
    m_Vel1 = m_Vel0 + a * t1;
    m_Pos1 = m_Pos0 + m_Vel0 * t1 + a * t1 * t1 / 2.0f;
    // Relies on a = j * t0: phase 2 then gains the same speed as phase 0.
    m_Vel2 = m_Vel1 + a * t0 - m_Vel0;
    m_Pos2 = m_Pos1 + m_Vel1 * t0 + a * t0 * t0 / 2.0f - jerkRamp;
    m_VelocityReached = m_Vel2;
}

float PathBasicCurveAcc::GetValue(float t) const
{
    const float elapsed = t;
    if (m_Reverse)
        t = m_Duration - t;
    float s;
    if (t >= m_T2End) {
        s = m_Pos2;
    } else if (t > m_T1End) {
        const float tau = (t - m_T1End) / 1000.0f;
        s = m_Pos1 + m_Vel1 * tau + m_AccReached * tau * tau / 2.0f - m_AccInc * tau * tau * tau / 6.0f;
    } else if (t > m_T0End) {
        const float tau = (t - m_T0End) / 1000.0f;
        s = m_Pos0 + m_Vel0 * tau + m_AccReached * tau * tau / 2.0f;
    } else {
        const float tau = t / 1000.0f;
        s = m_AccInc * tau * tau * tau / 6.0f;
    }
    if (m_Reverse)
        s = m_Pos2 - s;
    // The base moves at constant speed in both directions, so its distance uses the unmirrored
    // time, stopped at the part's end.
    if (m_VelBase != 0.0f)
        s += m_VelBase * std::clamp(elapsed, 0.0f, m_Duration) / 1000.0f;
    return s;
}

std::string PathBasicCurveAcc::ToString() const
{
    return StringUtils::Format("From 0 to %.2f with %.2f units/s in %.2f ms", m_LengthReached, m_VelocityReached,
                               m_Duration);
}

} // namespace Zorvan::Programs
