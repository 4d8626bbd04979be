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

void Shutdown::RunSequence(bool writeConfiguration)
{
    CountSequence();
    if (std::unique_ptr<ShutdownRobotLink> robot = BindShutdownRobot(GetRobotMaster().lock())) {
        Step("stopping the program", [&] { robot->StopProgram(Programs::IPO::SHUTDOWN); });
        Step("resetting the robot", [&] { robot->Reset(); });
        if (robot->HasPlatformKinematic()) {
            Step("stopping navigation", [] { Navigation::NavigationMaster::Instance().Shutdown(); });
            Step("stopping the sensors", [] { SensorMaster::Instance().Stop(); });
        }
        // Five cycle times, so that the cycle has sent the stop to the drives.
        const auto waitMs = static_cast<unsigned>(static_cast<float>(robot->GetCycleTimeMs()) * 5.0f);
        if (waitMs > 0)
            SleepFor(std::chrono::milliseconds(waitMs));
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
