/*
 * Times a Cartesian move in which path length, tool rotation and three external axes advance
 * together. Init seeds one profile per dimension from the limits, PrepareGeometry measures the
 * lengths and cuts both ends, and PrepareAcceleration plans the profiles and lets the longest one
 * govern. PathParameter turns a time into the covered share s, which WritePose applies to rotation
 * and axes. SetRunTiming instead hands the timing to a shared run and drops the profiles; from
 * then on planning calls throw.
 */
#include "programs/PathElementCartesian.h"

#include "core/Log.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

namespace Zorvan::Programs {

using DataTypes::Matrix44;
using DataTypes::RobotState;
using DataTypes::Vector3;

PathElementCartesian::PathElementCartesian(int commandIndex, int successor, const char* className)
    : PathElementMainBase(commandIndex, successor), m_ClassName(className)
{
}

void PathElementCartesian::Init(const RobotState& target, float vel, float velStart, float velEnd, float accScale,
                                float, float)
{
    m_TargetState.tcp = target.tcp;
    for (int k = 0; k < 3; ++k)
        m_ExtTarget[k] = target.targetJointPos[6 + k];
    // Kept so that SetBoundaryVelocities can seed again with the same cruise velocity and
    // acceleration fraction.
    m_SeedVel = vel;
    m_SeedAccScale = accScale;
    Seed(velStart, velEnd);
}

// Seeding replaces velocities and limits, including those LimitLeader lowered, but plans nothing:
// PrepareAcceleration has to run afterwards for the new speeds to change the timing.
void PathElementCartesian::SetBoundaryVelocities(float velStart, float velEnd) { Seed(velStart, velEnd); }

void PathElementCartesian::NeedProfiles() const
{
    if (!m_Profiles)
        throw std::logic_error(std::string(m_ClassName) + ": the element is timed by its run and has no profiles");
}

void PathElementCartesian::Seed(float velStart, float velEnd)
{
    NeedProfiles();
    const float vel = m_SeedVel;
    const float accScale = m_SeedAccScale;
    // A corner speed that the float planning leaves a rounding off the
    // cruise is the cruise: the profiles know only 0 to vel.
    const auto within = [vel](float v) {
        if (!(vel > 0.0f))
            return v;
        // With vel 100 the tolerance is 0.001: 99.9995 becomes 100, while 60 stays and -5 becomes
        // 0.
        return std::fabs(v - vel) <= 1e-5f * vel ? vel : std::clamp(v, 0.0f, vel);
    };
    velStart = within(velStart);
    velEnd = within(velEnd);
    // The others start and end at the path length's share of its velocity
    // (exactly 0 or 1 at rest and at cruise).
    const float shareStart = vel > 0.0f ? velStart / vel : signumLocal(velStart);
    const float shareEnd = vel > 0.0f ? velEnd / vel : signumLocal(velEnd);
    auto seed = [&](PathBasicCurve& profile, float v, float vStart, float vEnd, float acc, float accInc) {
        profile.m_Vel = v;
        profile.m_VelStart = vStart;
        profile.m_VelEnd = vEnd;
        profile.m_Acc = acc * accScale;
        profile.m_AccInc = accInc * accScale;
    };
    // m_PathAccShare scales the path length's acceleration and jerk only; the other dimensions get
    // accScale alone.
    seed(m_Profiles[0], vel, velStart, velEnd, static_cast<float>(m_Limits->cartAcc) * m_PathAccShare,
         static_cast<float>(m_Limits->cartAccInc) * m_PathAccShare);
    // With vel 200 and velStart 50 shareStart is 0.25, so an oriVel of 80 starts at 20.
    seed(m_Profiles[1], static_cast<float>(m_Limits->oriVel), static_cast<float>(m_Limits->oriVel) * shareStart,
         static_cast<float>(m_Limits->oriVel) * shareEnd, static_cast<float>(m_Limits->oriAcc),
         static_cast<float>(m_Limits->oriAccInc));
    for (int k = 0; k < 3; ++k) {
        const float v = static_cast<float>(m_Limits->jointVel[6 + k]);
        seed(m_Profiles[2 + k], v, v * shareStart, v * shareEnd, static_cast<float>(m_Limits->jointAcc[6 + k]),
             static_cast<float>(m_Limits->jointAccInc[6 + k]));
    }
}

// Time at cruise velocity without ramps, enough for a first choice of the longest dimension: 50
// units at 200 units/s give 250 ms. Travel without a usable velocity counts as infinite, so it
// outranks every finite duration.
float PathElementCartesian::NominalMs(float length, float velocity)
{
    if (!(length > 0.0f))
        return 0.0f;
    if (!(velocity > 0.0f))
        return std::numeric_limits<float>::infinity();
    return length * 1000.0f / velocity;
}

float PathElementCartesian::GetDurationOri()
{
    // Rotation in the base frame carrying the start orientation onto the
    // target: Rt·Rs⁻¹, with the transpose as inverse of the rotation block.
    Matrix44 startInverse = m_StartState.tcp;
    // Transposing inverts only the rotation block, so the translation has to be cleared first.
    startInverse.SetTranslation(0.0f, 0.0f, 0.0f);
    startInverse.Transpose();
    Matrix44 targetRotation = m_TargetState.tcp;
    targetRotation.SetTranslation(0.0f, 0.0f, 0.0f);
    const Matrix44 relative = startInverse * targetRotation;
    relative.GetAxisAngle(&m_RotationAxis, &m_RotationAngle);
    m_Lengths[1] = m_RotationAngle;
    return NominalMs(m_RotationAngle, m_Profiles[1].m_Vel);
}

float PathElementCartesian::GetDurationExt(int k)
{
    const float travel = m_ExtTarget[k] - m_ExtStart[k];
    // Profiles only run forward, so the direction is kept apart: from 30 to 10 gives length 20 and
    // sign -1.
    m_Lengths[2 + k] = std::fabs(travel);
    m_ExtSign[k] = signumLocal(travel);
    return NominalMs(m_Lengths[2 + k], m_Profiles[2 + k].m_Vel);
}

// The strict comparison lets the lower index win a tie, and index 0 governs when nothing moves. It
// runs on cruise times in PrepareGeometry and again on planned durations, whose ramps can change
// the result.
void PathElementCartesian::ChooseLongest()
{
    m_Longest = 0;
    float longest = m_Durations[0] > 0.0f ? m_Durations[0] : 0.0f;
    for (int k = 1; k < kDimensions; ++k) {
        if (m_Durations[k] > longest) {
            m_Longest = k;
            longest = m_Durations[k];
        }
    }
}

void PathElementCartesian::PrepareGeometry(RobotState& start, float distStart, float distEnd, RobotState& end)
{
    m_StartState.tcp = start.tcp;
    for (int k = 0; k < 3; ++k)
        m_ExtStart[k] = start.targetJointPos[6 + k];

    m_Durations[0] = GetDurationTranslation();
    m_Durations[1] = GetDurationOri();
    for (int k = 0; k < 3; ++k)
        m_Durations[2 + k] = GetDurationExt(k);
    ChooseLongest();

    // The cut start never passes the cut end.
    const float length = m_Lengths[0];
    // Each cut takes at most a third, so at least a third remains. For length 90, cuts of 40 and
    // 10 become 30 and 10, with shares 1/3 and 1/9.
    distStart = std::min(distStart, length / 3.0f);
    distEnd = std::min(distEnd, length / 3.0f);
    double fS = 0.0;
    double fE = 0.0;
    // A move that hardly translates has no usable length to divide by; its shares stay 0, so
    // rotation and axes are not cut.
    if (length > 0.001f) {
        fS = static_cast<double>(distStart) / length;
        fE = static_cast<double>(distEnd) / length;
    }

    Vector3 p1;
    Vector3 p2;
    CutTranslation(distStart, distEnd, fS, fE, p1, p2);
    FinishGeometry(start, end, fS, fE, p1, p2);
}

void PathElementCartesian::FinishGeometry(RobotState& start, RobotState& end, double fS, double fE, const Vector3& p1,
                                          const Vector3& p2)
{
    Matrix44 m1 = m_StartState.tcp;
    // Needs the full angle, so it comes before m_RotationAngle is reduced. An angle of 90 with
    // both shares 0.25 turns m1 by 22.5 and leaves 45 up to m2.
    m1.RotateAxisAngle(m_RotationAxis, static_cast<float>(m_RotationAngle * fS));
    const float angle = static_cast<float>(m_RotationAngle * (1.0 - fS - fE));
    m_RotationAngle = angle;
    m_Lengths[1] = angle;
    Matrix44 m2 = m1;
    m2.RotateAxisAngle(m_RotationAxis, angle);
    m1.SetTranslation(p1);
    m2.SetTranslation(p2);
    start.tcp = m1;
    start.UpdateABC();
    end.tcp = m2;
    end.UpdateABC();

    for (int k = 0; k < 3; ++k) {
        // Both ends move by shares of the full length, so m_Lengths is reduced last. From 10 to 30
        // with shares of 0.25 the axis runs from 15 to 25, length 10.
        m_ExtStart[k] += static_cast<float>(m_Lengths[2 + k] * m_ExtSign[k] * fS);
        m_ExtTarget[k] -= static_cast<float>(m_Lengths[2 + k] * m_ExtSign[k] * fE);
        m_Lengths[2 + k] = static_cast<float>(m_Lengths[2 + k] * (1.0 - fS - fE));
        start.targetJointPos[6 + k] = m_ExtStart[k];
        end.targetJointPos[6 + k] = m_ExtTarget[k];
    }

    // From here on s = 0 and s = 1 mean the cut poses.
    m_StartState.tcp = start.tcp;
    m_TargetState.tcp = end.tcp;
    for (int k = 0; k < kDimensions; ++k)
        m_Profiles[k].m_Length = m_Lengths[k];
}

void PathElementCartesian::PrepareProfile(int k)
{
    try {
        m_Profiles[k].PrepareAcceleration();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                     "%s: Exception while preparing acceleration element %d: %s", m_ClassName, k,
                                     e.what());
        throw;
    }
    m_Durations[k] = m_Profiles[k].GetDurationInMs();
}

void PathElementCartesian::PrepareAcceleration()
{
    NeedProfiles();
    for (int k = 0; k < kDimensions; ++k)
        PrepareProfile(k);
    ChooseLongest();
    LimitGoverningProfile();
}

void PathElementCartesian::LimitGoverningProfile()
{
    // LimitLeader only lowers limits, so the governing profile must be planned again. The
    // followers' plans can stay, because PathParameter samples the governing profile alone.
    if (PathBasicCurve::LimitLeader(m_Profiles.get(), kDimensions, m_Longest))
        PrepareProfile(m_Longest);
}

bool PathElementCartesian::PathParameter(float tMs, float& s) const
{
    if (!IsTimeInRange(tMs)) {
        s = 1.0f;
        return true;
    }
    if (m_Run) {
        // The run counts distance across its whole length: an element starting at 300 mm and 100
        // mm long has s = 0.25 at 325 mm. The clamp absorbs rounding at the borders.
        const double along = m_Run->DistanceAt(m_RunStartMs + tMs) - m_RunStartMm;
        s = m_Lengths[0] > 0.0f ? static_cast<float>(std::clamp(along / m_Lengths[0], 0.0, 1.0)) : 1.0f;
        return false;
    }
    NeedProfiles();
    // The governing profile's share serves all dimensions: 30 of 120 units gives 0.25.
    s = m_Profiles[m_Longest].GetValue(tMs) / m_Lengths[m_Longest];
    return false;
}

void PathElementCartesian::RunLimits(float& vel, float& acc, float& jerk) const
{
    if (!m_Profiles) {
        vel = m_RunVel;
        acc = m_RunAcc;
        jerk = m_RunJerk;
        return;
    }
    // Dimension 0 leads here whatever m_Longest is, since a run is measured along the path length.
    PathBasicCurve::LeaderLimits(m_Profiles.get(), kDimensions, 0, vel, acc, jerk);
}

void PathElementCartesian::ReleaseProfiles()
{
    if (!m_Profiles)
        return;
    // Must come before the reset: it computes the limits from the profiles and stores them in the
    // members that RunLimits returns later.
    RunLimits(m_RunVel, m_RunAcc, m_RunJerk);
    m_Profiles.reset();
}

void PathElementCartesian::SetRunTiming(std::shared_ptr<const PathRunProfile> run, double startMm, double startMs,
                                        float durationMs)
{
    // The run must not be null: the profiles go in either case, and GetDuration would throw
    // without both.
    m_Run = std::move(run);
    ReleaseProfiles();
    m_RunStartMm = startMm;
    m_RunStartMs = startMs;
    m_RunDurationMs = durationMs;
}

void PathElementCartesian::WritePose(float s, const Vector3& position, RobotState& out, bool angles) const
{
    out.tcp = m_StartState.tcp;
    out.tcp.RotateAxisAngle(m_RotationAxis, m_RotationAngle * s);
    out.tcp.SetTranslation(position);
    if (angles)
        out.UpdateABC();
    for (int k = 0; k < 3; ++k)
        out.targetJointPos[6 + k] = m_ExtStart[k] + m_ExtSign[k] * m_Lengths[2 + k] * s;
}

float PathElementCartesian::GetVel() const
{
    // The higher of the two end speeds; a peak in between is not looked for.
    if (m_Run)
        return std::max(BoundaryVelocity(false), BoundaryVelocity(true));
    NeedProfiles();
    const float duration = m_Profiles[m_Longest].GetDurationInMs();
    if (!(duration > 1e-4f))
        return 0.0f;
    // Scales the path's own reached velocity by the time it is stretched over: a 400 ms plan
    // inside an 800 ms element gives half.
    return m_Profiles[0].GetDurationInMs() / duration * m_Profiles[0].m_VelReached;
}

float PathElementCartesian::BoundaryVelocity(bool end) const
{
    if (m_Run)
        return static_cast<float>(m_Run->SpeedAt(m_RunStartMm + (end ? m_Lengths[0] : 0.0f)));
    NeedProfiles();
    const PathBasicCurve& governing = m_Profiles[m_Longest];
    const float v = end ? governing.EndVelocity() : governing.StartVelocity();
    if (m_Longest == 0 || v == 0.0f)
        return v;
    // Converts the governing speed to path speed by the length ratio: 30 units/s with lengths 50
    // and 100 gives 15. The return for v = 0 also keeps a governing profile that plans nothing out
    // of this division.
    return v * m_Profiles[0].m_Length / governing.m_Length;
}

float PathElementCartesian::GetDuration() const
{
    if (m_Run)
        return m_RunDurationMs;
    NeedProfiles();
    return m_Profiles[m_Longest].GetDurationInMs();
}

bool PathElementCartesian::IsTimeInRange(float tMs) const
{
    // The end time itself is outside, which makes PathParameter report s = 1 and finished there.
    return tMs >= 0.0f && tMs < (m_Run ? m_RunDurationMs : m_Durations[m_Longest]);
}

} // namespace Zorvan::Programs
