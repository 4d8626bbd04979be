#pragma once
// What the ordered shutdown needs of the robot, as one interface; its
// binding, app/ShutdownRobotBinding.h, implements it over the robot master.
// Each operation does what the operation it names does, or the robot
// master's of the same name.
//
// Threads: [any] whichever thread runs the shutdown (main thread, console,
// CRI readers and listener, Modbus listener). Nothing here runs on the
// control cycle.

#include <chrono>

namespace Zorvan {

class ProjectManager;

class ShutdownRobotLink {
public:
    virtual ~ShutdownRobotLink() = default;

    // Every motion source stopped along the controlled stop and held for
    // good: the program (stop reason SHUTDOWN), the move-to, a mission, the
    // position interface, jogging from every front end (ShutdownStop::Hold).
    virtual void HoldMotion() = 0;
    // How the wait for the arm at rest ended (ShutdownStop::Rest).
    enum class Rest { Stands, Moving, NoCycle, NoDriveReports };
    // Waits until the drives report the arm at rest, at most bound
    // (ShutdownStop::WaitForRest, ShutdownStop::RestBound).
    virtual Rest WaitForRest(std::chrono::milliseconds bound) = 0;
    virtual std::chrono::milliseconds RestBound() const = 0;
    virtual void Reset() = 0;
    // The drives switched off (RobotMaster::EnableMotors(false)).
    virtual void Disable() = 0;
    virtual void FinishPositionLog() = 0;
    // Whether the robot drives a mobile platform (whose navigation and
    // sensors the shutdown stops too).
    virtual bool HasPlatformKinematic() const = 0;
    virtual int GetCycleTimeMs() const = 0;
    virtual bool IsSimulation() const = 0;
    // The project file written now with the live configuration (the project
    // manager's UpdateConfiguration, forced).
    virtual void SaveProject(ProjectManager& project) = 0;
};

} // namespace Zorvan
