// Reading the project file at start-up: the robot master, the state
// object's project settings, the hubs and front ends, and the settings the
// manager keeps. The steps run in the order the later ones rely on (the
// robot file before the tool, the output names before the gamepad's
// conveyor outputs); a failure ends reading and keeps what came before.

#include "project/ProjectManager.h"

#include "config/ConfigFile.h"
#include "config/StateSingleton.h"
#include "core/ExternalAxis.h"
#include "core/FileLogWriter.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/Vector3.h"
#include "core/XmlUtils.h"
#include "kinematics/RobotKinematic.h"
#include "project/ProjectPaths.h"
#include "robot/DOutTargetState.h"
#include "robot/PLCTrigger.h"
#include "robot/RobotMaster.h"
#include "vision/CameraManager.h"
#include "vision/MqttClient.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <utility>

namespace Zorvan {

using Logging::LogLevel;
using tinyxml2::XMLElement;

namespace {

Log& Logger() { return *Log::instance(); }

const char* Text(const XMLElement& element, const char* name) { return element.Attribute(name); }

// A channel number as "%d" reads it: optional blanks and sign, then decimal
// digits, the rest ignored; a text that does not begin with a number reads
// 0. Very long numbers saturate, so they stay out of range.
long LeadingNumber(const char* text)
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
int Channel(const XMLElement& element, int count)
{
    const char* text = Text(element, "Number");
    if (text == nullptr)
        return -1;
    const long channel = LeadingNumber(text);
    return channel >= 0 && channel < count ? static_cast<int>(channel) : -1;
}

bool ComparedTrue(const char* text) { return text != nullptr && StringUtils::ToLower(text) == "true"; }

// The nine home-position values: as many numbers as lead the text, the
// rest 0.
int ParseHomePosition(const char* text, std::array<double, 9>& values)
{
    values.fill(0.0);
    int count = 0;
    const char* p = text;
    while (count < 9) {
        while (*p != '\0' && std::isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (*p == '\0')
            break;
        const char* end = p;
        while (*end != '\0' && !std::isspace(static_cast<unsigned char>(*end)))
            ++end;
        double value = 0.0;
        if (!XmlUtils::ParseDouble(std::string(p, end).c_str(), value))
            break;
        values[static_cast<std::size_t>(count++)] = value;
        p = end;
    }
    return count;
}

void SetBit(std::uint64_t& mask, int bit, bool on)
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
void ReadInfo(const XMLElement& root, ProjectManager::Settings& s)
{
    if (const XMLElement* info = root.FirstChildElement("Info")) {
        if (const char* name = Text(*info, "Name"))
            s.m_InfoRobotName = name;
        if (const char* author = Text(*info, "Author"))
            s.m_ConfigAuthor = author;
    }
}

// Robot: name, type, home position and offsets; 0, or the failure's code.
int ReadRobot(const XMLElement& root, const Configuration::ConfigFile& reasons, RobotMaster& master,
              ProjectManager::Settings& s, StateSingleton& state, RobotElement& robot)
{
    robot.element = root.FirstChildElement("Robot");
    if (robot.element == nullptr) {
        reasons.Fail("Line \"Robot\" not found in project file!", "7 .prj file not complete");
        return 4;
    }
    robot.name = Text(*robot.element, "Name");
    if (robot.name == nullptr) {
        reasons.Fail("Attribute \"Name\" not found in line Robot of project file!", "8 .prj file not complete");
        return 5;
    }
    const char* robotTypeText = Text(*robot.element, "Type");
    if (robotTypeText == nullptr) {
        reasons.Fail("Attribute \"Type\" not found in line Robot of project file!", "9 .prj file not complete");
        return 6;
    }
    const std::string typeText = ProjectPaths::WithSlashes(robotTypeText);
    robot.typeAccepted = ProjectPaths::DataName(typeText, "Robots", "robot type", robot.type);
    if (!robot.typeAccepted || robot.type.empty())
        robot.type = typeText;

    if (const char* homepos = Text(*robot.element, "Homepos")) {
        std::array<double, 9> home{};
        const int count = ParseHomePosition(homepos, home);
        master.SetHomePos(home);
        Logger().addInternal(LogLevel::INFO,
                             "Project: Read %d home position values: %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f %.2f",
                             count, home[0], home[1], home[2], home[3], home[4], home[5], home[6], home[7], home[8]);
    }
    const std::pair<const char*, std::size_t> offsets[] = {{"OffsetX", 0},  {"OffsetY", 1},  {"OffsetZ", 2},
                                                           {"OffsetRX", 5}, {"OffsetRY", 4}, {"OffsetRZ", 3}};
    for (const auto& [name, index] : offsets)
        s.m_RobotOffset[index] = XmlUtils::QueryDouble(*robot.element, name, s.m_RobotOffset[index]);

    state.m_RobotName = robot.name;
    state.m_RobotType = robot.type;
    Log::addSeparatorInfo("ROBOT TYPE");
    Logger().addInternal(LogLevel::INFO, "Project: Robot name: %s, robot type: %s", robot.name, robot.type.c_str());
    return 0;
}

// Program: the motion and logic programs, override, repeat, default state.
void ReadProgram(const XMLElement& root, RobotMaster& robot, ProjectManager::Settings& s)
{
    if (const XMLElement* program = root.FirstChildElement("Program")) {
        if (const char* text = Text(*program, "File"))
            ProjectPaths::DataName(ProjectPaths::WithSlashes(text), "Programs", "program file", s.m_ProgramFile);
        else
            Logger().addInternal(LogLevel::WARN,
                                 "Project: Attribute \"File\" not found in line Program of project file!");
        float override = -1.0f;
        if (const char* text = Text(*program, "Override"))
            XmlUtils::ParseFloat(text, override);
        if (override > -1.0f)
            s.m_Override = std::clamp(override, 0.0f, 100.0f);
        else
            Logger().addInternal(LogLevel::WARN,
                                 "Project: Attribute \"Override\" not found in line Program of project file!");
        s.m_Repeat = XmlUtils::QueryBool(*program, "Repeat", false);
        robot.SetProgramDefaultState(XmlUtils::QueryInt(*program, "DefaultState", 0) != 0 ? 1 : 0);
        Logger().addInternal(LogLevel::INFO,
                             s.m_Repeat ? "Project: Program: '%s', override %.1lf%%, mode: repeat"
                                        : "Project: Program: '%s', override %.1lf%%, mode: run once",
                             s.m_ProgramFile.c_str(), static_cast<double>(s.m_Override));
        if (const char* text = Text(*program, "FileLogic"))
            ProjectPaths::DataName(ProjectPaths::WithSlashes(text), "Programs", "logic program file", s.m_FileLogic);
        else
            Logger().addInternal(LogLevel::WARN,
                                 "Project: Attribute \"FileLogic\" not found in line Program of project file!");
        Logger().addInternal(LogLevel::INFO, "Project: Logic program: '%s'", s.m_FileLogic.c_str());
        Log::addInfo("");
    } else {
        Logger().addInternal(LogLevel::WARN, "Project: Line \"Program\" not found in project file!");
    }
}

// VirtualBox, applied after the robot's Init.
void ReadVirtualBox(const XMLElement& root, VirtualBox& box)
{
    if (const XMLElement* e = root.FirstChildElement("VirtualBox")) {
        box.min = {XmlUtils::QueryFloat(*e, "xMin", 0.0f), XmlUtils::QueryFloat(*e, "yMin", 0.0f),
                   XmlUtils::QueryFloat(*e, "zMin", 0.0f)};
        box.max = {XmlUtils::QueryFloat(*e, "xMax", 0.0f), XmlUtils::QueryFloat(*e, "yMax", 0.0f),
                   XmlUtils::QueryFloat(*e, "zMax", 0.0f)};
        box.active = ComparedTrue(Text(*e, "active"));
    }
}

// The robot file (a refused type names no file, like a missing one), then
// the Robot element's tool and the virtual box.
void ApplyRobot(const RobotElement& element, const VirtualBox& box, const Configuration::ConfigFile& reasons,
                RobotMaster& robot)
{
    const std::string robotFile = element.typeAccepted
        ? element.type + "/" + StringUtils::SplitGetLast(element.type, "/") + ".xml"
        : std::string();
    robot.Init(element.name, element.type, robotFile);

    // The tool.
    if (const char* tool = Text(*element.element, "Tool")) {
        std::string toolName;
        if (ProjectPaths::DataName(ProjectPaths::WithSlashes(tool), "Tools", "tool file", toolName))
            robot.SetTool(toolName);
        else
            reasons.FailLogged("file does not exist");
    } else {
        Logger().addInternal(LogLevel::WARN, "Project: No Tool found in project file");
    }

    // The virtual box.
    robot.SetVirtualBox(box.active, box.min, box.max);
}

// MobilePlatform; 0, or the failure's code.
int ReadMobilePlatform(const XMLElement& root, const Configuration::ConfigFile& reasons, RobotMaster& robot,
                       ProjectManager::Settings& s)
{
    if (const XMLElement* platform = root.FirstChildElement("MobilePlatform")) {
        const char* type = Text(*platform, "Type");
        if (type == nullptr) {
            reasons.Fail("Attribute \"Type\" not found in line \"MobilePlatform\" of project file!",
                         "10 .prj file not complete");
            return 6;
        }
        const char* fileText = Text(*platform, "File");
        if (fileText == nullptr) {
            reasons.Fail("Attribute \"File\" not found in line \"MobilePlatform\" of project file!",
                         "10 .prj file not complete");
            return 6;
        }
        std::string platformFile;
        const bool fileAccepted = ProjectPaths::DataName(ProjectPaths::WithSlashes(fileText), "MobilePlatforms",
                                                         "platform file", platformFile);
        std::string map;
        if (const char* text = Text(*platform, "Map"))
            ProjectPaths::DataName(ProjectPaths::WithSlashes(text), "Maps", "map", map);
        else
            Logger().addInternal(LogLevel::ERROR,
                                 "Project: Attribute \"Map\" not found in line \"MobilePlatform\" of "
                                 "project file. Starting without map.");
        if (const char* text = Text(*platform, "Mission"))
            ProjectPaths::DataName(ProjectPaths::WithSlashes(text), "Missions", "mission", s.m_MissionFile);
        else
            Logger().addInternal(LogLevel::ERROR,
                                 "Project: Attribute \"Mission\" not found in line \"MobilePlatform\" "
                                 "of project file. Starting without mission.");
        s.m_MissionRepeat = XmlUtils::QueryBool(*platform, "Repeat", s.m_MissionRepeat);
        // A refused platform file is like a missing one: no platform.
        if (fileAccepted)
            robot.SetMobilePlatform(ProjectPaths::WithSlashes(type), platformFile, map, s.m_MissionFile,
                                    s.m_MissionRepeat);
        Log::addInfo("");
    } else {
        Logger().addInternal(LogLevel::INFO, "Project: No MobilePlatform found in project file!");
    }
    return 0;
}

// ExternalAxis elements; 0, or the failure's code.
int ReadExternalAxes(const XMLElement& root, const Configuration::ConfigFile& reasons, RobotMaster& robot)
{
    const XMLElement* axisElement = root.FirstChildElement("ExternalAxis");
    if (axisElement == nullptr)
        Logger().addInternal(LogLevel::INFO, "Project: No external axis found in project file!");
    for (; axisElement != nullptr; axisElement = axisElement->NextSiblingElement("ExternalAxis")) {
        const char* type = Text(*axisElement, "Type");
        if (type == nullptr) {
            reasons.Fail("Attribute \"Type\" not found in line \"ExternalAxis\" of project file!",
                         "10 .prj file not complete");
            return 6;
        }
        using Hardware::ExternalAxis;
        ExternalAxis axis;
        const XMLElement& e = *axisElement;
        axis.m_Type = ProjectPaths::WithSlashes(type);
        if (const char* name = Text(e, "Name")) {
            axis.m_HasName = true;
            axis.m_Name = name;
        }
        axis.m_Kinematic = ExternalAxis::KinematicFromString(XmlUtils::QueryString(e, "Kinematic", ""));
        axis.m_Number = XmlUtils::QueryInt(e, "Number", 0);
        axis.m_CanId = XmlUtils::QueryInt(e, "ID", 0);
        axis.m_MotionMode = ExternalAxis::MotionModeFromString(XmlUtils::QueryString(e, "MotionMode", ""));
        axis.m_GearScale = XmlUtils::QueryDouble(e, "GearScale", 0.0);
        axis.m_Min = XmlUtils::QueryDouble(e, "Min", -1000.0);
        axis.m_Max = XmlUtils::QueryDouble(e, "Max", 1000.0);
        axis.m_VelMax = XmlUtils::QueryDouble(e, "VelMax", 0.0);
        axis.m_Acc = XmlUtils::QueryDouble(e, "Acc", 0.0);
        axis.m_AccInc = XmlUtils::QueryDouble(e, "AccInc", 0.0);
        axis.m_DirectionAngleToY = XmlUtils::QueryInt(e, "DirectionAngleToY", 0);
        axis.m_Lz0 = XmlUtils::QueryDouble(e, "lz0", 0.0);
        axis.m_Dir = XmlUtils::QueryDouble(e, "Dir", 1.0);
        axis.m_Offset = XmlUtils::QueryDouble(e, "Offset", 0.0);
        axis.m_TempScale = XmlUtils::QueryFloat(e, "TempScale", 0.3125f);
        axis.m_TempZero = XmlUtils::QueryFloat(e, "TempZero", -25.6f);
        axis.m_CurrentScale = XmlUtils::QueryFloat(e, "CurrentScale", 1.0f);
        axis.m_CurrentZero = XmlUtils::QueryFloat(e, "CurrentZero", 0.0f);
        if (const char* controller = Text(e, "ControllerType"))
            axis.m_ControllerType = ExternalAxis::ControllerTypeFromString(controller);
        else
            axis.DetectControllerType();
        robot.SetExternalAxis(axis);
    }
    Log::addInfo("");
    Log::addInfo("");
    return 0;
}

// DIOModule elements.
void ReadDIOModules(const XMLElement& root, RobotMaster& robot)
{
    std::vector<RobotMaster::DIOModuleConfiguration> modules;
    const XMLElement* moduleElement = root.FirstChildElement("DIOModule");
    if (moduleElement == nullptr)
        Logger().addInternal(LogLevel::WARN, "Project: Line \"DIOModule\" not found in project file!");
    for (; moduleElement != nullptr; moduleElement = moduleElement->NextSiblingElement("DIOModule")) {
        const int id = QueryIntAttribOrDefault(moduleElement, "ID", -1);
        if (id < 0) {
            Logger().addInternal(LogLevel::ERROR, "Project: CAN ID not found in DIOModule tag!");
            continue;
        }
        RobotMaster::DIOModuleConfiguration module;
        module.id = Hardware::CanId(static_cast<std::uint32_t>(id));
        module.inputs = QueryIntAttribOrDefault(moduleElement, "Inputs", -1);
        module.outputs = QueryIntAttribOrDefault(moduleElement, "Outputs", -1);
        modules.push_back(module);
    }
    robot.SetDIOModules(modules);
}

// DOut elements: names, reset and error states, visibility.
void ReadOutputs(const XMLElement& root, RobotMaster& robot, ProjectManager::Settings& s)
{
    for (const XMLElement* e = root.FirstChildElement("DOut"); e != nullptr; e = e->NextSiblingElement("DOut")) {
        const int n = Channel(*e, ProjectManager::DigitalChannelCount);
        if (n < 0)
            continue;
        const std::size_t k = static_cast<std::size_t>(n);
        s.m_OutputNames[k] = XmlUtils::QueryString(*e, "Name", "");
        if (const char* reset = Text(*e, "ResetState"))
            robot.m_DOutOnReset[k] = DOutTargetStateFromString(reset);
        if (const char* onError = Text(*e, "ErrorState"))
            robot.m_DOutOnError[k] = DOutTargetStateFromString(onError);
        SetBit(s.m_DOutVisible, n, XmlUtils::QueryBool(*e, "Visible", true));
    }
}

// DIn elements: names and visibility.
void ReadInputs(const XMLElement& root, ProjectManager::Settings& s)
{
    for (const XMLElement* e = root.FirstChildElement("DIn"); e != nullptr; e = e->NextSiblingElement("DIn")) {
        const int n = Channel(*e, ProjectManager::DigitalChannelCount);
        if (n < 0)
            continue;
        s.m_InputNames[static_cast<std::size_t>(n)] = XmlUtils::QueryString(*e, "Name", "");
        SetBit(s.m_DInVisible, n, XmlUtils::QueryBool(*e, "Visible", true));
    }
}

// PLCInterface with its In, Out, RefSequence, RefEvents and RefPositions lines.
void ReadPLCInterface(const XMLElement& root, StateSingleton& state)
{
    if (const XMLElement* plc = root.FirstChildElement("PLCInterface")) {
        state.m_PLCActive = XmlUtils::QueryBool(*plc, "Active", false);
        state.m_PLCAutoConnect = XmlUtils::QueryBool(*plc, "AutoConnect", false);
        if (const XMLElement* in = root.FirstChildElement("PLCInterfaceIn")) {
            const std::pair<const char*, int*> inputs[] = {
                {"RequestReferenceNumber", &state.m_PLCRequestReferenceNumber},
                {"EnableNumber", &state.m_PLCEnableNumber},
                {"PlayNumber", &state.m_PLCPlayNumber},
                {"PauseNumber", &state.m_PLCPauseNumber},
                {"StartMissionNumber", &state.m_PLCStartMissionNumber},
                {"ShutdownNumber", &state.m_PLCShutdownNumber},
                {"ConveyorEndSwitchFront", &state.m_PLCConveyorEndSwitchFront},
                {"ConveyorEndSwitchBack", &state.m_PLCConveyorEndSwitchBack},
                {"AltStartNumber", &state.m_PLCAltStartNumber},
                {"AltStopNumber", &state.m_PLCAltStopNumber},
                {"AddJointNumber", &state.m_PLCAddJointNumber},
                {"AddLinearNumber", &state.m_PLCAddLinearNumber},
            };
            for (const auto& [name, member] : inputs)
                *member = QueryIntAttribOrDefault(in, name, -1);
        } else {
            Logger().addInternal(LogLevel::WARN,
                                 "Project: Line \"PLCInterfaceIn\" not found in project file! "
                                 "PLCInterface is not active!");
            state.m_PLCActive = false;
        }
        if (const XMLElement* out = root.FirstChildElement("PLCInterfaceOut")) {
            const std::pair<const char*, int*> outputs[] = {
                {"NoFaultNumber", &state.m_PLCNoFaultNumber},
                {"RobotIsReferenced", &state.m_PLCRobotIsReferenced},
                {"MissionRunningNumber", &state.m_PLCMissionRunningNumber},
                {"FaultNumber", &state.m_PLCFaultNumber},
                {"ProgramNotRunningNumber", &state.m_PLCProgramNotRunningNumber},
                {"ProgramRunningNumber", &state.m_PLCProgramRunningNumber},
            };
            for (const auto& [name, member] : outputs)
                *member = QueryIntAttribOrDefault(out, name, -1);
        } else {
            Logger().addInternal(LogLevel::WARN,
                                 "Project: Line \"PLCInterfaceOut\" not found in project file! "
                                 "PLCInterface is not active!");
            state.m_PLCActive = false;
        }
        if (const XMLElement* sequence = root.FirstChildElement("PLCInterfaceRefSequence")) {
            for (std::size_t j = 0; j < 9; ++j) {
                state.m_PLCJointToRef[j] =
                    QueryIntAttribOrDefault(sequence, ("JointToRef" + std::to_string(j)).c_str(), -1);
                state.m_PLCRefDelay[j] = QueryIntAttribOrDefault(sequence, ("RefDelay" + std::to_string(j)).c_str(), 5);
            }
        } else {
            Logger().addInternal(LogLevel::WARN,
                                 "Project: Line \"PLCInterfaceRefSequence\" not found in project file!");
        }
        if (const XMLElement* events = root.FirstChildElement("PLCInterfaceRefEvents")) {
            state.m_PLCRefUseEvents = XmlUtils::QueryBool(*events, "UseEvents", state.m_PLCRefUseEvents);
            for (std::size_t j = 0; j < 9; ++j)
                state.m_PLCRefJointCondition[j] =
                    QueryIntAttribOrDefault(events, ("Joint" + std::to_string(j) + "Condition").c_str(), -1);
        } else {
            Logger().addInternal(LogLevel::INFO,
                                 "Project: Line \"PLCInterfaceRefEvents\" not found in project file! "
                                 "No Referencing with Events");
        }
        if (const XMLElement* positions = root.FirstChildElement("PLCInterfaceRefPositions")) {
            state.m_PLCRefUsePositions = XmlUtils::QueryBool(*positions, "UsePositions", state.m_PLCRefUsePositions);
            for (std::size_t j = 0; j < 9; ++j)
                state.m_PLCRefJointPosition[j] =
                    XmlUtils::QueryFloat(*positions, "Joint" + std::to_string(j), state.m_PLCRefJointPosition[j]);
        } else {
            Logger().addInternal(LogLevel::INFO,
                                 "Project: Line \"PLCInterfaceRefPositions\" not found in project "
                                 "file! No Referencing Positions");
        }
    } else {
        Logger().addInternal(LogLevel::WARN,
                             "Project: Line \"PLCInterface\" not found in project file! PLCInterface is not active!");
    }
}

// Referencing.
void ReadReferencing(const XMLElement& root, RobotMaster& robot)
{
    if (const XMLElement* referencing = root.FirstChildElement("Referencing")) {
        const bool resetBefore = XmlUtils::QueryBool(*referencing, "ResetBeforeRefAll", true);
        std::string program;
        if (const char* text = Text(*referencing, "Program"))
            ProjectPaths::DataName(ProjectPaths::WithSlashes(text), "Programs", "referencing program", program);
        const bool afterRefAll = XmlUtils::QueryBool(*referencing, "ProgramAfterRefAll", false);
        robot.m_ResetBeforeRefAll.store(resetBefore);
        robot.SetReferencingProgram(program, afterRefAll);
        Logger()
            .addInternal(LogLevel::INFO,
                         "Project: Referencing: reset before ref all: %d, program after ref all: %d, program: \"%s\"",
                         resetBefore ? 1 : 0, afterRefAll ? 1 : 0, program.c_str());
    }
}

// PLCTrigger elements, then the list as loaded.
void ReadPLCTriggers(const XMLElement& root, RobotMaster& robot)
{
    for (const XMLElement* e = root.FirstChildElement("PLCTrigger"); e != nullptr;
         e = e->NextSiblingElement("PLCTrigger")) {
        using namespace PLCTrigger;
        bool active = XmlUtils::QueryBool(*e, "Active", true);
        SignalType signal = SignalType::DIn;
        int channel = -1;
        const bool hasDIn = Text(*e, "DIn") != nullptr;
        const bool hasGSig = Text(*e, "GSig") != nullptr;
        if (hasDIn && hasGSig) {
            active = false;
            Logger().addInternal(LogLevel::ERROR,
                                 "Error in Project: PLCTrigger defines both DIn and GSig! Disabling trigger.");
        } else if (hasDIn) {
            channel = XmlUtils::QueryInt(*e, "DIn", -1);
        } else if (hasGSig) {
            signal = SignalType::GSig;
            channel = XmlUtils::QueryInt(*e, "GSig", -1);
        }
        TargetType target = TargetType::Program;
        if (const char* type = Text(*e, "Type")) {
            const std::string lower = StringUtils::ToLower(type);
            if (lower == "mission") {
                target = TargetType::Mission;
            } else if (lower != "program") {
                active = false;
                Logger().addInternal(LogLevel::ERROR,
                                     "Error in Project: PLCTrigger type is invalid! Disabling trigger.");
            }
        } else {
            active = false;
            Logger().addInternal(LogLevel::WARN, "Error in Project: PLCTrigger type not defined! Disabling trigger.");
        }
        std::string name;
        if (const char* text = Text(*e, "Name")) {
            if (!ProjectPaths::DataName(ProjectPaths::WithSlashes(text),
                                        target == TargetType::Mission ? "Missions" : "Programs", "trigger file", name))
                active = false;
        } else {
            active = false;
            Logger().addInternal(LogLevel::WARN,
                                 "Error in Project: PLCTrigger program not defined! Disabling trigger.");
        }
        robot.AddPLCTrigger(PLCInterfaceTrigger(active, signal, channel, target, name));
    }
    const std::vector<PLCTrigger::PLCInterfaceTrigger> triggers = robot.GetPLCTriggers();
    Logger().addInternal(LogLevel::INFO, "Project: %d PLC triggers loaded:", static_cast<int>(triggers.size()));
    for (std::size_t i = 0; i < triggers.size(); ++i)
        Logger().addInternal(LogLevel::INFO, "   Trigger %d: %s", static_cast<int>(i), triggers[i].ToString().c_str());
}

// OperationModes.
void ReadOperationModes(const XMLElement& root, StateSingleton& state)
{
    if (const XMLElement* modes = root.FirstChildElement("OperationModes")) {
        auto missing = [](const char* name) {
            Logger()
                .addInternal(LogLevel::WARN,
                             "RobotMaster: attribute \"%s\" not found in line \"OperationModes\" of robot ini file!",
                             name);
        };
        if (const char* text = Text(*modes, "ManualMaxVelMMPerSec")) {
            float value = 0.0f;
            state.m_ManualMaxVelMMPerSec = XmlUtils::ParseFloat(text, value) ? value : 0.0f;
        } else {
            missing("ManualMaxVelMMPerSec");
        }
        const std::pair<const char*, int*> inputs[] = {{"DInOpModeAuto", &state.m_DInOpModeAuto},
                                                       {"DInEnableMotionInManualMode",
                                                        &state.m_DInEnableMotionInManualMode}};
        for (const auto& [name, member] : inputs) {
            if (const char* text = Text(*modes, name)) {
                int value = -1;
                *member = XmlUtils::ParseInt(text, value) ? value : -1;
            } else {
                missing(name);
            }
        }
        if (const char* text = Text(*modes, "Active")) {
            bool value = false;
            state.m_OpModesActive = XmlUtils::ParseBool(text, value) && value;
        } else {
            missing("Active");
        }
    } else {
        Logger().addInternal(LogLevel::WARN,
                             "Project: Line \"OperationModes\" not found in project file! "
                             "OperationModes is not active!");
    }
}

// Cameras.
void ReadCameras(const XMLElement& root)
{
    if (const XMLElement* cameras = root.FirstChildElement("Cameras"))
        Camera::CameraManager::Instance().Read(cameras);
    else
        Logger().addInternal(LogLevel::WARN,
                             "Project: Line \"Cameras\" not found in project file! Cameras not active!");
}

// The PLC interface settings as read.
void LogPLCInterface(const StateSingleton& state)
{
    Logger().addInternal(LogLevel::INFO, "PLC-Interface: Active = %d", state.m_PLCActive ? 1 : 0);
    Logger().addInternal(LogLevel::INFO, "PLC-Interface: Inputs:  Enable=%d, Reference=%d, Play=%d, Pause=%d",
                         state.m_PLCEnableNumber, state.m_PLCRequestReferenceNumber, state.m_PLCPlayNumber,
                         state.m_PLCPauseNumber);
    Logger().addInternal(LogLevel::INFO, "PLC-Interface: Inputs: AltStart=%d, AltStop=%d", state.m_PLCAltStartNumber,
                         state.m_PLCAltStopNumber);
    Logger().addInternal(LogLevel::INFO, "PLC-Interface: Inputs: AddJointCmd=%d, AddLinearCmd=%d, StartPltfMission=%d",
                         state.m_PLCAddJointNumber, state.m_PLCAddLinearNumber, state.m_PLCStartMissionNumber);
    Logger().addInternal(LogLevel::INFO,
                         "PLC-Interface: Outputs: Fault=%d, NoFault=%d, Running=%d, NotRunning=%d, Referenced=%d",
                         state.m_PLCFaultNumber, state.m_PLCNoFaultNumber, state.m_PLCProgramRunningNumber,
                         state.m_PLCProgramNotRunningNumber, state.m_PLCRobotIsReferenced);
    Logger().addInternal(LogLevel::INFO, "PLC-Interface: Outputs: PltfMissionRunning=%d",
                         state.m_PLCMissionRunningNumber);
    const auto& order = state.m_PLCJointToRef;
    Logger().addInternal(LogLevel::INFO, "PLC-Interface: RefSequence: %d %d %d %d %d %d %d %d %d", order[0], order[1],
                         order[2], order[3], order[4], order[5], order[6], order[7], order[8]);
    const auto& delay = state.m_PLCRefDelay;
    Logger().addInternal(LogLevel::INFO, "PLC-Interface: RefDelay: %d %d %d %d %d %d %d %d %d", delay[0], delay[1],
                         delay[2], delay[3], delay[4], delay[5], delay[6], delay[7], delay[8]);
}

// Environment: GlobalSignals elements.
void ReadGlobalSignals(const XMLElement& environment, ProjectManager::Settings& s)
{
    for (const XMLElement* e = environment.FirstChildElement("GlobalSignals"); e != nullptr;
         e = e->NextSiblingElement("GlobalSignals")) {
        const int n = Channel(*e, ProjectManager::GlobalSignalCount);
        if (n < 0)
            continue;
        std::string& name = s.m_GSigNames[static_cast<std::size_t>(n)];
        name = XmlUtils::QueryString(*e, "Name", "");
        bool visible = !name.empty();
        if (const char* text = Text(*e, "Visible"))
            XmlUtils::ParseBool(text, visible);
        if (n < 64)
            SetBit(s.m_GSigVisibleLow, n, visible);
        else
            SetBit(s.m_GSigVisibleHigh, n - 64, visible);
    }
}

// Environment: InteractionElements.
void ReadInteractionElements(const XMLElement& environment, ProjectManager::Settings& s)
{
    if (const XMLElement* interaction = environment.FirstChildElement("InteractionElements"))
        s.m_ShowGripperButtons = XmlUtils::QueryBool(*interaction, "GripperButton", s.m_ShowGripperButtons);
}

// Environment: the viewport Camera.
void ReadViewportCamera(const XMLElement& environment, ProjectManager::Settings& s)
{
    if (const XMLElement* camera = environment.FirstChildElement("Camera")) {
        const char* names[] = {"xPos", "yPos", "zPos", "yRot", "zRot", "PivotDistance"};
        for (std::size_t i = 0; i < 6; ++i)
            s.m_ViewportCamera[i] = XmlUtils::QueryFloat(*camera, names[i], s.m_ViewportCamera[i]);
    }
}

// Environment: GroundPlate.
void ReadGroundPlate(const XMLElement& environment, ProjectManager::Settings& s)
{
    if (const XMLElement* plate = environment.FirstChildElement("GroundPlate")) {
        const char* names[] = {"xMin", "xMax", "yMin", "yMax", "z"};
        for (std::size_t i = 0; i < 5; ++i)
            s.m_GroundPlate[i] = XmlUtils::QueryDouble(*plate, names[i], s.m_GroundPlate[i]);
    } else {
        Logger().addInternal(LogLevel::WARN,
                             "Project: Line \"GroundPlate\" not found in project file! Wrong values may "
                             "get set when saving!");
    }
}

// Environment: ModbusServer, handed to the server through its hook.
void ReadModbusServer(const XMLElement& environment, const ProjectManager::ModbusConfigureHook& modbusConfigure,
                      ProjectManager::Settings& s)
{
    if (const XMLElement* modbus = environment.FirstChildElement("ModbusServer")) {
        s.m_ModbusEnabled = XmlUtils::QueryBool(*modbus, "Active", s.m_ModbusEnabled);
        s.m_ModbusLoggingEnabled = XmlUtils::QueryBool(*modbus, "Logging", s.m_ModbusLoggingEnabled);
        s.m_ModbusPort = QueryIntAttribOrDefault(modbus, "Port", 502);
        const int limit = QueryIntAttribOrDefault(modbus, "MaxConnections", 5);
        if (limit < 0)
            Logger().addInternal(LogLevel::ERROR,
                                 "Project: Attribute \"MaxConnections\" of line \"ModbusServer\" is negative (%d), "
                                 "using 5",
                                 limit);
        s.m_ModbusMaxConnections = limit < 0 ? 5u : static_cast<unsigned>(limit);
        if (modbusConfigure)
            modbusConfigure(s.m_ModbusPort, s.m_ModbusMaxConnections);
        if (s.m_ModbusEnabled)
            Logger().addInternal(LogLevel::INFO,
                                 "Project: Modbus server enabled, port: %d, max connections: %d, logging %s",
                                 s.m_ModbusPort, static_cast<int>(s.m_ModbusMaxConnections),
                                 s.m_ModbusLoggingEnabled ? "enabled" : "disabled");
        else
            Logger().addInternal(LogLevel::INFO, "Project: Modbus server not enabled");
    } else {
        Logger().addInternal(LogLevel::WARN,
                             "Project: Line \"ModbusServer\" not found in project file! ModbusServer not active!");
    }
}

// Environment: the Cloud link. The credentials stay encrypted and out of the log.
void ReadCloud(const XMLElement& environment, Cloud::MqttClient* cloud)
{
    if (const XMLElement* cloudElement = environment.FirstChildElement("Cloud")) {
        const bool enabled = ComparedTrue(Text(*cloudElement, "Active"));
        const char* credentials = Text(*cloudElement, "Credentials");
        const char* clientId = Text(*cloudElement, "ClientID");
        const char* name = Text(*cloudElement, "RobotName");
        const char* owner = Text(*cloudElement, "RobotOwner");
        if (credentials == nullptr || clientId == nullptr || name == nullptr || owner == nullptr) {
            Logger().addInternal(LogLevel::ERROR,
                                 "Project: Line \"Cloud\" is incomplete! Cloud connection is disabled!");
        } else {
            const std::string environmentCamera = XmlUtils::QueryString(*cloudElement, "CameraEnvironmentName", "");
            const std::string workareaCamera = XmlUtils::QueryString(*cloudElement, "CameraWorkareaName", "");
            Logger().addInternal(LogLevel::INFO,
                                 "Project: Cloud connection: enabled='%s', clientID='%s', robotName='%s', "
                                 "robotOwner='%s', cam environment='%s', cam workarea='%s'",
                                 enabled ? "true" : "false", clientId, name, owner, environmentCamera.c_str(),
                                 workareaCamera.c_str());
            if (cloud) {
                cloud->SetClientId(clientId);
                cloud->SetEncryptedCredentials(credentials);
                cloud->SetRobotName(name);
                cloud->SetRobotOwner(owner);
                cloud->SetEnabled(enabled);
                cloud->SetCameraEnvironment(environmentCamera);
                cloud->SetCameraWorkarea(workareaCamera);
            }
        }
    } else {
        Logger().addInternal(LogLevel::WARN,
                             "Project: Line \"Cloud\" not found in project file! Cloud connection is disabled!");
    }
}

// Apps.
void ReadApps(const XMLElement& root, ProjectManager::Settings& s)
{
    s.m_AppConfig.clear();
    if (const XMLElement* apps = root.FirstChildElement("Apps")) {
        for (const XMLElement* app = apps->FirstChildElement("App"); app != nullptr;
             app = app->NextSiblingElement("App")) {
            const char* name = Text(*app, "Name");
            if (name == nullptr)
                continue;
            s.m_AppConfig[name] = ProjectManager::AppConfigEntries{XmlUtils::QueryBool(*app, "Enabled", false),
                                                   XmlUtils::QueryBool(*app, "Splitscreen", false)};
        }
    } else {
        Logger().addInternal(LogLevel::WARN, "Project: Line \"Apps\" not found in project file! Apps are disabled!");
    }
}

// PositionInterface.
void ReadPositionInterface(const XMLElement& root, ProjectManager::Settings& s)
{
    if (const XMLElement* position = root.FirstChildElement("PositionInterface"))
        s.m_PositionInterfaceEnabled = XmlUtils::QueryBool(*position, "Enabled", s.m_PositionInterfaceEnabled);
}

// Environment: JoypadCore, after the output names its conveyor buttons use.
void ReadJoypad(const XMLElement& environment, const ProjectManager::JoystickConfigHook& joystickConfigure,
                const ProjectManager::ConveyorOutputsHook& conveyorOutputs, const ProjectManager::Settings& s)
{
    if (const XMLElement* joypad = environment.FirstChildElement("JoypadCore")) {
        if (joystickConfigure)
            joystickConfigure(*joypad);
        int forward = -1;
        int backward = -1;
        for (int n = 0; n < ProjectManager::DigitalChannelCount; ++n) {
            const std::string& name = s.m_OutputNames[static_cast<std::size_t>(n)];
            if (name == "Conv_fwd")
                forward = n;
            else if (name == "Conv_bkw")
                backward = n;
        }
        if (conveyorOutputs)
            conveyorOutputs(forward, backward);
    }
}

// Logging: the log files' line limit.
void ReadLogging(const XMLElement& root)
{
    if (const XMLElement* logging = root.FirstChildElement("Logging")) {
        const int lines = QueryIntAttribOrDefault(logging, "CoreLineCnt", 0);
        if (lines > 99)
            for (const auto& writer : Log::instance()->writers)
                if (auto* file = dynamic_cast<Logging::FileLogWriter*>(writer.get()))
                    file->SetMaxFileLength(static_cast<std::uint32_t>(lines));
    }
}

} // namespace

bool ProjectManager::TranslateXmlError(tinyxml2::XMLError code, std::string& text)
{
    // The classic library's texts by meaning: this one numbers its errors
    // differently and has no "element mismatch" or "identifying tag".
    switch (code) {
    case tinyxml2::XML_SUCCESS: text.clear(); return true;
    case tinyxml2::XML_NO_ATTRIBUTE: text = "no attribute"; break;
    case tinyxml2::XML_WRONG_ATTRIBUTE_TYPE: text = "wrong attribute type"; break;
    case tinyxml2::XML_ERROR_FILE_NOT_FOUND: text = "file not found"; break;
    case tinyxml2::XML_ERROR_FILE_COULD_NOT_BE_OPENED: text = "file could not be opened"; break;
    case tinyxml2::XML_ERROR_FILE_READ_ERROR: text = "file read error"; break;
    case tinyxml2::XML_ERROR_PARSING_ELEMENT: text = "error parsing element"; break;
    case tinyxml2::XML_ERROR_PARSING_ATTRIBUTE: text = "error parsing attribute"; break;
    case tinyxml2::XML_ERROR_PARSING_TEXT: text = "error parsing text"; break;
    case tinyxml2::XML_ERROR_PARSING_CDATA: text = "error parsing data"; break;
    case tinyxml2::XML_ERROR_PARSING_COMMENT: text = "error parsing comment"; break;
    case tinyxml2::XML_ERROR_PARSING_DECLARATION: text = "error parsing declaration"; break;
    case tinyxml2::XML_ERROR_PARSING_UNKNOWN: text = "error parsing unknown"; break;
    case tinyxml2::XML_ERROR_EMPTY_DOCUMENT: text = "empty document"; break;
    case tinyxml2::XML_ERROR_MISMATCHED_ELEMENT: text = "mismatched element"; break;
    case tinyxml2::XML_ERROR_PARSING: text = "error parsing"; break;
    case tinyxml2::XML_CAN_NOT_CONVERT_TEXT: text = "can not convert text"; break;
    case tinyxml2::XML_NO_TEXT_NODE: text = "no text node"; break;
    default: text = "unknown error"; break;
    }
    return false;
}

int ProjectManager::ReadProjectFile(const std::shared_ptr<RobotMaster>& robot)
{
    std::lock_guard save(m_Mutex);
    if (!robot) {
        Configuration::ConfigFile("Project").Fail("no robot master", "4 project file not found");
        return 1;
    }
    Settings settings = GetSettings();
    const int result = ReadLocked(*robot, settings);
    std::lock_guard data(m_DataMutex);
    m_Settings = std::move(settings);
    return result;
}

int ProjectManager::ReadLocked(RobotMaster& robot, Settings& s)
{
    StateSingleton& state = StateSingleton::Instance();
    const Configuration::ConfigFile reasons("Project");

    // The file.
    std::string file = GetProjectFilePath();
    if (file.empty()) {
        reasons.Fail("empty project file name", "4 project file not found");
        return 1;
    }
    if (file.front() == '/' || file.find(':') != std::string::npos) {
        Configuration::ConfigFile("Project", LogLevel::ERROR)
            .Fail("no or absolute path to project file given!", "4 invalid project file name");
        return 1;
    }
    file = (state.m_RootPath / file).string();
    {
        std::lock_guard data(m_DataMutex);
        m_ProjectFile = file;
    }
    std::error_code error;
    if (!std::filesystem::is_regular_file(file, error)) {
        reasons.Fail("Could not find project file " + file, "4 project file not found");
        return 1;
    }

    // The document.
    tinyxml2::XMLDocument document;
    if (document.LoadFile(file.c_str()) != tinyxml2::XML_SUCCESS) {
        reasons.Fail("Could not parse xml project file correctly: " + file, "5 .prj not valid");
        return 2;
    }
    const XMLElement* root = document.FirstChildElement("ProjectFile");
    if (root == nullptr) {
        reasons.Fail("Line \"ProjectFile\" not found in project file!", "6 .prj file not complete");
        return 3;
    }

    // The elements in the order of the file.
    ReadInfo(*root, s);
    RobotElement robotElement;
    if (const int result = ReadRobot(*root, reasons, robot, s, state, robotElement); result != 0)
        return result;
    ReadProgram(*root, robot, s);
    VirtualBox box;
    ReadVirtualBox(*root, box);
    ApplyRobot(robotElement, box, reasons, robot);
    if (const int result = ReadMobilePlatform(*root, reasons, robot, s); result != 0)
        return result;
    if (const int result = ReadExternalAxes(*root, reasons, robot); result != 0)
        return result;
    ReadDIOModules(*root, robot);
    ReadOutputs(*root, robot, s);
    ReadInputs(*root, s);
    ReadPLCInterface(*root, state);
    ReadReferencing(*root, robot);
    ReadPLCTriggers(*root, robot);
    ReadOperationModes(*root, state);
    ReadCameras(*root);
    LogPLCInterface(state);

    // Without Environment reading ends here.
    const XMLElement* environment = root->FirstChildElement("Environment");
    if (environment == nullptr)
        return 0;

    // Hooks and the cloud client, copied so that none is called under the lock.
    ModbusConfigureHook modbusConfigure;
    JoystickConfigHook joystickConfigure;
    ConveyorOutputsHook conveyorOutputs;
    std::shared_ptr<Cloud::MqttClient> cloud;
    {
        std::lock_guard data(m_DataMutex);
        modbusConfigure = m_ModbusConfigureHook;
        joystickConfigure = m_JoystickConfigHook;
        conveyorOutputs = m_ConveyorOutputsHook;
        cloud = m_Cloud;
    }

    ReadGlobalSignals(*environment, s);
    ReadInteractionElements(*environment, s);
    ReadViewportCamera(*environment, s);
    ReadGroundPlate(*environment, s);
    ReadModbusServer(*environment, modbusConfigure, s);
    ReadCloud(*environment, cloud.get());
    ReadApps(*root, s);
    ReadPositionInterface(*root, s);
    ReadJoypad(*environment, joystickConfigure, conveyorOutputs, s);
    ReadLogging(*root);
    return 0;
}

std::string ProjectManager::GetMobilePltfConfigName() const
{
    const std::string path = GetProjectFilePath();
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLError error = document.LoadFile(path.c_str());
    if (error != tinyxml2::XML_SUCCESS) {
        std::string text;
        TranslateXmlError(error, text);
        Configuration::ConfigFile("Updating project")
            .Fail("Could not parse project file '" + path + "' correctly: " + text, "10 .prj file corrupt");
        return {};
    }
    const XMLElement* root = document.FirstChildElement("ProjectFile");
    if (root == nullptr) {
        Configuration::ConfigFile("ProjectManager")
            .Fail("Line ProjectFile not found in project file!", "11 .prj file corrupt");
        return {};
    }
    const XMLElement* platform = root->FirstChildElement("MobilePlatform");
    const char* file = platform != nullptr ? platform->Attribute("File") : nullptr;
    if (file == nullptr)
        return {};
    std::string name;
    if (!ProjectPaths::DataName(ProjectPaths::WithSlashes(file), "MobilePlatforms", "platform file", name))
        return {};
    return file;
}

} // namespace Zorvan
