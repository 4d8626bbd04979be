#pragma once
// Reading the class attributes of a tool file's INTERFACE element, shared by
// the gripper classes, and the digital-output channel numbering. Set-up work.

#include <initializer_list>
#include <string>

namespace tinyxml2 {
class XMLElement;
}

namespace Zorvan::Kinematic::Tool {

// Highest digital output of the robot state.
constexpr int kLastOutput = 63;

// Logs errorLine at ERROR and throws ToolConfigurationException "wrong
// gripper protocol" unless protocol is one of the keywords.
void RequireProtocol(const std::string& protocol, std::initializer_list<const char*> keywords, const char* errorLine);

// A missing or unreadable attribute logs missingLine at ERROR and leaves
// value as it was; nothing is thrown.
void ReadIntParameter(const tinyxml2::XMLElement& interface, const char* name, const char* missingLine, int& value);
void ReadFloatParameter(const tinyxml2::XMLElement& interface, const char* name, const char* missingLine, float& value);

// Tool files count outputs from 1: channel n addresses output n - 1, and
// channel 0 output 0 as well. A negative channel, or one past the last
// output, addresses nothing (-1).
int OutputOfChannel(int channel);

// A channel attribute as an output index; -1 (with missingLine logged) when
// missing or unreadable.
int ReadChannel(const tinyxml2::XMLElement& interface, const char* name, const char* missingLine);

} // namespace Zorvan::Kinematic::Tool
