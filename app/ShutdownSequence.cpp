// The steps of the ordered shutdown that reach the robot master (through
// its link, bound for each sequence), the project manager, the platform
// hubs, the app manager, the sound output and the state object.
#include "app/Shutdown.h"

#include "app/ShutdownRobotBinding.h"
#include "apps/AppManager.h"
#include "config/StateSingleton.h"
#include "core/Log.h"
#include "navigation/NavigationMaster.h"
#include "platform/SensorMaster.h"
#include "project/ProjectManager.h"
#include "sound/SoundSingleton.h"

#include <exception>

namespace Zorvan {

namespace {

template <typename F>
void Step(const char* what, F&& step)
{
    // A failing step must not keep the others, and the end of the process,
    // from running.
    try {
        step();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR, "Shutdown: %s failed: %s", what, e.what());
    }
}

} // namespace

void Shutdown::WriteConfiguration()
{
    const std::unique_ptr<ShutdownRobotLink> robot = BindShutdownRobot(GetRobotMaster().lock());
    if (!robot) {
        Log::addError("Shutdown: Could not write configuration, no robot master");
        return;
    }
    const std::shared_ptr<ProjectManager> project = GetProjectManager().lock();
    if (!project) {
        Log::addError("Shutdown: Could not write configuration, no project manager");
        return;
    }
    robot->SaveProject(*project);
}

void Shutdown::WaitForRest(ShutdownRobotLink& robot)
{
    const std::chrono::milliseconds bound = robot.RestBound();
    switch (robot.WaitForRest(bound)) {
    case ShutdownRobotLink::Rest::Stands: Log::addInfo("Shutdown: the arm stands"); break;
    case ShutdownRobotLink::Rest::Moving:
        Log::instance()->addInternal(Logging::LogLevel::ERROR,
                                     "Shutdown: the arm still moves after %lld ms, the drives are switched off",
                                     static_cast<long long>(bound.count()));
        break;
    case ShutdownRobotLink::Rest::NoCycle:
        Log::addWarn("Shutdown: no control cycle runs, where the arm stands is not known");
        break;
    case ShutdownRobotLink::Rest::NoDriveReports:
        Log::addWarn("Shutdown: the bus is not connected, where the arm stands is not known");
        break;
    }
}

void Shutdown::RunSequence(bool writeConfiguration)
{
    CountSequence();
    if (std::unique_ptr<ShutdownRobotLink> robot = BindShutdownRobot(GetRobotMaster().lock())) {
        // Nothing moves the arm from here on, whoever still asks; what moves
        // comes to rest along the controlled stop, and the drives are
        // switched off only once they report it at rest: switched off while
        // the arm moves, they would let it roll or fall on the brake.
        Step("stopping every motion", [&] { robot->HoldMotion(); });
        Step("waiting for the arm to rest", [&] { WaitForRest(*robot); });
        Step("resetting the robot", [&] { robot->Reset(); });
        Step("switching the drives off", [&] { robot->Disable(); });
        if (robot->HasPlatformKinematic()) {
            Step("stopping navigation", [] { Navigation::NavigationMaster::Instance().Shutdown(); });
            Step("stopping the sensors", [] { SensorMaster::Instance().Stop(); });
        }
        // Five cycle times, so that the cycles have passed it all on.
        const auto waitMs = static_cast<unsigned>(static_cast<float>(robot->GetCycleTimeMs()) * 5.0f);
        if (waitMs > 0)
            SleepFor(std::chrono::milliseconds(waitMs));
        // The process ends without waiting for the log's writer.
        Step("closing the position log", [&] { robot->FinishPositionLog(); });
        robot.reset();
    }
    Step("stopping the apps", [] { Apps::AppManager::Instance()->StopAllApps(); });
    // Left behind otherwise: the owner that would remove it is never
    // destroyed.
    Step("removing the apps' control group", [] { Apps::AppManager::Instance()->RemoveControlGroup(); });
    // The process ends without exit handlers: the device is closed here, so
    // that a file device's header gets its length.
    Step("closing the sound output", [] { PkgSound::SoundSingleton::Shutdown(); });
    Step("writing the variables", [] { StateSingleton::Instance().WriteVariablesToStorage(); });
    if (writeConfiguration)
        Step("writing the configuration", [] { WriteConfiguration(); });
}

} // namespace Zorvan
