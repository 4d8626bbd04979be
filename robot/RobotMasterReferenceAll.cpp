// The reference-all sequence of the control cycle (step 18): the joints are
// referenced one after the other, either by a fixed sequence with a delay
// before each step or event-driven, each joint waiting for the joint it
// depends on. ReferenceAllJoints only prepares the request.
//
// Joint numbers: the delay-driven sequence names the protocol's flat axis
// numbers (robot axes, then external axes); the event-driven one the nine
// joints A1..A6, E1..E3, where external joint 6 + e is flat axis
// robot-axis count + e. A project that names no joint has the delay-driven
// sequence take every joint in order (config/ReferenceSequence.h), each
// once the run of the one before it has ended.
//
// Timer thread, both of the robot master's locks held. A joint starts only
// while the arm stands (as a front end's referencing does): a delay or an
// event that came due while the operator jogs, a program runs or an earlier
// joint's run still moves waits for the arm at rest, so its delay is the
// least time between two steps. The start itself holds up no cycle.

#include "robot/RobotMaster.h"

#include "robot/ReferencingGate.h"
#include "robot/ReferencingWithProgram.h"

#include "config/ReferenceSequence.h"
#include "config/StateSingleton.h"
#include "core/Log.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"

#include <exception>

namespace Zorvan {

using Logging::LogLevel;

namespace {

// Cycles an axis module's error is waited for before it is referenced anyway.
constexpr int MaxRefRetries = 9;

// The axis' referencing run is under way (a start the drive refused is none).
bool RunUnderWay(Hardware::HardwareProtocol& protocol, int flatAxis)
{
    try {
        return protocol.GetAxis(static_cast<unsigned>(flatAxis))->m_Referencing.load();
    } catch (const std::exception&) {
        return false; // gone meanwhile: nothing to wait for
    }
}

} // namespace

void RobotMaster::RunReferenceAllSequence()
{
    if (!m_ReferenceAllRequested.load() || IsBrakeActiveLocked())
        return;
    const SteadyTime now = Now();
    if (StateSingleton::Instance().m_PLCRefUseEvents)
        RunEventDrivenReferencing(now);
    else
        RunDelayDrivenReferencing(now);
}

bool RobotMaster::StartReferencingJoint(unsigned flatAxis, int jointNumber)
{
    std::shared_ptr<Hardware::AxisModule> axis;
    try {
        axis = m_HardwareProtocol->GetAxis(flatAxis);
    } catch (const std::exception& e) {
        // Gone meanwhile: counted as started, so the sequence goes on.
        Log::instance()->addInternal(LogLevel::ERROR, "RobotMaster: axis %d not found: %s", jointNumber, e.what());
        return true;
    }
    // A joint taken from the master's motion while it moves would step, and
    // one switched on for its run while it turns too.
    if (!ReferencingGate::AtRest(*this))
        return false;
    const int error = static_cast<int>(axis->m_ErrorCode.load());
    if (error != 0 && m_RefRetries <= MaxRefRetries) {
        ++m_RefRetries;
        return false;
    }
    if (m_RefRetries > MaxRefRetries)
        Log::instance()->addInternal(LogLevel::INFO, "Referencing joint %d despite error code 0x%x", jointNumber,
                                     static_cast<unsigned>(error));
    else
        Log::instance()->addInternal(LogLevel::INFO, "Referencing joint %d", jointNumber);
    ReferenceJointLocked(axis, "", nullptr, true);
    m_RefRetries = 0;
    return true;
}

void RobotMaster::RunDelayDrivenReferencing(SteadyTime now)
{
    const StateSingleton& state = StateSingleton::Instance();
    // A tenth step only without a sequence of the project's: the end after
    // a ninth joint's run.
    const std::size_t step = static_cast<std::size_t>(m_RefStep);
    if (step < state.m_PLCRefDelay.size() && now - m_RefStepTime < std::chrono::seconds(state.m_PLCRefDelay[step]))
        return;
    const ReferenceSequence sequence =
        ReferenceSequenceOf(state.m_PLCJointToRef,
                            m_HardwareProtocol->GetRobotAxisCount() + m_HardwareProtocol->GetExternalAxisCount());
    // Without a sequence of the project's, one joint after the other: the
    // next starts, and the sequence ends, once the run before it has ended
    // (a run that ends without its reference ends the sequence,
    // ReferencingGate).
    if (!sequence.configured && step > 0 && step - 1 < sequence.count &&
        RunUnderWay(*m_HardwareProtocol, sequence.joints[step - 1]))
        return;
    if (step >= sequence.count) {
        // The end of a sequence that did not use all nine steps.
        if (m_RefProgramAfterRefAll.load() && m_RefProgramRequested.exchange(false))
            m_ReferencingWithProgram->StartWhileReferencing();
        m_ReferenceAllRequested.store(false);
        m_RefStep = 0;
        return;
    }
    const int joint = sequence.joints[step];
    if (!StartReferencingJoint(static_cast<unsigned>(joint), joint))
        return;
    ++m_RefStep;
    m_RefStepTime = now;
    if (m_RefStep > 8 && sequence.configured) {
        m_ReferenceAllRequested.store(false);
        m_RefStep = 0;
    }
}

void RobotMaster::RunEventDrivenReferencing(SteadyTime now)
{
    if (now <= m_RefAllStartTime)
        return;
    const StateSingleton& state = StateSingleton::Instance();
    Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    DataTypes::RobotState& s = m_RobotState;
    protocol.GetReferenceStatus(s.moduleReferenced, s.allReferenced);
    const bool allReferenced = s.allReferenced;

    const unsigned robotAxes = protocol.GetRobotAxisCount();
    const unsigned externalAxes = protocol.GetExternalAxisCount();
    // The flat axis of joint j; false for a joint the robot lacks.
    const auto flat = [&](int j, unsigned& axis) {
        if (j < 6) {
            axis = static_cast<unsigned>(j);
            return axis < robotAxes;
        }
        const unsigned e = static_cast<unsigned>(j - 6);
        axis = robotAxes + e;
        return e < externalAxes;
    };
    // 0 referenced, 1 pending, 2 started.
    std::array<int, 9> status{};
    for (int k = 0; k < 9; ++k) {
        unsigned axis = 0;
        if (!flat(k, axis))
            continue;
        const bool referenced = axis < s.moduleReferenced.size() && s.moduleReferenced[axis];
        status[static_cast<std::size_t>(k)] = referenced           ? 0
            : m_RefAllJointState[static_cast<std::size_t>(k)] == 2 ? 2
                                                                   : 1;
    }
    for (int j = 0; j < 9; ++j) {
        unsigned axis = 0;
        if (!flat(j, axis))
            continue;
        const auto sj = static_cast<std::size_t>(j);
        const int condition = state.m_PLCRefJointCondition[sj];
        const bool due = condition >= 0 && condition <= 8
            ? status[static_cast<std::size_t>(condition)] == 0 && m_RefAllJointState[sj] == 1
            : status[sj] == 1;
        if (!due || !StartReferencingJoint(axis, j))
            continue;
        status[sj] = 2;
        m_RefAllJointState[sj] = 2;
    }
    if (allReferenced) {
        m_ReferenceAllRequested.store(false);
        m_RefStep = 0;
        m_RefAllJointState.fill(1);
    }
}

} // namespace Zorvan
