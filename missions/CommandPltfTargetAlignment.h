#pragma once
// Mission element "TargetAlignment": brings the platform precisely in front
// of the V target marker. The marker is fitted to every new scan near the
// pose where it is expected; the filtered difference of expected and
// measured pose is driven below 0.02 m and 2 degrees at constant small
// speeds, and the measured pose (with the marker's known pose in the map,
// when given) goes to the navigation hub for a loop closure on the mission
// worker. Collision avoidance is off while it aligns, since the platform
// comes close to the marker; the interpreter switches it on again when the
// mission stops, pauses or is deleted meanwhile.
//
// A silent scanner never lets the platform drive on blind: 0.5 s without a
// new scan zeroes the set-points, 2 s stop the mission (reason 11).
//
// Threads as CommandPltf: ReadXMLSpecific [setup]; Interpolate [tick].

#include "core/Clock.h"
#include "core/FilterAverage.h"
#include "core/Pose.h"
#include "missions/CommandPltf.h"
#include "navigation/TargetDetection.h"

#include <chrono>
#include <string>
#include <vector>

namespace Zorvan::ProgramsPltf {

class CommandPltfTargetAlignment : public CommandPltf {
public:
    static constexpr int kHoldAfterMs = 500; // without a new scan: set-points 0
    static constexpr int kStopAfterMs = 2000; // without a new scan: mission stopped

    CommandPltfTargetAlignment();
    // Alignment to a marker expected at targetOffset (the station run); the
    // speeds are the element's defaults.
    explicit CommandPltfTargetAlignment(DataTypes::Pose targetOffset);

    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() const override;

    Navigation::TargetDetection m_Detection;
    DataTypes::Pose m_TargetOffset; // expected marker pose, platform frame
    DataTypes::Pose m_KnownPose; // the marker in the map
    bool m_HasKnownPose = false;
    std::vector<DataTypes::Vector3> m_Scan;
    WallTime m_ScanTime;
    DataTypes::Pose m_MeasuredPose;
    int m_FilterSize = 25;
    DataTypes::FilterAverage m_FilterX{25};
    DataTypes::FilterAverage m_FilterY{25};
    DataTypes::FilterAverage m_FilterHeading{25};
    float m_VelForward = 0.1f; // percent of the maximum forward velocity
    float m_VelLateral = 0.1f;
    float m_VelRotational = 0.1f;
    int m_SinceScanMs = 0; // control time since the last new scan

protected:
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;

private:
    // Collision avoidance on again and the mission stopped (reason 11).
    int Abort(const char* line);
};

} // namespace Zorvan::ProgramsPltf
