// A tool file: the factory reads it as Data/Tools/fuzz.xml and builds its
// tool, which then runs a few cycles.

#include "FuzzTarget.h"

#include "config/StateSingleton.h"
#include "core/RobotState.h"
#include "kinematics/tools/ToolFactory.h"

ZORVAN_FUZZ_ENTRY(tool_file)
{
    const auto path = ZorvanFuzz::WriteInput("tools/Data/Tools/fuzz.xml", data, size);
    Zorvan::StateSingleton::Instance().m_RootPath = path.parent_path().parent_path().parent_path();
    const auto tool = Zorvan::Kinematic::Tool::CreateTool("fuzz.xml");
    if (tool) {
        DataTypes::RobotState state;
        for (int cycle = 0; cycle < 3; ++cycle) {
            tool->SetTargetState(cycle == 1 ? 0.0f : 100.0f);
            tool->Update(state);
        }
    }
    return 0;
}
