#pragma once
// Reading and writing the robot-file elements that the gantry, SCARA,
// separate-joints and five-joint kinematics share: the file itself and its
// root "Robot", required elements, SoftwareMinMax, UnrefMinMaxIgnore and
// ManufacturerJointConfig. Every failure writes "<class>: <text>" at the
// class's level and hands its numbered reason to the serious-fail state; a
// reading failure never throws. Set-up work only.

#include "core/Log.h"
#include "kinematics/RobotKinematic.h"

#include <tinyxml2.h>

#include <array>
#include <string>

namespace Zorvan::Kinematic {

class RobotFileSections {
public:
    // prefix names the class in every line ("RobotKinematicSCARALRRR").
    RobotFileSections(const char* prefix, Logging::LogLevel level);

    // Logs "<prefix>: <text>" at level and switches to serious fail with the
    // reason. Returns false.
    bool Fail(Logging::LogLevel level, const std::string& text, const char* reason) const;
    bool Fail(const std::string& text, const char* reason) const { return Fail(m_Level, text, reason); }

    // Loads the file and returns its root "Robot", or null after the report:
    // "could not find robot ini file: <path>" (51; notFoundPrefix replaces
    // the class name in this one line when given), "could not read robot ini
    // file correctly: <path>" (52), "line Robot not found in robot ini file!"
    // (53). Without goOnWhenMissing a missing file ends there after 51; with
    // it the load is still tried, which reports 52 and 53 as well.
    const tinyxml2::XMLElement* Open(const std::string& path, bool goOnWhenMissing = false,
                                     const char* notFoundPrefix = nullptr);

    // The named child, or null after "line <name> not found in robot ini
    // file!" with the reason.
    const tinyxml2::XMLElement* Require(const tinyxml2::XMLElement& parent, const char* name, const char* reason,
                                        Logging::LogLevel level) const;
    const tinyxml2::XMLElement* Require(const tinyxml2::XMLElement& parent, const char* name,
                                        const char* reason) const
    {
        return Require(parent, name, reason, m_Level);
    }

    // zOffset, A<n>Offset and A<n>Dir of the first count joints into the
    // kinematic. A direction of 0 (every conversion back to the user format
    // divides by it) is refused with "58 Robot Ini not valid": false.
    bool ReadJointConfig(const tinyxml2::XMLElement& config, RobotKinematic& kinematic, int count) const;

private:
    const char* m_Prefix;
    Logging::LogLevel m_Level;
    tinyxml2::XMLDocument m_Document;
};

// A<n>Min / A<n>Max of the first count joints (user format); absent or
// unreadable ones keep their values.
void ReadJointLimits(const tinyxml2::XMLElement& minMax, JointLimits& limits, int count);
// UnrefMinMaxIgnore A1.. of the first count joints; when the element is
// missing only the warning all these classes share.
void ReadUnrefMinMaxIgnore(const tinyxml2::XMLElement& robot, std::array<bool, 9>& flags, int count);
// A<n>Min / A<n>Max of the first count joints set (or created) as floats;
// other attributes stay.
void WriteJointLimits(tinyxml2::XMLElement& minMax, const JointLimits& limits, int count);
// Text of three numbers separated by blanks ("1 0 0"); components that do
// not scan keep their values.
void ScanVector(const tinyxml2::XMLElement& element, const char* name, DataTypes::Vector3& vector);

// Loads the robot file, lets the kinematic write its part back
// (UpdateConfigurationFile) and replaces the file through a temporary file
// in the same folder, so that it is never left half-written. False with the
// reason in error when the file cannot be read or written.
bool UpdateRobotFile(RobotKinematic& kinematic, const std::string& path, std::string& error);

} // namespace Zorvan::Kinematic
