// Sampling of the planned path on the control cycle: the element covering
// the requested time, its pose completed through the kinematic copy, and
// the optional Cartesian speed limit, which samples an earlier time while
// the TCP would move too fast.

#include "programs/PathGenerator_02Linear.h"

#include "core/Log.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using Logging::LogLevel;

namespace {
constexpr const char* kNotAvailable = "PGLinear: Tried to get position but path is not available";
}

int PathGenerator_02Linear::GetJointPosition(long pathTimeUs, long nextPathTimeUs, long cycleMs,
                                             const RobotState& current, double velocityLimit, float* joints,
                                             int& commandIdx, long& advanceUs)
{
    int element = m_CurrentElement;
    const int r = SampleJoints(pathTimeUs, nextPathTimeUs, cycleMs, current, velocityLimit, joints, commandIdx,
                               advanceUs, element);
    m_CurrentElement = element;
    return r;
}

int PathGenerator_02Linear::PeekJointPosition(long pathTimeUs, long nextPathTimeUs, long cycleMs,
                                              const RobotState& current, double velocityLimit, float* joints,
                                              int& commandIdx, long& advanceUs) const
{
    // A trial leaves the kinematic copy where it stood: a kinematic whose
    // inverse starts from its last solution (a numeric one, solved to a
    // tolerance) then gives the real sample exactly what the trial of the
    // same time gave, not a solution a hair off it, which the interpreter's
    // ramp would not have judged.
    std::array<float, 9> before{};
    Kinematic::RobotKinematic* const kinematic = TickKinematic();
    if (kinematic != nullptr)
        kinematic->GetJoints(before);
    const auto restore = [&] {
        if (kinematic != nullptr)
            kinematic->SetJoints(before, false);
    };
    int element = m_CurrentElement;
    int r = 0;
    try {
        r = SampleJoints(pathTimeUs, nextPathTimeUs, cycleMs, current, velocityLimit, joints, commandIdx, advanceUs,
                         element);
    } catch (...) {
        restore();
        throw;
    }
    restore();
    return r;
}

int PathGenerator_02Linear::SampleJoints(long pathTimeUs, long nextPathTimeUs, long cycleMs, const RobotState& current,
                                         double velocityLimit, float* joints, int& commandIdx, long& advanceUs,
                                         int& element) const
{
    // A path without elements is never sampled (the computation does not
    // publish one; this keeps sampling safe whatever the flags say).
    if (!m_PathAvailable.load(std::memory_order_acquire) || m_Elements.empty()) {
        Log::addError(kNotAvailable);
        throw std::runtime_error(kNotAvailable);
    }
    const float t0 = static_cast<float>(pathTimeUs) / 1000.0f;
    const float t1 = static_cast<float>(nextPathTimeUs) / 1000.0f;
    double dt = static_cast<double>(t1) - static_cast<double>(t0);
    const int start = element;
    const int r =
        CalculatePosition(current, start, t0, t1, static_cast<double>(cycleMs), velocityLimit, joints, element, dt, 10);
    advanceUs = static_cast<long>(dt * 1000.0);
    if (r == 0) {
        commandIdx = m_Elements[static_cast<std::size_t>(element)]->m_CommandIndex;
        return -1;
    }
    const PathElement& lastElement = *m_Elements.back();
    commandIdx = lastElement.m_CommandIndex;
    return lastElement.m_Successor;
}

int PathGenerator_02Linear::CalculatePosition(const RobotState& current, int startElement, double t0, double t1,
                                              double cycleMs, double velocityLimit, float* joints, int& element,
                                              double& dt, int depth) const
{
    RobotState state;
    double tEnd = t1;
    // The share of the cycle the path advances (the override): on a
    // Cartesian path each joint may move at most its limit times that.
    const double share = cycleMs > 0.0 ? std::clamp((t1 - t0) / cycleMs, 0.0, 1.0) : 0.0;
    // The joints before anything is written (joints may point into current).
    const std::array<float, 9> previous = current.targetJointPos;
    for (int level = depth;; --level) {
        state = RobotState();
        const int r = SampleAt(tEnd, startElement, state, element, level);
        dt = tEnd - t0;
        if (r != 0 || dt == 0.0) {
            std::copy_n(state.targetJointPos.begin(), 9, joints);
            return r;
        }
        double ratio = 1.0;
        double speed = 0.0;
        if (velocityLimit >= 0.0) {
            const float moved = (state.tcp.GetTranslation() - current.tcp.GetTranslation()).Length();
            speed = static_cast<double>(moved) * 1000.0 / cycleMs;
            if (speed > velocityLimit)
                ratio = velocityLimit / speed;
        }
        const double jointRatio = m_MotionType == MotionCommand::CARTESIAN
            ? JointSpeedRatio(previous, state.targetJointPos, cycleMs, share)
            : 1.0;
        if (ratio < 1.0 || jointRatio < 1.0) {
            if (level > 0) {
                // The same sample at a shorter step, at most 0.99 of this one
                // for the TCP's limit; a joint's limit shortens it by just
                // its excess, so that a joint held at its limit moves evenly
                // instead of a hundredth of a step back and forth each cycle.
                tEnd = t0 + dt * (ratio < 1.0 ? std::min({ratio, jointRatio, 0.99}) : jointRatio * (1.0 - 1e-4));
                continue;
            }
            Log::instance()->addInternal(LogLevel::WARN,
                                         "PathGen could not find position, recursion exceeded: VelMax = %f, "
                                         "VelActual = %f",
                                         velocityLimit, speed);
            // Even the shortest step moves too fast: hold the pose of
            // t0 instead of passing the limit.
            state = RobotState();
            const int held = SampleAt(t0, startElement, state, element, level);
            dt = 0.0;
            std::copy_n(state.targetJointPos.begin(), 9, joints);
            return held;
        }
        std::copy_n(state.targetJointPos.begin(), 9, joints);
        return r;
    }
}

double PathGenerator_02Linear::JointSpeedRatio(const std::array<float, 9>& from, const std::array<float, 9>& to,
                                               double cycleMs, double share) const
{
    double ratio = 1.0;
    for (std::size_t j = 0; j < 9; ++j) {
        const double allowed = m_Limits.jointVel[j] * share;
        if (!(m_Limits.jointVel[j] > 0.0))
            continue; // a joint without a limit is not in use
        const double speed = std::fabs(static_cast<double>(to[j]) - from[j]) * 1000.0 / cycleMs;
        // A hair of tolerance, and the rounding of the float set-points: a
        // joint planned at its limit stays untouched, and a shortened step
        // is not judged by rounding it cannot get rid of.
        const double rounding = 2.0 * std::nextafter(std::fabs(to[j]), INFINITY) - 2.0 * std::fabs(to[j]);
        if (speed > allowed * (1.0 + 1e-6) + rounding * 1000.0 / cycleMs)
            ratio = std::min(ratio, allowed / speed);
    }
    return ratio;
}

int PathGenerator_02Linear::SampleAt(double tMs, int startElement, RobotState& state, int& element, int depth) const
{
    try {
        const int n = static_cast<int>(m_Elements.size());
        element = startElement;
        float offset = element == 0 ? 0.0f : m_ElementEndTimes[static_cast<std::size_t>(element - 1)];
        // The search only moves forward; a time a rounding error before
        // the start element samples that element's start.
        const float t = std::max(static_cast<float>(m_TimeScale.PlannedMs(tMs)), offset);
        while (element < n) {
            const float local = t - offset;
            PathElement& candidate = *m_Elements[static_cast<std::size_t>(element)];
            if (candidate.IsTimeInRange(local)) {
                candidate.GetPosition(local, state);
                TransformPosition(m_MotionType, state);
                return 0;
            }
            offset = m_ElementEndTimes[static_cast<std::size_t>(element)];
            ++element;
        }
        PathElement& lastElement = *m_Elements.back();
        lastElement.GetPosition(lastElement.GetDuration(), state);
        TransformPosition(m_MotionType, state);
        return 1;
    } catch (const std::exception& e) {
        char message[1024];
        if (depth <= 0)
            std::snprintf(message, sizeof message, "PGLinear exception: '%s', PG watchdog was at %d", e.what(), depth);
        else
            std::snprintf(message, sizeof message, "PGLinear exception: '%s'", e.what());
        Log::addError(message);
        throw std::runtime_error(message);
    }
}

void PathGenerator_02Linear::TransformPosition(MotionCommand::MotionType type, RobotState& state) const
{
    // The cycle's own copy: the generator's is held by front ends and the
    // path thread.
    Kinematic::RobotKinematic* const kinematic = TickKinematic();
    if (kinematic == nullptr)
        throw std::logic_error("PGLinear: no kinematic set");
    if (type == MotionCommand::CARTESIAN) {
        kinematic->SetPosition(state.tcp, state.targetJointPos);
        kinematic->GetJoints(state.targetJointPos);
    } else {
        kinematic->SetJoints(state.targetJointPos, false);
        kinematic->GetPosition(state);
    }
}

} // namespace Zorvan::Programs
