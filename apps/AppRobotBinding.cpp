/*
 * Carries the app interface's calls over to the robot master and its three program runners, and
 * collects robot data into plain view structs for the replies. Calls that name a runner are
 * resolved through Ipo(), though several motion operations go to the robot master instead, which
 * has its own handling for them. Loading or unloading ends the current run before the runner's
 * programs are touched. The robot pointer is the only state kept here and is never null after
 * construction. Two free functions install and remove the hook through which the robot passes its
 * program memory to the app manager.
 */
#include "apps/AppRobotBinding.h"

#include "apps/AppManager.h"

#include "core/ExternalAxis.h"
#include "core/Timer.h"
#include "hardware/HardwareProtocol.h"
#include "programs/IPO.h"
#include "programs/RobotProgram.h"
#include "robot/RobotMaster.h"

#include <stdexcept>

namespace Zorvan::Apps {

// The one place where the robot is checked for null; all other methods dereference it without a
// test. The member is tested and not the parameter, which has been moved from and is empty by
// then.
AppRobotBinding::AppRobotBinding(std::shared_ptr<RobotMaster> robot) : m_Robot(std::move(robot))
{
    if (!m_Robot)
        throw std::invalid_argument("app binding without a robot master");
}

std::shared_ptr<Hardware::HardwareProtocol> AppRobotBinding::GetHardwareProtocol() const
{
    return m_Robot->GetHardwareProtocol();
}

// Anything other than Motion or Logic selects the move-to runner, so a runner added to the enum
// later would silently end up there until it gets its own branch.
Programs::IPO& AppRobotBinding::Ipo(Runner runner) const
{
    return runner == Runner::Motion ? m_Robot->GetIPO()
        : runner == Runner::Logic   ? m_Robot->GetLogicIPO()
                                    : m_Robot->GetMoveToIPO();
}

// The fields are fetched one after another with no lock held here, so a view taken during a
// program change can combine values from before and after it.
InterpreterView AppRobotBinding::GetInterpreter(Runner runner) const
{
    const Programs::IPO& ipo = Ipo(runner);
    InterpreterView view;
    view.runState = static_cast<int>(ipo.GetRunState());
    view.replayMode = static_cast<int>(ipo.m_ReplayMode.load());
    view.mainProgram = ipo.GetMainProgramFile();
    view.activeProgram = ipo.GetActiveProgramFile();
    view.activeProgramIndex = ipo.GetActiveProgramIdx();
    // Holding the shared pointer keeps the list alive while it is counted. No list at all counts
    // as zero programs.
    const std::shared_ptr<const Programs::ProgramList> programs = ipo.GetPrograms();
    view.programCount = programs ? static_cast<unsigned>(programs->size()) : 0;
    view.commandIndex = ipo.GetCurrentCommandIdx();
    view.commandCount = static_cast<unsigned>(ipo.GetActiveProgramCommandCount());
    return view;
}

PositionInterfaceView AppRobotBinding::GetPositionInterface() const
{
    // Filled by position: started, in use, port. The order has to match the members of
    // PositionInterfaceView.
    return {m_Robot->IsPositionInterfaceStarted(), m_Robot->IsPositionInterfaceInUse(),
            m_Robot->GetPositionInterfacePort()};
}

std::uint64_t AppRobotBinding::GetPublicationCount() const { return m_Robot->GetPublicationCount(); }

bool AppRobotBinding::EnableMotors(bool enable, std::string& refusal)
{
    return m_Robot->EnableMotors(enable, &refusal);
}

bool AppRobotBinding::ResetErrors(std::string& refusal) { return m_Robot->Reset(&refusal); }

bool AppRobotBinding::ReferenceAllJoints(bool withProgram, std::string& refusal)
{
    return m_Robot->ReferenceAllJoints(withProgram, &refusal);
}

bool AppRobotBinding::ReferenceJoint(bool external, unsigned index, std::string& refusal)
{
    const std::shared_ptr<Hardware::HardwareProtocol> protocol = m_Robot->GetHardwareProtocol();
    // The index counts from zero within its own kind of axis, so with three external axes 0 to 2
    // are accepted. An index outside that range, or a missing protocol, returns true without
    // asking the robot master; true alone is therefore no proof that referencing began.
    if (!protocol || index >= (external ? protocol->GetExternalAxisCount() : protocol->GetRobotAxisCount()))
        return true;
    return m_Robot->ReferenceJoint(external ? Kinematic::AxisType::External : Kinematic::AxisType::Robot, index,
                                   &refusal);
}

void AppRobotBinding::SetSimulatedDIn(int index, bool on) { m_Robot->SetSimulatedDIn(index, on); }

void AppRobotBinding::SetManualDOut(int index, bool on) { m_Robot->SetManualDOut(index, on); }

void AppRobotBinding::SetGlobalSignal(int index, bool on) { m_Robot->SetGlobalSignal(index, on); }

// Reads the value back after setting it, so the caller learns what the robot master now holds,
// which need not equal the requested percentage.
float AppRobotBinding::SetOverride(float percent)
{
    m_Robot->SetOverride(percent);
    return m_Robot->GetOverride();
}

// Counts from zero while the robot's names count from one: 0 sets E1 and 2 sets E3. Other numbers
// are ignored here and read as 0 in GetExternalVelocity.
void AppRobotBinding::SetExternalVelocity(int n, float velocity)
{
    switch (n) {
    case 0: m_Robot->SetVelocityE1(velocity); break;
    case 1: m_Robot->SetVelocityE2(velocity); break;
    case 2: m_Robot->SetVelocityE3(velocity); break;
    default: break;
    }
}

float AppRobotBinding::GetExternalVelocity(int n) const
{
    switch (n) {
    case 0: return m_Robot->GetVelocityE1();
    case 1: return m_Robot->GetVelocityE2();
    case 2: return m_Robot->GetVelocityE3();
    default: return 0.0f;
    }
}

int AppRobotBinding::GetExternalAxisCount() const { return m_Robot->GetExternalAxisCount(); }

// An exception from the axis look-up is taken as "not in velocity mode", so callers can ask about
// any number without handling errors.
bool AppRobotBinding::IsExternalAxisInVelocityMode(int n) const
{
    try {
        return m_Robot->GetExternalAxis(n).m_MotionMode == Hardware::ExternalAxis::Velocity;
    } catch (const std::exception&) {
        return false;
    }
}

std::unique_ptr<Kinematic::RobotKinematic> AppRobotBinding::CloneKinematic() const { return m_Robot->CloneKinematic(); }

// The two names must stay the same as those GetStatistics waits for; otherwise it would no longer
// notice writes to these counters that are still queued.
void AppRobotBinding::ResetPartsCounters()
{
    Programs::ProgramMemory& memory = m_Robot->GetProgramMemory();
    memory.SetVariableSingle("#parts-good", 0.0, true, true);
    memory.SetVariableSingle("#parts-bad", 0.0, true, true);
}

std::chrono::nanoseconds AppRobotBinding::GetLastProgramDuration() const
{
    // Measured on the motion runner alone; logic programs and move-to runs do not show up in it.
    return m_Robot->GetIPO().GetLastProgramDuration();
}

RobotSystemView AppRobotBinding::GetSystemView() const
{
    RobotSystemView view;
    view.robotType = m_Robot->GetRobotType();
    view.velocitySetting = m_Robot->GetVelocitySetting();
    view.simulation = m_Robot->IsSimulation();
    view.cycleTimeMs = m_Robot->GetCycleTimeMs();
    // The timer and the hardware protocol may each be absent. Their fields then keep the defaults
    // of RobotSystemView, and the rest of the view is still filled.
    if (const std::shared_ptr<Timer>& timer = m_Robot->GetTimer()) {
        view.cycleAverageNs = timer->cycleTimeAverage.load();
        view.cycleMaxNs = timer->cycleTimeMax.load();
        view.cycleMinNs = timer->cycleTimeMin.load();
    }
    view.workload = m_Robot->GetWorkload();
    if (const std::shared_ptr<Hardware::HardwareProtocol> protocol = m_Robot->GetHardwareProtocol()) {
        view.robotAxes = static_cast<unsigned>(protocol->GetRobotAxisCount());
        view.externalAxes = static_cast<unsigned>(protocol->GetExternalAxisCount());
        view.toolAxes = static_cast<unsigned>(protocol->GetToolAxisCount());
        view.platformAxes = static_cast<unsigned>(protocol->GetPlatformAxisCount());
        view.digitalIOModules = static_cast<unsigned>(protocol->GetDigitalIOModuleCount());
    }
    return view;
}

int AppRobotBinding::CheckProgramName(Runner runner, const std::string& name) const
{
    return Ipo(runner).CheckProgramName(name);
}

void AppRobotBinding::EndRun(Runner runner)
{
    // A run that is replaced or unloaded ends first with its event, its path
    // coming to rest along itself, as a client's stop would end it.
    if (Ipo(runner).GetRunState() == Programs::IPO::STOPPED)
        return;
    if (runner == Runner::Motion)
        m_Robot->StopProgram(Programs::IPO::APP);
    else
        Ipo(runner).Stop(Programs::IPO::APP, "");
}

// Works in three steps: check the name, end the current run, load. A refused name returns the
// check's own code, an accepted one the result of the load, so the caller must be ready for codes
// from both.
int AppRobotBinding::LoadProgram(Runner runner, const std::string& name)
{
    // A name that is refused leaves the running program alone.
    const int check = Ipo(runner).CheckProgramName(name);
    if (check != Programs::IPO::LOAD_ACCEPTED)
        return check;
    EndRun(runner);
    return Ipo(runner).LoadProgramSynchronous(name, false);
}

bool AppRobotBinding::IsProgramLoaded(Runner runner) const { return Ipo(runner).IsProgramLoaded(); }

// The run is ended before its programs are deleted, so that it still finishes with its event.
void AppRobotBinding::UnloadPrograms(Runner runner)
{
    EndRun(runner);
    Ipo(runner).DeleteAll();
}

bool AppRobotBinding::StartAt(Runner runner, const std::string& program, int command)
{
    return Ipo(runner).StartAt(program, command, false);
}

// Takes the mode as a bare int. Anything that is neither REPEAT nor STEP becomes SINGLE, so an
// unknown number can neither reach the runner nor make a program repeat.
void AppRobotBinding::SetReplayMode(Runner runner, int mode)
{
    Ipo(runner).m_ReplayMode.store(mode == Programs::IPO::REPEAT     ? Programs::IPO::REPEAT
                                       : mode == Programs::IPO::STEP ? Programs::IPO::STEP
                                                                     : Programs::IPO::SINGLE);
}

bool AppRobotBinding::StartRunner(Runner runner, std::string& refusal)
{
    switch (runner) {
    // Refused with the motors off, the brake on, unreferenced or while
    // referencing, as from CRI and Modbus.
    case Runner::Motion: return m_Robot->StartProgram(&refusal);
    // A move-to is refused while the motion program runs or is paused.
    case Runner::MoveTo: return m_Robot->StartMoveTo(&refusal);
    // Logic has no start method on the robot master in this switch, so it leaves it and is started
    // directly on its runner. The other two return from their cases.
    case Runner::Logic: break;
    }
    return Ipo(runner).Start(&refusal);
}

void AppRobotBinding::PauseRunner(Runner runner)
{
    // The robot master's own pause of the motion program: paused on the
    // runner alone, the next cycle took it for the program's own pause and
    // paused it again with reason PROGRAM, so the app's reason was lost.
    if (runner == Runner::Motion)
        m_Robot->PauseProgram(Programs::IPO::APP);
    else
        Ipo(runner).Pause(Programs::IPO::APP);
}

void AppRobotBinding::StopRunner(Runner runner) { Ipo(runner).Stop(Programs::IPO::APP, ""); }

bool AppRobotBinding::StartPositionInterface() { return m_Robot->StartPositionInterface(); }

void AppRobotBinding::StopPositionInterface() { m_Robot->StopPositionInterface(); }

void AppRobotBinding::UsePositionInterface(bool use) { m_Robot->UsePositionInterface(use); }

// Uses the move-to runner whatever the kind, and each kind reads only its own part of the target:
// the joint moves take joints, the Cartesian ones position, orientation and external axes. Mind
// the argument order when editing: frame sits between velocity and acceleration.
void AppRobotBinding::MoveTo(const MoveToTarget& target)
{
    Programs::IPO& ipo = m_Robot->GetMoveToIPO();
    switch (target.kind) {
    case MoveToTarget::Kind::Joint: ipo.MoveJoint(target.joints, target.velocity, target.acceleration); break;
    case MoveToTarget::Kind::JointRelative:
        ipo.MoveRelativeJoint(target.joints, target.velocity, target.acceleration);
        break;
    case MoveToTarget::Kind::Cart:
        ipo.MoveLinear(target.position, target.orientation, target.external, target.velocity, target.frame,
                       target.acceleration);
        break;
    case MoveToTarget::Kind::CartRelativeBase:
        ipo.MoveRelativeBase(target.position, target.orientation, target.external, target.velocity, target.frame,
                             target.acceleration);
        break;
    // The only Cartesian kind that passes no frame, so a frame set in the target has no effect
    // here.
    case MoveToTarget::Kind::CartRelativeTool:
        ipo.MoveRelativeTool(target.position, target.orientation, target.external, target.velocity,
                             target.acceleration);
        break;
    }
}

// The hook holds a bare pointer and does not keep the manager alive. UnbindProgramMemory therefore
// has to be called before the manager is destroyed, or the robot would call into a dead object.
void BindProgramMemory(AppManager& manager, RobotMaster& robot)
{
    // One pointer: the function keeps it inline, so the cycle's call never
    // allocates.
    AppManager* const target = &manager;
    robot.SetAppProgramMemoryHook([target](Programs::ProgramMemory& memory) { target->UpdateProgramMemory(memory); });
}

// Replaces the hook with an empty one.
void UnbindProgramMemory(RobotMaster& robot) { robot.SetAppProgramMemoryHook({}); }

} // namespace Zorvan::Apps
