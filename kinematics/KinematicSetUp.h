#pragma once
// Set-up shared by the kinematics whose robot files differ from the arms'
// layout (the deltas, the cylindrical machine, the numeric six-axis):
// step-by-step robot-file reading in which every required element is
// fetched with its FATAL line and numbered serious-fail reason (the caller
// stops at the first failure and keeps what it read before), their Init
// log lines and constructor defaults, and the commit of a forward result.
// Everything here is set-up work (allocates, logs) except CommitForward.

#include "kinematics/RobotKinematic.h"

#include <tinyxml2.h>

#include <functional>
#include <string>

namespace Zorvan::Kinematic {

class RobotFileReader {
public:
    // prefix: the class's log prefix ("RobotKinematicDeltaLinear").
    // quoteNames: missing-element lines name the element in single quotes.
    explicit RobotFileReader(const char* prefix, bool quoteNames = false);

    // Loads the file and returns its root "Robot"; nullptr after the FATAL
    // line and serious fail when the path is no regular file ("51 Robot Ini
    // not found"), the XML does not load (notLoadable) or the root is not
    // "Robot" ("53 Robot Ini not complete").
    const tinyxml2::XMLElement* Open(const std::string& path, const char* notLoadable);
    // Open, then the root's "Kinematic" ("54 Robot Ini not complete"):
    // nullptr after the first failure; robot is set when the root was found.
    const tinyxml2::XMLElement* OpenKinematic(const std::string& path, const char* notLoadable,
                                              const tinyxml2::XMLElement*& robot);
    // The child element, or nullptr after "<prefix>: line <name> not found
    // in robot ini file!" and the reason.
    const tinyxml2::XMLElement* Require(const tinyxml2::XMLElement& parent, const char* name, const char* reason);
    // The required SoftwareMinMax (A<n>Min / A<n>Max of the first `joints`
    // slots, user format, into m_MinMax) and the optional UnrefMinMaxIgnore
    // (A1 .. A<joints>; when missing only the WARN line every non-arm
    // kinematic writes). False after the FATAL line and reason of a missing
    // SoftwareMinMax, whose line names missingPrefix when given.
    bool ReadLimits(RobotKinematic& k, const tinyxml2::XMLElement& robot, int joints, const char* reason,
                    const char* missingPrefix = nullptr);
    // FATAL "<prefix>: <text>" and the serious fail with reason.
    void Fail(const std::string& text, const char* reason) const;

private:
    std::string m_Prefix;
    bool m_QuoteNames;
    tinyxml2::XMLDocument m_Document;
};

// The Kinematic's FourthAxis, read only when present; true sets the joint
// count to jointsWithFourth.
void ReadFourthAxis(const tinyxml2::XMLElement& kinematic, bool& fourthAxis, int& joints, int jointsWithFourth);

// Init of the parallel and cylindrical kinematics: the base's Init, a blank
// line, "<label> <name> / <type>  - Kinematic Data: ", the start pose
// (DownwardStartPose), read(); with fourthAxis "Fourth Axis is available"
// or "... is NOT available" (the orientation can be set only with it); one
// line per robot joint (limits as read, velocity, acceleration, offset,
// direction) and per external joint; the limits to internal format;
// prepare() (its exception leaves Init); a closing blank line.
void InitParallel(RobotKinematic& k, const char* label, const std::string& robotName, const std::string& robotType,
                  const std::string& robotFile, int velocitySetting, const std::function<void()>& read,
                  const bool* fourthAxis, const std::function<void()>& prepare);

// Constructor defaults of the parallel and cylindrical kinematics: type
// name, joint count, velocity, acceleration and acceleration increment 100
// for all nine slots, AccLin 1000 and AccLinInc 2000.
void SetUpParallelDefaults(RobotKinematic& k, const char* kinematicType, int joints);
// The deltas' constructor limits: A1 and A2 [-5, 500], A3 [-5, 300], A4
// and E1..E3 [-179.5, 179.5].
void SetDeltaLimits(RobotKinematic& k);
// Tool pointing down at (0, 0, 300): rotation diag(-1, 1, -1). The TCP
// pose these kinematics start Init with.
DataTypes::Matrix44 DownwardStartPose();

// Tick. Commits a forward result: the robot's own joints (the first
// m_NumRobotJoints) and E1..E3 of the internal joints, and the TCP pose.
void CommitForward(RobotKinematic& k, const JointArray& internal, const DataTypes::Matrix44& tcp);

} // namespace Zorvan::Kinematic
