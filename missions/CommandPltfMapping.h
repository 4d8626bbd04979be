#pragma once
// The mission commands that act on the navigation hub's mapping instead of
// moving the platform:
// - "ConfigureMapping" saves the map and grid under a name below Data/Maps,
//   freezes the SLAM map, or unfreezes it and resets the particles to a
//   pose. It hands that to the mission worker (the hub's locks and the
//   files are no business of the control cycle) and passes on in the same
//   cycle.
// - CommandPltfSaveAndFreezeMap closes the station mapping run: it only
//   sends the run back to its first command.
//
// Threads as CommandPltf: ReadXMLSpecific [setup]; Interpolate [tick].

#include "core/Pose.h"
#include "missions/CommandPltf.h"

#include <string>

namespace Zorvan::ProgramsPltf {

class CommandPltfConfigureMapping : public CommandPltf {
public:
    // Longest map name accepted (bytes).
    static constexpr std::size_t kMaxNameBytes = 255;

    CommandPltfConfigureMapping() = default;

    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() const override { return "CommandPltfConfigureMapping"; }

    std::string m_Filename;
    DataTypes::Pose m_InitialPose;
    bool m_SaveMap = false;
    bool m_FreezeMapping = false;
    bool m_InitialPoseSet = false;

protected:
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
};

class CommandPltfSaveAndFreezeMap : public CommandPltf {
public:
    CommandPltfSaveAndFreezeMap() = default;
    explicit CommandPltfSaveAndFreezeMap(const std::string& mapName) : m_MapName(mapName) {}

    // Back to the first command of the run; the map is neither saved nor frozen.
    int Interpolate(int, float, DataTypes::RobotState*) override { return 0; }
    std::string ToString() const override { return {}; }

    std::string m_MapName;

protected:
    void ReadXMLSpecific(tinyxml2::XMLElement*, bool) override {}
};

} // namespace Zorvan::ProgramsPltf
