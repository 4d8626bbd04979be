#pragma once
// What the ordered shutdown needs of the robot, as one interface; its
// binding, app/ShutdownRobotBinding.h, implements it over the robot master.
// Each operation does what the robot master's operation of the same name
// does.
//
// Threads: [any] whichever thread runs the shutdown (main thread, console,
// CRI readers and listener, Modbus listener). Nothing here runs on the
// control cycle.

#include "programs/IPO.h"

namespace Zorvan {

class ProjectManager;

class ShutdownRobotLink {
public:
    virtual ~ShutdownRobotLink() = default;

    virtual void StopProgram(Programs::IPO::StopReason reason) = 0;
    virtual void Reset() = 0;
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
