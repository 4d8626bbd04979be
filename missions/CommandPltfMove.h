#pragma once
// Mission elements "Forward", "Lateral" and "Rotate": drive open-loop by a
// distance along the platform's x or y axis, or turn on the spot by an
// angle, at a constant velocity (percent of the platform's maximum along
// that axis, scaled by the override), measuring the progress on the
// odometry pose; the command writes only its own velocity component and
// zeroes it in its finishing cycle. A velocity, distance or angle that is
// no finite number refuses the command (and so its mission) at load. The platform kinematic limits and
// smooths what it receives, so the platform coasts a little after the end.
// Threads as CommandPltf.

#include "core/Pose.h"
#include "missions/CommandPltf.h"

#include <string>

namespace Zorvan::ProgramsPltf {

// The straight drives: the texts and the velocity component tell them apart.
class CommandPltfStraight : public CommandPltf {
public:
    struct Texts {
        const char* command; // "Forward", "Lateral"
        const char* missing[4]; // "Nr", "Type", "Velocity", "Distance"
        const char* timeEcho; // number, distance, velocity
        const char* odometryEcho; // number, distance; null: none
        const char* invalidType;
        const char* readError;
        const char* doneLine; // the pose's coordinate of the axis
    };

    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() const override;

    float m_Duration = 0; // ms, stays 0
    float m_Velocity = 0; // percent of the axis' maximum
    float m_Distance = 0; // m
    float m_Travelled = 0; // m
    DataTypes::Vector3 m_StartPosition;

protected:
    CommandPltfStraight(const char* name, int component, const Texts& texts);
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;

private:
    int m_Component; // 0 forward, 1 lateral
    const Texts& m_Texts;
};

class CommandPltfForward : public CommandPltfStraight {
public:
    CommandPltfForward();
};

class CommandPltfLateral : public CommandPltfStraight {
public:
    CommandPltfLateral();
};

class CommandPltfRotate : public CommandPltf {
public:
    CommandPltfRotate();

    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    std::string ToString() const override;

    float m_Duration = 0; // ms; angle / velocity for "Time"
    float m_Velocity = 0; // percent of the maximum rotation velocity
    float m_Angle = 0; // degrees
    float m_Turned = 0; // degrees
    float m_StartHeading = 0; // degrees

protected:
    void ReadXMLSpecific(tinyxml2::XMLElement* element, bool quiet) override;
};

} // namespace Zorvan::ProgramsPltf
