// A project file: read as Data/Projects/fuzz.prj into a fresh robot master
// and project manager, then saved and edited, as the start-up, the main
// loop and a CRI client would.

#include "FuzzTarget.h"

#include "config/StateSingleton.h"
#include "project/ProjectManager.h"
#include "robot/RobotMaster.h"

#include <chrono>
#include <memory>

ZORVAN_FUZZ_ENTRY(project_file)
{
    const auto path = ZorvanFuzz::WriteInput("project/Data/Projects/fuzz.prj", data, size);
    Zorvan::StateSingleton::Instance().m_RootPath = path.parent_path().parent_path().parent_path();
    auto robot = std::make_shared<Zorvan::RobotMaster>(0, false);
    Zorvan::ProjectManager manager("Data/Projects/fuzz.prj");
    manager.SetSleepFunction([](std::chrono::nanoseconds) {});
    if (manager.ReadProjectFile(robot) == 0) {
        manager.SetGamepadConfiguration(ZorvanFuzz::Text(data, size));
        manager.UpdateProjectFile(robot);
        manager.UpdateElement("ProjectFile/Environment", "<Cloud Active=\"False\"/>");
        manager.RemoveElement("ProjectFile/Robot");
    }
    ZorvanFuzz::ResetState();
    return 0;
}
