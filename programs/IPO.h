#pragma once
// A program interpreter. The robot master holds three: motion ("IPO"),
// logic ("LogicIPO") and move-to ("MoveToIPO"). So far this is the part the
// robot master wires up at construction and when it reads the robot file:
// type, program memory, hooks, replay mode, the path-generator settings and
// the path generator's kinematic clone, and the joint and Cartesian limits.
// Loading and running programs come with the interpreter's own work; until
// then nothing is loaded and the interpreter stays stopped.
//
// Threads: the setters are [setup] or [front end] (the robot master's
// configuration calls); the path generator's kinematic is swapped under its
// own lock, so a front end may replace it while another thread reads it.

#include "kinematics/RobotKinematic.h"

#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace Zorvan {

// Interpreter events for the CRI clients.
enum CRIEventType : int {
    EXECACK = 10,
    EXECPAUSE = 11,
    EXECEND = 12,
    EXECERROR = 13,
};

namespace Programs {

class ProgramMemory;

// 0 the deprecated joint generator ("01Joint"), 1 the linear one ("02Linear").
enum class PathGenType : int {
    Joint01 = 0,
    Linear02 = 1,
};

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
    using EventHook = std::function<void(CRIEventType event, int commandIdx, int programIdx,
                                         const std::string& programFile, const std::string& text)>;
    using RunStateHook = std::function<void(bool running)>;

    // The limits InitJointMaxValues received.
    struct JointMaxValues {
        std::array<float, 9> jointVel{};
        std::array<float, 9> jointAcc{};
        std::array<float, 9> jointAccInc{};
        float cartVel = 0, cartAcc = 0, cartAccInc = 0;
        double oriVel = 0, oriAcc = 0, oriAccInc = 0;
    };
    // The settings InitPathGen received.
    struct PathGenSettings {
        PathGenType type = PathGenType::Linear02;
        float smoothDistCart = 0;
        float smoothDistJoint = 0;
        int lookAhead = 0;
    };

    explicit IPO(IpoType type);
    ~IPO();
    IPO(const IPO&) = delete;
    IPO& operator=(const IPO&) = delete;

    // "IPO", "LogicIPO" or "MoveToIPO".
    const char* GetIPOName() const;
    IpoType GetIpoType() const { return m_IpoType; }

    // [setup] the shared program variables (not owned); the motion and the
    // logic interpreter report their run state to it.
    void SetMemory(ProgramMemory* memory);
    // Sets the running flag and tells the run-state hook.
    void SetReplayRunning(bool running);
    bool IsReplayRunning() const { return m_ReplayRunning.load(); }
    ProgramMemory* GetMemory() const { return m_ProgramMemory; }

    // [setup] hooks; an empty function removes one.
    void SetErrorHook(ErrorHook hook);
    void SetEventHook(EventHook hook);
    void SetRunStateHook(RunStateHook hook);
    // Calls the error hook, when installed.
    void ReportError(bool stopped);

    // [setup] builds the path generator (replacing an earlier one); type 0
    // logs its deprecation and builds the linear one as well.
    void InitPathGen(PathGenType type, float smoothDistCart, float smoothDistJoint, int lookAhead);
    bool HasPathGenerator() const;
    PathGenSettings GetPathGenSettings() const;
    // [front end, setup] the path generator's own kinematic clone; ignored
    // without a path generator.
    void SetPathGenKinematics(std::unique_ptr<Kinematic::RobotKinematic> kinematic);
    // Runs fn on the path generator's kinematic (null when it has none)
    // under the kinematic's lock.
    void WithPathGenKinematics(const std::function<void(const Kinematic::RobotKinematic*)>& fn) const;

    // [setup, front end] the robot's joint and Cartesian limits.
    void InitJointMaxValues(const float* jointVel, const float* jointAcc, const float* jointAccInc, float cartVel,
                            float cartAcc, float cartAccInc, double oriVel, double oriAcc, double oriAccInc);
    JointMaxValues GetJointMaxValues() const;

    // Nothing is loaded yet; a run is only what SetReplayRunning says.
    RunState GetRunState() const { return m_ReplayRunning.load() ? RUNNING : STOPPED; }
    bool IsProgramLoaded() const { return false; }
    // Unloads all programs (none yet).
    void DeleteAll() {}
    // Stand-ins of the run control the robot master calls until the
    // interpreter's own work comes. Stop ends a run (the running flag
    // clears) and remembers reason and text; ErrorState stops a run the same
    // way and then tells the error hook stopped. A stopped interpreter
    // ignores both.
    void Stop(StopReason reason, const std::string& text);
    void ErrorState(StopReason reason, bool stopped, const std::string& text);
    // -1 when no stop was recorded.
    int GetLastStopReason() const { return m_LastStopReason.load(); }
    std::string GetLastStopText() const;
    // The current command (-1: none), the current program of the run and
    // the loaded program's file; nothing is loaded yet.
    int GetCurrentCommandIndex() const { return -1; }
    int GetCurrentProgramIndex() const { return 0; }
    const std::string& GetMainProgramFile() const { return m_MainProgramFile; }

    // The interpreter whose programs this one's commands act on; the robot
    // master points the logic interpreter at the motion interpreter.
    IPO* m_Self = this;
    std::atomic<ReplayMode> m_ReplayMode{REPEAT};
    std::atomic<int> m_VelocitySetting{-1};
    std::atomic<bool> m_IgnoreConsistencyCheck{false};

private:
    const IpoType m_IpoType;
    ProgramMemory* m_ProgramMemory = nullptr;
    std::atomic<bool> m_ReplayRunning{false};
    const std::string m_MainProgramFile;
    std::atomic<int> m_LastStopReason{-1};
    mutable std::mutex m_StopMutex;
    std::string m_LastStopText; // m_StopMutex

    mutable std::mutex m_HookMutex;
    ErrorHook m_ErrorHook;
    EventHook m_EventHook;
    RunStateHook m_RunStateHook;

    mutable std::mutex m_PathGenMutex;
    bool m_HasPathGen = false;
    PathGenSettings m_PathGenSettings;
    std::unique_ptr<Kinematic::RobotKinematic> m_PathGenKinematic;
    JointMaxValues m_JointMaxValues;
};

} // namespace Programs
} // namespace Zorvan
