#pragma once
// The robot file's bus section, read alike by the hardware protocols on the
// configuration reader (config/ConfigFile.h): every failure writes
// "<prefix>: <text>" and is a serious one with its numbered reason (61 to
// 69, "Robot ini file not complete" and the like).
//
// Threads: [setup] only.

#include "config/ConfigFile.h"

#include <functional>
#include <string>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace Zorvan::Hardware {

// Loads a robot file into the reader. A missing file ("61 Robot ini file
// not found") or one that is no XML ("62 Robot ini file not valid") is a
// serious failure, logged at the reader's level as "<prefix>: File <path>
// not available!" or "<prefix>: could not read ini correctly: <path>";
// false then.
bool LoadRobotFile(const std::string& path, Configuration::ConfigFile& file);

// "Robot" and its "BusConfiguration"; null after a failure (reasons 63,
// 64), robot null when "Robot" is missing.
const tinyxml2::XMLElement* FindBusConfiguration(const tinyxml2::XMLDocument& document,
                                                 const Configuration::ConfigFile& file,
                                                 const tinyxml2::XMLElement*& robot);
// "NrOfJoints" of the bus section's "Joints" (0 to 6, the robot state's
// joint slots); -1 after a failure (reasons 66, 67).
int ReadJointCount(const tinyxml2::XMLElement& bus, const Configuration::ConfigFile& file);

// Reports a failure of a joint's definition: the text (without prefix) and
// its reason. The protocol puts what it read so far in place, then fails
// through its reader.
using JointFailure = std::function<void(const std::string& text, const char* reason)>;
// "Joint<j>" of the bus section and its "ID" (0 to 2044); null after handing
// the failure (reasons 68, 69) to `failure`.
const tinyxml2::XMLElement* FindJoint(const tinyxml2::XMLElement& bus, int j, int& id, const JointFailure& failure);

} // namespace Zorvan::Hardware
