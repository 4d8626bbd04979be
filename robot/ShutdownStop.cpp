#include "robot/ShutdownStop.h"

#include "robot/RobotMaster.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "hardware/HardwareProtocol.h"
#include "platform/PlatformKinematic.h"

#include <algorithm>
#include <cmath>

namespace Zorvan {

using Logging::LogLevel;
using Programs::IPO;

namespace {

// What a stop may take beyond the slowest one's time: a jerk-limited
// ramp's rounding, a drive's lag behind its set-point.
constexpr double RestMarginSeconds = 1.0;

} // namespace

void ShutdownStop::Hold(RobotMaster& robot)
{
    {
        // The starts look at the latch under this lock: one that got past
        // it has started before the stops below.
        std::lock_guard start(robot.m_ProgramStartMutex);
        robot.m_MotionHeld.store(true);
    }
    {
        // A cycle under way ends with what it read before the latch; every
        // later one sees it.
        std::lock_guard cycle(robot.m_CycleMutex);
    }
    Log::addInfo("RobotMaster: Holding every motion for the shutdown");
    robot.m_ReferenceAllRequested.store(false);
    robot.m_RefProgramRequested.store(false);
    robot.StopProgram(IPO::SHUTDOWN);
    if (robot.m_IPOPltf)
        robot.m_IPOPltf->Stop(MissionInterpreter::SHUTDOWN, "");
    robot.UsePositionInterface(false);
    robot.ResetVelocities();
}

bool ShutdownStop::Refused(const RobotMaster& robot, const char* what, std::string* refusal)
{
    if (!robot.m_MotionHeld.load())
        return false;
    Log::instance()->addInternal(LogLevel::WARN, "RobotMaster: Can not %s, the controller shuts down", what);
    StateSingleton::DisplayAndServerSetMessage("Cannot move, shutting down!");
    if (refusal != nullptr)
        *refusal = "the controller shuts down";
    return true;
}

void ShutdownStop::HoldSources(RobotMaster& robot)
{
    // What started beside the refusals (a run started on an interpreter
    // itself, a logic program's start) ends along the controlled stop.
    if (robot.m_IPO.IsReplayRunning())
        robot.m_IPO.Stop(IPO::SHUTDOWN, "");
    if (robot.m_MoveToIPO.IsReplayRunning())
        robot.m_MoveToIPO.Stop(IPO::SHUTDOWN, "");
    if (robot.m_IPOPltf && robot.m_IPOPltf->IsRunning())
        robot.m_IPOPltf->Stop(MissionInterpreter::SHUTDOWN, "");
    robot.UsePositionInterface(false);
    // A PLC that still writes velocities moves no external axis.
    robot.ResetModbusExternalVelocities();
}

ShutdownStop::Rest ShutdownStop::WaitForRest(RobotMaster& robot, std::chrono::nanoseconds bound)
{
    // A robot master whose cycle never published has no cycle to wait for.
    if (robot.m_Published.Count() == 0)
        return Rest::NoCycle;
    const SteadyTime deadline = robot.Now() + bound;
    for (;;) {
        // Each look follows a cycle that ran after the call, so it sees
        // what the caller stopped.
        if (!robot.WaitForNewRobotState(NoCycleGap))
            return Rest::NoCycle;
        {
            std::lock_guard cycle(robot.m_CycleMutex);
            if (!robot.m_HardwareProtocol->GetConnectionStatus())
                return Rest::NoDriveReports;
        }
        if (robot.m_AtRest.load() && robot.IsStanding() && robot.m_PlatformStanding.load())
            return Rest::Stands;
        if (robot.Now() >= deadline)
            return Rest::Moving;
    }
}

std::chrono::milliseconds ShutdownStop::RestBound(const RobotMaster& robot)
{
    double longest = 0.0;
    const auto slowest = [&longest](double speed, double deceleration) {
        if (speed > 0.0 && deceleration > 0.0 && std::isfinite(speed / deceleration))
            longest = std::max(longest, speed / deceleration);
    };
    std::lock_guard cycle(robot.m_CycleMutex);
    const DataTypes::MotionLimits limits = robot.LimitsLocked();
    for (std::size_t j = 0; j < limits.jointVel.size(); ++j) {
        slowest(limits.jointVel[j], limits.jointAcc[j]);
        if (robot.m_JogAccelActive)
            slowest(limits.jointVel[j] * robot.m_JogVelocityJoint, robot.m_JogFastDecelPerJoint[j]);
    }
    slowest(limits.cartVel, limits.cartAcc);
    slowest(limits.oriVel, limits.oriAcc);
    if (robot.m_PlatformKinematic)
        longest = std::max(longest, robot.m_PlatformKinematic->RampSeconds());
    if (robot.m_JogAccelActive) {
        const auto& cart = robot.m_JogVelocityCart;
        const auto& ori = robot.m_JogVelocityOri;
        slowest(*std::max_element(cart.begin(), cart.end()), robot.m_JogFastDecelCartMMPerSec2);
        slowest(*std::max_element(ori.begin(), ori.end()), robot.m_JogFastDecelCartDegPerSec2);
    }
    return std::chrono::milliseconds(static_cast<long long>(std::ceil((2.0 * longest + RestMarginSeconds) * 1000.0)));
}

void ShutdownStop::FinishPositionLog(RobotMaster& robot)
{
    if (!robot.m_PositionLogging.exchange(false))
        return;
    // The first cycle after this one closes the file.
    for (int i = 0; i < 2; ++i)
        if (!robot.WaitForNewRobotState(NoCycleGap))
            break;
    robot.m_PositionLogger.WaitWritten();
}

} // namespace Zorvan
