#pragma once
// What the app interface needs of the robot, as one interface the robot side
// implements (AppRobotBinding on the robot master). The app manager holds it
// by weak pointer and locks it for one call: a link that has gone reads as
// "robot master not available".
//
// Threads: every operation is [front end]: the gRPC server's threads call
// them, several at once. Nothing here runs on the control cycle.

#include "core/Vector3.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Zorvan::Hardware {
class HardwareProtocol;
}

namespace Zorvan::Kinematic {
class RobotKinematic;
}

namespace Zorvan::Apps {

// One program runner as the app interface shows it.
struct InterpreterView {
    // The runner's own codes: 2 running, 0 paused, 1 stopped.
    int runState = 1;
    // 0 single, 1 repeat, 2 step, 3 fast (Modbus only).
    int replayMode = 0;
    std::string mainProgram;
    std::string activeProgram;
    int activeProgramIndex = -1;
    unsigned programCount = 0;
    int commandIndex = -1;
    unsigned commandCount = 0;
};

struct PositionInterfaceView {
    bool started = false;
    bool inUse = false;
    unsigned port = 0;
};

// What the system information shows of the robot.
struct RobotSystemView {
    std::string robotType;
    int velocitySetting = 0;
    bool simulation = false;
    int cycleTimeMs = 0;
    // The cycle timer's last 50-cycle window, nanoseconds.
    std::int64_t cycleAverageNs = 0, cycleMaxNs = 0, cycleMinNs = 0;
    // Share of the cycle time in use (1 = all of it).
    float workload = 0.0f;
    unsigned robotAxes = 0, externalAxes = 0, toolAxes = 0, platformAxes = 0, digitalIOModules = 0;
};

// One target for the move-to runner: joints (A1..A6, E1..E3) for the joint
// kinds, a pose with E1..E3 for the Cartesian ones. Velocity in percent of
// the joint maxima (joint kinds) or mm/s (Cartesian kinds).
struct MoveToTarget {
    enum class Kind { Joint, JointRelative, Cart, CartRelativeBase, CartRelativeTool };
    Kind kind = Kind::Joint;
    std::array<float, 9> joints{};
    DataTypes::Vector3 position{}, orientation{};
    std::array<float, 3> external{};
    float velocity = 0.0f, acceleration = 0.0f;
    // The user frame of Cart and CartRelativeBase.
    std::string frame = "#base";
};

class AppRobotLink {
public:
    enum class Runner { Motion, Logic, MoveTo };

    virtual ~AppRobotLink() = default;

    // [front end] The hardware protocol whose axis modules tell the
    // referencing state of each joint; empty without one.
    virtual std::shared_ptr<Hardware::HardwareProtocol> GetHardwareProtocol() const = 0;
    // [front end] A program runner's state.
    virtual InterpreterView GetInterpreter(Runner runner) const = 0;
    // [front end] The position interface's state.
    virtual PositionInterfaceView GetPositionInterface() const = 0;
    // [any] Number of robot states published so far.
    virtual std::uint64_t GetPublicationCount() const = 0;

    // ---- Robot commands [front end] ------------------------------------------
    // Switching the motors, resetting and referencing wait for the hardware
    // (they block their caller); refusals are logged by the robot, and
    // these answer false with the reason when the robot refused.
    virtual bool EnableMotors(bool enable, std::string& refusal) = 0;
    virtual bool ResetErrors(std::string& refusal) = 0;
    // All joints, with the referencing program when withProgram is set.
    virtual bool ReferenceAllJoints(bool withProgram, std::string& refusal) = 0;
    // Robot joint or external axis index; an index beyond the group's axes
    // is ignored (true). False when the robot master refused (a program
    // runs, the brake is applied), refusal says why.
    virtual bool ReferenceJoint(bool external, unsigned index, std::string& refusal) = 0;
    // Indices outside the robot's ranges are ignored; simulated inputs act
    // only in simulation.
    virtual void SetSimulatedDIn(int index, bool on) = 0;
    virtual void SetManualDOut(int index, bool on) = 0;
    virtual void SetGlobalSignal(int index, bool on) = 0;
    // Sets the velocity override (percent, clamped to 0..100); returns the
    // override in force afterwards.
    virtual float SetOverride(float percent) = 0;
    // External axis n (0..2) in velocity mode: its target velocity, clamped
    // to the axis's limit, ignored while a program runs or the motors are
    // off.
    virtual void SetExternalVelocity(int n, float velocity) = 0;
    virtual float GetExternalVelocity(int n) const = 0;
    // Configured external axes (0..3) and whether axis n runs in velocity
    // mode.
    virtual int GetExternalAxisCount() const = 0;
    virtual bool IsExternalAxisInVelocityMode(int n) const = 0;

    // [front end] A copy of the robot's kinematic for one caller's own
    // solutions, taken between two ticks; empty without one.
    virtual std::unique_ptr<Kinematic::RobotKinematic> CloneKinematic() const = 0;

    // [front end] Sets the persistent program variables "#parts-good" and
    // "#parts-bad" to 0 (the state object's counters follow them).
    virtual void ResetPartsCounters() = 0;
    // [any] How long the motion runner's last program ran.
    virtual std::chrono::nanoseconds GetLastProgramDuration() const = 0;
    // [front end]
    virtual RobotSystemView GetSystemView() const = 0;

    // ---- Program runners [front end] -----------------------------------------
    // Loads block until the program is read; pauses and stops are the app's
    // (stop reason APP).

    // 0 when the runner accepts the program name, else its refusal code
    // (logged by the runner).
    virtual int CheckProgramName(Runner runner, const std::string& name) const = 0;
    // Loads name (relative to the program folder): the load's code.
    virtual int LoadProgram(Runner runner, const std::string& name) = 0;
    virtual bool IsProgramLoaded(Runner runner) const = 0;
    virtual void UnloadPrograms(Runner runner) = 0;
    // Loads program when it is not loaded and positions the runner paused
    // at command; throws std::runtime_error while a program runs.
    virtual bool StartAt(Runner runner, const std::string& program, int command) = 0;
    // 0 single, 1 repeat, 2 step.
    virtual void SetReplayMode(Runner runner, int mode) = 0;
    // Starts or resumes; false when refused, refusal then says why. The
    // motion program starts through the robot master's checks, as from
    // every other front end.
    virtual bool StartRunner(Runner runner, std::string& refusal) = 0;
    virtual void PauseRunner(Runner runner) = 0;
    virtual void StopRunner(Runner runner) = 0;

    // ---- Position interface [front end] --------------------------------------
    // Returns once the server listens or failed to (its port taken): true
    // when it listens.
    virtual bool StartPositionInterface() = 0;
    virtual void StopPositionInterface() = 0;
    // Switching it on stops the programs first.
    virtual void UsePositionInterface(bool use) = 0;

    // [front end] Replaces the move-to runner's programs by one motion to
    // target (nothing loaded when the runner refuses it); does not start it.
    virtual void MoveTo(const MoveToTarget& target) = 0;
};

} // namespace Zorvan::Apps
