#pragma once
// What the mission interpreter and its commands need of the robot master,
// as one interface (the robot master's binding, missions/MissionRobotBinding.h,
// implements it): the robot program command loads and starts a motion
// program and follows it, the alignment switches collision avoidance off
// and on. Nothing else of the robot master is reachable from the missions.
//
// Threads: the calls come from the mission step [tick] and from the
// interpreter's run control [front end]; each is the robot master's
// operation of the same name with its own thread contract.

#include "programs/IPO.h"

#include <functional>
#include <string>

namespace Zorvan::ProgramsPltf {

class MissionRobotLink {
public:
    // The load code (or the robot master's LOAD_NOT_LOADED) and whether the
    // program was started.
    using LoadStartDone = std::function<void(int result, bool started)>;

    virtual ~MissionRobotLink() = default;

    // [tick, front end] Stops the motion program, then loads and starts name
    // on a thread of its own; done is called on that thread once the program
    // has started or failed to.
    virtual void LoadProgramAndStartAsync(const std::string& name, Programs::IPO::StopReason reason,
                                          LoadStartDone done) = 0;
    // [any] The motion interpreter (its run state, the step mode's restart).
    virtual Programs::IPO& GetIPO() = 0;
    // [tick, front end] Collision avoidance off (true) or on again (false).
    virtual void SetIgnoreCollisionFlag(bool ignore) = 0;
};

} // namespace Zorvan::ProgramsPltf
