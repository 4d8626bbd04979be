#pragma once
// The project file's sections, each read by one function in the order
// ProjectManager::ReadLocked calls them (ProjectReader.cpp). The readers are
// split by what they configure:
//   ProjectReadRobot.cpp        Robot, Program, VirtualBox, MobilePlatform,
//                               ExternalAxis, DIOModule, Referencing
//   ProjectReadIO.cpp           DOut, DIn, PLCInterface, PLCTrigger,
//                               OperationModes
//   ProjectReadEnvironment.cpp  Info, Cameras, Environment, Apps,
//                               PositionInterface, Logging
// Only the project library includes this header.

#include "config/ConfigFile.h"
#include "config/StateSingleton.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/Vector3.h"
#include "project/ProjectManager.h"
#include "project/ProjectRobotLink.h"

#include <tinyxml2.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string>

namespace Zorvan::Cloud {
class MqttClient;
}

namespace Zorvan::ProjectRead {

using Logging::LogLevel;
using tinyxml2::XMLElement;

inline Log& Logger() { return *Log::instance(); }

inline const char* Text(const XMLElement& element, const char* name) { return element.Attribute(name); }

// A channel number as "%d" reads it: optional blanks and sign, then decimal
// digits, the rest ignored; a text that does not begin with a number reads
// 0. Very long numbers saturate, so they stay out of range.
inline long LeadingNumber(const char* text)
{
    if (text == nullptr)
        return -1;
    errno = 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    if (end == text)
        return 0;
    return value;
}

// "Number" of a DIn, DOut or GlobalSignals element: the channel, or -1 when
// absent or outside 0..count-1.
inline int Channel(const XMLElement& element, int count)
{
    const char* text = Text(element, "Number");
    if (text == nullptr)
        return -1;
    const long channel = LeadingNumber(text);
    return channel >= 0 && channel < count ? static_cast<int>(channel) : -1;
}

inline bool ComparedTrue(const char* text) { return text != nullptr && StringUtils::ToLower(text) == "true"; }

inline void SetBit(std::uint64_t& mask, int bit, bool on)
{
    const std::uint64_t flag = std::uint64_t{1} << bit;
    mask = on ? (mask | flag) : (mask & ~flag);
}

// What the Robot element gives the later steps.
struct RobotElement {
    const XMLElement* element = nullptr;
    const char* name = nullptr;
    std::string type;
    bool typeAccepted = false;
};

// The VirtualBox element.
struct VirtualBox {
    bool active = false;
    DataTypes::Vector3 min{};
    DataTypes::Vector3 max{};
};

// Info: the robot name and the author the clients show.
void ReadInfo(const XMLElement& root, ProjectManager::Settings& s);

// Robot: name, type, home position and offsets; 0, or the failure's code.
int ReadRobot(const XMLElement& root, const Configuration::ConfigFile& reasons, ProjectRobotLink& master,
              ProjectManager::Settings& s, StateSingleton& state, RobotElement& robot);

// Program: the motion and logic programs, override, repeat, default state.
void ReadProgram(const XMLElement& root, ProjectRobotLink& robot, ProjectManager::Settings& s);

// VirtualBox, applied after the robot's Init.
void ReadVirtualBox(const XMLElement& root, VirtualBox& box);

// The robot file (a refused type names no file, like a missing one), then
// the Robot element's tool and the virtual box.
void ApplyRobot(const RobotElement& element, const VirtualBox& box, const Configuration::ConfigFile& reasons,
                ProjectRobotLink& robot);

// MobilePlatform; 0, or the failure's code.
int ReadMobilePlatform(const XMLElement& root, const Configuration::ConfigFile& reasons, ProjectRobotLink& robot,
                       ProjectManager::Settings& s);

// ExternalAxis elements; 0, or the failure's code.
int ReadExternalAxes(const XMLElement& root, const Configuration::ConfigFile& reasons, ProjectRobotLink& robot);

// DIOModule elements.
void ReadDIOModules(const XMLElement& root, ProjectRobotLink& robot);

// Referencing.
void ReadReferencing(const XMLElement& root, ProjectRobotLink& robot);

// DOut elements: names, reset and error states, visibility.
void ReadOutputs(const XMLElement& root, ProjectRobotLink& robot, ProjectManager::Settings& s);

// DIn elements: names and visibility.
void ReadInputs(const XMLElement& root, ProjectManager::Settings& s);

// PLCInterface with its In, Out, RefSequence, RefEvents and RefPositions
// lines; 0, or the failure's code (a referencing sequence that names a
// joint twice or one beyond the robot's axes).
int ReadPLCInterface(const XMLElement& root, const Configuration::ConfigFile& reasons, ProjectRobotLink& robot,
                     StateSingleton& state);

// PLCTrigger elements, then the list as loaded.
void ReadPLCTriggers(const XMLElement& root, ProjectRobotLink& robot);

// OperationModes.
void ReadOperationModes(const XMLElement& root, StateSingleton& state);

// The PLC interface settings as read.
void LogPLCInterface(const StateSingleton& state);

// Cameras.
void ReadCameras(const XMLElement& root);

// Environment: GlobalSignals elements.
void ReadGlobalSignals(const XMLElement& environment, ProjectManager::Settings& s);

// Environment: InteractionElements.
void ReadInteractionElements(const XMLElement& environment, ProjectManager::Settings& s);

// Environment: the viewport Camera.
void ReadViewportCamera(const XMLElement& environment, ProjectManager::Settings& s);

// Environment: GroundPlate.
void ReadGroundPlate(const XMLElement& environment, ProjectManager::Settings& s);

// Environment: ModbusServer, handed to the server through its hook.
void ReadModbusServer(const XMLElement& environment, const ProjectManager::ModbusConfigureHook& modbusConfigure,
                      ProjectManager::Settings& s);

// Environment: the Cloud link. The credentials stay encrypted and out of the log.
void ReadCloud(const XMLElement& environment, Cloud::MqttClient* cloud);

// Apps.
void ReadApps(const XMLElement& root, ProjectManager::Settings& s);

// PositionInterface.
void ReadPositionInterface(const XMLElement& root, ProjectManager::Settings& s);

// Environment: JoypadCore, after the output names its conveyor buttons use.
void ReadJoypad(const XMLElement& environment, const ProjectManager::JoystickConfigHook& joystickConfigure,
                const ProjectManager::ConveyorOutputsHook& conveyorOutputs, const ProjectManager::Settings& s);

// Logging: the log files' line limit.
void ReadLogging(const XMLElement& root);

} // namespace Zorvan::ProjectRead
