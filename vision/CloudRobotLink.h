#pragma once
// What the cloud client reads of the robot, as one interface: the telemetry
// and the basic data reach the robot master only through here (its binding,
// vision/CloudRobotBinding.h, implements it), so the cloud code never names
// the robot master and tests put in a robot of their own.
//
// Threads: [updater] the cloud client's updater thread, [library] the MQTT
// library's callback thread (the basic data of a new connection). Nothing
// here runs on the control cycle.

#include "hardware/HardwareProtocol.h"
#include "programs/RobotProgram.h"

#include <memory>
#include <string>

namespace Zorvan::Cloud {

// The moment's program state of the motion interpreter.
struct ProgramSnapshot {
    std::string loadedName; // "" when nothing is loaded
    std::shared_ptr<const Programs::ProgramList> programs; // main program first; may be empty
    int activeProgram = 0;
    int currentCommand = -1;
};

// Each call is a snapshot of its moment and may throw (the collection logs
// it).
class CloudRobotLink {
public:
    virtual ~CloudRobotLink() = default;
    // [updater, library] The live protocol (shared, so a re-initialisation
    // of the robot cannot free it under the reader); may be empty.
    virtual std::shared_ptr<Hardware::HardwareProtocol> GetHardwareProtocol() const = 0;
    // [library] The "Type" of the robot file, folders included.
    virtual std::string GetRobotType() const = 0;
    // [updater]
    virtual ProgramSnapshot GetProgramState() const = 0;
};

} // namespace Zorvan::Cloud
