// A track file of the track-following mission command: read as
// Data/Tracks/fuzz.xml by a command that names it, which then follows the
// track through a fixed run of marker pulses (markers 1, 10, 11, 21, 12 and
// 91). A track selection other than none, left or right, a set-point that
// is not finite, a decoded instruction that is not the table's, or driving
// on after a Stop marker are findings (abort).

#include "FuzzTarget.h"

#include "config/StateSingleton.h"
#include "core/RobotState.h"
#include "missions/CommandPltfTrackFollow.h"

#include <tinyxml2.h>

#include <cmath>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

namespace {

using Zorvan::ProgramsPltf::CommandPltfTrackFollow;

// Both marker channels per cycle, "ab": a the first, b the second.
const std::vector<std::string> Pulses = {
    "01", "00", // 1
    "10", "00", // 10
    "11", "00", // 11
    "11", "01", "11", "01", "00", // 21
    "10", "11", "10", "11", "10", "00", // 12
    "11", "01", "11", "01", "11", "01", "11", "01", // first pulses while the second is held
    "11", "01", "11", "01", "11", "01", "11", "01", "11", "01", "00", // 91
};

} // namespace

ZORVAN_FUZZ_ENTRY(track_file)
{
    ZorvanFuzz::ResetState();
    const auto file = ZorvanFuzz::WriteInput("track/Data/Tracks/fuzz.xml", data, size);
    Zorvan::StateSingleton::Instance().m_RootPath = file.parent_path().parent_path().parent_path();

    tinyxml2::XMLDocument mission;
    mission.Parse("<TrackFollow Nr=\"1\" Velocity=\"0.5\" VelocityRotation=\"20\" TrackFile=\"fuzz.xml\"/>");
    CommandPltfTrackFollow command;
    command.ReadXML(mission.RootElement(), true);
    command.m_Successors[0] = 2;
    (void)command.ToString();

    DataTypes::RobotState state;
    command.Init();
    for (std::size_t cycle = 0; cycle < Pulses.size(); ++cycle) {
        CommandPltfTrackFollow::Reading reading;
        reading.active = true;
        reading.onTrack = true;
        reading.first = Pulses[cycle][0] == '1';
        reading.second = Pulses[cycle][1] == '1';
        reading.direction = cycle % 2 == 0 ? 100.0 : -100.0;
        int selection = -1;
        int next = 0;
        try {
            next = command.Step(reading, 100.0f, &state, selection);
        } catch (const std::exception&) {
            std::abort(); // an active sensor on the track never fails
        }
        if (selection < -1 || selection > 1)
            std::abort();
        for (float v : state.platformVelocity)
            if (!std::isfinite(v))
                std::abort();
        const auto marker = command.m_Markers.find(command.m_MarkerId);
        if (command.m_MarkerId != 0 && (marker == command.m_Markers.end() || marker->second != command.m_Instruction))
            std::abort();
        if (next != CommandPltfTrackFollow::CONTINUE) {
            // Only a Stop marker ends the command on the track, standing.
            if (next != 2 || command.m_Instruction != Zorvan::ProgramsPltf::STOP)
                std::abort();
            for (float v : state.platformVelocity)
                if (v != 0.0f)
                    std::abort();
            command.Init();
            command.m_MarkerId = 0;
        }
    }
    return 0;
}
