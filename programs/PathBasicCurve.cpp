#include "programs/PathBasicCurve.h"

#include "core/Log.h"
#include "core/StringUtils.h"

#include <cmath>
#include <exception>
#include <stdexcept>

namespace Zorvan::Programs {

using Logging::LogLevel;

template <typename Part>
void PathBasicCurve::PreparePart(Part& part, const char* motion, const char* partName)
{
    try {
        part.PrepareAcceleration();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "PathBasicCurve: Exception in %s, %s: %s", motion, partName,
                                     e.what());
        throw;
    }
}

float PathBasicCurve::PrepareAcceleration()
{
    m_CurveFront.m_Debug = m_Debug;
    m_CurveMiddle.m_Debug = m_Debug;
    m_CurveBack.m_Debug = m_Debug;

    if (std::fabs(m_Length) < 0.01f)
        return 0.0f;
    // Outside the planned domain every division below gives no number; the
    // element turns the refusal into a path error instead of moving on NaN.
    if (!(m_Vel > 0.0f))
        throw std::invalid_argument("PathBasicCurve: velocity must be greater than 0");
    if (!(m_Length > 0.0f))
        throw std::invalid_argument("PathBasicCurve: length must not be negative");

    const bool startAtRest = m_VelStart == 0.0f;
    const bool startAtVel = m_VelStart == m_Vel;
    const bool endAtRest = m_VelEnd == 0.0f;
    const bool endAtVel = m_VelEnd == m_Vel;

    if (startAtRest && endAtRest) {
        m_CurveFront.m_VelSetPoint = m_Vel;
        m_CurveFront.m_Acc = m_Acc;
        m_CurveFront.m_AccInc = m_AccInc;
        m_CurveFront.m_MaxLength = m_Length * 0.5f;
        PreparePart(m_CurveFront, "single motion", "curveFront");
        m_VelReached = m_CurveFront.m_VelocityReached;
        m_CurveBack.m_Reverse = true;
        m_CurveBack.m_VelSetPoint = m_VelReached;
        m_CurveBack.m_Acc = m_Acc;
        m_CurveBack.m_AccInc = m_AccInc;
        m_CurveBack.m_MaxLength = m_Length * 0.5f;
        PreparePart(m_CurveBack, "single motion", "curveBack");
        m_CurveMiddle.m_Vel = m_VelReached;
        m_CurveMiddle.m_Length = m_Length - m_CurveFront.m_LengthReached - m_CurveBack.m_LengthReached;
        PreparePart(m_CurveMiddle, "single motion", "curveMiddle");
    } else if (startAtRest && endAtVel) {
        m_CurveFront.m_VelSetPoint = m_Vel;
        m_CurveFront.m_Acc = m_Acc;
        m_CurveFront.m_AccInc = m_AccInc;
        m_CurveFront.m_MaxLength = m_Length;
        PreparePart(m_CurveFront, "motion start", "curveFront");
        m_VelReached = m_CurveFront.m_VelocityReached;
        m_CurveMiddle.m_Vel = m_VelReached;
        m_CurveMiddle.m_Length = m_Length - m_CurveFront.m_LengthReached;
        PreparePart(m_CurveMiddle, "motion start", "curveMiddle");
    } else if (startAtVel && endAtRest) {
        m_CurveBack.m_Reverse = true;
        m_CurveBack.m_VelSetPoint = m_Vel;
        m_CurveBack.m_Acc = m_Acc;
        m_CurveBack.m_AccInc = m_AccInc;
        m_CurveBack.m_MaxLength = m_Length;
        PreparePart(m_CurveBack, "motion end", "curveBack");
        m_VelReached = m_CurveBack.m_VelocityReached;
        m_CurveMiddle.m_Vel = m_VelReached;
        m_CurveMiddle.m_Length = m_Length - m_CurveBack.m_LengthReached;
        PreparePart(m_CurveMiddle, "motion end", "curveMiddle");
    } else if (startAtVel && endAtVel) {
        m_CurveMiddle.m_Vel = m_Vel;
        m_CurveMiddle.m_Length = m_Length;
        m_CurveMiddle.PrepareAcceleration();
        m_VelReached = m_Vel;
    } else {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "PathBasicCurve::PrepareAcceleration: Not planned element sequence!");
        throw std::runtime_error("PathBasicCurve: not planned motion type!");
    }
    return 0.0f;
}

float PathBasicCurve::GetDurationInMs() const
{
    return m_CurveFront.GetDurationInMs() + m_CurveMiddle.GetDurationInMs() + m_CurveBack.GetDurationInMs();
}

float PathBasicCurve::GetValue(float t) const
{
    const float front = m_CurveFront.GetDurationInMs();
    const float middle = m_CurveMiddle.GetDurationInMs();
    const float back = m_CurveBack.GetDurationInMs();
    if (t >= front + middle + back)
        return m_Length;
    if (t >= front + middle)
        return m_CurveFront.m_LengthReached + m_CurveMiddle.m_Length + m_CurveBack.GetValue(t - front - middle);
    if (t >= front)
        return m_CurveFront.m_LengthReached + m_CurveMiddle.GetValue(t - front);
    if (t >= 0.0f)
        return m_CurveFront.GetValue(t);
    return 0.0f;
}

void PathBasicCurve::SetDebugFlag(bool debug)
{
    m_Debug = debug;
    m_CurveFront.m_Debug = debug;
    m_CurveMiddle.m_Debug = debug;
    m_CurveBack.m_Debug = debug;
}

std::string PathBasicCurve::ToString() const
{
    return StringUtils::Format("PathBasicCurve from 0 to %.2f with %.2f units/s in %.2f ms", m_Length, m_VelReached,
                               GetDurationInMs());
}

} // namespace Zorvan::Programs
