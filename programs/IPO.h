#pragma once
// A program interpreter. The robot master holds three: motion ("IPO"),
// logic ("LogicIPO") and move-to ("MoveToIPO"). Each holds the programs of
// one load (a main program and the sub programs it calls), the position of
// execution (program and command), a run state, a replay mode and a stop
// reason, the program offsets, its own path generator and the program
// browser; it starts, pauses, resumes and stops runs for any front end and
// reports every change of position and state through its event hook.
//
// Run state: RUNNING while m_ReplayRunning; otherwise STOPPED when there is
// no current command (-1), PAUSED when there is one.
//
// Programs: a load builds a complete program list of its own and publishes
// it in one step (GetPrograms gives the published list; a holder keeps it
// alive). Nothing that runs ever sees a list half-built or freed.
//
// Threads and locks:
// - [front end] Start, StartAtInternal, StartAt, Pause, Stop, ErrorState,
//   the loads, DeleteAll, the browser and the accessors; [tick] the cycle
//   step calls Pause, Stop and ErrorState; [path thread] the path
//   generator's error hook sends EXECERROR; loads run on their own thread.
// - m_StateMutex serialises Start, Pause and Stop; Start only tries it and
//   refuses while a stop is in progress. Stop holds it while it clears the
//   commands' resume state, never while it waits: a front end's Stop returns
//   50 ms after the stop (Start refused meanwhile) without any lock held,
//   and on the control cycle (ControlCycleScope) Stop does not wait at all.
// - m_LoaderMutex (recursive) is held by a load from its acceptance to its
//   end, by DeleteAll and by StartAtInternal; Start and DeleteAll only try
//   it, and clearing the resume state does not take it (it reads the
//   published programs). The run-state lock is never held while waiting
//   for the loader lock, so the two cannot deadlock.
// - Hooks are called synchronously on the calling thread, from Start, Pause
//   and Stop with m_StateMutex held: a hook must not call Start, Pause or
//   Stop of the same interpreter. Start, Pause and Stop decide and report
//   under m_EventOrderMutex (taken only with m_StateMutex held), and so do
//   the cycle step's report of a command and its end of a run (the cycle
//   only tries it): a run's end is sent once, as the last of its events, and
//   before anything of the next run.
// - The position of execution and the flags are atomics read by any thread.
// - [tick] GetNextPosition, the cycle step (IPOCycle.cpp), takes no lock
//   that a front end holds for long: it works on one snapshot of the
//   published programs per cycle and stores each new position of execution
//   under m_PositionMutex, which every holder keeps only for a few stores.
//   Start, Stop, StartAtInternal and DeleteAll begin a new run epoch under
//   that lock; a step whose run was stopped or replaced meanwhile finds the
//   epoch changed and stores nothing, so it never undoes a stop.

#include "core/MotionLimits.h"
#include "programs/InterpreterEvent.h"
#include "programs/ProgramBrowser.h"
#include "programs/RobotProgram.h"
#include "programs/commands/InterpreterControl.h"

#include "core/Clock.h"
#include "core/DetachedWorkers.h"
#include "core/RobotState.h"
#include "kinematics/RobotKinematic.h"

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>

namespace tinyxml2 {
class XMLElement;
}

namespace Zorvan {
namespace Programs {

class PathGenerator;
class ProgramMemory;
struct ProgramReaderSettings;

// 0 the deprecated joint generator ("01Joint"), 1 the linear one ("02Linear").
enum class PathGenType : int {
    Joint01 = 0,
    Linear02 = 1,
};

// min when value <= min, else max when value >= max, else value.
float Clamp(float value, float min, float max);

class IPO {
public:
    enum IpoType : int { MOTION = 0, LOGIC = 1, MOVETO = 2 };
    enum RunState : int { PAUSED = 0, STOPPED = 1, RUNNING = 2 };
    enum ReplayMode : int { SINGLE = 0, REPEAT = 1, STEP = 2 };
    enum StopReason : int {
        PLAN = 0,
        USER = 1,
        PLC = 2,
        MODBUS = 3,
        PROGRAM = 4,
        REPLAY_STEP = 5,
        SHUTDOWN = 6,
        REFERENCING = 7,
        ERROR = 8,
        PATHGEN_ERROR = 9,
        IPO_ERROR = 10,
        APP = 11,
    };

    // Called when an interpreter error stops or pauses a run.
    using ErrorHook = std::function<void(IPO* ipo, bool stopped)>;
    // Every event with command index, program index, program file and text.
    using EventHook = Programs::EventHook;
    using RunStateHook = std::function<void(bool running)>;
    // Stop's wait for the drives, on a front end's thread; tests record it.
    using SleepFunction = std::function<void(std::chrono::milliseconds)>;

    // The settings InitPathGen received.
    struct PathGenSettings {
        PathGenType type = PathGenType::Linear02;
        float smoothDistCart = 0;
        float smoothDistJoint = 0;
        int lookAhead = 0;
    };

    // Acceptance codes of a load request.
    static constexpr int LOAD_ACCEPTED = 0;
    static constexpr int LOAD_BUSY = 1;
    static constexpr int LOAD_BLANK_IN_NAME = 2;
    static constexpr int LOAD_INVALID_PATH = 3;

    explicit IPO(IpoType type);
    // Waits for loader and start-at threads of this interpreter to end.
    ~IPO();
    IPO(const IPO&) = delete;
    IPO& operator=(const IPO&) = delete;

    // "IPO", "LogicIPO" or "MoveToIPO" ("IPO" for any other type value).
    const char* GetIPOName() const;
    IpoType GetIpoType() const { return m_IpoType; }

    // ---- Wiring [setup]

    // The shared program variables (not owned); the motion and the logic
    // interpreter report their run state to "#programrunning" and
    // "#logicprogramrunning".
    void SetMemory(ProgramMemory* memory);
    ProgramMemory* GetMemory() const { return m_ProgramMemory; }
    // Hooks; an empty function removes one.
    void SetErrorHook(ErrorHook hook);
    void SetEventHook(EventHook hook);
    void SetRunStateHook(RunStateHook hook);
    // Calls the error hook, when installed.
    void ReportError(bool stopped);
    void SetSleepFunction(SleepFunction sleep);

    // Builds the path generator (replacing an earlier one); type 0 logs its
    // deprecation and builds the linear one as well. Its error hook sends
    // EXECERROR with the current command.
    void InitPathGen(PathGenType type, float smoothDistCart, float smoothDistJoint, int lookAhead);
    bool HasPathGenerator() const;
    PathGenSettings GetPathGenSettings() const;
    // [front end, setup] The path generator's own kinematic clone; ignored
    // without a path generator.
    void SetPathGenKinematics(std::unique_ptr<Kinematic::RobotKinematic> kinematic);
    // Runs fn on the path generator's kinematic (null when it has none)
    // under the kinematic's lock.
    void WithPathGenKinematics(const std::function<void(const Kinematic::RobotKinematic*)>& fn) const;
    // The path generator (null before InitPathGen); the holder keeps it.
    std::shared_ptr<PathGenerator> GetPathGenerator() const;

    // [setup, front end] The robot's joint and Cartesian limits (a copy,
    // from the robot master after every change of its kinematic); passed on
    // to the path generator with the robot file's path-generation settings.
    void SetMotionLimits(const DataTypes::MotionLimits& limits);
    DataTypes::MotionLimits GetMotionLimits() const;

    // ---- Control [front end; tick for Pause, Stop, ErrorState]

    // Starts the loaded program at its first command, or resumes a paused
    // run. True when the interpreter runs afterwards; otherwise refusal,
    // when given, receives the reason (as logged); RefusedWhileLoading
    // while a load holds the loader lock.
    bool Start(std::string* refusal = nullptr) { return Start(refusal, true); }
    static constexpr const char* RefusedWhileLoading = "cannot start while loading";
    // Positions the loaded program, paused, at a command of program
    // programIdx; the next Start resumes there. 1 on success, else 0.
    int StartAtInternal(int programIdx, int commandIdx);
    void Pause(StopReason reason);
    void Stop(StopReason reason, const std::string& message);
    // [tick] While one lives on a thread, that thread is the control cycle:
    // a Stop made there does not wait for the drives to settle.
    class ControlCycleScope {
    public:
        ControlCycleScope();
        ~ControlCycleScope();
        ControlCycleScope(const ControlCycleScope&) = delete;
        ControlCycleScope& operator=(const ControlCycleScope&) = delete;
    };
    // [any] Returns once no detached load or start-at job of this
    // interpreter runs (an owner that outlives the process's other
    // singletons waits here before they go).
    void WaitForDetachedJobs() { m_Workers.Wait(); }
    // [tick] Called every cycle: after a stop, the external motion (path,
    // point sequence) that was running switches its own output off and ends
    // "#path_index", on the cycle's state rather than the stopping thread's.
    void SettleStoppedExternal(DataTypes::RobotState* state);
    // Stop (m_StopOnError) or Pause, then the error hook.
    void ErrorState(StopReason reason, bool flag, const std::string& message);

    // ---- The controlled stop
    //
    // Pause and Stop (and ErrorState) change the run state and send their
    // events at once, as always. A path the arm is travelling then comes to
    // rest along itself: the cycle step goes on sampling it while the rate
    // of the path time falls to zero as fast as every joint's acceleration
    // allows ("halting"). A resume meanwhile or later, with the arm where
    // the path left it, ramps the same path up again from there; a fresh
    // start, or a resume elsewhere, waits for the rest and then plans anew.
    // An override change ramps the rate the same way.

    // [any] True while a stopped or paused path is still coming to rest.
    bool IsHalting() const { return m_Halting.load(); }
    // [tick] The arm was held or moved otherwise (the motion gate closed,
    // the program took the motion over): a path coming to rest is let go,
    // and no path of this interpreter moves the arm any more, so a stop
    // after this begins no controlled stop along it.
    void CancelHalt()
    {
        if (m_Halting.load())
            EndHalt();
        m_PathInMotion.store(false);
    }
    // [tick] A run began or ended since the last cycle step (a stop and a
    // fresh start between two cycles): what moves the arm now is no motion
    // of the present run.
    bool IsNewRunSinceStep() const { return !IsStepEpochCurrent(); }
    // [tick] The step the set-point took in the cycle before, whatever moved
    // it; the next cycle step's ramps start from it. Without it the
    // interpreter takes its own last step, or rest when it did not make it.
    void SetArmStep(const std::array<double, 9>& step);
    // Sets the running flag and tells the run-state hook.
    void SetReplayRunning(bool running);
    // Tells the run-state hook the running flag.
    void UpdateRunstate();
    // Drops every command's resume state.
    void ClearStateForResume();
    // The Cartesian speed limit (mm/s) handed to the path sampling; the
    // control cycle sets and clears it every cycle.
    void SetVelocityLimit(double mmPerS) { m_VelocityLimit.store(mmPerS); }
    void VelocityLimitDisable() { m_VelocityLimit.store(-1.0); }
    // [any] Held, a path the arm travels comes to rest along itself, as at
    // a velocity limit of 0, and waits there; released, it runs on from
    // rest. The velocity limit stays as it was set.
    void HoldPath(bool hold) { m_PathHeld.store(hold); }
    double GetVelocityLimit() const { return m_VelocityLimit.load(); }
    // The program offsets the commands add to their targets.
    void OffsetSet(const std::array<float, 9>& joint, const std::array<float, 6>& cart);
    void OffsetReset();

    // ---- Cycle step [tick] (IPOCycle.cpp)

    // One control cycle: evaluates the current command, moves through the
    // program by its result code, hands blocks of blended motion commands
    // to the path generator and samples the path into state's target
    // joints (an external-path command writes the TCP pose and the joints
    // follow by inverse kinematics). cycleMs is the cycle time, override
    // the velocity override in percent. Returns 0 while a repeat's restart
    // pad runs and after a normal step of the logic interpreter, else 1.
    // Every exception of a command or the path generator ends in an
    // EXECERROR event and ErrorState; nothing is thrown.
    int GetNextPosition(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // Applies a command result code to the position of execution and
    // reports the change (EXECACK), ends or restarts the run at the main
    // program's end.
    void HandleResult(int result);
    // The current command by its kind: a logic command's EvaluateLogic, a
    // motion or external-path command's abort condition; anything else
    // throws std::logic_error, an index outside the programs
    // std::out_of_range.
    int EvaluateLogic(int cycleMs, DataTypes::RobotState* state);
    // A motion or external-path command's abort condition; -1 (with an
    // ERROR line) for an empty slot or another kind.
    int EvaluateAbortCondition(int cycleMs, DataTypes::RobotState* state);
    // An external-path command's pose for this cycle into state.
    int InterpolateExternalPath(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // Hands the current motion command and those that blend with it to the
    // path generator and starts the computation from state.
    void PreparePath(DataTypes::RobotState* state);
    // [setup] The clock of the restart pad and the program durations.
    void SetClock(ClockFunction clock);

    // ---- Events

    // Calls the event hook with the file name of program programIdx (empty
    // when it names no program); dropped without a hook.
    void SendCRIServerCallback(CRIEventType event, int commandIdx, int programIdx, const std::string& text);

    // ---- Accessors [any]

    RunState GetRunState() const;
    bool IsReplayRunning() const { return m_ReplayRunning.load(); }
    // False while a load runs, else whether programs are loaded.
    bool IsProgramLoaded() const;
    bool IsProgramLoading() const;
    std::chrono::nanoseconds GetLastProgramDuration() const { return m_LastProgramDuration.load(); }
    // These three: "" (a count of 0) when nothing is loaded.
    std::string GetMainProgramFile() const;
    std::string GetActiveProgramFile() const;
    int GetActiveProgramCommandCount() const;
    int GetCurrentCommandIdx() const { return m_CurrentCommandIdx.load(); }
    int GetActiveProgramIdx() const { return m_ActiveProgramIdx.load(); }
    StopReason GetStopReason() const { return m_StopReason.load(); }
    // The name a stop with reason reports in its end event ("PLAN",
    // "USER", ...; IPO_ERROR reads "PATHGEN_ERROR").
    static const char* StopText(StopReason reason);
    int GetLoadedCommandCount() const { return m_LoadedCommandCount.load(); }
    std::string GetLoadedProgramName() const;
    // The path generator's robot and external joint counts (0 without).
    int GetNrRobotJoints() const;
    int GetNrExternalJoints() const;
    // The published programs (empty list when nothing is loaded). Their
    // structure never changes; a new load publishes a new list.
    std::shared_ptr<const ProgramList> GetPrograms() const;
    // The same with the active program index that belongs to that list
    // (-1 when it names none of the list): a load publishing meanwhile
    // never pairs one list with another list's index.
    std::shared_ptr<const ProgramList> GetPrograms(int& activeIdx) const;
    // [setup, front end; loader lock held] Makes programs the interpreter's programs.
    void PublishPrograms(std::shared_ptr<const ProgramList> programs);

    // ---- Loading [front end]

    // Accepts or refuses the load of file (relative to the program folder)
    // and reads it on a thread of its own; the acceptance code (LOAD_*) is
    // returned once decided, the reading goes on.
    int LoadProgramAsync(const std::string& file, bool quiet);
    // The same on the calling thread; returns after the whole load.
    int LoadProgramSynchronous(const std::string& file, bool quiet);
    // The loader body shared by both; fulfils acceptance exactly once.
    void LoadProgramInvoke(std::string file, bool quiet, std::promise<int> acceptance);
    // Unloads all programs and leaves the interpreter stopped (without an
    // event); refused while another thread loads.
    void DeleteAll();
    // Loads file when it is not loaded yet and positions the interpreter
    // paused at commandIdx. Throws std::runtime_error while a program runs
    // and when an asynchronous load is refused.
    bool StartAt(const std::string& file, int commandIdx, bool async);
    // The header check of a program file against the configured robot;
    // throws std::runtime_error on a mismatch.
    void CheckHeaderConsistency(tinyxml2::XMLElement* header, bool quiet);
    // The program folder: Data/Programs in the state object's data folder.
    std::filesystem::path GetProgramFolder() const;
    // The same into a path kept by the caller (no allocation once it has
    // held the folder).
    void FillProgramFolder(std::filesystem::path& folder) const;

    // ---- Programs built in memory [front end]
    //
    // Appends add one command at the end of the main program, creating an
    // empty main program "new.xml" when none is loaded; motion parameters
    // are brought into range silently (percentages 0..100, velocities in
    // mm/s at least 0). The leading int parameters are accepted and not
    // used. An append while the program runs is refused with a WARN line:
    // the running step must not see a program change under it. The
    // move-to operations unload everything and load a program "MoveTo"
    // holding exactly one motion; a velocity of 0.001 or less is refused
    // with a WARN line and leaves nothing loaded. A move-to that runs or is
    // paused is replaced through the controlled stop: it ends first with
    // its end event (stop reason USER), and its path comes to rest along
    // itself before the new one, once started, begins from rest. None of
    // them starts or pauses the interpreter or writes a file; all wait for
    // the loader lock, so one issued during a load happens after it.

    void AddCommandWait(int, long milliseconds);
    // channel is the zero-based output index (0..63; others are refused).
    void AddCommandDIO(int, int channel, bool state);
    void AddCommandGripper(int, const std::array<float, 3>& values);
    // velocity in percent of the joint maxima.
    void AddCommandJoint(int, int, const std::array<float, 9>& joints, float velocity, float acceleration,
                         float smoothing);
    // Relative motions (see CommandRelative): joint offsets with velocity
    // in percent; a Cartesian offset in the user frame frame, or along the
    // tool's axes (carrying "#base"), with velocity in mm/s.
    void AddCommandRelativeJoint(int, int, const std::array<float, 9>& joints, float velocity, float acceleration,
                                 float smoothing);
    void AddCommandRelativeLinear(int, float x, float y, float z, float velocity, const std::string& frame,
                                  float acceleration, float smoothing);
    void AddCommandRelativeTool(int, float x, float y, float z, float velocity, float acceleration, float smoothing);
    // velocity in mm/s; the pose in the user frame frame.
    void AddCommandLinear(int, float x, float y, float z, float a, float b, float c, float e1, float e2, float e3,
                          float velocity, const std::string& frame, float acceleration, float smoothing);
    // velocity in percent, at most 100.
    void MoveJoint(const std::array<float, 9>& joints, float velocity, float acceleration);
    // velocity in mm/s, at most the robot's Cartesian maximum.
    void MoveLinear(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                    const std::array<float, 3>& external, float velocity, const std::string& frame, float acceleration);
    // Relative joint offsets, velocity in percent as given.
    void MoveRelativeJoint(const std::array<float, 9>& joints, float velocity, float acceleration);
    // A relative Cartesian offset in the user frame frame, or along the
    // tool's axes (frame "#tool"); velocity in mm/s, at most the robot's
    // Cartesian maximum.
    void MoveRelativeBase(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                          const std::array<float, 3>& external, float velocity, const std::string& frame,
                          float acceleration);
    void MoveRelativeTool(const DataTypes::Vector3& position, const DataTypes::Vector3& orientation,
                          const std::array<float, 3>& external, float velocity, float acceleration);

    // ---- Program browser [front end]

    int GetFilename(int index, std::string* name) { return m_Browser.GetFilename(index, name); }
    std::string GetCurrentProgShowName() { return m_Browser.GetCurrentProgShowName(); }
    void SendCurrentProgShowName() { m_Browser.SendCurrentProgShowName(); }
    void ProgShowCntIncrease() { m_Browser.ProgShowCntIncrease(); }
    void ProgShowCntDecrease() { m_Browser.ProgShowCntDecrease(); }
    void GotoBasedir() { m_Browser.GotoBasedir(); }
    void SetProgPath(const std::string& path) { m_Browser.SetProgPath(path); }
    // A folder entry (ending in "/") is entered (-1); any other entry is
    // loaded after stopping and unloading the running program (its
    // acceptance code).
    int LoadDirectoryOrProgram(const std::string& entry);
    int LoadCurrentDirectoryOrProgram();
    bool IsSelectedEntryAFile() { return m_Browser.IsSelectedEntryAFile(); }
    std::string GetProgramsDirectoryAbsolute() const { return m_Browser.GetProgramsDirectoryAbsolute(); }
    bool DeleteProgramFile(const std::string& name) { return m_Browser.DeleteProgramFile(name); }
    // Accepts (0) or refuses a program name (LOAD_BLANK_IN_NAME,
    // LOAD_INVALID_PATH), logging the refusal; front ends ask before they
    // stop or unload anything.
    int CheckProgramName(const std::string& file) const;
    ProgramBrowser& Browser() { return m_Browser; }

    // ---- Members written directly by their owners

    // The interpreter whose programs this one's commands act on; the robot
    // master points the logic interpreter at the motion interpreter.
    IPO* m_Self = this;
    std::atomic<ReplayMode> m_ReplayMode{REPEAT};
    std::atomic<int> m_VelocitySetting{-1};
    std::atomic<bool> m_IgnoreConsistencyCheck{false};
    // Stop (true) or only pause (false) on an error; the motion
    // interpreter's is the project's program default state.
    std::atomic<bool> m_StopOnError{true};
    // Limit on main plus sub programs of one load.
    std::atomic<int> m_MaxPrograms{200};
    // Held while programs are loaded or replaced; take it through
    // LoaderLock, so that IsProgramLoading sees every holder without
    // touching the mutex.
    std::recursive_mutex m_LoaderMutex;
    // The loader lock of an interpreter, counted. try_to_lock tries only.
    class LoaderLock {
    public:
        explicit LoaderLock(IPO& ipo);
        LoaderLock(IPO& ipo, std::try_to_lock_t);
        ~LoaderLock();
        LoaderLock(const LoaderLock&) = delete;
        LoaderLock& operator=(const LoaderLock&) = delete;
        bool OwnsLock() const { return m_Owns; }

    private:
        IPO& m_Ipo;
        bool m_Owns = false;
    };
    // Base directory of program files, relative to the data folder.
    const std::string m_ProgramDirectory = "Data/Programs/";

    // The program offsets: joints A1..E3, Cartesian x, y, z, a, b, c. The
    // loaded commands keep pointers to them; written and read element by
    // element as atomic words (ProgramOffsets.h).
    std::array<float, 9> m_JointOffset{};
    std::array<float, 6> m_CartOffset{};

    // ---- Position of execution, written by the control operations and the
    // cycle step
    std::atomic<int> m_CurrentCommandIdx{-1};
    std::atomic<int> m_ActiveProgramIdx{0};
    // Where a stop found the run, until the cycle has settled it.
    std::atomic<bool> m_StoppedPending{false};
    std::atomic<int> m_StoppedProgramIdx{0};
    std::atomic<int> m_StoppedCommandIdx{-1};
    std::atomic<int> m_ReportedCommandIdx{-1};
    std::atomic<int> m_ReportedProgramIdx{0};
    std::atomic<int> m_PathCommandIdx{-1};
    std::atomic<int> m_DelayMs{0};
    std::atomic<long> m_PathTime{0};
    std::atomic<long> m_PathTimeNext{0};
    std::atomic<StopReason> m_StopReason{SHUTDOWN};
    std::atomic<bool> m_ResumeStateStored{false};
    // On the steady clock of SetClock: a wall-clock step must not stretch
    // or skip the restart pad.
    std::atomic<SteadyTime> m_ProgramStartTime;
    std::atomic<std::chrono::nanoseconds> m_LastProgramDuration{std::chrono::nanoseconds{0}};

private:
    // What Pause and Stop commands ask of the interpreter whose commands
    // they are.
    class Control final : public InterpreterControl {
    public:
        explicit Control(IPO& ipo) : m_Ipo(ipo) {}
        int GetRunState() const override { return m_Ipo.GetRunState(); }
        void Pause(int stopReason) override { m_Ipo.Pause(static_cast<StopReason>(stopReason)); }
        void Stop(int stopReason, const std::string& text) override
        {
            m_Ipo.Stop(static_cast<StopReason>(stopReason), text);
        }
        void SetPathUnavailable() override { m_Ipo.SetPathUnavailable(); }
        bool IsLogicInterpreter() const override { return m_Ipo.GetIpoType() == LOGIC; }

    private:
        IPO& m_Ipo;
    };

    // Programs built in memory (IPOEditing.cpp): appends command to the
    // main program and logs line, or refuses while a program runs.
    void AppendCommand(const std::shared_ptr<Command>& command, const std::string& line);
    // Makes command the only command of a new program "MoveTo".
    void LoadMoveTo(const std::shared_ptr<Command>& command);
    // What every move-to operation does first: a run that is on ends with
    // the controlled stop and its event, then everything is unloaded.
    void UnloadForMoveTo();
    // The Cartesian relative append and move-to of either type
    // (CommandRelative::RelMoType); name names the move-to in its refusal.
    void AppendRelativeCartesian(float x, float y, float z, float velocity, int type, const std::string& frame,
                                 float acceleration, float smoothing);
    void MoveRelativeCartesian(const char* name, const DataTypes::Vector3& position,
                               const DataTypes::Vector3& orientation, const std::array<float, 3>& external,
                               float velocity, int type, const std::string& frame, float acceleration);
    // The joint counts and limits of the path generator for a built motion.
    void PrepareBuiltMotion(Command& command, bool counts);
    std::unique_ptr<Kinematic::RobotKinematic> ClonePathGenKinematic() const;
    // Tells the path generator, when there is one, to plan afresh.
    void SetPathUnavailable();

    // ---- The cycle step's parts (IPOCycle.cpp), on one program snapshot
    enum class StepPart { LogicLoop, ExternalPath, Motion };
    // The command at the indices; null when they name none.
    static Command* CommandAt(const ProgramList& programs, int programIdx, int commandIdx);
    void LogicLoop(const ProgramList& programs, int cycleMs, DataTypes::RobotState* state);
    void ExternalPathStep(const ProgramList& programs, int cycleMs, float overridePercent,
                          DataTypes::RobotState* state);
    void MotionStep(const ProgramList& programs, int cycleMs, float overridePercent, DataTypes::RobotState* state);
    void PreparePathIfDue(const ProgramList& programs, DataTypes::RobotState* state);
    void PreparePath(const ProgramList& programs, DataTypes::RobotState* state);
    void HandleResult(const ProgramList& programs, int result);
    // The end of the main program: restart in REPEAT, else end the run.
    // The end is sent and the run cleared in the event order; while a front
    // end holds it, the end is left pending for the next cycle.
    void EndOfMainProgram(const ProgramList& programs);
    // [tick] A pending end, sent before anything else of the run, paused
    // meanwhile or not (dropped when the run was stopped or replaced since).
    void EndPendingRun(const ProgramList& programs);
    void Report(const ProgramList& programs);
    // SendCRIServerCallback with the file name from the step's snapshot.
    void SendEvent(const ProgramList& programs, CRIEventType event, int commandIdx, int programIdx,
                   const std::string& text);
    // ClearStateForResume on the commands of programs.
    void ClearStateForResume(const ProgramList& programs);
    int EvaluateLogic(const ProgramList& programs, int cycleMs, DataTypes::RobotState* state);
    int EvaluateAbortCondition(const ProgramList& programs, int cycleMs, DataTypes::RobotState* state);
    int InterpolateExternalPath(const ProgramList& programs, int cycleMs, float overridePercent,
                                DataTypes::RobotState* state);
    // The error event, log lines, operator message and ErrorState of an
    // exception of one part of the step.
    void HandleStepException(const ProgramList& programs, StepPart part, const char* what);
    // The motion interpreter's "Program done" and the move-to's "MoveTo done".
    void ReportRunEnded(const ProgramList& programs);
    // Drops the current path and the path time.
    void ResetPath();

    // ---- The path time's rate and the controlled stop (IPOCycle.cpp) [tick]
    // A resume or a fresh path asked for by a front end, applied at the
    // start of the step (a path coming to rest is kept until it stands).
    void ApplyPathRequests(const DataTypes::RobotState& state);
    // One cycle of a halting path: sampled toward rest, the position of a
    // paused run following it silently; ends the halt once it stands.
    void HaltStep(DataTypes::RobotState* state, int cycleMs);
    // [front end, tick; run-state lock held] Pause and Stop: a path the arm
    // travels is to come to rest along itself.
    void BeginHalt();
    void EndHalt();
    // Samples the path advanceUs on from m_PathTime and keeps what the
    // ramps need of the sample; nominalUs is the override's advance.
    int SamplePath(PathGenerator& generator, int cycleMs, long advanceUs, long nominalUs, DataTypes::RobotState* state,
                   int& commandIdx, long& advancedUs);
    // nominalUs once the rate has settled there, else RampedAdvance toward
    // LimitedAdvance.
    long NextAdvance(const PathGenerator& generator, int cycleMs, long nominalUs, const DataTypes::RobotState& state);
    // The advance of nominalUs that keeps the velocity limit (the TCP's
    // speed in this cycle; set by the operation mode): nominalUs without a
    // limit, shorter where the TCP would move faster, 0 for a limit of 0
    // and while the path is held.
    long LimitedAdvance(const PathGenerator& generator, int cycleMs, long nominalUs,
                        const DataTypes::RobotState& state) const;
    // The path time to advance in this cycle: nominalUs once the rate has
    // reached it, else the nearest to it from which no joint changes its
    // step by more than its acceleration allows (found on trial samples).
    long RampedAdvance(const PathGenerator& generator, int cycleMs, long nominalUs, const DataTypes::RobotState& state);
    // The arm's step of the cycle before (SetArmStep, or the own last one)
    // into m_ArmStep and m_ArmStepIsOwn.
    void TakeArmStep(const DataTypes::RobotState& state);

    // The run epoch: Start, Stop, StartAtInternal and DeleteAll begin a new
    // one (m_PositionMutex held) when they reset the position of execution.
    // It also makes the path the generator holds a stranger's (see
    // m_PathNumber). Stop and DeleteAll begin an ending one: no step runs
    // in it, so the run they end goes no further while they report and
    // clear it.
    void NewRunEpoch(bool ending = false);
    // [any] Whether the generator's path (or its computation, or its
    // failure) is the one this interpreter asked for last, with nothing
    // since that made it stale.
    bool IsOwnPath() const { return m_RequestedPathNumber.load() == m_PathNumber.load(); }
    // [tick] Stores the position only while the step's run epoch lasts
    // and is not an ending one; false (nothing stored) once a stop or a new
    // run replaced it.
    bool StorePosition(int programIdx, int commandIdx);
    bool IsStepEpochCurrent() const;
    SteadyTime Now() const { return ClockNow(m_Clock); }
    bool IsRunningOrPaused() const;
    // Start; with run false the run is set up (first command, events) but
    // never marked running, so that a cycle cannot step it before the
    // caller pauses it.
    bool Start(std::string* refusal, bool run);
    // Start-at helpers [setup, front end; loader lock held or taken]: the
    // index of the loaded program file (-1 when not loaded), and
    // StartAtInternal in the main program when it is still file (0 with an
    // ERROR line when another load replaced it).
    int LoadedProgramIdx(const std::string& file) const;
    int StartAtLoaded(const std::string& file, int commandIdx);
    // The reader's settings for a load of this interpreter.
    ProgramReaderSettings ReaderSettings(bool quiet);
    // Runs fn on a thread of its own that the destructor waits for.
    void RunDetached(std::function<void()> fn);
    void CallRunStateHook(bool running);

    const IpoType m_IpoType;
    ProgramMemory* m_ProgramMemory = nullptr;
    std::atomic<bool> m_ReplayRunning{false};
    std::atomic<double> m_VelocityLimit{-1.0};
    std::atomic<bool> m_PathHeld{false};
    ClockFunction m_Clock;
    // Guards the run epoch and the stores of the position of execution
    // that must not outlive a stop; held only for a few stores.
    mutable std::mutex m_PositionMutex;
    std::uint64_t m_RunEpoch = 0; // m_PositionMutex
    static constexpr std::uint64_t NoEpoch = ~std::uint64_t{0};
    // The last ending epoch (Stop, DeleteAll); m_PositionMutex.
    std::uint64_t m_EndingEpoch = NoEpoch;
    // The step epoch of a run its own step stopped (a Stop command), until
    // the step has ended it; m_PositionMutex.
    std::uint64_t m_StopStepEpoch = NoEpoch;
    // [tick] The epoch the running step belongs to.
    std::uint64_t m_StepEpoch = 0;
    // [tick] An end the step could not send (a front end held the event
    // order), and the epoch of the step that found it.
    bool m_EndPending = false;
    std::uint64_t m_EndPendingEpoch = NoEpoch;
    // [tick] The interpreter whose cycle step runs on this thread.
    static thread_local const IPO* t_Stepping;
    // Which path is this interpreter's own: a new run epoch and every
    // SetPathUnavailable move m_PathNumber on; a request for a computation
    // (PreparePath) takes the number it was made under. Only the path of
    // the last request, with no move since, is sampled and its failure
    // reported: a computation a stopped or replaced run asked for may end
    // after the next run started, and its path is not the next run's.
    std::atomic<std::uint64_t> m_PathNumber{0};
    std::atomic<std::uint64_t> m_RequestedPathNumber{~std::uint64_t{0}};
    Control m_Control{*this};

    mutable std::mutex m_HookMutex;
    // Guarded by m_HookMutex; copied out before a call.
    std::shared_ptr<const ErrorHook> m_ErrorHook;
    std::shared_ptr<const EventHook> m_EventHook;
    std::shared_ptr<const RunStateHook> m_RunStateHook;
    SleepFunction m_Sleep;

    std::mutex m_StateMutex;
    // A run's events in the order they happened. Start, Pause and Stop hold
    // it (inside m_StateMutex) while they read the run and report: Stop
    // ends only a run that has not ended by itself, and begins its ending
    // epoch before its end; the cycle step reports a command holding it,
    // and only while its epoch is still the run's, so a command taken just
    // before a stop is never reported after the stop's end; it sends a run's
    // own end and only then clears the run, so a start that finds the run
    // stopped reports after that end. The cycle only tries it: held, a
    // report is left to the next cycle (where a changed epoch drops it), and
    // so is an end (m_EndPending). Every other holder holds m_StateMutex, so
    // a Stop or Pause made on the cycle waits for no more than that lock.
    std::mutex m_EventOrderMutex;
    // Stops still waiting for the drives to settle; Start refuses meanwhile.
    std::atomic<int> m_Stopping{0};
    // ControlCycleScope's count on this thread.
    static thread_local int t_OnControlCycle;

    mutable std::mutex m_ProgramsMutex;
    // Guarded by m_ProgramsMutex (the pointer; the list is never changed).
    std::shared_ptr<const ProgramList> m_Programs;
    std::string m_LoadedProgramName;
    std::atomic<int> m_LoadedCommandCount{0};
    // Written under m_LoaderMutex.
    std::string m_MainProgramFile;
    bool m_LastLoadQuiet = false;

    mutable std::mutex m_PathGenMutex;
    // Guarded by m_PathGenMutex.
    std::shared_ptr<PathGenerator> m_PathGen;
    PathGenSettings m_PathGenSettings;
    DataTypes::MotionLimits m_Limits;

    ProgramBrowser m_Browser;

    // The controlled stop and the path time's rate. Tick only unless atomic.
    std::atomic<bool> m_Halting{false};
    // The last cycle step moved the arm along the path.
    std::atomic<bool> m_PathInMotion{false};
    // A fresh path (SetPathUnavailable while halting) and a resume, for the
    // step to apply.
    std::atomic<bool> m_PathResetPending{false};
    std::atomic<bool> m_ResumePending{false};
    // The path time the last sample advanced, and the nominal advance the
    // rate has settled at (-1 while it ramps).
    long m_LastAdvanceUs = 0;
    long m_SettledAdvanceUs = -1;
    // The joints the last sample wrote and the step they made; the run
    // epoch they belong to.
    std::array<float, 9> m_LastSample{};
    std::array<double, 9> m_LastSampleStep{};
    bool m_LastSampleValid = false;
    bool m_SampledLastStep = false;
    // The last evaluation was put off: another thread had the variables.
    bool m_CommandPutOff = false;
    std::uint64_t m_SampleEpoch = 0;
    std::array<double, 9> m_GivenArmStep{};
    bool m_ArmStepGiven = false;
    // The arm's step of the cycle before, as this step sees it, and whether
    // this interpreter's last sample made it.
    std::array<double, 9> m_ArmStep{};
    bool m_ArmStepIsOwn = false;

    // Holders of m_LoaderMutex (a recursive holder counts each time).
    std::atomic<int> m_LoaderHolders{0};

    // Detached loader and start-at threads still running.
    DetachedWorkers m_Workers;
};

} // namespace Programs
} // namespace Zorvan
