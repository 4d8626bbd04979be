/*
 * Carries out one operator command per Execute call. A code must pass IsKnown first; setting the
 * joints to zero then takes its own path, and other codes reset the jog inputs where ResetsJog
 * says so before the switch runs their action. Short actions stand in the switch, longer ones in
 * the private helpers. The published state passed in is read just by teach-in rows. Project saves
 * are only queued, through a weak pointer that may have expired.
 */
#include "app/OperatorCommands.h"

#include "app/ConsoleRobotLink.h"
#include "app/Display4DS.h"
#include "app/OperatorSlot.h"
#include "app/Shutdown.h"
#include "config/UserFramesSingleton.h"
#include "core/Log.h"
#include "cri/CRIServerManager.h"
#include "hardware/HardwareProtocol.h"
#include "hardware/can/HardwareInterface.h"
#include "missions/IPOPltf.h"
#include "project/ProjectManager.h"

#include <cmath>
#include <stdexcept>

namespace Zorvan {

namespace {

using Logging::LogLevel;
using C = OperatorCommand;

} // namespace

// The robot is read from m_Targets and not from the parameter, which has already been moved from.
// This relies on m_Targets being declared before m_Robot. The throw keeps the reference from
// binding to nothing, and the shared pointer kept in m_Targets keeps the robot alive for as long
// as the reference is used.
OperatorCommands::OperatorCommands(Targets targets)
    : m_Targets(std::move(targets)),
      m_Robot(m_Targets.robot ? *m_Targets.robot : throw std::invalid_argument("OperatorCommands: no robot master"))
{
}

// Gatekeeper for Execute: a new code needs a case here as well as in the switch there, or it is
// dropped before its action. A name in the enum is not enough: 70 and 71 have names but return
// false, as does 0.
bool OperatorCommands::IsKnown(int code)
{
    switch (code) {
    case C::StartProgram:
    case C::PauseProgram:
    case C::StopProgram:
    case C::DeleteProgram:
    case C::ReplayModeSingle:
    case C::ReplayModeRepeat:
    case C::ReplayModeStep:
    case C::Reset:
    case C::EnableMotors:
    case C::DisableMotors:
    case C::SetJointsToZero:
    case C::ToggleMotionMode:
    case C::ReferenceJoint:
    case C::ReferenceAllJoints:
    case C::AlignMotors:
    case C::MotionTypeJoint:
    case C::MotionTypeCartBase:
    case C::MotionTypeCartTool:
    case C::MotionTypePlatform:
    case C::DOutOn:
    case C::DOutOff:
    case C::SetOverride:
    case C::StartMission:
    case C::PauseMission:
    case C::StopMission:
    case C::AddLinearCommand:
    case C::JogResetOnly51:
    case C::AddJointCommand:
    case C::JogResetOnly53:
    case C::AddWaitCommand:
    case C::AddGripperCommand:
    case C::AddDIOCommand:
    case C::JogResetOnly57:
    case C::StartProgramSingle:
    case C::StartProgramRepeat:
    case C::ShowNextProgram:
    case C::ShowPreviousProgram:
    case C::LoadShownProgram:
    case C::JogResetOnly83:
    case C::SendShownProgramName:
    case C::Shutdown:
    case C::CANDump:
    case C::StartPositionLogging:
    case C::StopPositionLogging: return true;
    default: return false;
    }
}

// Lists the exceptions: outputs, override, CAN dump and position logging leave a held jog running.
// The default asks IsKnown, so a new known code resets the jog unless it is added here, and an
// unknown one such as 70 does not. Code 13 also gives true, but Execute handles it before asking.
bool OperatorCommands::ResetsJog(int code)
{
    switch (code) {
    case C::DOutOn:
    case C::DOutOff:
    case C::SetOverride:
    case C::CANDump:
    case C::StartPositionLogging:
    case C::StopPositionLogging: return false;
    default: return IsKnown(code);
    }
}

// Each source keeps its own jog values, and the loop keeps the merged ones, so all of them are
// cleared together; a source left out could feed its old value into a later merge.
void OperatorCommands::ResetJogValues()
{
    if (m_Targets.console != nullptr)
        m_Targets.console->ResetJogValues();
    if (m_Targets.display != nullptr)
        m_Targets.display->ResetJogValues();
    CRIServerManager::Instance()->CallResetJogValues();
    // Calling an empty std::function throws, so an unset callback is skipped here.
    if (m_Targets.resetLoopJog)
        m_Targets.resetLoopJog();
}

void OperatorCommands::RequestProjectSave()
{
    // The lock keeps the project alive during the call. If it is already gone or was not given,
    // the request is silently dropped.
    if (const std::shared_ptr<ProjectManager> project = m_Targets.project.lock())
        project->QueueUpdateProjectFile();
}

void OperatorCommands::Execute(const OperatorCommand& command, const DataTypes::RobotState& state)
{
    if (!IsKnown(command.code))
        return;
    // Must stay ahead of the jog reset below. Code 16 ends here when the robot file says
    // "settozero"; otherwise it goes on to the reset and the switch, where it runs the configured
    // referencing.
    if (SetsJointsToZero(command.code)) {
        SetJointsToZero(command.code == C::SetJointsToZero);
        return;
    }
    if (ResetsJog(command.code))
        ResetJogValues();

    Programs::IPO& ipo = m_Robot.GetIPO();
    switch (command.code) {
    case C::StartProgram: m_Robot.StartProgram(); break;
    case C::PauseProgram: m_Robot.PauseProgram(Programs::IPO::USER); break;
    case C::StopProgram: m_Robot.StopProgram(Programs::IPO::USER); break;
    case C::DeleteProgram:
        m_Robot.DeleteProgram();
        // Queued after the deletion so that the save covers the changed program choice.
        RequestProjectSave();
        break;
    case C::ReplayModeSingle: SetReplayMode(Programs::IPO::SINGLE); break;
    case C::ReplayModeRepeat: SetReplayMode(Programs::IPO::REPEAT); break;
    case C::ReplayModeStep: SetReplayMode(Programs::IPO::STEP); break;
    case C::Reset: m_Robot.Reset(); break;
    // Switching on goes through ResetEnableMotors, not through EnableMotors(true), so the two
    // motor rows are not mirror images.
    case C::EnableMotors: m_Robot.ResetEnableMotors(); break;
    case C::DisableMotors: m_Robot.EnableMotors(false); break;
    case C::ToggleMotionMode: m_Robot.ToggleMotionMode(); break;
    case C::ReferenceJoint: m_Robot.ReferenceJoint(command.parameter); break;
    case C::ReferenceAllJoints: m_Robot.ReferenceAllAsConfigured(); break;
    case C::AlignMotors: m_Robot.AlignMotors(); break;
    case C::MotionTypeJoint: m_Robot.SetMotionMode(MotionType::Joint); break;
    case C::MotionTypeCartBase: m_Robot.SetMotionMode(MotionType::CartBase); break;
    case C::MotionTypeCartTool: m_Robot.SetMotionMode(MotionType::CartTool); break;
    case C::MotionTypePlatform: m_Robot.SetMotionMode(MotionType::Platform); break;
    case C::DOutOn: m_Robot.SetManualDOut(command.parameter, true); break;
    case C::DOutOff: m_Robot.SetManualDOut(command.parameter, false); break;
    case C::SetOverride: SetOverride(command.value); break;
    case C::StartMission: m_Robot.StartMission(); break;
    case C::StopMission: m_Robot.StopMission(MissionInterpreter::USER); break;
    case C::AddLinearCommand: AddLinearCommand(state); break;
    case C::AddJointCommand: AddJointCommand(state); break;
    case C::AddWaitCommand: ipo.AddCommandWait(0, WaitMilliseconds); break;
    case C::AddGripperCommand: ipo.AddCommandGripper(0, state.targetToolAxes); break;
    // Teaches output 0 with the level it has in this pass's state, so the operator sets the output
    // first and then adds the command.
    case C::AddDIOCommand: ipo.AddCommandDIO(0, 0, state.dOuts[0]); break;
    case C::StartProgramSingle:
        // The mode is stored before the start so that the run begins with it. Going past
        // SetReplayMode means that no project save is asked for and, on a robot with a platform,
        // the mission's mode stays as it is.
        ipo.m_ReplayMode.store(Programs::IPO::SINGLE);
        m_Robot.StartProgram();
        break;
    case C::StartProgramRepeat:
        ipo.m_ReplayMode.store(Programs::IPO::REPEAT);
        m_Robot.StartProgram();
        break;
    case C::ShowNextProgram:
        // The counter moves first, so the name sent next is that of the newly shown entry.
        ipo.ProgShowCntIncrease();
        ipo.SendCurrentProgShowName();
        break;
    case C::ShowPreviousProgram:
        ipo.ProgShowCntDecrease();
        ipo.SendCurrentProgShowName();
        break;
    case C::LoadShownProgram:
        // Only a result of 0 stops the program and queues a save; after any other result this row
        // does nothing more.
        if (ipo.LoadCurrentDirectoryOrProgram() == 0) {
            m_Robot.StopProgram(Programs::IPO::USER);
            RequestProjectSave();
        }
        break;
    case C::SendShownProgramName: ipo.SendCurrentProgShowName(); break;
    case C::Shutdown: RunShutdownCode(command.parameter); break;
    case C::CANDump: CanDump(); break;
    case C::StartPositionLogging: m_Robot.StartPositionLogging(); break;
    case C::StopPositionLogging: m_Robot.StopPositionLogging(); break;
    default:
        // 42, 51, 53, 57, 83: the jog reset is the whole action.
        break;
    }
}

// Works in two ways. With a platform the mode goes to the mission interpreter; without one it is
// stored in the arm's interpreter and saved with the project.
void OperatorCommands::SetReplayMode(int mode)
{
    Programs::IPO& ipo = m_Robot.GetIPO();
    if (m_Robot.GetPlatformKinematic()) {
        // With a platform the modes address the mission; the arm's program
        // runs once per mission step. Nothing of this is saved.
        ipo.m_ReplayMode.store(Programs::IPO::SINGLE);
        MissionInterpreter* mission = m_Robot.GetMissionInterpreter();
        // The cast gives null for a missing mission as well as for another interpreter type, hence
        // the second test below. Such another type knows just repeat on or off, so SINGLE and STEP
        // both switch repeat off.
        if (auto* pltf = dynamic_cast<ProgramsPltf::IPOPltf*>(mission))
            pltf->SetReplayMode(mode);
        else if (mission != nullptr)
            mission->SetRepeat(mode == Programs::IPO::REPEAT);
        return;
    }
    const auto wanted = static_cast<Programs::IPO::ReplayMode>(mode);
    // Choosing the mode that is already set ends here, so repeated presses don't queue needless
    // project saves.
    if (ipo.m_ReplayMode.load() == wanted)
        return;
    ipo.m_ReplayMode.store(wanted);
    RequestProjectSave();
}

bool OperatorCommands::SetsJointsToZero(int code) const
{
    // The robot file's referencing button may make "reference all" a
    // set-to-zero on this robot; held jogs then refuse it, so the jog reset
    // follows it (the button's other meanings run as
    // ReferenceAllAsConfigured).
    return code == C::SetJointsToZero ||
        (code == C::ReferenceAllJoints && m_Robot.GetFunctionButtonRefAll() == "settozero");
}

void OperatorCommands::SetJointsToZero(bool thenReset)
{
    // Refused while a jog is held or the arm moves (the robot master says
    // why), and a refused command changes nothing: the jog reset follows
    // the zeroing instead of leading it. With no jog held it has nothing
    // to stop before.
    if (!m_Robot.ResetAllJointsToZero())
        return;
    ResetJogValues();
    if (thenReset)
        m_Robot.Reset();
}

void OperatorCommands::SetOverride(float value)
{
    // Has to come before the limits: NaN fails both comparisons and would reach the robot
    // unchanged, and positive infinity would turn into full override.
    if (!std::isfinite(value)) {
        Log::addWarn("Operator command: override value is not a finite number, ignored");
        return;
    }
    // Limits the value to 0 to 100: 130 becomes 100, -5 becomes 0 and 75 passes unchanged.
    if (value > 100.0f)
        value = 100.0f;
    if (value < 0.0f)
        value = 0.0f;
    m_Robot.SetOverride(value);
    // Asked for even when the override equals the old one; unlike SetReplayMode there is no
    // comparison first.
    RequestProjectSave();
}

void OperatorCommands::AddLinearCommand(const DataTypes::RobotState& state)
{
    const DataTypes::Matrix44 tcp = state.tcp;
    UserFramesSingleton& frames = *UserFramesSingleton::Instance();
    // The name is read once and used both for the lookup and for the appended command, so the
    // coordinates and the frame they are stored with belong together even if the active frame
    // changes meanwhile.
    const std::string name = frames.GetActiveFrame();
    DataTypes::Vector3 position;
    DataTypes::Vector3 orientation;
    try {
        // The TCP in the frame's coordinates: the appended motion carries
        // the frame's name and so reaches this pose again.
        frames.GetUserFrame(name).GetPose(tcp, position, orientation);
    } catch (const UserFrameNotFoundException& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "Operator command: linear command not added: %s", e.what());
        // Leaves before anything is appended; position and orientation were not filled in, so
        // going on would teach a wrong pose.
        return;
    }
    // The pose gives six numbers; joint entries 6 to 8 are passed beside it. They are target
    // positions, whereas the pose comes from the state's TCP.
    const auto& joints = state.targetJointPos;
    m_Robot.GetIPO().AddCommandLinear(0, static_cast<float>(position.x), static_cast<float>(position.y),
                                      static_cast<float>(position.z), static_cast<float>(orientation.x),
                                      static_cast<float>(orientation.y), static_cast<float>(orientation.z), joints[6],
                                      joints[7], joints[8], LinearVelocity, name, TeachAcceleration, TeachSmoothing);
}

void OperatorCommands::AddJointCommand(const DataTypes::RobotState& state)
{
    // Teaches half of the override in force at this moment, so 80 gives 40; a later override
    // change doesn't alter the stored command. The linear command uses the fixed LinearVelocity
    // instead.
    m_Robot.GetIPO().AddCommandJoint(0, 0, state.targetJointPos, 0.5f * m_Robot.GetOverride(), TeachAcceleration,
                                     TeachSmoothing);
}

// The command's parameter picks the action, not its code. An unlisted parameter does nothing here,
// though Execute has already reset the jog values by then.
void OperatorCommands::RunShutdownCode(int parameter)
{
    switch (parameter) {
    case 99: Log::addInfo("Shutdown requested"); Zorvan::Shutdown::ShutdownApplication();
    case 100:
        Log::addInfo("System shutdown requested");
        Zorvan::Shutdown::ShutdownSystem(true);
        break;
    case 101:
        Log::addInfo("Module restart requested");
        // The robot is reset before its modules restart. Without a protocol the reset is all that
        // happens.
        m_Robot.Reset();
        if (const auto protocol = m_Robot.GetHardwareProtocol())
            protocol->RestartModules();
        break;
    default: break;
    }
}

void OperatorCommands::CanDump()
{
    const auto protocol = m_Robot.GetHardwareProtocol();
    const auto bus = protocol ? protocol->GetInterface() : nullptr;
    // Also covers a robot without a protocol, since bus is then null; the request ends without a
    // log line.
    if (!bus)
        return;
    // Needs two requests the first time: while the size is 0 nothing is there to write, so the
    // first one sets it to CanDumpSize, 50, and a later one writes the messages gathered since.
    // The size stays set, so further requests write at once.
    if (bus->GetMessageDumpSize() != 0) {
        Log::addInfo("CAN dump requested:");
        bus->WriteMessageDump();
    } else {
        Log::addInfo("CAN dump requested: initializing. Please call again!");
        bus->SetMessageDumpSize(CanDumpSize);
    }
}

} // namespace Zorvan
