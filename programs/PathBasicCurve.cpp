#include "programs/PathBasicCurve.h"

#include "core/Log.h"
#include "core/StringUtils.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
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
    // A profile planned again starts from fresh parts: another case may
    // use other parts.
    m_CurveFront = PathBasicCurveAcc{};
    m_CurveMiddle = PathBasicCurveConst{};
    m_CurveBack = PathBasicCurveAcc{};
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
    } else if (m_VelStart >= 0.0f && m_VelStart <= m_Vel && m_VelEnd >= 0.0f && m_VelEnd <= m_Vel) {
        PrepareBetween();
    } else {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "PathBasicCurve::PrepareAcceleration: Not planned element sequence!");
        throw std::runtime_error("PathBasicCurve: not planned motion type!");
    }
    return 0.0f;
}

float PathBasicCurve::RampLength(float from, float to, float acc, float jerk)
{
    const float change = std::fabs(to - from);
    if (!(change > 0.0f))
        return 0.0f;
    PathBasicCurveAcc ramp;
    ramp.m_VelSetPoint = change;
    ramp.m_Acc = acc;
    ramp.m_AccInc = std::fabs(jerk);
    ramp.m_MaxLength = std::numeric_limits<float>::infinity();
    ramp.m_VelBase = std::min(from, to);
    ramp.PrepareAcceleration();
    return ramp.m_LengthReached;
}

float PathBasicCurve::ReachableVelocity(float from, float length, float cap, float acc, float jerk)
{
    if (!(cap > from))
        return cap;
    if (RampLength(from, cap, acc, jerk) <= length)
        return cap;
    // The ramp's length grows with the velocity it reaches.
    float low = from;
    float high = cap;
    for (int i = 0; i < 40 && high - low > 1e-4f * high; ++i) {
        const float middle = 0.5f * (low + high);
        (RampLength(from, middle, acc, jerk) <= length ? low : high) = middle;
    }
    return low;
}

void PathBasicCurve::PrepareBetween()
{
    const float jerk = std::fabs(m_AccInc);
    const float floor = std::max(m_VelStart, m_VelEnd);
    const auto needed = [&](float top) {
        return RampLength(m_VelStart, top, m_Acc, jerk) + RampLength(top, m_VelEnd, m_Acc, jerk);
    };
    float top = m_Vel;
    if (needed(top) > m_Length) {
        float low = floor;
        float high = m_Vel;
        for (int i = 0; i < 40 && high - low > 1e-5f * high; ++i) {
            const float middle = 0.5f * (low + high);
            (needed(middle) <= m_Length ? low : high) = middle;
        }
        top = low;
    }
    const auto ramp = [&](PathBasicCurveAcc& part, float base, bool reverse, const char* name) {
        if (!(top - base > 1e-4f * top))
            return;
        part.m_Reverse = reverse;
        part.m_VelBase = base;
        part.m_VelSetPoint = top - base;
        part.m_Acc = m_Acc;
        part.m_AccInc = jerk;
        part.m_MaxLength = std::numeric_limits<float>::infinity();
        PreparePart(part, "motion between", name);
    };
    ramp(m_CurveFront, m_VelStart, false, "curveFront");
    ramp(m_CurveBack, m_VelEnd, true, "curveBack");
    m_VelReached = top;
    m_CurveMiddle.m_Vel = top;
    // Rounding of a profile the owner sized to fit leaves a sliver either way.
    m_CurveMiddle.m_Length = std::max(0.0f, m_Length - m_CurveFront.m_LengthReached - m_CurveBack.m_LengthReached);
    PreparePart(m_CurveMiddle, "motion between", "curveMiddle");
}

float PathBasicCurve::StartVelocity() const
{
    if (!(GetDurationInMs() > 0.0f) || m_VelStart == 0.0f)
        return 0.0f;
    return m_VelStart == m_Vel ? m_VelReached : m_VelStart;
}

float PathBasicCurve::EndVelocity() const
{
    if (!(GetDurationInMs() > 0.0f) || m_VelEnd == 0.0f)
        return 0.0f;
    return m_VelEnd == m_Vel ? m_VelReached : m_VelEnd;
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

void PathBasicCurve::LeaderLimits(const PathBasicCurve* profiles, int count, int leader, float& vel, float& acc,
                                  float& jerk)
{
    const PathBasicCurve& governing = profiles[leader];
    vel = governing.m_Vel;
    acc = governing.m_Acc;
    jerk = std::fabs(governing.m_AccInc);
    for (int k = 0; k < count; ++k) {
        const PathBasicCurve& follower = profiles[k];
        if (k == leader || std::fabs(follower.m_Length) < 0.01f)
            continue;
        const float ratio = governing.m_Length / follower.m_Length;
        vel = std::min(vel, follower.m_Vel * ratio);
        acc = std::min(acc, follower.m_Acc * ratio);
        jerk = std::min(jerk, std::fabs(follower.m_AccInc) * ratio);
    }
}

bool PathBasicCurve::LimitLeader(PathBasicCurve* profiles, int count, int leader)
{
    PathBasicCurve& governing = profiles[leader];
    if (!(governing.GetDurationInMs() > 0.0f))
        return false;
    float vel = 0.0f;
    float acc = 0.0f;
    float jerk = 0.0f;
    LeaderLimits(profiles, count, leader, vel, acc, jerk);
    if (vel == governing.m_Vel && acc == governing.m_Acc && jerk == std::fabs(governing.m_AccInc))
        return false;
    // Slower limits only lengthen the leader's profile, so it still leads.
    const auto boundary = [&](float v) {
        return v == 0.0f ? 0.0f : v == governing.m_Vel ? vel : std::min(vel, v * (vel / governing.m_Vel));
    };
    governing.m_VelStart = boundary(governing.m_VelStart);
    governing.m_VelEnd = boundary(governing.m_VelEnd);
    governing.m_Vel = vel;
    governing.m_Acc = acc;
    governing.m_AccInc = std::copysign(jerk, governing.m_AccInc);
    return true;
}

} // namespace Zorvan::Programs
