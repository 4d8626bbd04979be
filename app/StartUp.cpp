#include "app/StartUp.h"

#include "app/CRIAppBinding.h"
#include "app/CRIModbusBinding.h"
#include "app/CRIShutdownBinding.h"
#include "app/ConsoleReport.h"
#include "app/ConsoleRobotBinding.h"
#include "app/Display4DS.h"
#include "app/Gamepad.h"
#include "app/Keyboard.h"
#include "app/MainLoopLive.h"
#include "app/OperatorCommands.h"
#include "app/ProcessGlobals.h"
#include "app/GamepadRobotBinding.h"
#include "app/Shutdown.h"
#include "apps/AppCommandLink.h"
#include "apps/AppManager.h"
#include "apps/AppRobotBinding.h"
#include "config/StartupConfig.h"
#include "config/StateSingleton.h"
#include "config/UserFramesSingleton.h"
#include "core/Clock.h"
#include "core/Log.h"
#include "core/Network.h"
#include "core/Version.h"
#include "cri/CRIRobotBinding.h"
#include "cri/CRIServerManager.h"
#include "fieldbus/ModbusRobotBinding.h"
#include "fieldbus/ModbusServer.h"
#include "hardware/HardwareProtocol.h"
#include "missions/IPOPltf.h"
#include "missions/MissionRobotBinding.h"
#include "project/ProjectManager.h"
#include "robot/ReferencingWithProgram.h"
#include "robot/RobotMaster.h"
#include "sound/SoundSingleton.h"
#include "vision/CameraManager.h"
#include "vision/CloudRobotBinding.h"
#include "vision/MqttClient.h"

#include <tinyxml2.h>

#include <chrono>
#include <exception>
#include <iostream>
#include <thread>

namespace Zorvan {

namespace {

using Logging::LogLevel;
using namespace std::chrono_literals;

constexpr int AppServerPort = 5000;

// What the start-up hands to the main loop.
struct Started {
    std::shared_ptr<RobotMaster> robot;
    std::shared_ptr<Cloud::MqttClient> cloud;
    std::shared_ptr<ProjectManager> project;
    // What the app interface reaches the robot through (the app manager
    // holds it by weak pointer).
    std::shared_ptr<Apps::AppRobotLink> appLink;
    bool projectRead = false;
    SteadyTime networkDeadline;
};

// The link the app interface reaches the robot through; the caller keeps it.
std::shared_ptr<Apps::AppRobotLink> StartApps(Configuration::StartupConfig& settings,
                                              const std::shared_ptr<RobotMaster>& robot,
                                              const std::shared_ptr<ProjectManager>& project)
{
    std::this_thread::sleep_for(50ms);
    Log::addSeparatorInfo("APPS");
    Apps::AppManager* apps = Apps::AppManager::Instance();
    apps->LoadApps();
    // Programs reach app functions through this link (the manager outlives
    // the cycle).
    Apps::InstallAppCallLink(*apps);
    auto link = std::make_shared<Apps::AppRobotBinding>(robot);
    // The manager is the process's own and outlives the cycle.
    Apps::BindProgramMemory(*apps, *robot);
    apps->StartGrpcServer(
        settings.appServerAddress, AppServerPort,
        [robot](DataTypes::RobotState& state) { robot->UpdateRobotState(state); },
        [robot](std::chrono::nanoseconds timeout) { return robot->WaitForNewRobotState(timeout); },
        [robot](std::string_view name) { return robot->GetProgramMemory().GetVariable(name); }, link, project);
    apps->m_ProjectChangedCallback = [project] { project->QueueUpdateProjectFile(); };
    apps->m_RegisterAppCallback = [](const std::string& app) { CRIServerManager::Instance()->CallRegisterApp(app); };
    apps->m_UnregisterAppCallback = [](const std::string& app) {
        CRIServerManager::Instance()->CallUnregisterApp(app);
    };
    apps->m_ShowDialogCallback = [](const std::string& message, const std::string& title, Apps::DialogType type,
                                    const std::string& app) {
        CRIServerManager::Instance()->CallRequestShowDialog(message, title, static_cast<int>(type), app);
    };
    // The APP messages of every connection reach the manager through this.
    CRIAppLink::Install(std::make_shared<CRIAppBinding>());
    for (const auto& [name, entry] : project->GetAppConfig()) {
        if (entry.enabled)
            apps->EnableApp(name);
        if (const auto app = apps->GetApp(name))
            app->m_SplitScreen.store(entry.splitScreen);
    }
    return link;
}

// The project's override and replay mode, set before the servers start:
// what a client sets during the start-up stands.
void ApplyProgramSettings(RobotMaster& robot, const ProjectManager& project)
{
    robot.SetOverride(project.GetOverride());
    robot.GetIPO().m_ReplayMode.store(project.GetRepeat() ? Programs::IPO::REPEAT : Programs::IPO::SINGLE);
}

void StartPrograms(RobotMaster& robot, const ProjectManager& project)
{
    robot.GetIPO().OffsetReset();
    if (const std::string program = project.GetProgramFile(); !program.empty())
        robot.GetIPO().LoadProgramAsync(program, false);

    if (const std::string logic = project.GetFileLogic(); !logic.empty()) {
        robot.GetLogicIPO().OffsetReset();
        robot.GetLogicIPO().LoadProgramAsync(logic, false);
        std::this_thread::sleep_for(500ms);
        // The logic program runs at once and for ever, whatever the
        // project's repeat flag says.
        robot.GetLogicIPO().m_ReplayMode.store(Programs::IPO::REPEAT);
        robot.GetLogicIPO().Start();
    }
}

// Steps 1 to 27; false when the command line ends the process.
bool StartUp(int argc, char** argv, Started& started)
{
    Log::addInfo("Fennick - Zorvan");
    Log::instance()->addInternal(LogLevel::INFO, "Version %s", Version::GetVersionSemVer().c_str());
    Log::addInfo("");

    Configuration::StartupConfig settings;
    settings.ReadFromFile(Configuration::StartupConfig::STARTUP_FILE_DEFAULT);
    if (!settings.ReadFromCommandlineArgs(argc, argv))
        return false;

    PrintPlatformInfo();
    PrintAvailableFeatures();
    PrintCommandLineArguments(argc, argv);
    settings.PrintConfiguration();
    Network::Info::LogNetworkAddressesConfigured();
    started.networkDeadline = SteadyClock::now() + 60s;
    Log::addInfo("");

    StateSingleton& state = StateSingleton::Instance();
    const std::filesystem::path binaryPath = ExecutableFolder(argc > 0 ? argv[0] : nullptr);
    Log::instance()->addInternal(LogLevel::INFO, "Binary path: '%s'", binaryPath.c_str());
    state.m_BinaryPath = binaryPath;

    // The mission interpreter of a mobile platform lives in the robot master.
    RobotMaster::SetMissionInterpreterFactory(&ProgramsPltf::MakeMissionInterpreter);
    auto robot = std::make_shared<RobotMaster>(settings.velocitySetting, settings.simulation);
    robot->SetTimerPrecision(settings.timerPrecision);
    auto cloud = std::make_shared<Cloud::MqttClient>(Cloud::BindCloudRobot(robot));
    if (!settings.cloudBroker.empty())
        cloud->SetServerURI(settings.cloudBroker);
    started.robot = robot;
    started.cloud = cloud;

    state.m_OperationMode.store(operationMode::Normal);
    const std::filesystem::path root = std::filesystem::current_path();
    state.m_RootPath = root;
    UserFramesSingleton::Instance()->SetRootPath(root / "Data");
    PkgSound::SoundSettings sound;
    sound.device = settings.soundDevice;
    PkgSound::SoundSingleton::Configure(sound);
    PkgSound::SoundSingleton::SetRootPath(root / "Data");

    Log::addInfo("");
    auto project = std::make_shared<ProjectManager>("Data/Projects/" + settings.projectFile);
    started.project = project;
    Camera::CameraManager::Instance().m_projectManager = project;
    Camera::CameraManager::Instance().m_onSaveRequested = [weak = std::weak_ptr<ProjectManager>(project)] {
        if (const auto manager = weak.lock())
            manager->QueueUpdateProjectFile();
    };
    // A save before the start-up programs are loaded would write them away
    // (File="" FileLogic=""): saves wait for StartPrograms.
    project->HoldSaves();
    project->SetCloud(cloud);
    // What the project configures above the project manager.
    PkgJoystick::Joystick& gamepad = PkgJoystick::Joystick::Instance();
    project->SetJoystickHooks([&gamepad](const tinyxml2::XMLElement& joypadCore) { gamepad.FromXml(joypadCore); },
                              [&gamepad](int forward, int backward) { gamepad.SetConveyourDouts(forward, backward); });
    project->SetModbusHooks(
        [](int port, unsigned maxConnections) {
            Modbus::ModbusServer::Instance().SetPort(port);
            Modbus::ModbusServer::Instance().SetMaxConnections(maxConnections);
        },
        [](int& port, unsigned& maxConnections) {
            port = Modbus::ModbusServer::Instance().GetPort();
            maxConnections = Modbus::ModbusServer::Instance().GetMaxConnections();
        });
    project->SetEnabledAppsHook([](const ProjectManager::AppVisitor& visit) {
        Apps::AppManager::Instance()->ForEachEnabledApp(
            [&visit](const Apps::App& app) { visit(app.GetName(), true, app.m_SplitScreen.load()); });
    });
    const int readResult = project->ReadProjectFile(robot);
    started.projectRead = readResult == 0;
    if (started.projectRead)
        ApplyProgramSettings(*robot, *project);

    // A shutdown asked for by the hardware (the base module's message on the
    // CAN reader) runs on the main thread: on the reader the reset would wait
    // for replies only that thread delivers.
    if (const auto protocol = robot->GetHardwareProtocol())
        protocol->SetShutdownHook([](bool write) { Shutdown::RequestShutdownSystem(write); });
    // The PLC's shutdown input: the robot master's main-loop step passes it
    // on, the main loop's next pass carries it out.
    robot->SetShutdownHook([](bool) { Shutdown::RequestShutdownSystem(true); });

    Display().Connect(robot->GetDisplayPort());
    // The program browser's shown name goes to the status display.
    robot->GetIPO().Browser().SetShowNameHook([](const std::string& name) { Display().ShowFileName(name); });

    CRIServerManager* cri = CRIServerManager::Instance();
    cri->Init(BindCRIRobot(robot), project, cloud, settings.criPort, settings.autodetectPort);
    cri->SetShutdownFunction([](bool write) { Shutdown::ShutdownSoftware(write); });
    BindCRIShutdown();
    // Failures of referencing with a program reach every CRI client.
    robot->GetReferencingWithProgram().SetErrorMessageHook(
        [cri](const std::string& text) { cri->SendErrorMessage(text); });
    cri->Start();
    cri->m_StopWhenUnused.store(settings.stopWhenUnused);
    cri->m_IgnoreTimeout.store(settings.ignoreCRITimeout);
    // The configured port: the listener's autodetection may move CRI
    // later, the position interface stays.
    robot->SetPositionInterfacePort(static_cast<unsigned>(settings.criPort + 20));
    if (project->IsPositionInterfaceEnabled())
        robot->StartPositionInterface();

    Modbus::ModbusServer& modbus = Modbus::ModbusServer::Instance();
    Modbus::BindRobotMaster(modbus, robot);
    modbus.SetShutdownHook([](bool write) { Shutdown::ShutdownSystem(write); });
    modbus.m_LoggingEnabled.store(project->IsModbusLoggingEnabled());
    if (project->IsModbusEnabled())
        modbus.Start();
    CRIModbusControl::Install(std::make_shared<CRIModbusBinding>());

    PkgJoystick::Joystick::Instance().Init(std::make_shared<RobotGamepadActions>(robot), project);

    if (started.projectRead) {
        if (settings.debug)
            robot->EnableDebugMode(true);
        if (settings.ignoreReferencing || settings.simulation)
            robot->SetReferencingMandatory(false);

        started.appLink = StartApps(settings, robot, project);

        std::this_thread::sleep_for(500ms);
        Log::addSeparatorInfo("PERSISTENT VARIABLES");
        state.ReadVariablesFromStorage();
        Log::addInfo("");

        PrintErrorCodes();
        KeyboardInput::Instance().PrintHelp();
        StateSingleton::DisplayAndServerSetMessage("Zorvan " + Version::GetVersionSemVer());
        robot->FinishInit();
        StartPrograms(*robot, *project);
        // The loads run on threads of their own; a save waits for their end.
        while (robot->GetIPO().IsProgramLoading() || robot->GetLogicIPO().IsProgramLoading())
            std::this_thread::sleep_for(10ms);
        project->ReleaseSaves(robot);

        Shutdown::Init(project, robot);
        Log::addInfo("");
        if (robot->IsSimulation())
            robot->EnableMotors(true);
        PkgSound::SoundSingleton::Play("welcometolumo", 1.0f, 0.0f);
    }
    return true;
}

} // namespace

std::filesystem::path ExecutableFolder(const char* argv0)
{
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    if (!error && !self.empty())
        return self.parent_path();
    if (argv0 == nullptr)
        return {};
    return std::filesystem::absolute(argv0, error).parent_path();
}

int RunProcess(int argc, char** argv, const ProcessOptions& options)
{
    Keys(); // the console's slot, before any thread may write it
    // The console keyboard reads standard input from here on.
    KeyboardInput::Instance().Start();
    Started started;
    try {
        if (!StartUp(argc, argv, started))
            return 0;
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::FATAL, "Exception during initialization: %s", e.what());
        started = {};
        Shutdown::ExitProcess(255);
    }

    flagStop.store(false, std::memory_order_release);
    InstallSignalHandlers();

    int result = 0;
    {
        LiveMainLoopSystem system(BindConsoleRobot(started.robot), started.project, Display(),
                                  PkgJoystick::Joystick::Instance());
        MainLoop loop(system, Keys(), flagStop);
        loop.SetNetworkReportDeadline(started.networkDeadline);
        loop.SetProjectRead(started.projectRead);
        std::unique_ptr<OperatorCommands> commands;
        if (options.executor) {
            loop.SetCommandExecutor(options.executor);
        } else if (started.robot) {
            commands = std::make_unique<OperatorCommands>(
                OperatorCommands::Targets{BindConsoleRobot(started.robot), started.project, &Keys(), &Display(),
                                          [&loop] { loop.ResetJogValues(); }});
            loop.SetCommandExecutor([&commands](const OperatorCommand& command, const DataTypes::RobotState& state) {
                commands->Execute(command, state);
            });
        }
        result = loop.Run();
    }
    // The robot master and the project manager live on in their other
    // holders (CRI manager, app hooks), so the shutdown still reaches them.
    started = {};
    if (result != 0)
        Shutdown::ExitProcess(255);
    ExitAfterMainLoop();
}

} // namespace Zorvan
