#include "app/StartUp.h"

#include "app/CRIAppBinding.h"
#include "app/CRIModbusBinding.h"
#include "app/CRIShutdownBinding.h"
#include "app/ConsoleReport.h"
#include "app/ConsoleRobotLink.h"
#include "app/Display4DS.h"
#include "app/Gamepad.h"
#include "app/Keyboard.h"
#include "app/MainLoopLive.h"
#include "app/OperatorCommands.h"
#include "app/ProcessGlobals.h"
#include "app/Shutdown.h"
#include "app/StartUpRobotBinding.h"
#include "apps/AppCommandLink.h"
#include "apps/AppManager.h"
#include "apps/AppRobotLink.h"
#include "config/StartupConfig.h"
#include "config/StateSingleton.h"
#include "config/UserFramesSingleton.h"
#include "core/Clock.h"
#include "core/FileReplace.h"
#include "core/Log.h"
#include "core/Network.h"
#include "core/Version.h"
#include "cri/CRIServerManager.h"
#include "fieldbus/ModbusServer.h"
#include "project/ProjectManager.h"
#include "sound/SoundSingleton.h"
#include "vision/CameraManager.h"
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
    std::unique_ptr<StartUpRobot> robot;
    std::shared_ptr<Cloud::MqttClient> cloud;
    std::shared_ptr<ProjectManager> project;
    // What the app interface reaches the robot through (the app manager
    // holds it by weak pointer).
    std::shared_ptr<Apps::AppRobotLink> appLink;
    bool projectRead = false;
    SteadyTime networkDeadline;
};

// A pause of the start-up that a stop request (a signal) ends early; false
// then.
bool WaitUnlessStopping(std::chrono::milliseconds duration)
{
    const SteadyTime end = SteadyClock::now() + duration;
    while (!flagStop.load(std::memory_order_acquire) && SteadyClock::now() < end)
        std::this_thread::sleep_for(10ms);
    return !flagStop.load(std::memory_order_acquire);
}

// The link the app interface reaches the robot through; the caller keeps it.
std::shared_ptr<Apps::AppRobotLink> StartApps(Configuration::StartupConfig& settings, StartUpRobot& robot,
                                              const std::shared_ptr<ProjectManager>& project)
{
    std::this_thread::sleep_for(50ms);
    Log::addSeparatorInfo("APPS");
    Apps::AppManager* apps = Apps::AppManager::Instance();
    apps->LoadApps();
    // Programs reach app functions through this link (the manager outlives
    // the cycle).
    Apps::InstallAppCallLink(*apps);
    auto link = robot.ServeApps(*apps, settings.appServerAddress, AppServerPort, project);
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

    started.robot = std::make_unique<StartUpRobot>(settings);
    StartUpRobot& robot = *started.robot;
    auto cloud = std::make_shared<Cloud::MqttClient>(robot.BindCloud());
    if (!settings.cloudBroker.empty())
        cloud->SetServerURI(settings.cloudBroker);
    started.cloud = cloud;

    state.m_OperationMode.store(operationMode::Normal);
    const std::filesystem::path root = std::filesystem::current_path();
    state.m_RootPath = root;
    // Uploads a killed run left unfinished, before any client can upload.
    if (const std::size_t removed = Filesystem::RemoveUploadLeftovers(root / "Data"); removed > 0)
        Log::instance()->addInternal(LogLevel::INFO, "Removed %d unfinished upload(s) an earlier run left",
                                     static_cast<int>(removed));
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
    const int readResult = robot.ReadProject(*project);
    started.projectRead = readResult == 0;
    if (started.projectRead)
        robot.ApplyProgramSettings(*project);

    // Shutdowns asked for by the hardware or the PLC run on the main thread.
    robot.InstallShutdownHooks();

    robot.ConnectDisplay();

    CRIServerManager* cri = CRIServerManager::Instance();
    cri->Init(robot.BindCRI(), project, cloud, settings.criPort, settings.autodetectPort);
    cri->SetShutdownFunction([](bool write) { Shutdown::ShutdownSoftware(write); });
    BindCRIShutdown();
    robot.SendReferencingErrorsTo(*cri);
    cri->Start();
    cri->m_StopWhenUnused.store(settings.stopWhenUnused);
    cri->m_IgnoreTimeout.store(settings.ignoreCRITimeout);
    // The configured port: the listener's autodetection may move CRI
    // later, the position interface stays.
    robot.StartPositionInterface(static_cast<unsigned>(settings.criPort + 20), project->IsPositionInterfaceEnabled());

    Modbus::ModbusServer& modbus = Modbus::ModbusServer::Instance();
    robot.BindModbus(modbus);
    // What a PLC changes (override, program names, replay mode, unloads)
    // is saved with the project as a CRI client's change is.
    modbus.SetSaveProjectHook([weak = std::weak_ptr<ProjectManager>(project)] {
        const auto manager = weak.lock();
        if (manager)
            manager->QueueUpdateProjectFile();
        return manager != nullptr;
    });
    modbus.SetShutdownHook([](bool write) { Shutdown::ShutdownSystem(write); });
    modbus.m_LoggingEnabled.store(project->IsModbusLoggingEnabled());
    if (project->IsModbusEnabled())
        modbus.Start();
    CRIModbusControl::Install(std::make_shared<CRIModbusBinding>());

    PkgJoystick::Joystick::Instance().Init(robot.BindGamepad(), project);

    if (started.projectRead) {
        robot.ApplyDebugSettings(settings);

        started.appLink = StartApps(settings, robot, project);

        WaitUnlessStopping(500ms);
        Log::addSeparatorInfo("PERSISTENT VARIABLES");
        state.ReadVariablesFromStorage();
        Log::addInfo("");

        PrintErrorCodes();
        KeyboardInput::Instance().PrintHelp();
        StateSingleton::DisplayAndServerSetMessage("Zorvan " + Version::GetVersionSemVer());
        robot.FinishInit();
        // A stop asked for meanwhile: the programs are loaded (the project
        // saved at the shutdown names them), none starts.
        robot.StartPrograms(*project, WaitUnlessStopping);

        robot.InitShutdown(project);
        Log::addInfo("");
        if (!flagStop.load(std::memory_order_acquire)) {
            robot.EnableMotorsInSimulation();
            // The greeting is the project's to define in its audio.xml; a
            // project without one starts silently, which is no fault.
            constexpr const char* Greeting = "welcometolumo";
            if (PkgSound::SoundSingleton::IsWaveDefined(Greeting))
                PkgSound::SoundSingleton::Play(Greeting, 1.0f, 0.0f);
            else
                Log::addInfo(std::string("No greeting: no wave \"") + Greeting + "\" in the audio configuration");
        }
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
    IgnoreBrokenPipes();
    // Before any front end listens: a signal at any moment of the start-up
    // only sets the stop flag; the start-up ends, and the main loop's first
    // pass takes the ordered shutdown, which saves what clients changed.
    InstallSignalHandlers();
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

    int result = 0;
    {
        // The main loop and the operator commands reach the robot through
        // the console's link.
        const std::shared_ptr<ConsoleRobotLink> console = started.robot ? started.robot->BindConsole() : nullptr;
        LiveMainLoopSystem system(console, started.project, Display(), PkgJoystick::Joystick::Instance());
        MainLoop loop(system, Keys(), flagStop);
        loop.SetNetworkReportDeadline(started.networkDeadline);
        loop.SetProjectRead(started.projectRead);
        std::unique_ptr<OperatorCommands> commands;
        if (options.executor) {
            loop.SetCommandExecutor(options.executor);
        } else if (console) {
            commands = std::make_unique<OperatorCommands>(
                OperatorCommands::Targets{console, started.project, &Keys(), &Display(),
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
