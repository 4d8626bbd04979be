#pragma once
// The operator command table: what the main loop does with each command it
// took in a pass (status display, console, the active CRI client).
// Most codes first reset every jog input (ResetJogValues), then call the
// robot master or one of its interpreters; some also ask for a debounced
// project save. Codes without a row do nothing at all, without a jog reset
// and without a log line.
//
// Teach-in (50, 52, 54, 55, 56) appends to the loaded motion program, or
// to a new "new.xml" when none is loaded. Code 50 expresses the TCP of the
// pass's state in the active user frame and appends the motion in that
// frame; a frame that is gone by then gives an ERROR line and nothing is
// appended.
//
// A value that is not finite (only code 33 reads one) changes nothing.
//
// Setting the joints to zero (13, and 16 where the robot file's
// referencing button says "settozero") runs only with no jog held and the
// arm at rest; refused, it changes nothing, not even the jog values (the
// robot master logs the refusal).
//
// Threads: [setup] construction and the setters; [main loop] Execute and
// ResetJogValues. The blocking robot-master operations (10, 11, 12, 13,
// 15, 16, 17, 99/101) hold the main loop for their duration; the robot
// master, the interpreters and the CRI manager lock for themselves.

#include "app/OperatorCommand.h"
#include "core/RobotState.h"

#include <functional>
#include <memory>

namespace Zorvan {

class ConsoleRobotLink;
class ProjectManager;
class OperatorSlot;
class Display4DS;

class OperatorCommands {
public:
    // What the table reaches. Only robot is required; an absent target is
    // skipped (no project: no save request).
    struct Targets {
        std::shared_ptr<ConsoleRobotLink> robot;
        std::weak_ptr<ProjectManager> project;
        // The console keyboard's slot and the status display.
        OperatorSlot* console = nullptr;
        Display4DS* display = nullptr;
        // Zeroes the main loop's merged jog values.
        std::function<void()> resetLoopJog;
    };

    // Dump ring size code 100 asks for.
    static constexpr unsigned CanDumpSize = 50;
    // Teach-in parameters.
    static constexpr float LinearVelocity = 75.0f; // mm/s
    static constexpr float TeachAcceleration = 40.0f;
    static constexpr float TeachSmoothing = 20.0f;
    static constexpr long WaitMilliseconds = 1000;

    explicit OperatorCommands(Targets targets);

    // [main loop] Runs the row of command.code; state is the pass's copy of
    // the published robot state. Exceptions of the robot master pass
    // through (the main loop logs them and goes on).
    void Execute(const OperatorCommand& command, const DataTypes::RobotState& state);

    // [main loop] The console's, the display's, every CRI client's (the
    // manager is created when absent) and the main loop's jog values := 0.
    // The robot master gets the zeroed merge in the next pass.
    void ResetJogValues();

    // Whether code runs ResetJogValues before its action.
    static bool ResetsJog(int code);
    // Whether code has a row at all.
    static bool IsKnown(int code);

private:
    void SetReplayMode(int mode);
    // Code 13, or 16 with the referencing button "settozero".
    bool SetsJointsToZero(int code) const;
    // The zeroing, then (when carried out) the jog reset and, for code 13,
    // the reset.
    void SetJointsToZero(bool thenReset);
    void SetOverride(float value);
    void AddLinearCommand(const DataTypes::RobotState& state);
    void AddJointCommand(const DataTypes::RobotState& state);
    void RunShutdownCode(int parameter);
    void CanDump();
    void RequestProjectSave();

    Targets m_Targets;
    ConsoleRobotLink& m_Robot;
};

} // namespace Zorvan
