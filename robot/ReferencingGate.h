#pragma once
// The robot master's rules around referencing, a friend of it: a
// referencing starts only from an arm at rest, and a referencing that fails
// ends every run.
//
// At rest is what an enable or a reset takes (the drives' reports stood
// still, the platform's wheels' too, no controlled stop brakes, no
// platform's ramp runs) and nothing about to move it: no jog
// held, no program or move-to running or coming to rest, no stream client
// on the position interface. A drive switched on for its run while its
// motor still turns, or a joint taken from the master's motion while it
// moves, would step.
//
// While any run is under way or a reference-all is asked for, a drive that
// reports a fault or is not heard, one that lets go (quick stop, restart,
// switched off; a position lag alone is waited out, as reference-all does)
// or a run that ends without its reference ends every run
// (HardwareProtocol::EndReferencing), cancels the reference-all and the
// program after it, and says which joint: the ERROR line "RobotMaster:
// Referencing failed at A<n>: <why>; every referencing run ends" and the
// message "Referencing failed at A<n>!". The drives that still follow
// brake along the controlled stop as for any drive's fault.
//
// Threads: Refused [front end, or the tick for the referencing program];
// Watch [tick], bounded, allocating only for the line of a failure.

#include <string>

namespace Zorvan {

class RobotMaster;

class ReferencingGate {
public:
    // The arm moves or may at once: a WARN line naming what was asked, the
    // message "Can not reference, the arm moves!", the refusal "the arm
    // moves"; true. The same with "the platform moves" while the arm is at
    // rest but the platform's wheels are not. Else false.
    static bool Refused(const RobotMaster& robot, const char* what, std::string* refusal);
    // The arm at rest as Refused judges it.
    static bool AtRest(const RobotMaster& robot);
    // One cycle's look at the runs, after the exchange and before the
    // drives are observed.
    static void Watch(RobotMaster& robot);
};

} // namespace Zorvan
