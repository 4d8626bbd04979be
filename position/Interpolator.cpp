#include "position/Interpolator.h"

#include "core/Matrix44.h"
#include "kinematics/KinematicState.h"

#include <algorithm>
#include <cmath>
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
    : m_Kinematic(std::move(kinematic)), m_ArrivalKinematic(m_Kinematic ? m_Kinematic->clone() : nullptr)
{
    m_LastPushTime = Now();
}

Interpolator::~Interpolator() = default;

void Interpolator::SetClock(ClockFunction clock) { m_Clock = std::move(clock); }

Interpolator::TimePoint Interpolator::Now() const { return ClockNow(m_Clock); }

std::unique_ptr<Kinematic::RobotKinematic>
Interpolator::SetKinematics(std::unique_ptr<Kinematic::RobotKinematic> kinematic)
{
    std::unique_ptr<Kinematic::RobotKinematic> arrival = kinematic ? kinematic->clone() : nullptr;
    {
        std::lock_guard<std::mutex> lock(m_ArrivalMutex);
        std::swap(m_ArrivalKinematic, arrival);
    }
    std::lock_guard<std::mutex> lock(m_KinematicMutex);
    std::swap(m_Kinematic, kinematic);
    return kinematic;
}

void Interpolator::BeginStream()
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    m_Count = 0;
    m_StreamStart = true;
    // The previous client's pace says nothing of this one's.
    m_IntervalMs.ResetFilter();
    m_Reference.valid = false;
    m_Accepted.valid = false;
    m_StreamBegun = false;
    m_JudgedSequence = 0;
}

Interpolator::Verdict Interpolator::Offer(const TargetPosition& target)
{
    Verdict verdict;
    std::lock_guard<std::mutex> arrival(m_ArrivalMutex);
    Kinematic::RobotKinematic* kinematic = m_ArrivalKinematic.get();
    const bool judged = target.joints || (target.position && target.orientation) || target.externalAxes;
    if (kinematic == nullptr || !(kinematic->m_CycleTimeMs > 0.0) || !judged) {
        Push(target);
        return verdict;
    }
    const double cycleMs = kinematic->m_CycleTimeMs;
    JointArray commanded{};
    const bool commandedValid = m_Commanded.Count() > 0;
    if (commandedValid)
        m_Commanded.Read(commanded);
    Reference from;
    double averageMs = 0.0;
    bool firstFrame = false;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        from = m_Accepted;
        if (!from.valid) {
            // Nothing accepted yet: from where the arm stands, over the time
            // since the stream's first frame (a client starting from rest
            // moves further with every frame).
            if (!m_StreamBegun) {
                m_StreamBegun = true;
                m_StreamBegin = target.time;
            }
            firstFrame = m_StreamStart;
            from = Reference{commanded, m_StreamBegin, commandedValid, 0};
        }
        // A longer gap is a pause, not a pace: no wait makes a jump beyond
        // the joints' velocity over it reachable.
        from.time = std::max(from.time, target.time - MaxStreamGap);
        // The average as it will be with this target's interval in it.
        DataTypes::FilterAverage average = m_IntervalMs;
        const nanoseconds gap = target.time - m_LastPushTime;
        averageMs = average.GetAverage();
        if (!m_StreamStart && gap >= nanoseconds::zero() && gap <= MaxStreamGap)
            averageMs = average.GetNewAverage(static_cast<float>(
                static_cast<double>(std::chrono::duration_cast<microseconds>(gap).count()) / 1000.0));
    }
    if (!from.valid) {
        Push(target); // nothing commanded yet to judge by
        return verdict;
    }
    // A refused frame still came at the client's pace.
    const auto refuse = [&](Verdict refusal) {
        m_ArrivalRefusal.store(refusal.state);
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        NoteArrival(target.time);
        return refusal;
    };

    JointArray joints = from.joints;
    try {
        GetTargetPosition_Implementation(kinematic, from.joints, target, joints);
    } catch (const Kinematic::KinematicException& e) {
        return refuse(Verdict{false, "REACH", static_cast<int>(e.GetErrorCode())});
    }
    const double sinceMs =
        std::max(0.0,
                 static_cast<double>(std::chrono::duration_cast<microseconds>(target.time - from.time).count()) /
                     1000.0);
    const double allowedMs = std::max({cycleMs, sinceMs + averageMs, firstFrame ? FirstFrameMs : 0.0});
    for (std::size_t j = 0; j < joints.size(); ++j) {
        const double speed = std::fabs(static_cast<double>(joints[j]) - from.joints[j]) / (allowedMs * 0.001);
        if (!(speed > kinematic->m_Limits.jointVel[j]))
            continue;
        return refuse(Verdict{false, (j < 6 ? "VELOCITY A" : "VELOCITY E") + std::to_string(j < 6 ? j + 1 : j - 5),
                              static_cast<int>(Kinematic::KinematicState::Velocity)});
    }
    Push(target);
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    m_Accepted = Reference{joints, target.time, true, 0};
    return verdict;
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
    NoteArrival(target.time);
}

void Interpolator::NoteArrival(TimePoint time)
{
    // A pause would slow the playback down until it left the window (and
    // then let the robot catch up in a jump); a new client's first target
    // has no predecessor of its own.
    const nanoseconds gap = time - m_LastPushTime;
    if (!m_StreamStart && gap >= nanoseconds::zero() && gap <= MaxStreamGap)
        m_IntervalMs.GetNewAverage(
            static_cast<float>(static_cast<double>(std::chrono::duration_cast<microseconds>(gap).count()) / 1000.0));
    m_StreamStart = false;
    m_LastPushTime = time;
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
    if (!m_Kinematic || !(m_Kinematic->m_CycleTimeMs > 0.0))
        return Interpolate(OriginOf(state)).result;
    const double cycleMs = m_Kinematic->m_CycleTimeMs;
    const JointArray& commanded = state.targetJointPos;

    // The stream's path is played on from where its previous cycle left it,
    // not from where the arm is: an arm held back by its acceleration
    // catches up with the path instead of re-aiming the path every cycle.
    // Until a target is played the path stands where the arm is, so an arm
    // taken over in motion brakes to rest there.
    if (!m_PlaybackValid || !Continuous()) {
        m_Playback = commanded;
        m_PlaybackAnchored = false;
    }
    const JointArray previousPlayback = m_Playback;
    Step step = Interpolate(m_Playback == commanded ? OriginOf(state) : PlaybackOrigin());

    if (step.hasTarget) {
        Reference reference;
        double averageMs = 0.0;
        {
            std::lock_guard<std::mutex> queue(m_QueueMutex);
            reference = m_Reference;
            averageMs = m_IntervalMs.GetAverage();
        }
        // The stream's first target, played from where the arm stands: no
        // pace yet, judged as it was on arrival.
        const bool first = !reference.valid;
        if (first)
            reference = Reference{commanded, step.now, true, step.sequence - 1};
        const double sinceMs =
            static_cast<double>(std::chrono::duration_cast<microseconds>(step.now - reference.time).count()) / 1000.0;
        // Frames that arrive together (the listener was late to read them)
        // still stand for the sender's pace: each is given the average
        // interval. A sender that runs late skips a frame and sends the next
        // right after: one more interval is allowed for that. A real jump
        // needs far more. The set-point itself is held to the limits below.
        const double framesMs = static_cast<double>(step.sequence - reference.sequence) * averageMs;
        const double allowedMs =
            std::max({cycleMs, std::max(sinceMs + std::max(step.remainingMs, 0.0), framesMs) + averageMs,
                      first ? FirstFrameMs : 0.0});
        try {
            m_Kinematic->CheckJointsVelocity(reference.joints, step.goal, allowedMs);
        } catch (const Kinematic::KinematicException&) {
            // The arm stops (BrakingJoints); the next targets are judged from
            // where it stands, and played from there.
            m_PlaybackValid = false;
            std::lock_guard<std::mutex> queue(m_QueueMutex);
            m_Reference = Reference{commanded, step.now, true, step.sequence};
            throw;
        }
        {
            std::lock_guard<std::mutex> queue(m_QueueMutex);
            m_JudgedSequence = step.sequence;
            m_JudgedGoal = step.goal;
        }
        if (step.due) {
            TakeDue(step.sequence);
            std::lock_guard<std::mutex> queue(m_QueueMutex);
            m_Reference = Reference{step.result, step.now, true, step.sequence};
        }
    }
    m_PlaybackAnchored = m_PlaybackAnchored || step.hasTarget;
    m_Playback = step.result;
    m_PlaybackValid = m_PlaybackAnchored;
    const JointArray result = Follow(commanded, previousPlayback, m_Playback, cycleMs);
    m_Kinematic->CheckJointsVelocity(commanded, result, cycleMs);
    return result;
}

Interpolator::Origin Interpolator::PlaybackOrigin()
{
    Kinematic::RobotKinematic& kinematic = *m_Kinematic;
    kinematic.SetJoints(m_Playback, false);
    Origin origin{m_Playback, kinematic.m_Tcp.GetTranslation(), {}};
    kinematic.m_Tcp.GetABCDeg(&origin.abc.x, &origin.abc.y, &origin.abc.z);
    return origin;
}

void Interpolator::ObserveSetPoint(const JointArray& setPoint)
{
    for (std::size_t j = 0; j < m_ObservedStep.size(); ++j)
        m_ObservedStep[j] = m_ObservedValid ? static_cast<double>(setPoint[j]) - m_Observed[j] : 0.0;
    m_Observed = setPoint;
    m_ObservedValid = true;
    m_CyclesSinceStep.fetch_add(1, std::memory_order_relaxed);
    m_Commanded.Publish(setPoint);
}

bool Interpolator::Continuous() const
{
    return m_HasLastStep && m_CyclesSinceStep.load(std::memory_order_relaxed) <= 1;
}

std::array<double, 9> Interpolator::PreviousStep(const JointArray& commanded) const
{
    // The arm's own last step, whatever made it, when the cycle observed it.
    if (m_ObservedValid && commanded == m_Observed)
        return m_ObservedStep;
    std::array<double, 9> step{};
    // The step before is the arm's only when the cycle right after it
    // commanded these joints; otherwise something else moved the arm.
    if (!Continuous())
        return step;
    for (std::size_t j = 0; j < step.size(); ++j)
        step[j] = static_cast<double>(commanded[j]) - static_cast<double>(m_LastCommanded[j]);
    return step;
}

void Interpolator::Remember(const JointArray& commanded)
{
    m_LastCommanded = commanded;
    m_HasLastStep = true;
    m_CyclesSinceStep.store(0, std::memory_order_relaxed);
}

Interpolator::JointArray Interpolator::Follow(const JointArray& commanded, const JointArray& before,
                                              const JointArray& path, double cycleMs)
{
    const double seconds = cycleMs * 0.001;
    const std::array<double, 9> previous = PreviousStep(commanded);
    JointArray result = path;
    for (std::size_t j = 0; j < result.size(); ++j) {
        // Near a software limit the joint slows so that it can still stop
        // on it: a stream that ends at the limit is not overshot past it.
        const Motion::JointStepLimit limit = m_Kinematic->StepLimit(j, seconds);
        const double wanted = static_cast<double>(path[j]) - static_cast<double>(commanded[j]);
        double step = wanted;
        if (limit.change > 0.0) {
            // The path's own step this cycle, and how far the arm is behind
            // where the path stood: that lag is closed no faster than the
            // joint can still brake to it.
            const double pathStep = static_cast<double>(path[j]) - static_cast<double>(before[j]);
            const double lag = wanted - pathStep;
            const double closing = Motion::BrakeableStep(std::fabs(lag), limit.change);
            step = pathStep + std::clamp(lag, -closing, closing);
        }
        step = Motion::LimitJointStep(step, previous[j], static_cast<double>(commanded[j]), limit);
        if (step != wanted)
            result[j] = static_cast<float>(static_cast<double>(commanded[j]) + step);
    }
    Remember(commanded);
    return result;
}

Interpolator::JointArray Interpolator::BrakingJoints(const DataTypes::RobotState& state)
{
    std::lock_guard<std::mutex> lock(m_KinematicMutex);
    if (!m_Kinematic || !(m_Kinematic->m_CycleTimeMs > 0.0))
        return state.targetJointPos;
    const JointArray& commanded = state.targetJointPos;
    JointArray result = commanded;
    const double seconds = m_Kinematic->m_CycleTimeMs * 0.001;
    const std::array<double, 9> previous = PreviousStep(commanded);
    for (std::size_t j = 0; j < result.size(); ++j) {
        const double step = Motion::BrakingStep(previous[j], m_Kinematic->StepLimit(j, seconds).change);
        result[j] = static_cast<float>(static_cast<double>(commanded[j]) + step);
    }
    m_PlaybackValid = false;
    Remember(commanded);
    return result;
}

Interpolator::JointArray Interpolator::InterpolateLinear(const DataTypes::RobotState& state)
{
    std::lock_guard<std::mutex> lock(m_KinematicMutex);
    return InterpolateLinear_Implementation(state);
}

Interpolator::JointArray Interpolator::InterpolateLinear_Implementation(const DataTypes::RobotState& state)
{
    const Step step = Interpolate(OriginOf(state));
    if (step.due)
        TakeDue(step.sequence);
    return step.result;
}

void Interpolator::TakeDue(std::uint64_t sequence)
{
    std::lock_guard<std::mutex> lock(m_QueueMutex);
    if (m_Count > 0 && Front().sequence == sequence)
        PopFront();
}

Interpolator::Origin Interpolator::OriginOf(const DataTypes::RobotState& state)
{
    return Origin{state.targetJointPos, state.tcp.GetTranslation(), DataTypes::Vector3{state.a, state.b, state.c}};
}

Interpolator::Step Interpolator::Interpolate(const Origin& origin)
{
    Step step;
    step.result = origin.joints;
    if (!m_Kinematic || !(m_Kinematic->m_CycleTimeMs > 0.0))
        return step;
    const double cycleMs = m_Kinematic->m_CycleTimeMs;
    step.now = Now();

    TargetPosition target;
    TimePoint play;
    {
        std::lock_guard<std::mutex> lock(m_QueueMutex);
        if (m_Count == 0)
            return step;
        const double averageMs = m_IntervalMs.GetAverage();
        play = step.now - 2 * WholeMicroseconds(averageMs);
        const TimePoint horizon = play + WholeMicroseconds(cycleMs);
        // Targets overtaken by the play time are skipped; the last one is
        // applied as it stands. A judged one that leaves is the reference
        // of the next.
        while (m_Count > 1 && Front().target.time < horizon) {
            if (Front().sequence == m_JudgedSequence)
                m_Reference = Reference{m_JudgedGoal, step.now, true, m_JudgedSequence};
            PopFront();
        }
        target = Front().target;
        step.sequence = Front().sequence;
        step.due = target.time < horizon;
    }
    step.hasTarget = true;
    step.remainingMs =
        static_cast<double>(std::chrono::duration_cast<microseconds>(target.time - play).count()) / 1000.0;

    if (step.due) {
        // An unreachable target throws here and stays queued, so the error
        // repeats until a newer target has taken its place.
        GetTargetPosition_Implementation(origin.joints, target, step.result);
        step.goal = step.result;
        return step;
    }

    const double f = step.remainingMs > cycleMs ? cycleMs / step.remainingMs : 1.0;
    JointArray& result = step.result;
    if (target.joints) {
        for (std::size_t j = 0; j < 6; ++j)
            result[j] = Blend(result[j], (*target.joints)[j], f);
    } else if (target.position && target.orientation) {
        const DataTypes::Vector3 position = Blend(origin.position, *target.position, f);
        // A = -180 and A = 180 are the same angle; blending from a current
        // angle near +180 must not swing through 0.
        DataTypes::Vector3 goal = *target.orientation;
        for (float* angle : {&goal.x, &goal.y, &goal.z})
            if (*angle <= -180.0f)
                *angle += 360.0f;
        const DataTypes::Vector3 orientation = Blend(origin.abc, goal, f);
        SolveCartesian(*m_Kinematic, origin.joints, position, orientation, result);
    }
    if (target.externalAxes) {
        for (std::size_t k = 0; k < 3; ++k)
            result[6 + k] = Blend(result[6 + k], (*target.externalAxes)[k], f);
    }
    // The goal: exact where the target names joints, else the blend's step
    // scaled to the whole way (the inverse kinematics is near linear over a
    // cycle's step).
    for (std::size_t j = 0; j < step.goal.size(); ++j)
        step.goal[j] = static_cast<float>(static_cast<double>(origin.joints[j]) +
                                          (static_cast<double>(result[j]) - origin.joints[j]) / f);
    if (target.joints)
        std::copy(target.joints->begin(), target.joints->end(), step.goal.begin());
    if (target.externalAxes)
        std::copy(target.externalAxes->begin(), target.externalAxes->end(), step.goal.begin() + 6);
    return step;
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
    GetTargetPosition_Implementation(state.targetJointPos, newest, result);
    return result;
}

void Interpolator::GetTargetPosition(const DataTypes::RobotState& state, const TargetPosition& target,
                                     JointArray& result)
{
    std::lock_guard<std::mutex> lock(m_KinematicMutex);
    GetTargetPosition_Implementation(state.targetJointPos, target, result);
}

void Interpolator::GetTargetPosition_Implementation(const JointArray& from, const TargetPosition& target,
                                                    JointArray& result)
{
    GetTargetPosition_Implementation(m_Kinematic.get(), from, target, result);
}

void Interpolator::GetTargetPosition_Implementation(Kinematic::RobotKinematic* kinematic, const JointArray& from,
                                                    const TargetPosition& target, JointArray& result)
{
    if (target.joints) {
        std::copy(target.joints->begin(), target.joints->end(), result.begin());
    } else if (target.position && target.orientation && kinematic != nullptr) {
        SolveCartesian(*kinematic, from, *target.position, *target.orientation, result);
    }
    if (target.externalAxes)
        std::copy(target.externalAxes->begin(), target.externalAxes->end(), result.begin() + 6);
}

void Interpolator::SolveCartesian(Kinematic::RobotKinematic& kinematic, const JointArray& from,
                                  const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                                  JointArray& result)
{
    // What TranslateCartBaseToJoints does, on a clone of its own instead of
    // a fresh copy per call: the cycle allocates nothing.
    kinematic.SetJoints(from, false);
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
