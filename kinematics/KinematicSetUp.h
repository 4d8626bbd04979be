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
    // The child element, or nullptr after "<prefix>: line <name> not found
    // in robot ini file!" and the reason.
    const tinyxml2::XMLElement* Require(const tinyxml2::XMLElement& parent, const char* name, const char* reason);
    // FATAL "<prefix>: <text>" and the serious fail with reason.
    void Fail(const std::string& text, const char* reason) const;

private:
    std::string m_Prefix;
    bool m_QuoteNames;
    tinyxml2::XMLDocument m_Document;
};

// A<n>Min / A<n>Max of the first `joints` slots (user format); a missing
// attribute keeps its value.
void ReadJointLimits(const tinyxml2::XMLElement& softwareMinMax, int joints, JointLimits& limits);
// A1 .. A<joints> of the optional UnrefMinMaxIgnore below robot; when it is
// missing only the WARN line every non-arm kinematic writes.
void ReadUnrefMinMaxIgnore(const tinyxml2::XMLElement& robot, int joints, std::array<bool, 9>& flags);

// Init lines of the gantry-style kinematics: one per robot joint (limits
// as read, velocity, acceleration, offset, direction) and one per external
// joint present.
void LogJointLines(const RobotKinematic& k);

// "Fourth Axis is available" or "Fourth Axis is NOT available"; the
// kinematic can set the orientation only with the fourth axis.
void LogFourthAxis(RobotKinematic& k, bool fourthAxis);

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
