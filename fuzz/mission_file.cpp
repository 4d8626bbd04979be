// A mission file as the mission loader reads it, with every command
// element: the input is read into its chain of commands, and each command
// is stepped for 50 cycles on its own (without a robot master) with every
// platform set-point it writes checked. A set-point that is not finite or
// lies beyond the full platform speed is a finding (abort).

#include "FuzzTarget.h"

#include "core/RobotState.h"
#include "missions/IPOPltf.h"

#include <cmath>
#include <cstdlib>
#include <exception>

ZORVAN_FUZZ_ENTRY(mission_file)
{
    ZorvanFuzz::ResetState();
    std::vector<std::shared_ptr<Zorvan::ProgramsPltf::CommandPltf>> commands;
    try {
        commands = Zorvan::ProgramsPltf::IPOPltf::ReadMission(ZorvanFuzz::Text(data, size), "fuzz.xml", true, nullptr,
                                                              nullptr);
    } catch (const std::exception&) {
        return 0;
    }
    DataTypes::RobotState state;
    for (const auto& command : commands) {
        (void)command->ToString();
        command->Init();
        for (int cycle = 0; cycle < 50; ++cycle) {
            try {
                const int next = command->Interpolate(4, cycle % 2 == 0 ? 100.0f : 50.0f, &state);
                if (next < -2 || next >= static_cast<int>(commands.size()))
                    std::abort();
            } catch (const std::exception&) {
                break;
            }
            for (float v : state.platformVelocity)
                if (!std::isfinite(v) || std::fabs(v) > 1.0f)
                    std::abort();
        }
    }
    return 0;
}
