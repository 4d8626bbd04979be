#pragma once
// The ordered shutdown's stop of the robot master, a friend of it: every
// motion source held for good (a mission too), the wait for the arm and the
// platform at rest by the drives' reports with its bound, the position log
// finished; and the hold's part in the cycle and in the starts.
//
// Threads: [front end] Hold, WaitForRest and FinishPositionLog run on the
// thread of the shutdown (main thread, console, CRI reader, Modbus), never
// on the tick; [tick] HoldSources, bounded and without allocation; [any]
// RestBound and Refused.

#include <chrono>
#include <string>

namespace Zorvan {

class RobotMaster;

class ShutdownStop {
public:
    enum class Rest {
        Stands, // the drives report the arm at rest and no source moves it
        Moving, // the bound passed first
        NoCycle, // no cycle published within NoCycleGap, or none ever: none runs
        NoDriveReports, // the bus is not connected: where the drives stand is not known
    };
    // No published cycle for this long: the control cycle does not run.
    static constexpr std::chrono::seconds NoCycleGap{1};

    // From now on nothing moves the arm again: the program and the move-to
    // stop with reason SHUTDOWN, a mission with its own, each along the
    // controlled stop; the position interface is switched off, a
    // reference-all asked for is dropped, the velocities go to 0 and the jog
    // values count as 0 (a key still held on any front end moves nothing).
    // Later starts of a program, a move-to or a mission, switching the
    // position interface on, referencing and external-axis velocities are
    // refused (Refused), and the cycle stops a run that still comes
    // (HoldSources). For good: the process is ending.
    static void Hold(RobotMaster& robot);
    // Waits until the arm and the platform are at rest as an enable or a
    // reset takes them (the drives' reports, the wheels' included, stood
    // still and no source moved a set-point, in two cycles running; the
    // platform's ramp at its end), judged on cycles run after the call; at
    // most bound on the robot master's clock.
    static Rest WaitForRest(RobotMaster& robot, std::chrono::nanoseconds bound);
    // The bound of that wait for this robot: twice the longest time a
    // joint, the TCP or a jog needs from its velocity to rest at its
    // deceleration, or the platform's ramp takes, plus a second.
    static std::chrono::milliseconds RestBound(const RobotMaster& robot);
    // Stops the position log and returns once its rows and its close are
    // written (the cycle closes it; without a cycle, the rows queued).
    static void FinishPositionLog(RobotMaster& robot);

    // A run that came after the hold ends along the controlled stop; a PLC's
    // external-axis velocities go to 0.
    static void HoldSources(RobotMaster& robot);
    // While the motion is held: a WARN line naming what, the message, the
    // refusal "the controller shuts down"; true. Else false.
    static bool Refused(const RobotMaster& robot, const char* what, std::string* refusal);
};

} // namespace Zorvan
