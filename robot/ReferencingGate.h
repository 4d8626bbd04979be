#pragma once
// The robot master's rule for starting a referencing, a friend of it: a
// referencing starts only from an arm at rest.
//
// At rest is what an enable or a reset takes (the drives' reports stood
// still, no controlled stop brakes) and nothing about to move it: no jog
// held, no program or move-to running or coming to rest, no stream client
// on the position interface. A drive switched on for its run while its
// motor still turns, or a joint taken from the master's motion while it
// moves, would step.
//
// Threads: Refused [front end, or the tick for the referencing program].

#include <string>

namespace Zorvan {

class RobotMaster;

class ReferencingGate {
public:
    // The arm moves or may at once: a WARN line naming what was asked, the
    // message "Can not reference, the arm moves!", the refusal "the arm
    // moves"; true. Else false.
    static bool Refused(const RobotMaster& robot, const char* what, std::string* refusal);
    // The arm at rest as Refused judges it.
    static bool AtRest(const RobotMaster& robot);
};

} // namespace Zorvan
