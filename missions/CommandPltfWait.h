#pragma once
// Mission element "Wait": keeps the mission on itself for a time counted in
// control cycles ("Type" "Time", "Seconds"), or for ever ("Conditional":
// the condition is kept but nothing evaluates it). Threads as CommandPltf.

#include "missions/CommandPltf.h"

#include <string>

namespace Zorvan::ProgramsPltf {

class CommandPltfWait : public CommandPltf {
public:
    // Waits of more seconds than this (either sign), or not finite, are refused.
    static constexpr double MaxSeconds = 1e9;

    CommandPltfWait();
    explicit CommandPltfWait(int durationMs);

    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() const override;

    long m_Duration = 0; // ms
    long m_Elapsed = 0; // ms
    int m_WaitType = 0; // 0 timed, 1 conditional
    std::string m_Condition;

protected:
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
};

} // namespace Zorvan::ProgramsPltf
