// The mission interpreter stand-in inside the robot master.

#include "missions/IPOPltf.h"
#include "robot/RobotMaster.h"

#include <gtest/gtest.h>

namespace {

TEST(IPOPltfTest, TheRobotMasterBuildsItThroughTheInstalledFactory)
{
    Zorvan::RobotMaster::SetMissionInterpreterFactory(&Zorvan::ProgramsPltf::IPOPltf::Create);
    {
        Zorvan::RobotMaster robot(0, false);
        auto* mission = dynamic_cast<Zorvan::ProgramsPltf::IPOPltf*>(robot.GetMissionInterpreter());
        ASSERT_NE(mission, nullptr);
        EXPECT_EQ(&mission->GetRobot(), &robot);
        EXPECT_FALSE(mission->IsProgramLoaded());
        EXPECT_EQ(mission->LoadProgramSynchronous("Tour.xml", false), 0);
        EXPECT_EQ(mission->GetLoadedMission(), "Tour.xml");
        EXPECT_FALSE(mission->IsRunning());
        mission->DeleteAll();
        EXPECT_FALSE(mission->IsProgramLoaded());
    }
    Zorvan::RobotMaster::SetMissionInterpreterFactory({});
    Zorvan::RobotMaster robot(0, false);
    EXPECT_EQ(robot.GetMissionInterpreter(), nullptr);
}

} // namespace
