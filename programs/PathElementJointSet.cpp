/*
 * Moves a set of joints together by scaling each one's travel with a single common fraction from 0
 * to 1. Init sets limits and targets, PrepareGeometry shortens the leg and splits it into travel
 * and sign per joint, and PrepareAcceleration picks the profile that supplies the fraction. An
 * element in a blended run skips that last source: RunStretch reports what the leg tolerates, and
 * SetRunTiming then makes the run's distance supply the fraction. Sampling and boundary velocities
 * both use the same proportions, so they agree with each other.
 */
#include "programs/PathElementJointSet.h"

#include "core/Log.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <stdexcept>
#include <utility>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using DataTypes::VectorN;

PathElementJointSet::PathElementJointSet(int commandIndex, int successor)
    : PathElementMainBase(commandIndex, successor), m_StartJoints(kJoints), m_TargetJoints(kJoints),
      m_Direction(kJoints)
{
}

float& PathElementJointSet::At(VectorN& v, int i)
{
    if (i < 0 || static_cast<std::size_t>(i) >= v.size())
        throw std::out_of_range("vector component out of range");
    return v[static_cast<std::size_t>(i)];
}

float PathElementJointSet::At(const VectorN& v, int i)
{
    if (i < 0 || static_cast<std::size_t>(i) >= v.size())
        throw std::out_of_range("vector component out of range");
    return v[static_cast<std::size_t>(i)];
}

// Called first by the methods that plan or read limits, so a released element throws before any of
// its members change.
void PathElementJointSet::NeedProfiles() const
{
    if (!m_Profiles)
        throw std::logic_error("PathElementJointSet: the element is timed by its run and has no profiles");
}

void PathElementJointSet::Init(const RobotState& target, float vel, float velStart, float velEnd, float accScale, float,
                               float)
{
    NeedProfiles();
    for (int i = 0; i < kJoints; ++i)
        At(m_TargetJoints, i) = target.targetJointPos[i];
    m_ElementVel = vel;
    m_ElementVelStart = velStart;
    m_ElementVelEnd = velEnd;
    for (int i = 0; i < kJoints; ++i) {
        PathBasicCurve& profile = m_Profiles[i];
        profile.SetDebugFlag(false);
        // vel is a share of each joint's own limit: with a limit of 200 and vel 0.5 the joint
        // cruises at 100. Start and end velocities are scaled from the same limit.
        profile.m_Vel = static_cast<float>(m_Limits->jointVel[i]) * vel;
        profile.m_VelStart = static_cast<float>(m_Limits->jointVel[i]) * velStart;
        profile.m_VelEnd = static_cast<float>(m_Limits->jointVel[i]) * velEnd;
        profile.m_Acc = static_cast<float>(m_Limits->jointAcc[i]) * accScale;
        profile.m_AccInc = static_cast<float>(m_Limits->jointAccInc[i]);
    }
}

void PathElementJointSet::PrepareGeometry(RobotState& start, float distStart, float distEnd, RobotState& end)
{
    NeedProfiles();
    for (int i = 0; i < kJoints; ++i)
        At(m_StartJoints, i) = start.targetJointPos[i];
    m_Direction = m_TargetJoints - m_StartJoints;
    // Euclidean length over all nine joints, so the cut distances are measured in these
    // joint-space units and not per joint.
    m_Distance = m_Direction.Magnitude();
    m_Direction.Normalize();

    // Capping each cut at a third leaves at least a third of the leg to travel. A distance of 90
    // with cuts of 40 and 10 gives 30 and 10, leaving 50.
    if (distStart > m_Distance / 3.0)
        distStart = static_cast<float>(m_Distance / 3.0);
    if (distEnd > m_Distance / 3.0)
        distEnd = static_cast<float>(m_Distance / 3.0);
    m_StartJoints += m_Direction * distStart;
    m_TargetJoints -= m_Direction * distEnd;

    for (int i = 0; i < kJoints; ++i) {
        start.targetJointPos[i] = At(m_StartJoints, i);
        end.targetJointPos[i] = At(m_TargetJoints, i);
    }

    // Measured again between the cut points, since the profiles and a run must cover only what
    // remains.
    m_Direction = m_TargetJoints - m_StartJoints;
    m_Distance = m_Direction.Magnitude();
    for (int i = 0; i < m_JointCount; ++i) {
        // d refers into m_Direction, so the travel has to be read before the sign replaces the
        // difference. A joint that stands still gets +1, which has no effect because its travel is
        // 0.
        float& d = At(m_Direction, i);
        m_Travel[static_cast<std::size_t>(i)] = std::fabs(d);
        m_Profiles[i].m_Length = m_Travel[static_cast<std::size_t>(i)];
        d = d >= 0.0f ? 1.0f : -1.0f;
    }
}

void PathElementJointSet::PrepareProfile(int i)
{
    try {
        m_Profiles[i].PrepareAcceleration();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                     "PathElementJointSet: Exception while preparing acceleration for joint %d: %s",
                                     i + 1, e.what());
        // Rethrows the same exception, so callers still see its original type.
        throw;
    }
}

void PathElementJointSet::PrepareAcceleration()
{
    NeedProfiles();
    int longest = 0;
    float largest = 0.0f;
    for (int i = 0; i < m_JointCount; ++i) {
        PrepareProfile(i);
        const float duration = std::fabs(m_Profiles[i].GetDurationInMs());
        // The strict comparison keeps the lower index on a tie. If no duration exceeds 0, joint 0
        // leads with a duration of 0; no time is then in range and GetPosition never divides by
        // the leader's length.
        if (duration > largest) {
            longest = i;
            largest = duration;
        }
    }
    // The others follow the leader's shape: where that would take one
    // beyond its own velocity, acceleration or jerk, the leader slows.
    if (PathBasicCurve::LimitLeader(m_Profiles.get(), m_JointCount, longest)) {
        // Only the leader is planned again, because sampling reads no other joint's profile curve.
        PrepareProfile(longest);
        largest = std::fabs(m_Profiles[longest].GetDurationInMs());
    }
    // Stored last, so a profile that throws leaves the previous leader and duration in place.
    m_Longest = longest;
    m_Duration = largest;
}

PathRunProfile::Stretch PathElementJointSet::RunStretch() const
{
    NeedProfiles();
    PathRunProfile::Stretch stretch;
    stretch.length = m_Distance;
    stretch.cap = std::numeric_limits<double>::infinity();
    stretch.acc = std::numeric_limits<double>::infinity();
    stretch.jerk = std::numeric_limits<double>::infinity();
    for (int i = 0; i < m_JointCount; ++i) {
        const PathBasicCurve& joint = m_Profiles[i];
        // A joint that moves less than a profile plans follows nothing.
        if (std::fabs(joint.m_Length) < 0.01f)
            continue;
        // Converts a joint's limit into one along the leg: for a distance of 50, a joint
        // travelling 30 at no more than 60 per second allows 60 * 50 / 30 = 100. The smallest
        // value over the moving joints wins.
        const double ratio = m_Distance / joint.m_Length;
        stretch.cap = std::min(stretch.cap, joint.m_Vel * ratio);
        stretch.acc = std::min(stretch.acc, joint.m_Acc * ratio);
        stretch.jerk = std::min(stretch.jerk, std::fabs(joint.m_AccInc) * ratio);
    }
    // The cap stays infinite when each joint was skipped above.
    if (!std::isfinite(stretch.cap))
        stretch.length = 0.0; // no joint moves: the leg takes no time
    return stretch;
}

void PathElementJointSet::SetRunTiming(std::shared_ptr<const PathRunProfile> run, double startUnits, double startMs,
                                       float durationMs)
{
    // With m_Run set, GetDuration, GetPosition and BoundaryVelocity switch to the run's values, so
    // the profiles are no longer needed for them.
    m_Run = std::move(run);
    m_Profiles.reset();
    m_RunStart = startUnits;
    m_RunStartMs = startMs;
    m_RunDurationMs = durationMs;
}

std::array<float, PathElementJointSet::kJoints> PathElementJointSet::BoundaryVelocity(bool atEnd) const
{
    std::array<float, kJoints> velocity{};
    if (m_Run) {
        // Guards the division below; an element without distance reports zero velocities.
        if (!(m_Distance > 0.0))
            return velocity;
        // The run knows speed by its own distance, so the element's offset in the run is added. A
        // speed of 100 over a distance of 50 moves a joint with travel 30 and sign -1 at -60.
        const double speed = m_Run->SpeedAt(m_RunStart + (atEnd ? m_Distance : 0.0));
        for (int i = 0; i < m_JointCount; ++i)
            velocity[static_cast<std::size_t>(i)] =
                static_cast<float>(speed * m_Travel[static_cast<std::size_t>(i)] / m_Distance * At(m_Direction, i));
        return velocity;
    }
    const PathBasicCurve& leader = m_Profiles[m_Longest];
    if (!(leader.m_Length > 0.0f))
        return velocity;
    // A profile too short to reach its cruise velocity ends (or starts) at
    // the velocity it reached.
    const float lead = (atEnd ? leader.m_VelEnd : leader.m_VelStart) > 0.0f ? leader.m_VelReached : 0.0f;
    // Scales by the length ratio, just as GetPosition gives each joint the leader's fraction of
    // its travel.
    for (int i = 0; i < m_JointCount; ++i)
        velocity[static_cast<std::size_t>(i)] = lead * m_Profiles[i].m_Length / leader.m_Length * At(m_Direction, i);
    return velocity;
}

bool PathElementJointSet::GetPosition(float tMs, RobotState& out)
{
    // These defaults give the end joints for a time out of range, negative times included, and for
    // an element that has neither run nor profiles.
    float fraction = 1.0f;
    bool ended = true;
    if (IsTimeInRange(tMs)) {
        if (m_Run) {
            // tMs counts from the element's start while the run counts from its own, hence the
            // offsets in time and distance. The clamp keeps rounding at the seams from pushing
            // joints beyond the cut points.
            const double along = m_Run->DistanceAt(m_RunStartMs + tMs) - m_RunStart;
            fraction = m_Distance > 0.0 ? static_cast<float>(std::clamp(along / m_Distance, 0.0, 1.0)) : 1.0f;
            ended = false;
        } else if (m_Profiles) {
            const PathBasicCurve& leader = m_Profiles[m_Longest];
            fraction = leader.GetValue(tMs) / leader.m_Length;
            ended = false;
        }
    }
    // Checked once for the loop (it runs every cycle of the path).
    if (m_JointCount > 0 &&
        (static_cast<std::size_t>(m_JointCount) > m_StartJoints.size() ||
         static_cast<std::size_t>(m_JointCount) > m_Direction.size()))
        throw std::out_of_range("vector component out of range");
    // A negative count would become a huge unsigned bound, so it is raised to 0 first. Example for
    // one joint: start 10, travel 30, sign -1 and fraction 0.5 give -5.
    for (std::size_t i = 0; i < static_cast<std::size_t>(std::max(m_JointCount, 0)); ++i)
        out.targetJointPos[i] = m_StartJoints[i] + fraction * m_Travel[i] * m_Direction[i];
    return ended;
}

} // namespace Zorvan::Programs
