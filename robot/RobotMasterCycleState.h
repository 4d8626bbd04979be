#pragma once
// The state the robot master's cycle keeps from one tick to the next: jog
// values and limiters, statistics, the position log's flags, the brake and
// emergency-stop timing, the PLC inputs' last levels and the reference-all
// sequence. RobotMaster derives from it privately; only the robot master's
// own code (and its friends) sees the members. Each says who writes it:
// [tick] the timer thread only, m_CycleMutex for writers under the cycle's
// lock, atomics for what other threads read or request.

#include "core/Clock.h"
#include "core/RobotState.h"
#include "core/UserFrame.h"
#include "core/Vector3.h"
#include "hardware/HardwareProtocol.h"
#include "kinematics/RobotKinematic.h"
#include "programs/ProgramMemory.h"
#include "robot/DriveStandstill.h"
#include "robot/JogAccelControl.h"
#include "robot/MissionDriveWatch.h"
#include "robot/RobotTypes.h"
#include "robot/SetPointMonitor.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace Zorvan {

struct RobotMasterCycleState {
    // Jogging: the front ends' values and watchdog, the motion mode, the
    // limiters and what the last jog cycle did (RobotMasterJog.cpp).
    std::array<std::atomic<float>, 9> m_JogValues{};
    std::atomic<int> m_JogWatchdog{0};
    std::atomic<MotionType> m_MotionMode{MotionType::Joint};
    Kinematic::JogAccelControlJoint m_JogAccelJoint;
    Kinematic::JogAccelControlCart m_JogAccelCart;
    bool m_SpeedReductionLogArmed = true; // tick
    bool m_JogRefusedShown = false; // tick
    // A source's exception was logged, and one came in this cycle (tick):
    // a refusal repeated every cycle is logged once.
    bool m_RefusalLogged = false;
    bool m_RefusedThisCycle = false;
    bool m_JogWatchdogExpired = false; // tick
    // Cycle count (tick), and the set-point's step in the cycle before,
    // whatever moved it (RobotMasterStop.cpp): every source starts from it,
    // so no joint changes speed beyond its limit when the source changes.
    std::uint64_t m_MotionCycle = 0;
    std::array<double, 9> m_ArmStep{};
    // What the sources made of the set-point: where it stood before them in
    // this cycle, the step they made, where they left it, and when.
    std::array<float, 9> m_ArmSourceFrom{};
    std::array<double, 9> m_ArmStepMade{};
    std::array<float, 9> m_ArmLastSetPoint{};
    std::uint64_t m_ArmLastCycle = 0;
    // Which source commanded the set-point in the last cycle (tick): a
    // program or a move-to takes the arm over only once it stands.
    // The rest pose the look-ahead accepted the set-point for, and when
    // (tick): a brake that follows ends there.
    std::array<float, 9> m_Rest{};
    std::uint64_t m_RestCycle = 0;
    // The look-ahead's own copy of the live kinematic, renewed with every
    // hand-out of clones, and the live one it copies (m_CycleMutex).
    std::unique_ptr<Kinematic::RobotKinematic> m_LookAheadKinematic;
    const Kinematic::RobotKinematic* m_LookAheadOf = nullptr;
    enum class MotionSourceKind : std::uint8_t { None, Program, MoveTo, PositionInterface, Jog, Brake };
    MotionSourceKind m_LastSource = MotionSourceKind::None;
    MotionSourceKind m_SourceBefore = MotionSourceKind::None; // the cycle before's, during a cycle
    // The monitor of what leaves for the drives (m_CycleMutex), and the
    // name of what made the set-point it judges next (tick).
    SetPointMonitor m_SetPointMonitor;
    bool m_SetPointMonitorActive = true; // off only for the benchmark's comparison
    // Per joint slot, the one belief of whether its drive follows the
    // master, as the protocol settled it for this cycle's exchange (tick;
    // HardwareProtocol::GetJointFollowing); and whether it follows the
    // set-points sent this cycle, of that.
    Hardware::HardwareProtocol::JointBeliefs m_JointBeliefs{};
    std::array<bool, 9> m_FollowingJoints{true, true, true, true, true, true, true, true, true};
    // Per joint slot, whether its drive was on a referencing run of its own
    // at this cycle's exchange (tick; HardwareProtocol::GetReferencingJoints).
    std::array<bool, 9> m_ReferencingJoints{};
    // Both of the cycle before, as ReferencingGate::Watch last saw them (tick).
    std::array<bool, 9> m_ReferencingBefore{};
    std::array<bool, 9> m_FollowedBeforeReferencing{true, true, true, true, true, true, true, true, true};
    // Whether the drives stand by what they report (tick observes): an
    // enable or a reset waits for it.
    DriveStandstill m_DriveStandstill;
    // m_FollowingJoints when the drives were last observed (tick).
    std::array<bool, 9> m_FollowedWhenObserved{true, true, true, true, true, true, true, true, true};
    // A hardware error stopped the arm along a controlled stop while it
    // moved; the brake is applied once it stands (tick, and the enable and
    // reset that end it).
    bool m_BrakeWhenStanding = false;
    // The kinematic's pose is that of its joints (m_CycleMutex): false once
    // an enable or a reset took joints it refused (a delta's linkage), which
    // left it the pose from before.
    bool m_PoseOfJoints = true;
    // How many cycles have made a set-point, up to 2 (tick): the targets
    // of the working state before the first are not yet the kinematic's,
    // and the first a cycle made is the monitor's first basis.
    int m_SetPointsMade = 0;
    const char* m_SetPointSource = "start-up";
    // The active user frame of Cartesian jogging (tick; reused).
    DataTypes::UserFrame m_JogFrame{DataTypes::Vector3{0, 0, 0}, DataTypes::Vector3{1, 0, 0},
                                    DataTypes::Vector3{0, 1, 0}};

    // Set by the tick on the PLC's shutdown input, taken by the main loop.
    std::atomic<bool> m_ShutdownRequested{false};
    // The ordered shutdown holds every motion source (set once, never
    // cleared; ShutdownStop.h).
    std::atomic<bool> m_MotionHeld{false};
    // The arm and the platform were at rest (ArmAtRest and WheelsAtRest on
    // the tick) in the last cycle that ran and in the cycle before, so the
    // drives were sent a set-point that stood (m_AtRest), and in the last
    // one alone (tick).
    std::atomic<bool> m_AtRest{false};
    bool m_AtRestCycleBefore = false;
    // "#path_index", set to -1 every cycle without a program.
    Programs::MemoryPosition m_PathIndexVariable{Programs::SYSTEM_VARIABLE_PATH_INDEX, -1.0, true};

    // The cycle's operation mode (0 not limited, 1 velocity limited, 2 no
    // motion), chosen from the inputs while operation modes are active.
    std::atomic<int> m_OperationMode{2};

    // Statistics (RobotMasterCycle.cpp).
    // Read by the main loop, copied by the statistics.
    std::atomic<float> m_CpuTemperature{0.0f};
    float m_StatisticsCpuTemperature = 0.0f;
    // Run state of the motion interpreter at the previous check (tick;
    // PauseProgram writes it from any thread).
    std::atomic<int> m_LastIPORunState{0};
    std::array<float, 3> m_LastTcpPosition{};
    float m_LastCartesianVelocity = 0.0f;
    std::atomic<float> m_Workload{0.0f};
    std::chrono::nanoseconds m_CycleBusyTime{0};
    SteadyTime m_WorkloadWindowStart{};
    int m_WorkloadCycleCount = 0;
    std::array<float, 9> m_DirCountLastPos{};
    std::array<float, 9> m_DirCountTurnPos{};
    std::array<bool, 9> m_DirCountPositive{};

    // The working states of the arm and of the logic program (writers
    // outside the tick take m_CycleMutex); the published copy is
    // RobotStatePublication's.
    DataTypes::RobotState m_RobotState;
    DataTypes::RobotState m_LogicRobotState;
    // The override (any thread), and whether the set-point stood still in
    // the last cycle (tick writes).
    std::atomic<float> m_Override{100.0f};
    std::atomic<bool> m_Standing{true};
    // Whether the platform's wheel set-points stood still in the last
    // cycle, its ramp at its end (tick writes; true without a platform and
    // while the cycle idles, when nothing moves them).
    std::atomic<bool> m_PlatformStanding{true};
    // [any] The platform's wheels at rest as an enable, a reset and the
    // ordered shutdown wait for (as the arm's joints, ArmAtRest): their
    // drives stand by their reports and their set-points stood in the last
    // cycle, whether or not the drives follow them (one enabled while the
    // ramp still runs would be driven on from where it stands at the ramp's
    // speed). True without a platform.
    bool WheelsAtRest() const { return m_DriveStandstill.WheelsStand() && m_PlatformStanding.load(); }

    // The position log's flags and progress; the loggers are the robot
    // master's.
    std::atomic<bool> m_PositionLogging{false};
    // A start asks the cycle to begin new files.
    std::atomic<bool> m_PositionLogRestart{false};
    std::string m_PositionLogFileName = "positionLog.csv";
    SteadyTime m_PositionLogStart{};
    std::array<float, 3> m_LastLoggedTcpPosition{};

    // Brake release, emergency-stop input and connection (RobotMasterIO.cpp).
    std::atomic<bool> m_BrakeReleasePending{false};
    std::atomic<SteadyTime::rep> m_BrakeReleaseRequestTime{0};
    std::atomic<bool> m_EStopInputLevel{false};
    std::atomic<SteadyTime::rep> m_EStopChangeTime{0};
    int m_ConnectedCycles = 0; // tick

    // I/O, safety and PLC interface of the cycle (RobotMasterIO.cpp).
    // The hardware state text the cycle judged last (tick; reserved).
    std::string m_LastHardwareStateString = "n/a";
    bool m_StateChangedWhileReferencing = false; // tick
    // The motion gate of this cycle (tick): missions obey it as jogging does.
    bool m_MotionGateOpen = false;
    // The gate closed because the hardware is not ready (tick): what moves
    // comes to rest along a controlled stop.
    bool m_HardwareNotReady = false;
    // What the drives did under a running mission (tick).
    MissionDriveWatch m_MissionDrives;
    // Last level of the PLC inputs Enable, Play, Pause, RequestReference,
    // Shutdown, AltStart, AltStop, StartMission; true, so that an input on
    // at start-up acts only after it went off and on (tick).
    std::array<bool, 8> m_PLCInputLast{true, true, true, true, true, true, true, true};
    bool m_PLCMissionStartPending = false; // tick
    bool m_PLCRefAllRunningShown = false; // tick
    // Last accepted AltStart or AltStop press (tick); the epoch, so that the
    // first press counts.
    SteadyTime m_PLCAltLastAccepted{};
    std::chrono::nanoseconds m_PLCAltDebounce{500'000'000};

    // The reference-all request, carried out by the cycle
    // (RobotMasterReferenceAll.cpp).
    std::atomic<bool> m_ReferenceAllRequested{false};
    int m_RefStep = 0; // m_CycleMutex
    int m_RefRetries = 0; // m_CycleMutex
    SteadyTime m_RefAllStartTime{}; // m_CycleMutex
    SteadyTime m_RefStepTime{}; // m_CycleMutex; start of the previous step
    std::array<int, 9> m_RefAllJointState{1, 1, 1, 1, 1, 1, 1, 1, 1}; // m_CycleMutex
    std::atomic<bool> m_RefProgramRequested{false};

    // When the motors were last enabled (steady-clock ticks of the robot
    // master's clock).
    std::atomic<SteadyTime::rep> m_EnableTime{SteadyTime::max().time_since_epoch().count()};
    // Raised from construction until FinishInit, by the blocking hardware
    // operations for their busy sections and by the destructor.
    std::atomic<bool> m_HardwareBusy{true};
    bool m_TickIdle = false; // tick thread only
    // The reset after an idle operation mode waits for the drives'
    // standstill (tick), an enable or a reset for it [any].
    std::atomic<bool> m_ResetAfterIdle{false};
    // A bus gripper's command (its target state) is stale: the controller
    // has not driven it since (start, a new tool or protocol, the motors
    // switched off, an idle operation mode). The next reset or enable takes
    // it where the gripper stands, and an enable or a reset with the motors
    // on drives it from there; otherwise a gripper closed on a part keeps
    // squeezing through a reset [any].
    std::atomic<bool> m_GripperCommandStale{true};
    // The gripper axis' restart count when its command was last judged
    // (m_HardwareMutex): one restarted since makes the command stale.
    std::uint32_t m_GripperRestartsSeen = 0;

    // Set when the tick applied I/O requests; they are cleared once published.
    bool m_IORequestsApplied = false; // tick

    // Output, signal and simulated-input writes that found the cycle's lock
    // held: -1 none, else the value; applied by the tick (ApplyIORequests)
    // and cleared once a publication holds them, so that a getter never
    // sees the old value in between.
    struct IORequest {
        std::atomic<signed char> value{-1};
    };
    std::array<IORequest, 64> m_DOutRequests;
    std::array<IORequest, 100> m_GSigRequests;
    std::array<IORequest, 64> m_DInRequests;
    std::atomic<bool> m_IORequested{false};

    // Scratch of the cycle, sized once: the long error text, the log row.
    std::string m_ErrorTextScratch;
    std::string m_PositionLogRow;
};

} // namespace Zorvan
