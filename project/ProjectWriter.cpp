// Saving: the file on disk is loaded, the elements and attributes the
// system manages are rewritten from the live objects and the settings, every
// other element and attribute stays as it was, and the document replaces the
// file through a temporary file. Lists are written as a chain: each new
// element goes after the previous one ("anchor"), so a file keeps its order
// from one save to the next.

#include "project/ProjectManager.h"

#include "config/ConfigFile.h"
#include "config/StateSingleton.h"
#include "core/ExternalAxis.h"
#include "core/FileLogWriter.h"
#include "core/Log.h"
#include "core/StringUtils.h"
#include "core/XmlUtils.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "kinematics/tools/Tool.h"
#include "navigation/NavigationMaster.h"
#include "platform/SensorMaster.h"
#include "programs/IPO.h"
#include "project/ProjectPaths.h"
#include "project/ProjectRobotBinding.h"
#include "robot/DOutTargetState.h"
#include "robot/MissionInterpreter.h"
#include "vision/CameraManager.h"
#include "vision/MqttClient.h"

#include <filesystem>
#include <set>

namespace Zorvan {

using Logging::LogLevel;
using tinyxml2::XMLElement;

namespace {

Log& Logger() { return *Log::instance(); }

// Flags are written in two spellings, chosen per element and not per attribute name: Repeat is
// "true" in Program but "True" in MobilePlatform. Keep the helper an attribute already uses, so
// that saving does not change its spelling.
const char* TitleBool(bool value) { return value ? "True" : "False"; }
const char* LowerBool(bool value) { return value ? "true" : "false"; }

// The first child element of that name, or a new one placed by place.
template <typename Place>
XMLElement* FindOr(XMLElement& parent, const char* name, Place place)
{
    // An element that is already there stays where it is; place runs for a new one alone. If the
    // name occurs several times, the first is used and the others are left as they are.
    if (XMLElement* element = parent.FirstChildElement(name))
        return element;
    // The document owns the new element from here on, but it is not part of the tree until place
    // inserts it.
    XMLElement* element = parent.GetDocument()->NewElement(name);
    place(element);
    return element;
}

// Puts a missing element in front of all others, so of two new ones the one asked for last comes
// first.
XMLElement* FindOrFirst(XMLElement& parent, const char* name)
{
    return FindOr(parent, name, [&](XMLElement* e) { parent.InsertFirstChild(e); });
}

// A null after appends the new element at the end. Otherwise after must be a direct child of
// parent, since tinyxml2 does not insert behind a node of another parent.
XMLElement* FindOrAfter(XMLElement& parent, const char* name, XMLElement* after)
{
    return FindOr(parent, name, [&](XMLElement* e) {
        if (after != nullptr)
            parent.InsertAfterChild(after, e);
        else
            parent.InsertEndChild(e);
    });
}

XMLElement* FindOrEnd(XMLElement& parent, const char* name)
{
    return FindOr(parent, name, [&](XMLElement* e) { parent.InsertEndChild(e); });
}

// Makes a new element even if parent has one of that name, which is what lists need. The caller
// passes the returned element as after for the next entry; null appends at the end.
XMLElement* NewAfter(XMLElement& parent, const char* name, XMLElement* after)
{
    XMLElement* element = parent.GetDocument()->NewElement(name);
    if (after != nullptr)
        parent.InsertAfterChild(after, element);
    else
        parent.InsertEndChild(element);
    return element;
}

// Searches from the start in each round because DeleteChild frees the element just found. Pointers
// to the removed elements are dead afterwards, so an anchor must have another name than the one
// removed here.
void RemoveAll(XMLElement& parent, const char* name)
{
    while (XMLElement* element = parent.FirstChildElement(name))
        parent.DeleteChild(element);
}

// Three decimals, so 1.5 becomes "1.500" and 0.12345 becomes "0.123".
std::string Fixed3(float value) { return StringUtils::Format("%.3f", static_cast<double>(value)); }

void WriteExternalAxis(XMLElement& e, const Hardware::ExternalAxis& axis)
{
    using Hardware::ExternalAxis;
    // A named axis keeps its parameters too, so that it comes back whole.
    if (axis.m_HasName)
        e.SetAttribute("Name", axis.m_Name.c_str());
    e.SetAttribute("Type", axis.m_Type.c_str());
    // The converted text is a temporary that lasts to the end of the statement; that is enough
    // because tinyxml2 copies the value in SetAttribute.
    e.SetAttribute("Kinematic", ExternalAxis::KinematicToString(axis.m_Kinematic).c_str());
    e.SetAttribute("Number", axis.m_Number);
    e.SetAttribute("ID", axis.m_CanId);
    e.SetAttribute("MotionMode", ExternalAxis::MotionModeToString(axis.m_MotionMode).c_str());
    e.SetAttribute("GearScale", axis.m_GearScale);
    e.SetAttribute("Min", axis.m_Min);
    e.SetAttribute("Max", axis.m_Max);
    e.SetAttribute("VelMax", axis.m_VelMax);
    e.SetAttribute("Acc", axis.m_Acc);
    e.SetAttribute("AccInc", axis.m_AccInc);
    e.SetAttribute("DirectionAngleToY", axis.m_DirectionAngleToY);
    e.SetAttribute("lz0", axis.m_Lz0);
    e.SetAttribute("Dir", axis.m_Dir);
    e.SetAttribute("Offset", axis.m_Offset);
    e.SetAttribute("TempScale", axis.m_TempScale);
    e.SetAttribute("TempZero", axis.m_TempZero);
    e.SetAttribute("CurrentScale", axis.m_CurrentScale);
    e.SetAttribute("CurrentZero", axis.m_CurrentZero);
    e.SetAttribute("ControllerType", ExternalAxis::ControllerTypeToString(axis.m_ControllerType).c_str());
}

// Info and Robot: the names, the offsets, the tool; returns the Robot element.
XMLElement* WriteRobot(XMLElement& root, const ProjectManager::Settings& s, const Kinematic::RobotKinematic* kinematic)
{
    XMLElement* info = FindOrFirst(root, "Info");
    info->SetAttribute("Name", s.m_InfoRobotName.c_str());
    info->SetAttribute("Author", s.m_ConfigAuthor.c_str());
    XMLElement* robotElement = FindOrFirst(root, "Robot");
    // The index is the place in m_RobotOffset, where the angles lie in reverse: OffsetRX comes
    // from index 5, OffsetRY from 4 and OffsetRZ from 3. Writing them in running order would swap
    // RX and RZ.
    const std::pair<const char*, std::size_t> offsets[] = {{"OffsetX", 0},  {"OffsetY", 1},  {"OffsetZ", 2},
                                                           {"OffsetRX", 5}, {"OffsetRY", 4}, {"OffsetRZ", 3}};
    for (const auto& [name, index] : offsets)
        robotElement->SetAttribute(name, s.m_RobotOffset[index]);
    // Without a kinematic or a tool the name is empty and is still written, so a tool that was
    // taken off does not live on in the file.
    const std::string tool = kinematic && kinematic->m_Tool ? kinematic->m_Tool->m_Filename : std::string();
    robotElement->SetAttribute("Tool", tool.c_str());
    return robotElement;
}

// Program, after Robot; returns it.
XMLElement* WriteProgram(XMLElement& root, XMLElement* robotElement, ProjectRobotLink& robot)
{
    XMLElement* program = FindOrAfter(root, "Program", robotElement);
    // Loaded once, so the log line and the Repeat attribute below speak of the same mode even if
    // it changes during the save.
    const Programs::IPO::ReplayMode replay = robot.GetIPO().m_ReplayMode.load();
    std::string programFile;
    if (robot.GetIPO().IsProgramLoaded()) {
        programFile = robot.GetIPO().GetMainProgramFile();
        Logger().addInternal(LogLevel::INFO, "ProjectManager: Robot program set to %s, override %.1lf, repeat %d",
                             programFile.c_str(), static_cast<double>(robot.GetOverride()), static_cast<int>(replay));
    } else {
        Logger().addInternal(LogLevel::INFO, "ProjectManager: No robot program file set");
    }
    // With no program loaded this writes an empty File, which clears the name from an earlier
    // save. FileLogic below follows the same rule.
    program->SetAttribute("File", programFile.c_str());
    const std::string logicFile =
        robot.GetLogicIPO().IsProgramLoaded() ? robot.GetLogicIPO().GetMainProgramFile() : std::string();
    program->SetAttribute("FileLogic", logicFile.c_str());
    // Only REPEAT gives "true"; the other replay modes are all stored as "false" and cannot be
    // told apart in the file.
    program->SetAttribute("Repeat", LowerBool(replay == Programs::IPO::REPEAT));
    program->SetAttribute("Override", robot.GetOverride());
    program->SetAttribute("DefaultState", robot.GetProgramDefaultState());
    return program;
}

// VirtualBox, after Program; returns it.
XMLElement* WriteVirtualBox(XMLElement& root, XMLElement* program, const Kinematic::RobotKinematic* kinematic)
{
    XMLElement* box = FindOrAfter(root, "VirtualBox", program);
    // Without a kinematic the element keeps the attributes it has, or stays bare if new. It is
    // returned either way, because the external axes are placed after it.
    if (kinematic) {
        box->SetAttribute("active", TitleBool(kinematic->m_VirtualBoxActive));
        box->SetAttribute("xMin", kinematic->m_VirtualBoxMin.x);
        box->SetAttribute("xMax", kinematic->m_VirtualBoxMax.x);
        box->SetAttribute("yMin", kinematic->m_VirtualBoxMin.y);
        box->SetAttribute("yMax", kinematic->m_VirtualBoxMax.y);
        box->SetAttribute("zMin", kinematic->m_VirtualBoxMin.z);
        box->SetAttribute("zMax", kinematic->m_VirtualBoxMax.z);
    }
    return box;
}

// MobilePlatform, when the project or the robot has one: the hubs read the platform file again, the
// mission is kept; 0, or the failure's code.
int WriteMobilePlatform(XMLElement& root, XMLElement* robotElement, ProjectRobotLink& robot,
                        const StateSingleton& state)
{
    XMLElement* platform = root.FirstChildElement("MobilePlatform");
    if (platform == nullptr && robot.GetPlatformKinematic())
        platform = NewAfter(root, "MobilePlatform", robotElement);
    if (platform != nullptr) {
        const char* fileText = platform->Attribute("File");
        if (fileText == nullptr) {
            // The code makes UpdateProjectFileLocked return before the write, so the changes made
            // to the document so far are dropped and the file on disk stays as it was.
            Configuration::ConfigFile("Project")
                .Fail("Attribute \"File\" not found in line \"MobilePlatform\" of project file!",
                      "10 .prj file not complete");
            return 6;
        }
        // Filled by DataName below. A name "Alpha" leads to Data/MobilePlatforms/Alpha/Alpha.xml
        // under the root path; a refused or empty name skips both hubs, but the mission is still
        // written.
        std::string name;
        // The platform file is rewritten by the hubs: only a file below the
        // platform folder.
        if (ProjectPaths::DataName(ProjectPaths::WithSlashes(fileText), "MobilePlatforms", "platform file", name) &&
            !name.empty()) {
            // The file every reader reads: the platform's own folder.
            std::string platformFile =
                (state.m_RootPath / "Data" / "MobilePlatforms" / name / (name + ".xml")).string();
            // Each hub has its own try block, so an exception from the sensors does not keep the
            // navigation from its turn, and neither one stops the save.
            try {
                SensorMaster::Instance().Configure(platformFile);
            } catch (const std::exception& e) {
                Logger().addInternal(LogLevel::ERROR, "ProjectManager: Error while Sensor configuration: %s", e.what());
            }
            try {
                Navigation::NavigationMaster::Instance().UpdateConfiguration(platformFile);
            } catch (const std::exception& e) {
                Logger().addInternal(LogLevel::ERROR,
                                     "ProjectManager: Error while updating Navigation configuration: %s", e.what());
            }
        }
        // Mission and Repeat change only while a mission is loaded; otherwise the element keeps
        // its former values, unlike Program, whose File is cleared.
        if (const MissionInterpreter* mission = robot.GetMissionInterpreter(); mission && mission->IsProgramLoaded()) {
            platform->SetAttribute("Mission", mission->GetLoadedMission().c_str());
            platform->SetAttribute("Repeat", TitleBool(mission->GetRepeat()));
        }
    }
    return 0;
}

// ExternalAxis elements, after VirtualBox; returns the last element written.
XMLElement* WriteExternalAxes(XMLElement& root, XMLElement* anchor, ProjectRobotLink& robot)
{
    // The axes are rebuilt from the robot's, so attributes added to the old elements by hand are
    // lost. The anchor stays valid because it is the VirtualBox element.
    RemoveAll(root, "ExternalAxis");
    const int axisCount = robot.GetExternalAxisCount();
    for (int i = 0; i < axisCount; ++i) {
        Hardware::ExternalAxis axis;
        try {
            axis = robot.GetExternalAxis(i);
        } catch (const std::exception&) {
            break; // removed meanwhile
        }
        // Moving the anchor along keeps the order: axes 0 and 1 follow VirtualBox as 0, 1.
        // Inserting each one directly after VirtualBox would turn them round.
        anchor = NewAfter(root, "ExternalAxis", anchor);
        WriteExternalAxis(*anchor, axis);
    }
    return anchor;
}

// DIOModule elements, reusing the elements in order; returns the last element written.
XMLElement* WriteDIOModules(XMLElement& root, XMLElement* anchor, ProjectRobotLink& robot)
{
    // The elements that were matched to a module in this save. Whatever is not in the set at the
    // end is deleted.
    std::set<const XMLElement*> usedModules;
    // The next old element not yet matched, in file order. Reusing elements instead of rebuilding
    // them keeps attributes other than ID, Inputs and Outputs.
    XMLElement* nextModule = root.FirstChildElement("DIOModule");
    if (const std::shared_ptr<Hardware::HardwareProtocol> protocol = robot.GetHardwareProtocol()) {
        const unsigned count = protocol->GetDigitalIOModuleCount();
        for (unsigned i = 0; i < count; ++i) {
            std::shared_ptr<Hardware::DigitalIOModule> module;
            try {
                module = protocol->GetDigitalIOModule(i);
            } catch (const std::exception&) {
            }
            // A module that could not be fetched leaves the pointer null, and the cast of null is
            // null again. So a throw, a missing module and one that is not a CanModule all end the
            // list here.
            const auto* can = dynamic_cast<const Hardware::CanModule*>(module.get());
            if (can == nullptr)
                break;
            // A module with ID 0 is not written, and the old element in its place goes with it, so
            // later modules still meet their own elements. With IDs 16, 0, 24 and three old
            // elements, the first is reused for 16, the second deleted and the third reused for
            // 24.
            if (can->m_CanId.GetValue() == 0) {
                if (nextModule != nullptr) {
                    // The sibling has to be fetched before DeleteChild frees the element.
                    XMLElement* following = nextModule->NextSiblingElement("DIOModule");
                    root.DeleteChild(nextModule);
                    nextModule = following;
                }
                continue;
            }
            XMLElement* element = nextModule;
            if (element != nullptr)
                nextModule = element->NextSiblingElement("DIOModule");
            else
                element = NewAfter(root, "DIOModule", anchor);
            element->SetAttribute("ID", can->m_CanId.GetValue());
            element->SetAttribute("Inputs", module->m_InputCount);
            element->SetAttribute("Outputs", module->m_OutputCount);
            usedModules.insert(element);
            // The anchor follows reused elements too, so a new element lands behind the module
            // written before it.
            anchor = element;
        }
    }
    // Removes the elements left over, for example the third of three when two modules were
    // written. Without a protocol nothing was matched, so all DIOModule elements go.
    for (XMLElement* e = root.FirstChildElement("DIOModule"); e != nullptr;) {
        XMLElement* following = e->NextSiblingElement("DIOModule");
        if (usedModules.count(e) == 0)
            root.DeleteChild(e);
        e = following;
    }
    return anchor;
}

// DOut elements of the outputs that differ from the defaults; returns the last element written.
XMLElement* WriteOutputs(XMLElement& root, XMLElement* anchor, ProjectRobotLink& robot,
                         const ProjectManager::Settings& s)
{
    // Clearing the list first is what drops an output that has gone back to its defaults, since
    // the loop below skips it.
    RemoveAll(root, "DOut");
    DOutTargets resetStates{}, errorStates{};
    robot.GetDOutTargetStates(resetStates, errorStates);
    for (int n = 0; n < ProjectManager::DigitalChannelCount; ++n) {
        const std::size_t k = static_cast<std::size_t>(n);
        const DOutTargetState reset = resetStates[k];
        const DOutTargetState onError = errorStates[k];
        const std::string& name = s.m_OutputNames[k];
        const bool visible = s.IsOutputVisible(n);
        // Skipped only if all four values are at their defaults. An unnamed output that is hidden
        // is still written, or its Visible "false" would be lost.
        if (reset == DOutTargetState::NoChange && onError == DOutTargetState::NoChange && name.empty() && visible)
            continue;
        anchor = NewAfter(root, "DOut", anchor);
        // Skipped outputs leave gaps in the list, so the channel is told by Number and not by the
        // element's position.
        anchor->SetAttribute("Number", n);
        anchor->SetAttribute("Name", name.c_str());
        anchor->SetAttribute("Visible", LowerBool(visible));
        anchor->SetAttribute("ResetState", DOutTargetStateToString(reset).c_str());
        anchor->SetAttribute("ErrorState", DOutTargetStateToString(onError).c_str());
    }
    return anchor;
}

// DIn elements of the inputs that differ from the defaults; returns the last element written.
XMLElement* WriteInputs(XMLElement& root, XMLElement* anchor, const ProjectManager::Settings& s)
{
    RemoveAll(root, "DIn");
    for (int n = 0; n < ProjectManager::DigitalChannelCount; ++n) {
        const std::string& name = s.m_InputNames[static_cast<std::size_t>(n)];
        const bool visible = s.IsInputVisible(n);
        // Inputs have no target states, so the name and the visibility alone decide; a hidden
        // input without a name is kept.
        if (name.empty() && visible)
            continue;
        anchor = NewAfter(root, "DIn", anchor);
        anchor->SetAttribute("Number", n);
        anchor->SetAttribute("Name", name.c_str());
        anchor->SetAttribute("Visible", LowerBool(visible));
    }
    return anchor;
}

// PLCInterface, PLCInterfaceIn and PLCInterfaceOut; the conveyor end switches stay as they
// are. Returns PLCInterfaceOut.
XMLElement* WritePLCInterface(XMLElement& root, XMLElement* anchor, const StateSingleton& state)
{
    XMLElement* plc = FindOrAfter(root, "PLCInterface", anchor);
    // These values come straight from the state object and not from the settings copy, so they are
    // as they stand at this moment of the save.
    plc->SetAttribute("Active", TitleBool(state.m_PLCActive));
    plc->SetAttribute("AutoConnect", TitleBool(state.m_PLCAutoConnect));
    XMLElement* plcIn = FindOrAfter(root, "PLCInterfaceIn", plc);
    const std::pair<const char*, int> inputs[] = {
        {"EnableNumber", state.m_PLCEnableNumber},       {"PlayNumber", state.m_PLCPlayNumber},
        {"PauseNumber", state.m_PLCPauseNumber},         {"AltStartNumber", state.m_PLCAltStartNumber},
        {"AltStopNumber", state.m_PLCAltStopNumber},     {"RequestReferenceNumber", state.m_PLCRequestReferenceNumber},
        {"ShutdownNumber", state.m_PLCShutdownNumber},   {"AddJointNumber", state.m_PLCAddJointNumber},
        {"AddLinearNumber", state.m_PLCAddLinearNumber}, {"StartMissionNumber", state.m_PLCStartMissionNumber},
    };
    for (const auto& [name, value] : inputs)
        plcIn->SetAttribute(name, value);
    XMLElement* plcOut = FindOrAfter(root, "PLCInterfaceOut", plcIn);
    // RobotIsReferenced holds a number like the others, although its attribute name lacks the
    // ending; the name must stay as it is for existing files.
    const std::pair<const char*, int> outputs[] = {
        {"NoFaultNumber", state.m_PLCNoFaultNumber},
        {"FaultNumber", state.m_PLCFaultNumber},
        {"ProgramRunningNumber", state.m_PLCProgramRunningNumber},
        {"ProgramNotRunningNumber", state.m_PLCProgramNotRunningNumber},
        {"RobotIsReferenced", state.m_PLCRobotIsReferenced},
        {"MissionRunningNumber", state.m_PLCMissionRunningNumber},
    };
    for (const auto& [name, value] : outputs)
        plcOut->SetAttribute(name, value);
    return plcOut;
}

// PLCTrigger elements of the triggers that name a file; returns the last element written.
XMLElement* WritePLCTriggers(XMLElement& root, XMLElement* previous, ProjectRobotLink& robot)
{
    RemoveAll(root, "PLCTrigger");
    // GetPLCTriggers returns a vector by value, and the range-for keeps it alive for the whole
    // loop, so the references stay good even if the robot's own list changes.
    for (const PLCTrigger::PLCInterfaceTrigger& trigger : robot.GetPLCTriggers()) {
        if (trigger.m_FileName.empty())
            continue;
        previous = NewAfter(root, "PLCTrigger", previous);
        previous->SetAttribute("Active", TitleBool(trigger.m_Active));
        // The signal type is stored as the attribute's name: channel 4 becomes GSig="4" for a
        // global signal and DIn="4" for any other type.
        previous->SetAttribute(trigger.m_SignalType == PLCTrigger::SignalType::GSig ? "GSig" : "DIn",
                               trigger.m_Channel);
        previous->SetAttribute("Type", trigger.m_TargetType == PLCTrigger::TargetType::Mission ? "Mission" : "Program");
        previous->SetAttribute("Name", trigger.m_FileName.c_str());
    }
    return previous;
}

// Referencing.
void WriteReferencing(XMLElement& root, XMLElement* previous, ProjectRobotLink& robot)
{
    XMLElement* referencing = FindOrAfter(root, "Referencing", previous);
    referencing->SetAttribute("ResetBeforeRefAll", TitleBool(robot.IsResetBeforeRefAll()));
    referencing->SetAttribute("Program", robot.GetReferencingProgram().c_str());
    referencing->SetAttribute("ProgramAfterRefAll", TitleBool(robot.IsReferencingProgramAfterRefAll()));
}

// Cameras, from the registry, at the end.
void WriteCameras(tinyxml2::XMLDocument& document, XMLElement& root)
{
    // The old element is removed first, so there is one Cameras element at most from this function
    // and the new one ends up as the last child of root at this point.
    if (XMLElement* cameras = root.FirstChildElement("Cameras"))
        root.DeleteChild(cameras);
    XMLElement* cameras = Camera::CameraManager::Instance().Write(document);
    // With no cameras the fresh element is not put into the tree but deleted through the document,
    // so the file gets no empty Cameras element.
    if (cameras->FirstChildElement() != nullptr)
        root.InsertEndChild(cameras);
    else
        document.DeleteNode(cameras);
}

// Environment: InteractionElements; returns it.
XMLElement* WriteInteractionElements(XMLElement& environment, const ProjectManager::Settings& s)
{
    XMLElement* interaction = FindOrFirst(environment, "InteractionElements");
    interaction->SetAttribute("GripperButton", TitleBool(s.m_ShowGripperButtons));
    return interaction;
}

// Environment: the viewport Camera, after InteractionElements.
void WriteViewportCamera(XMLElement& environment, XMLElement* interaction, const ProjectManager::Settings& s)
{
    XMLElement* camera = FindOrAfter(environment, "Camera", interaction);
    const char* cameraNames[] = {"xPos", "yPos", "zPos", "yRot", "zRot"};
    for (std::size_t i = 0; i < 5; ++i)
        camera->SetAttribute(cameraNames[i], Fixed3(s.m_ViewportCamera[i]).c_str());
    // A distance of 0 or less is stored by leaving the attribute out; deleting it keeps an older
    // value from coming back at the next read. Unlike the five values above, it is not cut to
    // three decimals.
    if (s.m_ViewportCamera[5] > 0.0f)
        camera->SetAttribute("PivotDistance", s.m_ViewportCamera[5]);
    else
        camera->DeleteAttribute("PivotDistance");
}

// Environment: GlobalSignals elements of the named or visible signals, after
// InteractionElements.
void WriteGlobalSignals(XMLElement& environment, XMLElement* interaction, const ProjectManager::Settings& s)
{
    RemoveAll(environment, "GlobalSignals");
    // The chain starts at InteractionElements, so the signals stand directly behind it, in front
    // of a Camera that was placed there before.
    XMLElement* previousSignal = interaction;
    for (int n = 0; n < ProjectManager::GlobalSignalCount; ++n) {
        const std::string& name = s.m_GSigNames[static_cast<std::size_t>(n)];
        const bool visible = s.IsGSigVisible(n);
        // Signals count as hidden by default, the reverse of inputs and outputs: an unnamed hidden
        // signal is skipped, while an unnamed visible one is written.
        if (name.empty() && !visible)
            continue;
        previousSignal = NewAfter(environment, "GlobalSignals", previousSignal);
        previousSignal->SetAttribute("Number", n);
        previousSignal->SetAttribute("Name", name.c_str());
        previousSignal->SetAttribute("Visible", LowerBool(visible));
    }
}

// Environment: GroundPlate.
void WriteGroundPlate(XMLElement& environment, const ProjectManager::Settings& s)
{
    XMLElement* plate = FindOrEnd(environment, "GroundPlate");
    const char* plateNames[] = {"xMin", "xMax", "yMin", "yMax", "z"};
    for (std::size_t i = 0; i < 5; ++i)
        plate->SetAttribute(plateNames[i], s.m_GroundPlate[i]);
}

// Environment: ModbusServer, with the server's own port and limit when it has them.
void WriteModbusServer(XMLElement& environment, const ProjectManager::Settings& s,
                       const ProjectManager::ModbusQueryHook& modbusQuery)
{
    XMLElement* modbus = FindOrEnd(environment, "ModbusServer");
    modbus->SetAttribute("Active", TitleBool(s.m_ModbusEnabled));
    modbus->SetAttribute("Logging", TitleBool(s.m_ModbusLoggingEnabled));
    // The settings give the starting values; the hook takes both by reference and can replace them
    // with the server's own. Without a hook the values from the settings are written.
    int port = s.m_ModbusPort;
    unsigned maxConnections = s.m_ModbusMaxConnections;
    if (modbusQuery)
        modbusQuery(port, maxConnections);
    modbus->SetAttribute("Port", port);
    modbus->SetAttribute("MaxConnections", maxConnections);
}

// Environment: Cloud; without a cloud client the element stays as it is.
void WriteCloud(XMLElement& environment, const Cloud::MqttClient* cloud)
{
    if (cloud) {
        XMLElement* cloudElement = FindOrEnd(environment, "Cloud");
        // The values are taken from the live client, not from the settings copy. The caller's
        // shared pointer keeps the client alive while they are read.
        cloudElement->SetAttribute("Active", TitleBool(cloud->IsEnabled()));
        cloudElement->SetAttribute("Credentials", cloud->GetEncryptedCredentials().c_str());
        cloudElement->SetAttribute("ClientID", cloud->GetClientId().c_str());
        cloudElement->SetAttribute("RobotName", cloud->GetRobotName().c_str());
        cloudElement->SetAttribute("RobotOwner", cloud->GetRobotOwner().c_str());
        cloudElement->SetAttribute("CameraEnvironmentName", cloud->GetCameraEnvironment().c_str());
        cloudElement->SetAttribute("CameraWorkareaName", cloud->GetCameraWorkarea().c_str());
    }
}

// Apps, the enabled apps; without an app manager the element stays as it is.
void WriteApps(XMLElement& root, const ProjectManager::EnabledAppsHook& enabledApps)
{
    if (enabledApps) {
        XMLElement* apps = FindOrEnd(root, "Apps");
        // Removes the App entries but leaves the element itself and its attributes in place.
        apps->DeleteChildren();
        // The callback refers to the local apps pointer, so the hook must make its calls before it
        // returns and may not keep the callback. The order of the calls becomes the order in the
        // file.
        enabledApps([&](const std::string& name, bool enabled, bool splitScreen) {
            XMLElement* app = NewAfter(*apps, "App", nullptr);
            app->SetAttribute("Name", name.c_str());
            app->SetAttribute("Enabled", LowerBool(enabled));
            app->SetAttribute("Splitscreen", LowerBool(splitScreen));
        });
        // If the hook reported no app, the empty element is taken out again.
        if (apps->NoChildren())
            root.DeleteChild(apps);
    }
}

// PositionInterface.
void WritePositionInterface(XMLElement& root, const ProjectRobotLink& robot)
{
    // Stores whether the interface is running at the moment of the save, not what the project file
    // said at start-up.
    FindOrEnd(root, "PositionInterface")->SetAttribute("Enabled", TitleBool(robot.IsPositionInterfaceStarted()));
}

// Logging: the log files' line limit.
void WriteLogging(XMLElement& root)
{
    // The first file writer found supplies the limit and ends the search. Without one, the Logging
    // element is left alone and none is created.
    for (const auto& writer : Log::instance()->writers)
        if (const auto* file = dynamic_cast<const Logging::FileLogWriter*>(writer.get())) {
            FindOrEnd(root, "Logging")->SetAttribute("CoreLineCnt", file->GetMaxFileLength());
            break;
        }
}

} // namespace

// Takes the gamepad's configuration and applies it in one go. UpdateProjectFileLocked does the two
// steps itself, because it has to give the text back if the write fails.
void ProjectManager::UpdateJoypadXml(tinyxml2::XMLDocument& document, tinyxml2::XMLElement& environment)
{
    std::string xml;
    TakeGamepadConfiguration(xml);
    ApplyJoypadXml(document, environment, xml);
}

// Parses and copies the received text before touching the old configuration, so text that cannot
// be used leaves the present Joypad element in place and costs no more than an error line.
void ProjectManager::ApplyJoypadXml(tinyxml2::XMLDocument& document, tinyxml2::XMLElement& environment,
                                    const std::string& xml)
{
    tinyxml2::XMLDocument received;
    if (received.Parse(xml.c_str(), xml.size()) != tinyxml2::XML_SUCCESS) {
        Log::addError("ProjectManager: Could not update joypad configuration, could not parse received XML");
        return;
    }
    const XMLElement* first = received.RootElement();
    // A tinyxml2 node belongs to the document that made it and received ends with this method, so
    // the element must be copied into the target document.
    tinyxml2::XMLNode* copy = first != nullptr ? XmlUtils::DeepCopy(*first, document) : nullptr;
    if (copy == nullptr || copy->ToElement() == nullptr) {
        Log::addError("ProjectManager: Could not update joypad configuration, could not copy XML element");
        return;
    }
    RemoveAll(environment, "Joypad");
    environment.InsertEndChild(copy);
}

// Returns 0 after a successful write, 1 if the file cannot be loaded, 2 without a ProjectFile
// element, 6 for a MobilePlatform without File and 7 if the write fails. The changes are made to a
// document in memory, so the first three failures leave the file on disk untouched.
int ProjectManager::UpdateProjectFileLocked(ProjectRobotLink& robot, bool& written, std::string* failure)
{
    written = false;
    // Sets the caller's text, if one is wanted, and passes the code through. On success the text
    // is not touched, so the caller has to go by the result or by written.
    const auto fail = [&](int result, const std::string& reason) {
        if (failure != nullptr)
            *failure = reason;
        return result;
    };
    Sleep(SavePause);

    const std::string path = GetProjectFilePath();
    tinyxml2::XMLDocument document;
    const tinyxml2::XMLError loadError = document.LoadFile(path.c_str());
    if (loadError != tinyxml2::XML_SUCCESS) {
        std::string text;
        TranslateXmlError(loadError, text);
        Configuration::ConfigFile("Updating project")
            .Fail("Could not parse project file '" + path + "' correctly: " + text, "10 .prj file corrupt");
        return fail(1, "could not read project file " + GetProjectFileName() + ": " + text);
    }
    XMLElement* root = document.FirstChildElement("ProjectFile");
    if (root == nullptr) {
        Configuration::ConfigFile("ProjectManager")
            .Fail("Line ProjectFile not found in project file!", "11 .prj file corrupt");
        return fail(2, "project file " + GetProjectFileName() + " has no ProjectFile element");
    }

    // One consistent copy of the settings, the hooks and the cloud client.
    Settings s;
    ModbusQueryHook modbusQuery;
    EnabledAppsHook enabledApps;
    std::shared_ptr<Cloud::MqttClient> cloud;
    {
        // The lock covers the copying alone; the hooks run later, without it.
        std::lock_guard data(m_DataMutex);
        s = m_Settings;
        modbusQuery = m_ModbusQueryHook;
        enabledApps = m_EnabledAppsHook;
        cloud = m_Cloud;
    }
    StateSingleton& state = StateSingleton::Instance();
    // A clone holds the tool and the virtual box as one consistent pair.
    const std::unique_ptr<Kinematic::RobotKinematic> kinematic = robot.CloneKinematic();

    // The elements in the order of the file.
    XMLElement* robotElement = WriteRobot(*root, s, kinematic.get());
    XMLElement* program = WriteProgram(*root, robotElement, robot);
    XMLElement* anchor = WriteVirtualBox(*root, program, kinematic.get());
    // A new MobilePlatform goes directly behind Robot and so does not move the anchor, which
    // remains VirtualBox for the external axes.
    if (const int result = WriteMobilePlatform(*root, robotElement, robot, state); result != 0)
        return fail(result, "project file " + GetProjectFileName() + ": MobilePlatform without File");
    anchor = WriteExternalAxes(*root, anchor, robot);
    // From here each writer returns its last element, or the anchor it was given if it wrote none,
    // so an empty list does not break the chain.
    anchor = WriteDIOModules(*root, anchor, robot);
    anchor = WriteOutputs(*root, anchor, robot, s);
    anchor = WriteInputs(*root, anchor, s);
    anchor = WritePLCInterface(*root, anchor, state);
    anchor = WritePLCTriggers(*root, anchor, robot);
    WriteReferencing(*root, anchor, robot);
    WriteCameras(document, *root);
    XMLElement* environment = FindOrEnd(*root, "Environment");
    XMLElement* interaction = WriteInteractionElements(*environment, s);
    WriteViewportCamera(*environment, interaction, s);
    WriteGlobalSignals(*environment, interaction, s);
    WriteGroundPlate(*environment, s);
    std::string joypad;
    // The text is kept until the write has succeeded. Without a new configuration the Joypad
    // element stays as it was loaded.
    const bool joypadChanged = TakeGamepadConfiguration(joypad);
    if (joypadChanged)
        ApplyJoypadXml(document, *environment, joypad);
    WriteModbusServer(*environment, s, modbusQuery);
    WriteCloud(*environment, cloud.get());
    WriteApps(*root, enabledApps);
    WritePositionInterface(*root, robot);
    WriteLogging(*root);

    // The write.
    const std::string temporary = path + "_tmp";
    std::error_code error;
    // Clears a temporary file left from an earlier save. If it cannot be removed, a warning is
    // logged and the save goes on; the error_code overloads keep both calls from throwing.
    if (std::filesystem::exists(temporary, error) && !std::filesystem::remove(temporary, error))
        Log::addWarn("Could not remove temporary project file");
    std::string writeError;
    if (!WriteDocument(document, writeError)) {
        Logger().addInternal(LogLevel::ERROR, "ProjectManager: Error while updating project file: %s",
                             writeError.c_str());
        // Hands the taken configuration back, so that a failed write does not lose it and a later
        // save can still store it.
        if (joypadChanged)
            RestoreGamepadConfiguration(joypad);
        return fail(7, "could not write project file " + GetProjectFileName() + ": " + writeError);
    }
    Logger().addInternal(LogLevel::INFO, "ProjectManager: Project file %s updated", path.c_str());
    // Set only after the write has succeeded, so the early returns above leave it false.
    written = true;
    return 0;
}

} // namespace Zorvan
