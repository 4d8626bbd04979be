// The project file's I/O sections: DOut, DIn, PLCInterface, PLCTrigger
// and OperationModes.

#include "project/ProjectReadSections.h"

#include "config/ReferenceSequence.h"
#include "core/XmlUtils.h"
#include "hardware/HardwareProtocol.h"
#include "project/ProjectPaths.h"
#include "robot/DOutTargetState.h"
#include "robot/PLCTrigger.h"

#include <utility>

namespace Zorvan::ProjectRead {

// DOut elements: names, reset and error states, visibility.
void ReadOutputs(const XMLElement& root, ProjectRobotLink& robot, ProjectManager::Settings& s)
{
    // The target states are read from the robot, edited and written back as a whole. Starting from
    // its present states is what lets channels that the file doesn't mention, or mentions without
    // a state, keep theirs.
    DOutTargets onReset;
    DOutTargets onError;
    robot.GetDOutTargetStates(onReset, onError);
    for (const XMLElement* e = root.FirstChildElement("DOut"); e != nullptr; e = e->NextSiblingElement("DOut")) {
        // Out-of-range channels come back negative and are skipped before the number is used as an
        // index into the name and state arrays.
        const int n = Channel(*e, ProjectManager::DigitalChannelCount);
        if (n < 0)
            continue;
        const std::size_t k = static_cast<std::size_t>(n);
        s.m_OutputNames[k] = XmlUtils::QueryString(*e, "Name", "");
        // Reset and error states change only if their attribute is present. Name and visibility
        // differ: for a listed output they fall back to an empty name and to visible, whatever was
        // stored before.
        if (const char* reset = Text(*e, "ResetState"))
            onReset[k] = DOutTargetStateFromString(reset);
        if (const char* error = Text(*e, "ErrorState"))
            onError[k] = DOutTargetStateFromString(error);
        SetBit(s.m_DOutVisible, n, XmlUtils::QueryBool(*e, "Visible", true));
    }
    // Both arrays go back in one call after the loop, so the robot doesn't see a half-read set of
    // outputs.
    robot.SetDOutTargetStates(onReset, onError);
}

// DIn elements: names and visibility.
void ReadInputs(const XMLElement& root, ProjectManager::Settings& s)
{
    // Works like the outputs but touches only the settings. Inputs that the file doesn't list keep
    // their name and visibility, and of two elements for one channel the later counts.
    for (const XMLElement* e = root.FirstChildElement("DIn"); e != nullptr; e = e->NextSiblingElement("DIn")) {
        const int n = Channel(*e, ProjectManager::DigitalChannelCount);
        if (n < 0)
            continue;
        s.m_InputNames[static_cast<std::size_t>(n)] = XmlUtils::QueryString(*e, "Name", "");
        SetBit(s.m_DInVisible, n, XmlUtils::QueryBool(*e, "Visible", true));
    }
}

// PLCInterface with its In, Out, RefSequence, RefEvents and RefPositions lines;
// 0, or the failure's code.
int ReadPLCInterface(const XMLElement& root, const Configuration::ConfigFile& reasons, ProjectRobotLink& robot,
                     StateSingleton& state)
{
    // The In, Out, RefSequence, RefEvents and RefPositions lines are siblings of this element
    // under the root, not its children. They are nevertheless read only if this element exists.
    if (const XMLElement* plc = root.FirstChildElement("PLCInterface")) {
        // This value is provisional: a missing In or Out line below sets it back to false, so the
        // order of these steps matters.
        state.m_PLCActive = XmlUtils::QueryBool(*plc, "Active", false);
        state.m_PLCAutoConnect = XmlUtils::QueryBool(*plc, "AutoConnect", false);
        if (const XMLElement* in = root.FirstChildElement("PLCInterfaceIn")) {
            // Pairs an attribute name with the state member that receives it, so a further input
            // needs just another row. The names are those of the file and don't have to match the
            // member names.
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
            // Members are overwritten even when their attribute is absent. The -1 then replaces a
            // number from an earlier load, which would otherwise keep an input assigned that the
            // new file doesn't mention.
            for (const auto& [name, member] : inputs)
                *member = QueryIntAttribOrDefault(in, name, -1);
        } else {
            Logger().addInternal(LogLevel::WARN,
                                 "Project: Line \"PLCInterfaceIn\" not found in project file! "
                                 "PLCInterface is not active!");
            // Overrides an Active attribute that was true, since the interface would have no
            // inputs assigned. AutoConnect keeps the value read above.
            state.m_PLCActive = false;
        }
        if (const XMLElement* out = root.FirstChildElement("PLCInterfaceOut")) {
            // Same scheme as for the inputs, with -1 for an output that has no channel in the
            // file.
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
            // Either missing line is enough to switch the interface off: with inputs present but
            // no outputs, Active still ends as false.
            state.m_PLCActive = false;
        }
        if (const XMLElement* sequence = root.FirstChildElement("PLCInterfaceRefSequence")) {
            // Read into local arrays first, so that a refused sequence leaves the order and delays
            // in the state as they were.
            std::array<int, 9> joints{};
            std::array<int, 9> delays{};
            for (std::size_t j = 0; j < 9; ++j) {
                // The attribute names are built from the slot number: slot 0 reads JointToRef0 and
                // RefDelay0, slot 8 reads JointToRef8 and RefDelay8. A slot that is left out gets
                // joint -1 and delay 5.
                joints[j] = QueryIntAttribOrDefault(sequence, ("JointToRef" + std::to_string(j)).c_str(), -1);
                delays[j] = QueryIntAttribOrDefault(sequence, ("RefDelay" + std::to_string(j)).c_str(), 5);
            }
            // A joint referenced twice, or one the robot lacks, while
            // others would never be: refused, not taken in part.
            const std::shared_ptr<Hardware::HardwareProtocol> protocol = robot.GetHardwareProtocol();
            // Robot and external axes count together, so six robot axes and one external axis give
            // 7. Without a hardware protocol the count passed on is 0.
            const unsigned axes = protocol ? protocol->GetRobotAxisCount() + protocol->GetExternalAxisCount() : 0u;
            // An empty text means that the sequence is accepted. Otherwise the text describes the
            // fault and becomes part of the failure message.
            if (const std::string fault = ReferenceSequenceFault(joints, axes); !fault.empty()) {
                reasons.Fail("Line \"PLCInterfaceRefSequence\" " + fault + "!",
                             "12 .prj referencing sequence not valid");
                // Leaves the function at once, so the event and position lines below aren't read.
                // What was stored from the Active, In and Out lines stays in the state; the caller
                // has to treat a nonzero result as a failed load.
                return 7;
            }
            // Order and delays belong together slot by slot, so they are replaced together and
            // only after the check has passed.
            state.m_PLCJointToRef = joints;
            state.m_PLCRefDelay = delays;
        } else {
            Logger().addInternal(LogLevel::WARN,
                                 "Project: Line \"PLCInterfaceRefSequence\" not found in project file!");
        }
        if (const XMLElement* events = root.FirstChildElement("PLCInterfaceRefEvents")) {
            // The switch keeps its present value if the attribute is missing, but the nine joint
            // conditions fall back to -1 and so don't carry over from an earlier load.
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
            // Here the fallback is the stored value throughout. A line that gives only Joint2
            // changes that position and leaves the other eight alone, unlike the conditions above.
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
    // Zero also covers a project without the interface or without its optional lines. A refused
    // referencing sequence is the one case that returns something else.
    return 0;
}

// PLCTrigger elements, then the list as loaded.
void ReadPLCTriggers(const XMLElement& root, ProjectRobotLink& robot)
{
    for (const XMLElement* e = root.FirstChildElement("PLCTrigger"); e != nullptr;
         e = e->NextSiblingElement("PLCTrigger")) {
        using namespace PLCTrigger;
        // From here on the flag can only be cleared, so one fault is enough to disable the trigger
        // and later checks can't enable it again. A faulty trigger is still handed to the robot,
        // switched off, instead of being dropped.
        bool active = XmlUtils::QueryBool(*e, "Active", true);
        SignalType signal = SignalType::DIn;
        int channel = -1;
        // Presence is tested apart from the number, because a conflict between the two attributes
        // exists even if one of them doesn't hold a usable number.
        const bool hasDIn = Text(*e, "DIn") != nullptr;
        const bool hasGSig = Text(*e, "GSig") != nullptr;
        if (hasDIn && hasGSig) {
            // With both DIn="3" and GSig="5" neither number is taken: the channel stays -1 and the
            // trigger is disabled.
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
            // Lower-casing makes the comparison ignore case, so "Mission" and "MISSION" are the
            // same type. An unknown or missing type leaves the target at Program, which also
            // decides the folder used for the name below.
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
            // The target has to be settled before this call, since it selects the Missions or
            // Programs folder that the name is checked against. A refused name disables the
            // trigger, but the remaining elements are still read.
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
    // The list is fetched back from the robot, so the log shows what it holds after loading and
    // not merely what this loop parsed. The trigger numbers in the log count from 0.
    const std::vector<PLCTrigger::PLCInterfaceTrigger> triggers = robot.GetPLCTriggers();
    Logger().addInternal(LogLevel::INFO, "Project: %d PLC triggers loaded:", static_cast<int>(triggers.size()));
    for (std::size_t i = 0; i < triggers.size(); ++i)
        Logger().addInternal(LogLevel::INFO, "   Trigger %d: %s", static_cast<int>(i), triggers[i].ToString().c_str());
}

// OperationModes.
void ReadOperationModes(const XMLElement& root, StateSingleton& state)
{
    if (const XMLElement* modes = root.FirstChildElement("OperationModes")) {
        // Shared by the four attributes of this line. It only warns: the member concerned keeps
        // the value it had.
        auto missing = [](const char* name) {
            Logger()
                .addInternal(LogLevel::WARN,
                             "RobotMaster: attribute \"%s\" not found in line \"OperationModes\" of robot ini file!",
                             name);
        };
        // Missing and unreadable are different cases. Without the attribute the stored speed
        // stays; with text that doesn't parse as a number, such as "fast", it becomes 0.
        if (const char* text = Text(*modes, "ManualMaxVelMMPerSec")) {
            float value = 0.0f;
            state.m_ManualMaxVelMMPerSec = XmlUtils::ParseFloat(text, value) ? value : 0.0f;
        } else {
            missing("ManualMaxVelMMPerSec");
        }
        const std::pair<const char*, int*> inputs[] = {{"DInOpModeAuto", &state.m_DInOpModeAuto},
                                                       {"DInEnableMotionInManualMode",
                                                        &state.m_DInEnableMotionInManualMode}};
        // The same distinction applies to the two input channels: a missing attribute keeps the
        // stored channel, an unreadable one sets it to -1.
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
            // Parsing must succeed and give true. Unreadable text therefore turns the operation
            // modes off instead of leaving an earlier true in place.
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

// The PLC interface settings as read.
void LogPLCInterface(const StateSingleton& state)
{
    // Reads the state and changes nothing, so it has to run after ReadPLCInterface to show the new
    // values. A channel printed as -1 is one the file didn't assign.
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
    // Prints the slots in referencing order: the first number is the joint in slot 0, and -1 marks
    // an unused slot. The nine placeholders and nine arguments have to change together if the
    // array size does.
    const auto& order = state.m_PLCJointToRef;
    Logger().addInternal(LogLevel::INFO, "PLC-Interface: RefSequence: %d %d %d %d %d %d %d %d %d", order[0], order[1],
                         order[2], order[3], order[4], order[5], order[6], order[7], order[8]);
    // The delays are printed in the same slot order, so the third number here belongs to the third
    // joint in the line above.
    const auto& delay = state.m_PLCRefDelay;
    Logger().addInternal(LogLevel::INFO, "PLC-Interface: RefDelay: %d %d %d %d %d %d %d %d %d", delay[0], delay[1],
                         delay[2], delay[3], delay[4], delay[5], delay[6], delay[7], delay[8]);
}

} // namespace Zorvan::ProjectRead
