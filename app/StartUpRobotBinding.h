#pragma once
// The start-up's robot master: its construction, the hooks it calls, the
// links the front ends reach it through, and the start-up steps that
// command it. StartUp.cpp holds the robot master only through this class
// and calls these steps in the order app/StartUp.h gives; the .cpp is the
// one place of the start-up that names the robot master.
//
// Threads: [setup] every call, on the main thread. The links are used by
// their front ends on theirs.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace Zorvan {

class RobotMaster;
class ProjectManager;
class CRIServerManager;
class CRIRobotLink;
class ConsoleRobotLink;
namespace Configuration {
class StartupConfig;
}
namespace Cloud {
class CloudRobotLink;
}
namespace Modbus {
class ModbusServer;
}
namespace PkgJoystick {
class GamepadActions;
}
namespace Apps {
class AppManager;
class AppRobotLink;
} // namespace Apps

class StartUpRobot {
public:
    // Installs the mission interpreter factory (the mission interpreter of a
    // mobile platform lives in the robot master), then builds the robot
    // master with the settings' velocity, simulation flag and timer
    // precision; every robot file it reads gives the status display its
    // jog bias.
    explicit StartUpRobot(const Configuration::StartupConfig& settings);
    ~StartUpRobot();
    StartUpRobot(const StartUpRobot&) = delete;
    StartUpRobot& operator=(const StartUpRobot&) = delete;

    // ---- The front ends' links; each keeps the robot master alive ----
    std::shared_ptr<Cloud::CloudRobotLink> BindCloud() const;
    std::shared_ptr<CRIRobotLink> BindCRI() const;
    std::shared_ptr<ConsoleRobotLink> BindConsole() const;
    std::shared_ptr<PkgJoystick::GamepadActions> BindGamepad() const;
    // The Modbus server's map and the robot master's Modbus velocity hooks;
    // before the server starts.
    void BindModbus(Modbus::ModbusServer& server) const;
    // The ordered shutdown's references (Shutdown::Init): both weak.
    void InitShutdown(const std::shared_ptr<ProjectManager>& project) const;

    // ---- Steps of the start-up ----
    // The one project read (ProjectManager::ReadProjectFile); 0 when read.
    int ReadProject(ProjectManager& project) const;
    // The project's override and replay mode, set before the servers start:
    // what a client sets during the start-up stands.
    void ApplyProgramSettings(const ProjectManager& project);
    // The shutdown requests of the hardware (the base module's message on
    // the CAN reader) and of the PLC's shutdown input go to the main loop.
    void InstallShutdownHooks();
    // The status display on the robot's display port; the program browser's
    // shown name goes to it.
    void ConnectDisplay();
    // Failures of referencing with a program reach every CRI client.
    void SendReferencingErrorsTo(CRIServerManager& cri);
    // The position interface's port; started when enabled.
    void StartPositionInterface(unsigned port, bool enabled);
    // Debug mode, and referencing not mandatory when the settings ignore it
    // or simulate.
    void ApplyDebugSettings(const Configuration::StartupConfig& settings);
    // Binds the program memory to the app manager and starts its gRPC
    // server. Returns the link the app interface reaches the robot through:
    // the manager holds it weakly, the caller keeps it.
    std::shared_ptr<Apps::AppRobotLink> ServeApps(Apps::AppManager& apps, const std::string& address, int port,
                                                  const std::shared_ptr<ProjectManager>& project);
    // RobotMaster::FinishInit: the timer starts.
    void FinishInit();
    // Loads the project's program and logic program (the logic program
    // runs at once, always in REPEAT, after pause(500 ms); not when pause
    // returns false, a stop having been asked for), waits until both loads
    // have ended and then releases the project's saves, which would
    // otherwise write the programs away.
    void StartPrograms(ProjectManager& project, const std::function<bool(std::chrono::milliseconds)>& pause);
    // Motors on in simulation.
    void EnableMotorsInSimulation();

private:
    std::shared_ptr<RobotMaster> m_Robot;
};

} // namespace Zorvan
