#pragma once
// Referencing in two passes: the joints are referenced, the referencing
// program runs in the motion interpreter, then all joints are referenced
// again. A state machine that the control cycle steps once per cycle while
// it runs; it drives the robot master's blocking hardware operations, loads
// and starts the referencing program, watches how it ends and gives the
// motion interpreter its previous program and replay mode back. Failures
// switch the motors off and are reported to the log and to every CRI client
// (through the error-message hook that the CRI server installs).
//
// Threads: Start [front end]; StartWhileReferencing and Run [tick];
// IsRunning [any]. m_Mutex serialises them; Run only tries it and skips a
// cycle while a front end's Start holds it. Run calls blocking robot-master
// operations (enable, reset and enable, reference all, the interpreter's
// stop) on the timer thread, which misses its period while they run; each
// only while the arm stands. A failure stops a program along its path and
// switches the motors off once the arm stands.

#include "core/Clock.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Zorvan {

class RobotMaster;

class ReferencingWithProgram {
public:
    enum class State : int {
        NotStarted = 0,
        WaitReferencingDone = 1,
        WaitReferenced = 2,
        ResetLag = 3,
        Start = 4,
        RunProgram = 5,
        ReferenceAll = 6,
        Error = 7,
    };
    // Receives "Could not start referencing program: ..." and "Error while
    // referencing with program: ..." for the CRI clients.
    using ErrorMessageHook = std::function<void(const std::string& text)>;

    // Motor not enabled together with position lag: tolerated after the
    // first pass, the motors are reset and enabled before the program runs.
    static constexpr int LagWithoutMotors = 0x14;

    explicit ReferencingWithProgram(RobotMaster& robot);
    ReferencingWithProgram(const ReferencingWithProgram&) = delete;
    ReferencingWithProgram& operator=(const ReferencingWithProgram&) = delete;

    // [front end] Starts with the program at once on a referenced robot
    // without axis errors; refusals are logged and reported.
    void Start();
    // [tick] Starts behind the reference-all that is ending; axes that
    // report only 0x14 are accepted.
    void StartWhileReferencing();
    // [tick] One step of the machine.
    void Run();
    // [any] Not in NotStarted.
    bool IsRunning() const { return m_State.load() != State::NotStarted; }
    // [any] A program start from anywhere but the machine's own load is
    // refused: the machine is under way.
    bool HoldsProgramStarts() const { return IsRunning() && !m_OwnStart.load(); }
    State GetState() const { return m_State.load(); }
    // [tick's thread] The referencing program's load and start are asked
    // for and have not reported back yet.
    bool IsProgramStarting() const { return m_Load && !m_Load->done.load(); }

    bool AreMotorsEnabled();
    // OR of the error codes of all robot and external axes.
    int GetCombinedErrorCode();
    static std::string StateToString(State state);

    // [front end] The referencing program's file, relative to the program
    // folder (the loader refuses names that would leave it).
    void SetProgramFile(const std::string& name);
    std::string GetProgramFile() const;
    // [setup] An empty function removes it.
    void SetErrorMessageHook(ErrorMessageHook hook);

    // Time-outs and settle times (tests shorten nothing: the robot master's
    // clock is injectable).
    std::chrono::nanoseconds m_EnableTimeout{std::chrono::seconds(5)};
    std::chrono::nanoseconds m_EnableCheckDelay{std::chrono::milliseconds(2500)};
    std::chrono::nanoseconds m_ReferenceAllDelay{std::chrono::milliseconds(500)};
    // Longest wait in RunProgram for the requested load and start.
    std::chrono::nanoseconds m_LoadTimeout{std::chrono::seconds(10)};

private:
    // What the detached load and start reports back.
    struct LoadOutcome {
        std::atomic<bool> done{false};
        std::atomic<int> result{0};
        std::atomic<bool> started{false};
    };

    void LogErrorStart(const std::string& reason);
    void LogError(const std::string& text);
    void SendErrorMessage(const std::string& text);
    void SetState(State state);
    void Fail(const std::string& text);
    void RunStep();
    void RunProgramStep();
    void ReferenceAllStep();
    void ErrorStep();

    void EnterNotStarted();
    void EnterResetLag();
    void EnterRunProgram();
    void EnterReferenceAll();
    void EnterError();

    RobotMaster& m_RobotMaster;
    mutable std::mutex m_FileMutex;
    std::string m_ProgramFile; // m_FileMutex
    std::string m_PreviousProgram;
    int m_SavedReplayMode = 0;
    std::atomic<State> m_State{State::NotStarted};
    std::mutex m_Mutex;
    SteadyTime m_StateTime{};
    // Since when the ended program's arm is waited for to stand (the epoch: not yet).
    SteadyTime m_RestWaitSince{};
    std::shared_ptr<LoadOutcome> m_Load;
    // The machine's own load and start of its program is under way.
    std::atomic<bool> m_OwnStart{false};
    std::mutex m_HookMutex;
    ErrorMessageHook m_ErrorMessageHook; // m_HookMutex
};

} // namespace Zorvan
