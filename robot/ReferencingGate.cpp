#include "robot/ReferencingGate.h"

#include "robot/RobotMaster.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace Zorvan {

using Logging::LogLevel;

namespace {

// The joint slot's axis; null without one there.
std::shared_ptr<Hardware::AxisModule> AxisOf(Hardware::HardwareProtocol& protocol, std::size_t slot)
{
    try {
        if (slot < 6)
            return slot < protocol.GetRobotAxisCount() ? protocol.GetRobotAxis(static_cast<unsigned>(slot)) : nullptr;
        const auto e = static_cast<unsigned>(slot - 6);
        return e < protocol.GetExternalAxisCount() ? protocol.GetExternalAxis(e) : nullptr;
    } catch (const std::out_of_range&) {
        return nullptr; // removed meanwhile
    }
}

using Hardware::JointErrorCode;

// A drive that stops following with only a position lag (or not ready)
// reported: what a referencing waits out, no fault.
bool OnlyLagging(const Hardware::AxisModule& axis)
{
    const JointErrorCode code = axis.m_ErrorCode.load();
    return code != JointErrorCode::NoError &&
        (code & ~(JointErrorCode::PositionLag | JointErrorCode::NotReady)) == JointErrorCode::NoError;
}

// It reports a fault or is not heard (a silent module may still count as
// following: it may still hear its set-points). Switched off, lagging or
// not ready is no fault of its own.
bool Faulted(const Hardware::AxisModule& axis)
{
    const JointErrorCode benign =
        JointErrorCode::MotorNotEnabled | JointErrorCode::PositionLag | JointErrorCode::NotReady;
    return (axis.m_ErrorCode.load() & ~benign) != JointErrorCode::NoError;
}

} // namespace

bool ReferencingGate::AtRest(const RobotMaster& robot)
{
    return robot.ArmAtRest() && robot.WheelsAtRest() && !robot.IsMoving();
}

bool ReferencingGate::Refused(const RobotMaster& robot, const char* what, std::string* refusal)
{
    if (AtRest(robot))
        return false;
    // The platform alone still rolls: its own reason.
    const char* moving = robot.ArmAtRest() && !robot.IsMoving() ? "the platform moves" : "the arm moves";
    Log::instance()->addInternal(LogLevel::WARN, "RobotMaster: %s refused, %s", what, moving);
    StateSingleton::DisplayAndServerSetMessage(std::string("Can not reference, ") + moving + "!");
    if (refusal != nullptr)
        *refusal = moving;
    return true;
}

void ReferencingGate::Watch(RobotMaster& robot)
{
    const std::array<bool, 9>& referencing = robot.m_ReferencingJoints;
    const std::array<bool, 9>& follows = robot.m_FollowingJoints;
    bool active = robot.m_ReferenceAllRequested.load();
    for (std::size_t j = 0; j < referencing.size(); ++j)
        active = active || referencing[j] || robot.m_ReferencingBefore[j];
    std::size_t failed = referencing.size();
    const char* why = nullptr;
    Hardware::HardwareProtocol& protocol = *robot.m_HardwareProtocol;
    for (std::size_t j = 0; active && j < referencing.size() && why == nullptr; ++j) {
        const std::shared_ptr<Hardware::AxisModule> axis = AxisOf(protocol, j);
        if (!axis)
            continue;
        const bool letGo = robot.m_FollowedBeforeReferencing[j] && !follows[j];
        const bool runEnded = robot.m_ReferencingBefore[j] && !referencing[j];
        failed = j;
        if (Faulted(*axis))
            why = "its drive reports a fault or is not heard";
        // A drive that starts its run stops following: that is no letting go.
        else if (letGo && !referencing[j] && !OnlyLagging(*axis))
            why = "its drive let go";
        else if (runEnded && !axis->m_Referenced.load())
            why = "its run ended before it was referenced";
    }
    robot.m_ReferencingBefore = referencing;
    robot.m_FollowedBeforeReferencing = follows;
    if (why == nullptr)
        return;

    // Every run ends now, none is left to be judged as cut in the next cycle.
    protocol.EndReferencing();
    robot.m_ReferencingBefore.fill(false);
    robot.m_ReferenceAllRequested.store(false);
    robot.m_RefProgramRequested.store(false);
    robot.m_RefStep = 0;
    robot.m_RefAllJointState.fill(1);
    const char letter = failed < 6 ? 'A' : 'E';
    const int number = static_cast<int>(failed < 6 ? failed + 1 : failed - 5);
    Log::instance()->addInternal(LogLevel::ERROR,
                                 "RobotMaster: Referencing failed at %c%d: %s; every referencing run ends", letter,
                                 number, why);
    char message[48];
    std::snprintf(message, sizeof message, "Referencing failed at %c%d!", letter, number);
    StateSingleton::DisplayAndServerSetMessage(message);
}

} // namespace Zorvan
