#pragma once
// The one robot object of the process. It owns the hardware protocol, the
// live kinematic, the program memory, the three program interpreters, the
// mission interpreter and the position interface; it reads the robot file,
// builds the kinematic and the protocol the file names, runs one control
// cycle per timer tick and publishes a copy of the working robot state
// after every normal cycle.
//
// The sources are split by concern: RobotMaster.cpp (construction,
// FinishInit, accessors), RobotMasterCycle.cpp (the tick: operation mode,
// the hardware exchange through the set-point monitor, state update, logs,
// statistics) with RobotMasterCyclePlatform.cpp (the mobile platform),
// RobotMasterMotion.cpp (the motion sources: program, move-to, position
// interface, logic program), RobotMasterJog.cpp (jogging, external-axis
// velocities), RobotMasterStop.cpp (the controlled stop: the arm's last
// step, the braking set-point, the look-ahead, standstill), RobotMasterIO.cpp
// and RobotMasterReferenceAll.cpp (I/O, PLC interface, reference-all),
// RobotMasterHardwareOps.cpp (enabling, reset, referencing, brake, zero
// torque), RobotMasterProgramControl.cpp (programs, missions, the position
// interface, interpreter errors), RobotMasterRobotFile.cpp, RobotMasterInit.cpp
// (Init, factories, home position), RobotMasterConfiguration.cpp (run-time
// configuration, kinematic clones) and RobotMasterProject.cpp; friends: ShutdownStop.h holds every motion source
// for the ordered shutdown, ReferencingGate.h starts referencing only at rest and ends every run on a failure.
// Its bases hold what needs little or no code of its own: the position interface and the interpreters it owns
// (RobotMasterInterpreters.h), the settings read from the robot file and the project with their accessors
// (RobotMasterSettings.h), the hook and observer types with the installed functions (RobotMasterHooks.h), the
// publication of the working state (RobotStatePublication.h), the PLC triggers the project configures
// (PLCTriggerTable.h), and, privately, its locks (RobotMasterLocks.h) and the state the cycle keeps between ticks
// (RobotMasterCycleState.h).
//
// Threads and locks: RobotMasterLocks.h.

#include "config/OperationMode.h"
#include "core/Clock.h"
#include "core/CsvLogger.h"
#include "core/DetachedWorkers.h"
#include "core/ExternalAxis.h"
#include "core/MotionLimits.h"
#include "core/RobotState.h"
#include "core/Timer.h"
#include "core/UserFrame.h"
#include "core/Vector3.h"
#include "hardware/can/DeviceID.h"
#include "kinematics/RobotKinematic.h"
#include "robot/DOutTargetState.h"
#include "robot/DynamicControl.h"
#include "robot/JogAccelControl.h"
#include "robot/MissionInterpreter.h"
#include "robot/PLCTriggerTable.h"
#include "robot/RobotFileChange.h"
#include "robot/RobotMasterCycleState.h"
#include "robot/RobotMasterHooks.h"
#include "robot/RobotMasterInterpreters.h"
#include "robot/RobotMasterLocks.h"
#include "robot/RobotMasterSettings.h"
#include "robot/RobotStatePublication.h"
#include "robot/RobotTypes.h"
#include "sound/EngineSound.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace tinyxml2 {
class XMLDocument;
class XMLElement;
} // namespace tinyxml2

namespace Zorvan {

namespace Hardware {
class HardwareProtocol;
class CANInterface;
class AxisModule;
} // namespace Hardware
namespace MobilePlatform {
class PlatformKinematic;
}

class ReferencingWithProgram;
// The error hook of the three interpreters; context is the robot master.
// Applies the outputs configured for an interpreter error.
void IPOErrorFunc(void* context, Programs::IPO* ipo, bool stopped);

class RobotMaster : public RobotMasterInterpreters,
                    public RobotMasterSettings,
                    public RobotMasterHooks,
                    public RobotStatePublication,
                    public PLCTriggerTable,
                    private RobotMasterLocks,
                    private RobotMasterCycleState {
public:
    using MissionInterpreterFactory = std::function<std::unique_ptr<MissionInterpreter>(RobotMaster&)>;
    // Builds the shared SocketCAN interface that every real protocol uses.
    using CanInterfaceFactory = std::function<std::shared_ptr<Hardware::CANInterface>()>;

    // [setup] Installed by the application before the robot master is
    // built (the mission interpreter lies above the robot master). Without
    // one the robot master has no mission interpreter.
    static void SetMissionInterpreterFactory(MissionInterpreterFactory factory);
    // [setup] Replaces the SocketCAN binding on "can0" (tests, tools); an
    // empty function restores it.
    static void SetCanInterfaceFactory(CanInterfaceFactory factory);

    // [setup] The placeholder simulated protocol and one-axis gantry, the
    // interpreters, a stopped timer. Binds no port and starts no thread.
    RobotMaster(int velocitySetting, bool simulation);
    // Sets the hardware-busy flag, stops the timer, disconnects the
    // protocol, then the members go in reverse order.
    virtual ~RobotMaster();
    RobotMaster(const RobotMaster&) = delete;
    RobotMaster& operator=(const RobotMaster&) = delete;

    // ---- Start-up [setup] ------------------------------------------------

    // Reads Data/Robots/<robotFile> below the state object's root path and
    // builds the kinematic and the protocol it names.
    void Init(const std::string& robotName, const std::string& robotType, const std::string& robotFile);
    // Hands out the kinematic clones, chooses the timer precision, starts
    // the timer and clears the hardware-busy flag. Without startTimer
    // (tests, tools) the timer stays stopped and the caller drives tick().
    void FinishInit(bool startTimer = true);
    // Stores the home position and applies it (ApplyHomePos); a refused one
    // leaves the previous in place. Values beyond the robot's joints (A5 of
    // a four-axis arm) are ignored with a WARN line.
    void SetHomePos(const std::array<double, 9>& joints);
    // false after an ERROR line when a joint of the home position is not
    // finite or outside its limits (checked once Init has read the robot
    // file): nothing is applied, the targets stay.
    bool ApplyHomePos();
    // Completes and logs the timing mode: 0 becomes 1 for a "CANopen..."
    // protocol, else 2.
    void UpdateTimingMode();
    // The precision FinishInit chooses: a start-up value other than Default
    // wins; else Simulation, BusyWaitTimeSlot (precise timing), Normal.
    static Timer::TimerPrecision ChooseTimerPrecision(Timer::TimerPrecision startup, bool simulation, bool precise);

    // ---- Robot file -----------------------------------------------------

    // [setup] Reads the file; 0 or a code 2 to 9 (serious failure set).
    int ReadConfigFile(const std::string& path);
    // [front end] Rewrites the file last read through a temporary file;
    // writers are serialised. Failures only log.
    void UpdateConfigurationFile();
    // [front end] Rewrites at once.
    void QueueUpdateRobotFile();
    // [front end] Writes the file with the change, then makes it live: what
    // runs is what the next start reads (an element the file lacks is added
    // where the format puts it; an external position axis's limits go to
    // its record, which the project file holds: the caller saves the
    // project). False with the reason, nothing changed, when the file could
    // not be written ("could not write robot file <name>: <reason>"), the
    // limits were refused (SetMinMaxValues), or no file keeps a place for a
    // value (ChangeNotKept).
    bool ChangeRobotFile(const RobotFileChange& change, std::string& refusal);
    // [main loop] Called by the main loop's housekeeping. Robot-file changes
    // are written at once, so only what the cycle hands over is pending: the
    // CPU temperature (a file read the cycle does not make), which the
    // statistics copy into the state.
    void UpdateConfiguration();

    // ---- Control cycle ----------------------------------------------------

    // [tick] One control cycle; only the timer calls it. Throws nothing.
    void tick();
    // The hooks' and the clone observer's setters: RobotMasterHooks.h.
    // [any] The PLC asked for a shutdown that the main loop has not passed
    // on yet.
    bool IsShutdownRequested() const { return m_ShutdownRequested.load(); }
    // [setup] Before FinishInit: the tick observer, the clock of every time
    // the cycle and the operations read, and the sleeps of the blocking
    // operations (tests).
    void SetTickObserver(TickObserver observer);
    void SetClock(ClockFunction clock);
    void SetSleepFunction(SleepFunction sleep);
    // [any] now - the time the motors were last enabled; negative (and
    // huge) before the first enabling.
    std::chrono::nanoseconds GetEnabledTime() const;
    // [front end] The next cycle closes the position log and the
    // serial-message log where open and opens a fresh position log.
    void StartPositionLogging();
    // [front end] The next cycle closes the position log.
    void StopPositionLogging();
    // [front end] Returns once the position log's writer has opened,
    // written and closed what the cycles so far queued.
    void WaitPositionLogWritten() { m_PositionLogger.WaitWritten(); }
    // [any] Returns once no detached job of the robot master or of its
    // three interpreters runs.
    void WaitForDetachedJobs();
    bool IsPositionLogging() const { return m_PositionLogging.load(); }
    // [any] The motion, move-to or mission interpreter runs.
    bool IsProgramRunning() const;
    // [any] Share of the cycle time spent in the tick over the last window
    // of 50 cycles (1.0 = the whole cycle time).
    float GetWorkload() const { return m_Workload.load(); }
    // [any] The cycle's operation mode: 0 not limited, 1 velocity limited,
    // 2 no motion; always 0 while operation modes are not active.
    int GetCycleOperationMode() const;
    // The published state's readers: RobotStatePublication.h.

    // ---- Run-time configuration [front end] -------------------------------

    // A running or paused motion program ends first with the controlled
    // stop and its end event (USER), and the tool changes once the arm
    // stands; false (refusal: "arm_moving") when another source moves the
    // arm or it did not come to rest, nothing changed then.
    bool SetTool(const std::string& name, std::string* refusal = nullptr);
    void SetExternalAxis(const Hardware::ExternalAxis& axis);
    // n outside 0..2 throws std::out_of_range.
    void RemoveExternalAxis(int n);
    // n outside 0..2 throws std::out_of_range, an axis not configured
    // std::invalid_argument. Returns a copy.
    Hardware::ExternalAxis GetExternalAxis(int n) const;
    void ClearExternalAxes();
    // Leading configured external axes (0..3).
    int GetExternalAxisCount() const;
    void SetDIOModules(const std::vector<DIOModuleConfiguration>& modules);
    // type "Mecanum" or "Differential"; any other type is refused.
    void SetMobilePlatform(std::string type, std::string file, std::string map, std::string mission, bool repeat);
    std::shared_ptr<MobilePlatform::PlatformKinematic> GetPlatformKinematic() const;
    // While the arm moves or a program runs or is paused (its path was
    // planned within the limits that hold), a change that narrows a joint's
    // range or the virtual box is refused, nothing changed: false, refusal
    // "A1 narrowed_while_moving" (the first such joint; E1..E3 for the
    // external axes) or "narrowed_while_moving". A change that only widens
    // them is applied at once.
    bool SetMinMaxValues(const Kinematic::JointLimits& limits, std::string* refusal = nullptr);
    bool SetVirtualBox(bool enabled, const DataTypes::Vector3& min, const DataTypes::Vector3& max,
                       std::string* refusal = nullptr);
    void SetVariableJoints(double x0, double y0, double z);
    // Hands fresh kinematic clones to every user, then SyncJointVelData.
    void UpdateKinematics();
    // Hands the interpreters (and so their path generators) a copy of the
    // live kinematic's limits; the robot master keeps none of its own.
    void SyncJointVelData();

    // ---- PLC triggers [front end]: PLCTriggerTable.h ----

    // ---- Jogging and motion modes [front end; the tick reads them] -------

    // The nine values limited to -100..100; the jog watchdog starts again
    // at 30 cycles.
    void SetJogValues(const std::array<float, 9>& values);
    std::array<float, 9> GetJogValues() const;
    // [tick] The jog watchdog: counts down while front ends keep sending;
    // once it has run out the jog values go to 0 and the jog limiter brings
    // the axes to rest at its fast-deceleration rate.
    void CheckJogValues();
    // Resets the limiter of the new mode and logs the change.
    void SetMotionMode(MotionType mode);
    // Joint, CartBase, CartTool, Platform, Joint; no limiter reset; another
    // value stays.
    void ToggleMotionMode();
    MotionType GetMotionMode() const { return m_MotionMode.load(); }
    std::string GetMotionModeString() const { return MotionTypeToString(m_MotionMode.load()); }
    // Limited to 0..100 percent.
    void SetOverride(float percent);
    float GetOverride() const { return m_Override.load(); }
    // [front end, tick] Velocity set-points, the platform velocity and the
    // Modbus external-joint velocities := 0; the limiters keep their state.
    void ResetVelocities();
    // Only while the motors are enabled and no motion program runs: the
    // external joint's velocity set-point, limited to its maximum velocity.
    void SetVelocityE1(float velocity) { SetVelocityExternal(0, velocity); }
    void SetVelocityE2(float velocity) { SetVelocityExternal(1, velocity); }
    void SetVelocityE3(float velocity) { SetVelocityExternal(2, velocity); }
    float GetVelocityE1() const { return GetVelocityExternal(0); }
    float GetVelocityE2() const { return GetVelocityExternal(1); }
    float GetVelocityE3() const { return GetVelocityExternal(2); }
    // The external joints' velocities saved while a program runs and given
    // back once while it is paused.
    void StoreProgramVelocities();
    void RestoreProgramVelocities();
    // Either interpreter (program or move-to) runs or its stopped or paused
    // path still comes to rest, the position interface is selected and a
    // client is connected to it, or a jog value is above 0.001 in magnitude.
    bool IsMoving() const;
    bool IsHardwareBusy() const { return m_HardwareBusy.load(); }

    // ---- Hardware operations ------------------------------------------------
    // [front end; some also on the tick] The blocking ones hold the hardware
    // lock, raise the busy flag and sleep fixed times around their bus calls
    // (20 to 100 ms); refusals log, nothing throws. Those returning bool:
    // false when refused (refusal, if given, says why).
    bool EnableMotors(bool enable, std::string* refusal = nullptr);
    // Reset first unless the state is "MNE", "_MNE", "NoError" or "operation_enabled"; then enable.
    bool ResetEnableMotors(std::string* refusal = nullptr);
    bool Reset(std::string* refusal = nullptr);
    // A request the cycle carries out joint by joint; refused: WARN and display.
    bool ReferenceAllJoints(bool withProgram, std::string* refusal = nullptr);
    void ReferenceJointsReset();
    void ReferenceJoint(std::shared_ptr<Hardware::AxisModule> axis, const std::string& name);
    bool ReferenceJoint(Kinematic::AxisType type, unsigned index, std::string* refusal = nullptr);
    // 0..5 robot joints, 6..8 external axes E1..E3.
    void ReferenceJoint(int jointIndex);
    void AlignMotors();
    bool ResetAllJointsToZero(std::string* refusal = nullptr);
    // Not blocking. release with immediate: on at once; release without:
    // after m_BrakeDelayMs, completed by the cycle; apply: off at once.
    void SetBrake(bool release, bool immediate);
    // m_DOutOnReset onto the outputs, then the brake applied.
    void DOutResetOnReset();
    // m_DOutOnError onto the outputs; the brake applied when asked.
    void DOutResetOnError(bool applyBrake);
    // True when at least one axis went torque-free.
    bool SetZeroTorqueMode(bool on);
    void GetZeroTorqueableAxes(std::vector<bool>& out) const;
    bool SetGripperPosition(float target, std::string* refusal = nullptr);
    void ResetPlatformOdometry();
    // False without a stop input or in simulation; true while the input is
    // low or was released less than m_EStopDelayMs ago.
    bool IsEStopDetected() const;
    // "ESTOP" for "NoError", "_ESTOP" appended otherwise, while the stop
    // counts as active (as IsEStopDetected) and text holds no "ESTOP".
    void AddRMErrorCodes(std::string& text) const;
    // A brake output is configured and off.
    bool IsBrakeActive() const;
    bool IsZeroTorqueAllowed() const;
    bool IsBrakeReleasePending() const { return m_BrakeReleasePending.load(); }
    bool IsReferenceAllRequested() const { return m_ReferenceAllRequested.load(); }

    // ---- Digital I/O [any; the next cycle sends or reads them] ----
    // Written into the working state when the cycle's lock is free at once;
    // while the cycle or a blocking operation holds it, kept as a request
    // that the next cycle applies before its work (the caller never waits).
    // The getters see a request not yet applied.

    // Output n (0..63) of the working state; other n are ignored.
    void SetManualDOut(int n, bool on);
    // The caller keeps n in 0..63; false outside.
    bool GetDOut(int n) const;
    // Global signal n (0..99); other n are ignored.
    void SetGlobalSignal(int n, bool on);
    bool GetGlobalSignal(int n) const;
    // In simulation input n (0..63) of the working state; outside
    // simulation only a warning.
    void SetSimulatedDIn(int n, bool on);

    // ---- Program, mission and position-interface control ----------------------
    // [front end; the cycle calls PauseProgram, StopProgram and
    // UsePositionInterface(false) too] Refusals log an ERROR line and show a
    // message; nothing throws, nothing waits for hardware. Stopping a
    // running or paused interpreter takes 50 ms of the caller's time.

    // A load was accepted but did not leave the requested program loaded.
    static constexpr int LOAD_NOT_LOADED = 4;

    // Refused, in this order, while the brake is applied, referencing runs,
    // the robot is not enabled (unless in debug mode) or not referenced
    // (when referencing is mandatory); with the bus not connected only the
    // first two apply. Otherwise stops the move-to and starts or resumes the
    // motion program; a resumed program gets the E1..E3 velocities of its
    // pause back. Switches the position interface off in any case.
    void StartProgram();
    // The same; true when the motion program runs afterwards, else refusal
    // (when given) says why: the robot master's own refusals, or the
    // interpreter's (IPO::Start, IPO::RefusedWhileLoading while a load runs).
    bool StartProgram(std::string* refusal);
    // Starts the motion loaded into the move-to interpreter: refused (false,
    // refusal says why) while the motion program runs or is paused, which
    // owns the motion; else as IPO::Start on it.
    bool StartMoveTo(std::string* refusal);
    // Positions the motion program at a command (IPO::StartAt, loading the
    // program first when another one is loaded) after StartProgram's
    // hand-over: the position interface off, a move-to stopped with its end
    // event; the cycle brakes a jog or a stream to rest. Throws as
    // IPO::StartAt does; "program is running" changes nothing.
    bool StartAt(const std::string& name, int index, bool async);
    // Saves the E1..E3 velocities of a running program, pauses it, stops the
    // move-to and zeroes the velocities. A controlled stop as StopProgram;
    // the paused program resumes from rest on the same path.
    void PauseProgram(Programs::IPO::StopReason reason);
    // The controlled stop of the programs, the one every front end's stop
    // goes through [front end, tick]: stops the motion and then the move-to
    // interpreter at once (their state, EXECEND or EXECERROR with the
    // reason, as IPO::Stop sends them) and zeroes the velocities; the
    // following cycles bring a path the arm travels to rest along itself
    // within every joint's limits. Returns without waiting for that;
    // WaitForStandstill does.
    void StopProgram(Programs::IPO::StopReason reason);
    // [front end, never the tick] Waits until the set-point stands (no
    // interpreter's path still coming to rest, no step in the last cycle):
    // what must wait for the arm before it unloads, replaces or reconfigures
    // what moves it. False when it did not within timeout (no cycle runs).
    bool WaitForStandstill(std::chrono::nanoseconds timeout);
    // [any] The set-point stood still in the last cycle and no interpreter's
    // path is coming to rest.
    bool IsStanding() const { return m_Standing.load() && !m_IPO.IsHalting() && !m_MoveToIPO.IsHalting(); }
    // [any] How often the set-point monitor kept a joint's step from the
    // drives (robot/SetPointMonitor.h): 0 unless a motion source is at fault.
    std::uint64_t GetSetPointMonitorActions() const { return m_SetPointMonitor.Actions(); }
    void ErrorStateProgram(Programs::IPO::StopReason reason, bool flag, const std::string& text);
    // Unloads the motion program; a running or paused one ends first with
    // the controlled stop and its end event (reason), its path coming to
    // rest along itself.
    void DeleteProgram(Programs::IPO::StopReason reason = Programs::IPO::USER);
    // Loads the program (relative to the program folder) on the calling
    // thread and starts it: 0, or the load's refusal code (1 another load
    // runs, 2 blank in the name, 3 invalid path), or LOAD_NOT_LOADED.
    int LoadProgramAndStart(const std::string& name);
    // StopProgram(reason) on the calling thread, then the load and start on
    // a thread of its own; the result goes to the log only.
    void LoadProgramAndStartAsync(const std::string& name, Programs::IPO::StopReason reason);
    // Result of an asynchronous load and start: the load code (or
    // LOAD_NOT_LOADED) and whether the program was started.
    using LoadStartDone = std::function<void(int result, bool started)>;
    // As above; done is called on the load thread once the program has
    // started or failed to (mission commands wait for it).
    void LoadProgramAndStartAsync(const std::string& name, Programs::IPO::StopReason reason, LoadStartDone done);
    void StopLogicProgram(Programs::IPO::StopReason reason);
    // A running or paused logic program ends with reason first.
    void DeleteLogicProgram(Programs::IPO::StopReason reason = Programs::IPO::USER);
    // As LoadProgramAndStart; a loaded logic program runs in REPEAT, started
    // without the checks of StartProgram.
    int LoadLogicProgramAndStart(const std::string& name);
    void LoadLogicProgramAndStartAsync(const std::string& name, Programs::IPO::StopReason reason);
    // The mission interpreter's control; nothing without one. StartMission:
    // true when the mission runs; refusal, when given, receives the
    // interpreter's reason otherwise.
    bool StartMission(std::string* refusal = nullptr);
    void PauseMission(MissionInterpreter::StopReasonPltf reason);
    void StopMission(MissionInterpreter::StopReasonPltf reason);
    void DeleteMission();
    int LoadMissionAndStart(const std::string& name);
    void LoadMissionAndStartAsync(const std::string& name, MissionInterpreter::StopReasonPltf reason);
    // An interpreter error: when stopped, the outputs configured for errors.
    void IPOError(Programs::IPO* ipo, bool stopped);
    // Switches the position interface off, then stops its server (its
    // other controls: RobotMasterInterpreters.h).
    void StopPositionInterface();
    // Switching on stops a running motion program and move-to first and
    // then makes the position interface the motion source; switching off
    // hands the motion back. Nothing when already so.
    void UsePositionInterface(bool use);
    bool IsPositionInterfaceInUse() const { return m_UsePositionInterface.load(); }
    void SetIgnoreCollisionFlag(bool ignore);
    void EnableDebugMode(bool on);
    void SetReferencingMandatory(bool on);
    // Starts referencing with the referencing program on a referenced robot
    // (ReferencingWithProgram::Start); refusals are logged and reported.
    void ReferenceAllWithProgram();

    // ---- Accessors (any thread unless said) --------------------------------
    // Those that take m_CycleMutex (kinematic, protocol, limits, external
    // axes, platform) are for front ends and set-up, never for the tick,
    // which holds that lock itself.

    // [setup] The live kinematic and protocol; other threads work on clones.
    std::shared_ptr<Kinematic::RobotKinematic> GetKinematic() const;
    std::shared_ptr<Hardware::HardwareProtocol> GetHardwareProtocol() const;
    // [setup] Replaces the protocol (tools and tests; Init builds the real one).
    void SetHardwareProtocol(std::shared_ptr<Hardware::HardwareProtocol> protocol);
    // [setup] Replaces the platform kinematic (tools and tests;
    // SetMobilePlatform builds the real one).
    void SetPlatformKinematic(std::shared_ptr<MobilePlatform::PlatformKinematic> platform);
    // [tests] A copy of the working state, taken between two ticks.
    DataTypes::RobotState GetWorkingState() const;
    // A clone of the live kinematic, taken between two ticks.
    std::unique_ptr<Kinematic::RobotKinematic> CloneKinematic() const;
    const std::shared_ptr<Timer>& GetTimer() const { return m_Timer; }
    MissionInterpreter* GetMissionInterpreter() const { return m_IPOPltf.get(); }
    // Referencing in two passes around the referencing program.
    ReferencingWithProgram& GetReferencingWithProgram() const { return *m_ReferencingWithProgram; }
    // The position-streaming server, the named program variables and the
    // interpreters: RobotMasterInterpreters.h.
    // [setup] The joint dynamics model (Init initialises it).
    Dynamics::DynamicControl& GetDynamicControl() { return m_DynamicControl; }
    bool IsSimulation() const { return m_Simulation.load(); }
    int GetVelocitySetting() const { return m_VelocitySetting; }
    // The limits that hold (a copy): the live kinematic's, which holds the
    // robot file's values and the active external axes' in slots 6..8;
    // the struct's defaults before a kinematic exists.
    DataTypes::MotionLimits GetMotionLimits() const;
    std::array<double, 3> GetVariableJoints() const;
    // [setup] The jog limiters as Init configured them (copies).
    Kinematic::JogAccelControlJoint GetJogAccelJoint() const;
    Kinematic::JogAccelControlCart GetJogAccelCart() const;

    // ---- Project settings [front end] -------------------------------------

    // The program default state: RobotMasterInterpreters.h.
    // The program that runs after referencing all joints when
    // runAfterRefAll is set (m_RefProgramAfterRefAll); empty for none.
    void SetReferencingProgram(const std::string& name, bool runAfterRefAll);
    std::string GetReferencingProgram() const;
    // Both DOut target tables (m_DOutOnReset, m_DOutOnError), changed and
    // copied between two ticks: the cycle applies them under its lock.
    using DOutTargets = Zorvan::DOutTargets;
    void SetDOutTargetStates(const DOutTargets& onReset, const DOutTargets& onError);
    void GetDOutTargetStates(DOutTargets& onReset, DOutTargets& onError) const;

private:
    // Tests set what the robot file and the start-up settings would
    // (tests/support/RobotMasterTestAccess.h).
    friend struct RobotMasterTestAccess;

    // Referencing in two passes around the referencing program; the cycle
    // steps it while it runs.
    const std::unique_ptr<ReferencingWithProgram> m_ReferencingWithProgram;

    friend void IPOErrorFunc(void* context, Programs::IPO* ipo, bool stopped);
    friend class ReferencingWithProgram;
    friend class ShutdownStop;
    friend class ReferencingGate;
    int LoadProgramAndStart(const std::string& name, bool& started);
    class BusySection;

    // One publication: copy under the exclusive lock, wake every waiter.
    void PublishRobotState();
    // A cycle that skipped its work publishes the last published state
    // again: waiters wake, nothing of the working state is read.
    void RepublishRobotState();

    // ---- The cycle's steps (RobotMasterCycle.cpp), [tick] with both locks ----
    SteadyTime Now() const { return ClockNow(m_Clock); }
    void Sleep(std::chrono::nanoseconds duration) const;
    // Steps 4 to 27; an exception escaping them is logged as the loop's.
    void RunCycle(SteadyTime tickStart);
    void HardwareExchange();
    // The set-point monitor on the working state's targets, before they
    // are sent: the limits of the live kinematic, fresh where the drives
    // are not enabled.
    void GuardSetPoint();
    // After the sources: the name of what made this cycle's set-point.
    const char* SetPointSourceName() const;
    void DynamicsCheck(SteadyTime now);
    void FollowUndrivenJoints(); // zero torque, a drive's own referencing
    void ForwardKinematics();
    void WritePositionLog(SteadyTime tickStart);
    void WriteSerialMessageLog(SteadyTime tickStart);
    void UpdateProgramInformation();
    void DetectProgramPause();
    void StoreCurrentPosition();
    // The mode the inputs choose (ChooseOperationMode), and the
    // interpreters' paths held while it allows no motion.
    void UpdateOperationMode();
    void ChooseOperationMode();
    void RunReferenceAllSequence();
    void RunReferencingProgram();
    void CompleteBrakeRelease(SteadyTime now);
    void CheckHardwareStateChange();
    void RunMotionSource();
    // The first source that takes the cycle with the gate open: program,
    // move-to, position interface, else jogging by motion mode.
    void RunOpenGateSource(bool referencedForCart);
    // The motion gate: false when no source may command the robot.
    bool MotionGateOpen(bool& referencedForCart);
    // The gate closed for a hardware error (a drive or module in fault, quick stop, restarted, silent,
    // switched off, held): the drives that still follow bring the arm to rest, a stopped path along
    // itself, anything else moving by braking each joint within its acceleration; then the arm holds.
    // The faulted drive takes no set-point meanwhile.
    void ControlledStop();
    // Some robot or external axis follows set-points this cycle / is held where its drive stands.
    bool AnyJointFollows() const;
    bool AnyJointHeld() const;
    // The reported positions of this cycle's exchange (m_DriveStandstill).
    void ObserveDrives();
    // [front end] The arm's drives stand by their reports and no controlled stop brakes the arm: an enable or a
    // reset may take the targets there (the platform's wheels too: WheelsAtRest).
    bool ArmAtRest() const;
    // On a hardware error while the arm moves and drives still follow it:
    // the brake waits until the controlled stop has brought the arm to rest
    // (true; ApplyBrakeWhenStanding applies it then).
    bool DeferBrakeToRest();
    void ApplyBrakeWhenStanding();
    bool RunProgramSource();
    // [front end] What a program's start takes over from the other
    // sources: the position interface off, a move-to ended with its event.
    void HandOverToProgram();
    // One step of the motion or move-to interpreter into the working state:
    // the joints to the kinematic, the gripper target to the tool; a
    // failure stops that interpreter and brakes the set-point. True when
    // the set-point braked instead (a failure, or an interpreter that
    // neither runs nor comes to rest along its path while the arm moves).
    bool StepInterpreter(Programs::IPO& ipo);
    // The interpreter steps once the arm stands or was its own in the
    // cycle before (moved along its path, not braked); until then the
    // set-point brakes. Always true.
    bool StepProgramSource(Programs::IPO& ipo, MotionSourceKind kind);
    bool RunMoveToSource();
    bool RunPositionInterfaceSource();
    // Manual mode: the client's step shortened to the manual TCP speed,
    // reached along a ramp within every joint's acceleration.
    void LimitPositionInterfaceSpeed(const DataTypes::Vector3& before, const std::array<float, 9>& current,
                                     std::array<float, 9>& target);
    // The share of the robot joints' step from -> to nearest to share that
    // changes no joint's step from the arm's last one beyond its
    // acceleration (1: the whole step).
    double SlowedStepShare(const std::array<float, 9>& from, const std::array<float, 9>& to, double share) const;
    void RunLogicProgram();
    void UpdateTool();
    void ExchangeDigitalIO(SteadyTime now);
    void ReadBackState();
    void UpdatePlatform();
    void UpdateCartesianVelocity();
    void UpdateAppProgramMemory();
    // view: the working state, or the published one in a skipped cycle.
    void UpdateStatistics(SteadyTime tickStart, const DataTypes::RobotState& view);
    // Counts the joints' direction changes; returns the distance travelled
    // since the previous window.
    float CountDirectionChanges(const std::array<float, 9>& targets);

    // ---- Jogging (RobotMasterJog.cpp) [tick] ----
    void JogJoints();
    // Manual mode: scales the robot joints' velocities u so that the TCP
    // stays within the manual limit.
    void LimitJointJogSpeed(const Kinematic::JointArray& p, std::array<double, 9>& u, double dt);
    void JogCartesian(bool toolFrame);
    // The Cartesian jog's joints held to every joint's velocity, acceleration
    // and range: all joints slow by one factor so the TCP keeps its
    // direction; only where no factor serves (a stop) each joint brakes on
    // its own. Returns the factor applied (1 untouched, below 0 per joint).
    double LimitCartesianJogStep(const Kinematic::JointArray& from, Kinematic::JointArray& to, double dt);
    void JogPlatform();
    // After a Cartesian jog, also after its error: the velocity-mode
    // external axes take the Modbus velocities.
    void FollowModbusExternalVelocities();
    bool ExternalAxisInVelocityMode(int n) const;
    int ExternalAxisCount() const;
    void SetVelocityExternal(int n, float velocity);
    float GetVelocityExternal(int n) const;
    bool GetModbusExternalVelocity(int n, float& velocity);
    // [any, tick included] Never waits for the hooks: held by another
    // thread, the reset is left due and done before the next read.
    void ResetModbusExternalVelocities();
    // The due reset, if any; m_HookMutex held.
    void ApplyDueModbusVelocityReset();
    // ResetVelocities on the working state; m_CycleMutex held.
    void ResetVelocitiesLocked();

    // ---- The controlled stop (RobotMasterStop.cpp) [tick] ----
    // Records the set-point's step of the cycle before (m_ArmStep).
    void ObserveArmStep();
    bool ArmMoving() const;
    // The set-point brakes along its last step, each joint at its
    // acceleration limit; where the kinematic refuses even that, it holds.
    // Returns the refusal's kinematic state, else 0.
    int BrakeSetPoint();
    // A motion source's step refused by an exception of any kind: the
    // set-point brakes from the committed joints as BrakeSetPoint does,
    // kinematicState takes the refusal's code (-1 for an exception that is
    // not a KinematicException, whose text is logged with line, a format
    // with one %s, once until a source steps without one).
    void BrakeOnRefusal(const std::exception& refusal, const char* line);
    // The step from the committed joints to proposed, unless the pose where
    // the arm would come to rest from it is refused by the kinematic's
    // checks (on a copy): then the longest step towards it, from the braking
    // one, whose rest is accepted. code gets the refusal's kinematic state.
    Kinematic::JointArray LookAhead(const Kinematic::JointArray& from, const Kinematic::JointArray& proposed,
                                    int& code);
    // The kinematic's checks accept the rest pose of the step from -> at
    // (into rest).
    bool RestAccepted(const Kinematic::JointArray& from, const Kinematic::JointArray& at, Kinematic::JointArray& rest,
                      int& code);
    // The rest pose the set-point of this cycle was accepted for.
    void KeepRest(const Kinematic::JointArray& rest);
    // After the sources: the step they made, and whether the set-point
    // stood still with no path coming to rest (m_Standing).
    void RecordArmStep();

    // ---- Hardware operations (RobotMasterHardwareOps.cpp) ----
    bool BrakeOutputConfigured() const;
    // IsBrakeActive on the working state; m_CycleMutex held.
    bool IsBrakeActiveLocked() const;
    void ReferenceJointsResetLocked();
    bool EnableMotorsLocked(bool enable, std::string* refusal = nullptr);
    void ResetLocked();
    void SetTargetsToActual(bool readBack); // (read back first) the targets where the axes stand
    // [any] A bus gripper's axis that the protocol drives, else null.
    std::shared_ptr<Hardware::AxisModule> GripperAxis() const;
    bool ReferenceJointLocked(const std::shared_ptr<Hardware::AxisModule>& axis, const std::string& name,
                              std::string* refusal = nullptr, bool fromSequence = false);
    void SetBrakeLocked(bool release, bool immediate);
    // The robot file below Data/Robots; false (with its log line) for a name
    // that would leave that folder.
    static bool RobotFilePath(const std::string& robotFile, std::string& path);
    // Reading and writing the robot file's parts.
    void ReadOptionalParts(const tinyxml2::XMLElement& robot);
    void ReadBrake(const tinyxml2::XMLElement& robot);
    void ReadEStop(const tinyxml2::XMLElement& robot);
    void ReadZorvan(const tinyxml2::XMLElement& robot);
    void ReadPathGeneration(const tinyxml2::XMLElement* robot);
    void ReadVelocities(const tinyxml2::XMLElement& robot);
    void ReadAccelerationJog(const tinyxml2::XMLElement& robot);
    void ReadZeroTorque(const tinyxml2::XMLElement& robot);
    void ReadVariableJoints(const tinyxml2::XMLElement& robot);
    void ReadDefaults(const tinyxml2::XMLElement& robot);
    // The live values with change (when given) laid over them; false with
    // the reason when the file cannot be read or written.
    bool WriteRobotFile(const RobotFileChange* change, std::string& error);
    // True, with the reason, when the change holds a value no file keeps a
    // place for (the limits of a joint the kinematic lacks or of an
    // external axis that is none or moves by velocity, a gantry length the
    // kinematic has none of), which the next start would not read back.
    bool ChangeNotKept(const RobotFileChange& change, std::string& refusal) const;
    // External axis n is configured and moves by position.
    bool ExternalPositionAxis(int n) const;
    // The external position axes' records take their new limits: the
    // project file holds them (its next save writes them).
    void KeepExternalAxisLimits(const Kinematic::JointLimits& limits);
    void WriteConfigDocument(tinyxml2::XMLDocument& document, tinyxml2::XMLElement& robot,
                             Kinematic::RobotKinematic& kinematic, const RobotFileChange* change);
    // A narrowing while the arm moves (SetMinMaxValues); m_CycleMutex held.
    bool NarrowingRefusedLocked(const Kinematic::JointLimits& limits, std::string* refusal);

    // The kinematic factory: null for an unknown keyword, the current
    // kinematic for "Parallel2Axis". Protocols come from the table of
    // hardware/ProtocolRegistry.h.
    std::shared_ptr<Kinematic::RobotKinematic> MakeKinematic(const std::string& keyword, bool& known);
    // What the protocols and the bus interface ask for the operation mode
    // (the state object's), installed on each one the robot master uses.
    static operationMode TellOperationMode();

    // Clones of the live kinematic for every user, taken under
    // m_CycleMutex; then handed out. With initial the program memory is
    // initialised rather than given a new clone.
    void HandOutClones(bool initial);
    // The live kinematic's limits, the one set the cycle and every copy
    // read; m_CycleMutex held.
    const DataTypes::MotionLimits& LimitsLocked() const;
    bool HomePosAllowedLocked(const std::array<double, 9>& home) const;
    // Once the robot file is read, the home position with the values of
    // robot joints the robot does not have set to 0 (a WARN line each).
    std::array<double, 9> HomeOfRobotLocked() const;
    void PassLimitsToInterpreters(const DataTypes::MotionLimits& limits);
    void SetToolLocked(std::shared_ptr<Kinematic::Tool::Tool> tool);
    // [front end] Before a change of what moves the arm: a running or paused
    // program (or move-to) ends with the controlled stop and the arm comes to
    // rest; false (refusal "arm_moving") when another source moves it or it
    // did not come to rest in time.
    bool StandForChange(std::string* refusal);
    // m_CycleMutex held: the arm moves, a source may move it at once, or a
    // program is paused on a path planned within the limits that hold.
    bool MotionBusyLocked() const;

    std::shared_ptr<Timer> m_Timer;

    PkgSound::EngineSound m_EngineSound;
    std::atomic<bool> m_Simulation;
    int m_VelocitySetting;
    Dynamics::DynamicControl m_DynamicControl;

    // External axes (m_CycleMutex for writes, m_ConfigMutex for callers).
    std::array<Hardware::ExternalAxis, 3> m_ExternalAxes{};
    std::array<bool, 3> m_ExternalAxisActive{};

    // The position and serial-message logs (their flags: RobotMasterCycleState).
    Logging::CSVLogger m_PositionLogger;
    Logging::CSVLogger m_SerialMessageLogger;

    // ---- I/O, safety and PLC interface of the cycle (RobotMasterIO.cpp) ----
    // A bad trigger channel is reported once, when the trigger is added.
    void UpdatePLCOutputs();
    void UpdatePLCInputs();
    void EvaluatePLCTriggers();
    // A rising edge of PLC input slot with the given channel (absent: no edge).
    bool PLCRisingEdge(std::size_t slot, int channel);
    void PLCMessage(const char* log, const char* message);
    void PLCInputEnable();
    void PLCInputPlay();
    void PLCInputPause();
    void PLCInputRequestReference();
    void PLCInputShutdown();
    void PLCInputAltStart(SteadyTime now);
    void PLCInputAltStop(SteadyTime now);
    void PLCInputStartMission();
    void PLCPendingMissionStart();
    void HardwareStateErrorCheck(const std::string& text);
    // Reference-all (RobotMasterReferenceAll.cpp): one joint started (false while its error is waited for).
    bool StartReferencingJoint(unsigned flatAxis, int jointNumber);
    void RunDelayDrivenReferencing(SteadyTime now);
    void RunEventDrivenReferencing(SteadyTime now);

    std::shared_ptr<MobilePlatform::PlatformKinematic> m_PlatformKinematic; // m_CycleMutex for the swap

    // [tick, m_CycleMutex held] The requests into the working state.
    void ApplyIORequests();
    // [tick] Clears the requests the published state now holds.
    void ClearPublishedIORequests();

    std::shared_ptr<Hardware::HardwareProtocol> m_HardwareProtocol;
    std::shared_ptr<Kinematic::RobotKinematic> m_Kinematic;

    std::unique_ptr<MissionInterpreter> m_IPOPltf;

    // The asynchronous loads' threads still running; the destructor waits
    // for them.
    DetachedWorkers m_Workers;
    void RunDetached(std::function<void()> fn);
};

} // namespace Zorvan
