/*
 * Owns a share of the robot master for the length of the start-up and hands further shares to the
 * links and callbacks of the front ends, so that they need no access to this class. The steps
 * build on each other: the project read comes before the program settings and the hooks, and the
 * program start comes near the end because it lets the project be saved again. Shutdown requests
 * from the hardware and the PLC are only passed on as requests here; the main loop carries them
 * out. The front ends' threads later call into the same robot master through what was bound here.
 */
#include "app/StartUpRobotBinding.h"

#include "app/ConsoleRobotBinding.h"
#include "app/Display4DS.h"
#include "app/GamepadRobotBinding.h"
#include "app/ProcessGlobals.h"
#include "app/Shutdown.h"
#include "apps/AppManager.h"
#include "apps/AppRobotBinding.h"
#include "config/StartupConfig.h"
#include "cri/CRIRobotBinding.h"
#include "cri/CRIServerManager.h"
#include "fieldbus/ModbusRobotBinding.h"
#include "hardware/HardwareProtocol.h"
#include "missions/MissionRobotBinding.h"
#include "project/ProjectManager.h"
#include "robot/ReferencingWithProgram.h"
#include "robot/RobotMaster.h"
#include "vision/CloudRobotBinding.h"

#include <chrono>
#include <thread>

namespace Zorvan {

using namespace std::chrono_literals;

namespace {

std::shared_ptr<RobotMaster> MakeRobotMaster(const Configuration::StartupConfig& settings)
{
    // Set on the class, not on an object, so it has to come before the construction for the new
    // robot master to find it from the start.
    RobotMaster::SetMissionInterpreterFactory(&ProgramsPltf::MakeMissionInterpreter);
    auto robot = std::make_shared<RobotMaster>(settings.velocitySetting, settings.simulation);
    robot->SetTimerPrecision(settings.timerPrecision);
    // The panel jogs with the dead band of the robot file read last.
    robot->SetDisplayJogBiasHook([](int bias) { Display4DS::jogBias.store(bias); });
    return robot;
}

} // namespace

StartUpRobot::StartUpRobot(const Configuration::StartupConfig& settings) : m_Robot(MakeRobotMaster(settings)) {}

// Gives up this object's share only; the robot master lives on as long as a link or callback still
// holds one.
StartUpRobot::~StartUpRobot() = default;

std::shared_ptr<Cloud::CloudRobotLink> StartUpRobot::BindCloud() const { return Cloud::BindCloudRobot(m_Robot); }

std::shared_ptr<CRIRobotLink> StartUpRobot::BindCRI() const { return BindCRIRobot(m_Robot); }

std::shared_ptr<ConsoleRobotLink> StartUpRobot::BindConsole() const { return BindConsoleRobot(m_Robot); }

std::shared_ptr<PkgJoystick::GamepadActions> StartUpRobot::BindGamepad() const
{
    return std::make_shared<RobotGamepadActions>(m_Robot);
}

void StartUpRobot::BindModbus(Modbus::ModbusServer& server) const { Modbus::BindRobotMaster(server, m_Robot); }

void StartUpRobot::InitShutdown(const std::shared_ptr<ProjectManager>& project) const
{
    Shutdown::Init(project, m_Robot);
}

int StartUpRobot::ReadProject(ProjectManager& project) const { return project.ReadProjectFile(m_Robot); }

// A project with repeat off gets SINGLE. The logic program's replay mode is not touched here;
// StartPrograms sets it.
void StartUpRobot::ApplyProgramSettings(const ProjectManager& project)
{
    m_Robot->SetOverride(project.GetOverride());
    m_Robot->GetIPO().m_ReplayMode.store(project.GetRepeat() ? Programs::IPO::REPEAT : Programs::IPO::SINGLE);
}

// The hook goes to the hardware protocol that exists at this moment; with none, only the robot
// master's own hook is set. The hardware's write flag is passed on, while the PLC's request always
// asks for the configuration to be written.
void StartUpRobot::InstallShutdownHooks()
{
    // On the CAN reader the reset would wait for replies only that thread
    // delivers: the main loop's next pass carries the request out.
    if (const auto protocol = m_Robot->GetHardwareProtocol())
        protocol->SetShutdownHook([](bool write) { Shutdown::RequestShutdownSystem(write); });
    // The robot master's main-loop step passes the PLC's input on.
    m_Robot->SetShutdownHook([](bool) { Shutdown::RequestShutdownSystem(true); });
}

void StartUpRobot::ConnectDisplay()
{
    Display().Connect(m_Robot->GetDisplayPort());
    m_Robot->GetIPO().Browser().SetShowNameHook([](const std::string& name) { Display().ShowFileName(name); });
}

void StartUpRobot::SendReferencingErrorsTo(CRIServerManager& cri)
{
    // The hook keeps a plain pointer, so the manager must outlive it; the start-up passes the
    // process-wide instance.
    m_Robot->GetReferencingWithProgram().SetErrorMessageHook(
        [manager = &cri](const std::string& text) { manager->SendErrorMessage(text); });
}

void StartUpRobot::StartPositionInterface(unsigned port, bool enabled)
{
    // The port is set even when the interface is disabled; only the start depends on the flag.
    m_Robot->SetPositionInterfacePort(port);
    if (enabled)
        m_Robot->StartPositionInterface();
}

void StartUpRobot::ApplyDebugSettings(const Configuration::StartupConfig& settings)
{
    // Both settings act in one direction only: a debug flag that is off changes nothing, and
    // referencing is never made mandatory here.
    if (settings.debug)
        m_Robot->EnableDebugMode(true);
    if (settings.ignoreReferencing || settings.simulation)
        m_Robot->SetReferencingMandatory(false);
}

std::shared_ptr<Apps::AppRobotLink> StartUpRobot::ServeApps(Apps::AppManager& apps, const std::string& address,
                                                            int port, const std::shared_ptr<ProjectManager>& project)
{
    auto link = std::make_shared<Apps::AppRobotBinding>(m_Robot);
    // The manager is the process's own and outlives the cycle.
    Apps::BindProgramMemory(apps, *m_Robot);
    // The callbacks capture this shared copy and not the object itself, because the start-up drops
    // its StartUpRobot after the main loop while the server may still call them.
    const std::shared_ptr<RobotMaster> robot = m_Robot;
    apps.StartGrpcServer(
        address, port, [robot](DataTypes::RobotState& state) { robot->UpdateRobotState(state); },
        [robot](std::chrono::nanoseconds timeout) { return robot->WaitForNewRobotState(timeout); },
        [robot](std::string_view name) { return robot->GetProgramMemory().GetVariable(name); }, link, project);
    return link;
}

void StartUpRobot::FinishInit() { m_Robot->FinishInit(); }

// An empty name skips that program's load. If pause returns false, the logic program is loaded but
// not started, and the wait and the release below still take place.
void StartUpRobot::StartPrograms(ProjectManager& project, const std::function<bool(std::chrono::milliseconds)>& pause)
{
    RobotMaster& robot = *m_Robot;
    robot.GetIPO().OffsetReset();
    if (const std::string program = project.GetProgramFile(); !program.empty())
        robot.GetIPO().LoadProgramAsync(program, false);

    if (const std::string logic = project.GetFileLogic(); !logic.empty()) {
        robot.GetLogicIPO().OffsetReset();
        robot.GetLogicIPO().LoadProgramAsync(logic, false);
        // The logic program runs at once and for ever, whatever the
        // project's repeat flag says.
        if (pause(500ms)) {
            // Set before Start, so that the run begins in REPEAT.
            robot.GetLogicIPO().m_ReplayMode.store(Programs::IPO::REPEAT);
            robot.GetLogicIPO().Start();
        }
    }
    // The loads run on threads of their own; a save waits for their end.
    while (robot.GetIPO().IsProgramLoading() || robot.GetLogicIPO().IsProgramLoading())
        std::this_thread::sleep_for(10ms);
    // Ends the hold the start-up placed on saves before the project read. The start-up gets here
    // only after a successful read, so a failed one does not reach this release.
    project.ReleaseSaves(m_Robot);
}

void StartUpRobot::EnableMotorsInSimulation()
{
    if (m_Robot->IsSimulation())
        m_Robot->EnableMotors(true);
}

} // namespace Zorvan
