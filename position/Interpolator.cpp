#include "position/Interpolator.h"

#include "core/Matrix44.h"

#include <algorithm>
#include <utility>

namespace Zorvan::Network::PositionInterface {

namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

// current * (1 - f) + target * f in double, stored as float.
float Blend(float current, float target, double f)
{
    return static_cast<float>(static_cast<double>(current) * (1.0 - f) + static_cast<double>(target) * f);
}

DataTypes::Vector3 Blend(const DataTypes::Vector3& current, const DataTypes::Vector3& target, double f)
{
    return {Blend(current.x, target.x, f), Blend(current.y, target.y, f), Blend(current.z, target.z, f)};
}

// Milliseconds (double) truncated to whole microseconds, as nanoseconds.
nanoseconds WholeMicroseconds(double milliseconds)
{
    return microseconds(static_cast<std::int64_t>(milliseconds * 1000.0));
}

} // namespace

Interpolator::Interpolator(std::unique_ptr<Kinematic::RobotKinematic> kinematic)
    : m_Clock([] { return std::chrono::steady_clock::now(); }), m_Kinematic(std::move(kinematic))
{
    m_LastPushTime = Now();
}

Interpolator::~Interpolator() = default;

void Interpolator::SetClock(ClockFunction clock)
{
    if (clock)
        m_Clock = std::move(clock);
    else
        m_Clock = [] { return std::chrono::steady_clock::now(); };
}

Interpolator::TimePoint Interpolator::Now() const { return m_Clock(); }

std::unique_ptr<Kinematic::RobotKinematic>
Interpolator::SetKinematics(std::unique_ptr<Kinematic::RobotKinematic> kinematic)
{
    std::lock_guard<std::mutex> lock(m_KinematicMutex);
    std::swap(m_Kinematic, kinematic);
    return kinematic;
}

void Interpolator::BeginStream()
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    m_Count = 0;
    m_StreamStart = true;
}

void Interpolator::Push(const TargetPosition& target)
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    if (m_Count == MaxTargets)
        PopFront();
    Entry& entry = m_Ring[(m_Head + m_Count) % MaxTargets];
    entry.target = target;
    entry.sequence = m_NextSequence++;
    ++m_Count;

    // A pause would slow the playback down until it left the window (and
    // then let the robot catch up in a jump); a new client's first target
    // has no predecessor of its own.
    const nanoseconds gap = target.time - m_LastPushTime;
    if (!m_StreamStart && gap >= nanoseconds::zero() && gap <= MaxStreamGap)
        m_IntervalMs.GetNewAverage(
            static_cast<float>(static_cast<double>(std::chrono::duration_cast<microseconds>(gap).count()) / 1000.0));
    m_StreamStart = false;
    m_LastPushTime = target.time;
}

void Interpolator::PopFront()
{
    m_Head = (m_Head + 1) % MaxTargets;
    --m_Count;
}

std::size_t Interpolator::GetQueueSize() const
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    return m_Count;
}

float Interpolator::GetAverageIntervalMs() const
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    return m_IntervalMs.GetAverage();
}

Interpolator::JointArray Interpolator::GetJoints(const DataTypes::RobotState& state)
{
    std::lock_guard<std::mutex> lock(m_KinematicMutex);
    JointArray result = InterpolateLinear_Implementation(state);
    if (m_Kinematic && m_Kinematic->m_CycleTimeMs > 0.0)
        m_Kinematic->CheckJointsVelocity(state.targetJointPos, result, m_Kinematic->m_CycleTimeMs);
    return result;
}

Interpolator::JointArray Interpolator::InterpolateLinear(const DataTypes::RobotState& state)
{
    std::lock_guard<std::mutex> lock(m_KinematicMutex);
    return InterpolateLinear_Implementation(state);
}

Interpolator::JointArray Interpolator::InterpolateLinear_Implementation(const DataTypes::RobotState& state)
{
    JointArray result = state.targetJointPos;
    if (!m_Kinematic || !(m_Kinematic->m_CycleTimeMs > 0.0))
        return result;
    const double cycleMs = m_Kinematic->m_CycleTimeMs;
    const TimePoint now = Now();

    TargetPosition target;
    std::uint64_t sequence = 0;
    TimePoint play;
    bool due = false;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        if (m_Count == 0)
            return result;
        const double averageMs = m_IntervalMs.GetAverage();
        play = now - 2 * WholeMicroseconds(averageMs);
        const TimePoint horizon = play + WholeMicroseconds(cycleMs);
        // Targets overtaken by the play time are skipped; the last one is
        // applied as it stands.
        while (m_Count > 1 && Front().target.time < horizon)
            PopFront();
        target = Front().target;
        sequence = Front().sequence;
        due = target.time < horizon;
    }

    if (due) {
        // An unreachable target throws here and stays queued, so the error
        // repeats until a newer target has taken its place.
        GetTargetPosition_Implementation(state, target, result);
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        if (m_Count > 0 && Front().sequence == sequence)
            PopFront();
        return result;
    }

    const double remainingMs =
        static_cast<double>(std::chrono::duration_cast<microseconds>(target.time - play).count()) / 1000.0;
    const double f = remainingMs > cycleMs ? cycleMs / remainingMs : 1.0;

    if (target.joints) {
        for (std::size_t j = 0; j < 6; ++j)
            result[j] = Blend(result[j], (*target.joints)[j], f);
    } else if (target.position && target.orientation) {
        const DataTypes::Vector3 position = Blend(state.tcp.GetTranslation(), *target.position, f);
        // A = -180 and A = 180 are the same angle; blending from a current
        // angle near +180 must not swing through 0.
        DataTypes::Vector3 goal = *target.orientation;
        for (float* angle : {&goal.x, &goal.y, &goal.z})
            if (*angle <= -180.0f)
                *angle += 360.0f;
        const DataTypes::Vector3 orientation = Blend(DataTypes::Vector3{state.a, state.b, state.c}, goal, f);
        SolveCartesian(state, position, orientation, result);
    }
    if (target.externalAxes) {
        for (std::size_t k = 0; k < 3; ++k)
            result[6 + k] = Blend(result[6 + k], (*target.externalAxes)[k], f);
    }
    return result;
}

Interpolator::JointArray Interpolator::InterpolateLatest(const DataTypes::RobotState& state)
{
    std::lock_guard<std::mutex> kinematicLock(m_KinematicMutex);
    JointArray result = state.targetJointPos;
    TargetPosition newest;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        if (m_Count == 0)
            return result;
        while (m_Count > 1)
            PopFront();
        newest = Front().target;
    }
    GetTargetPosition_Implementation(state, newest, result);
    return result;
}

void Interpolator::GetTargetPosition(const DataTypes::RobotState& state, const TargetPosition& target,
                                     JointArray& result)
{
    std::lock_guard<std::mutex> lock(m_KinematicMutex);
    GetTargetPosition_Implementation(state, target, result);
}

void Interpolator::GetTargetPosition_Implementation(const DataTypes::RobotState& state, const TargetPosition& target,
                                                    JointArray& result)
{
    if (target.joints) {
        std::copy(target.joints->begin(), target.joints->end(), result.begin());
    } else if (target.position && target.orientation && m_Kinematic) {
        SolveCartesian(state, *target.position, *target.orientation, result);
    }
    if (target.externalAxes)
        std::copy(target.externalAxes->begin(), target.externalAxes->end(), result.begin() + 6);
}

void Interpolator::SolveCartesian(const DataTypes::RobotState& state, const DataTypes::Vector3& position,
                                  const DataTypes::Vector3& orientation, JointArray& result)
{
    // What TranslateCartBaseToJoints does, on the own clone instead of a
    // fresh copy per call: the cycle allocates nothing.
    Kinematic::RobotKinematic& kinematic = *m_Kinematic;
    kinematic.SetJoints(state.targetJointPos, false);
    JointArray current{};
    kinematic.GetJoints(current);
    DataTypes::Matrix44 pose;
    pose.SetRotationABCDeg(orientation.x, orientation.y, orientation.z);
    pose.SetTranslation(position);
    kinematic.SetPosition(pose, current);
    JointArray solved{};
    kinematic.GetJoints(solved);
    std::copy(solved.begin(), solved.begin() + 6, result.begin());
}

} // namespace Zorvan::Network::PositionInterface
