#pragma once
// The mission interpreter of a mobile platform, embedded in the robot
// master: it loads mission files from Data/Missions into a chain of mission
// commands and steps the current command once per control cycle; the
// command writes the platform's velocity set-points (fractions of the
// platform's limits, which the platform kinematic holds) into the working
// robot state.
//
// Threads:
// - GetNextPosition, Interpolate and HandleResult: [tick] only. The step
//   reads the mission through a snapshot that the loader swaps in whole and
//   that keeps its commands alive for the step, so a load never pulls a
//   command from under the cycle; it waits for no lock a front end holds
//   beyond a pointer copy
//   (a stop or pause raised inside the step only tries the run lock and
//   never sleeps).
// - Start, Pause, Stop, ErrorState, StartAtInternal, DeleteAll, the loads:
//   [front end] (CRI connections, the main loop, PLC triggers, the robot
//   master's load threads); the run lock serialises start, pause and stop,
//   the (recursive) load lock one load at a time.
// - The getters: [any]. The replay mode is written directly by the main
//   loop (SetReplayMode), the hooks are installed at [setup] by the CRI
//   server manager and called on the thread that raises the event, mostly
//   the tick.
// - The loader threads are owned and joined by the destructor, as is the
//   missions' worker (PlanningWorker), which plans moves and runs map jobs
//   and loop closures beside the cycle.

#include "core/Clock.h"
#include "core/Log.h"
#include "core/Pose.h"
#include "missions/CommandPltf.h"
#include "missions/MissionNavigation.h"
#include "missions/MissionRobotLink.h"
#include "missions/PlanningWorker.h"
#include "programs/IPO.h"
#include "robot/MissionInterpreter.h"

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tinyxml2 {
class XMLElement;
}

namespace Zorvan::ProgramsPltf {

class IPOPltf : public MissionInterpreter {
public:
    // Load results (the file reader itself answers 0 or READ_FAILED).
    static constexpr int LOAD_ACCEPTED = Programs::IPO::LOAD_ACCEPTED;
    static constexpr int LOAD_BUSY = Programs::IPO::LOAD_BUSY;
    static constexpr int LOAD_BLANK_IN_NAME = Programs::IPO::LOAD_BLANK_IN_NAME;
    static constexpr int LOAD_INVALID_PATH = Programs::IPO::LOAD_INVALID_PATH;
    static constexpr int READ_FAILED = -3;
    static constexpr std::uintmax_t DefaultMaxFileBytes = 1u << 20;

    // The loaded mission as the step sees it; replaced whole, never changed.
    struct Mission {
        std::string name; // the mission's name (kept after a delete)
        std::string file; // empty: no mission loaded
        std::vector<std::shared_ptr<CommandPltf>> commands;
    };

    using SleepFunction = std::function<void(std::chrono::milliseconds)>;
    using CRIServerCallback = void (*)(CRIEventType event, int command, int program, const std::string& mission,
                                       const std::string& text);
    using IntermediateGoalsCallback = void (*)(std::deque<DataTypes::Pose> goals, int active);

    // robot: the robot master as the missions reach it
    // (missions/MissionRobotBinding.h builds it and the robot master's factory).
    explicit IPOPltf(std::shared_ptr<MissionRobotLink> robot);
    // Joins the loader threads.
    ~IPOPltf() override;
    IPOPltf(const IPOPltf&) = delete;
    IPOPltf& operator=(const IPOPltf&) = delete;

    // ---- Set-up [setup]
    // Copies the platform's mission gains (kP_ori, kI_ori, kP_pos, kI_pos).
    void SetControlParams(std::shared_ptr<MobilePlatform::PlatformKinematic> platform) override;
    void GetControlParams(double& kPOri, double& kIOri, double& kPPos, double& kIPos) const;
    // Stop's 50 ms pause (tests record it); empty: a real sleep.
    void SetSleepFunction(SleepFunction sleep) { m_Sleep = std::move(sleep); }
    // The clock of the run times and of the repeated-error counting.
    void SetClock(ClockFunction clock) { m_Clock = std::move(clock); }
    // Mission files above this size are refused.
    void SetMaxFileBytes(std::uintmax_t bytes) { m_MaxFileBytes.store(bytes); }

    // ---- Run control [front end]
    // Starts at the first command or resumes a paused mission; true when
    // the mission runs afterwards.
    bool Start() override;
    const char* LastStartRefusal() const override { return m_StartRefusal.load(); }
    static constexpr const char* RefusedWhileStopping = "cannot start while mission is stopping";
    static constexpr const char* RefusedWhileLoading = "cannot start while mission is loading";
    static constexpr const char* RefusedNoMission = "no mission loaded";
    void Pause(StopReasonPltf reason) override;
    void Stop(StopReasonPltf reason, const std::string& text) override;
    void ErrorState(StopReasonPltf reason, bool, const std::string& text);
    // [tick] Held by its drives: paused until started again, said to the
    // clients with why; a front end's stop or pause under way wins.
    void HoldByDrives(const char* why) override;
    bool IsHeldByDrives() const override { return m_StopReason.load() == DRIVES && GetRunState() == 0; }
    // [tick] Ends the run as failed, text (the drive) said to the clients.
    void FailByDrive(const char* text) override;
    int StartAtInternal(int program, int command);
    void SetReplayRunning(bool running) { m_ReplayRunning.store(running); }
    // 2 running, 0 paused at a command, 1 idle.
    int GetRunState() const;
    bool IsRunning() const override { return m_ReplayRunning.load(); }

    // ---- Per cycle [tick]
    void GetNextPosition(int cycleMs, float overridePercent, DataTypes::RobotState* state) override;
    int Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    void HandleResult(int result);

    // ---- Missions
    // [front end] Unloads the mission (refused while another thread loads).
    void DeleteAll() override;
    // [any] True when no load is in progress (or the caller is the loader).
    bool IsProgramLoaded() const override;
    // [any] The mission's name while one is loaded, else empty.
    std::string getProgramFile() const;
    std::string GetLoadedMission() const override { return getProgramFile(); }
    int getActiveProgramCommandCount() const;
    int getCurrentCommand() const { return m_CurrentCommand.load(); }
    WallClock::duration GetLastProgramDuration() const;
    StopReasonPltf GetStopReason() const { return m_StopReason.load(); }
    void PrintCommands(int) const;
    // [any] The snapshot of the loaded mission (never null).
    std::shared_ptr<const Mission> GetMission() const { return m_Mission.load(); }
    // [any, tick included] Reports an event with this mission's name.
    void SendCRIServerCallback(CRIEventType event, int command, int program, const std::string& text);
    // The same for a literal text: nothing is built without a hook.
    void SendCRIServerCallback(CRIEventType event, int command, int program, const char* text)
    {
        if (m_CRIServerCallback.load(std::memory_order_relaxed) != nullptr)
            SendCRIServerCallback(event, command, program, std::string(text));
    }

    // ---- Loading [front end]
    // Starts a loader thread and returns its acceptance (0, 1 busy, 2 blank
    // in the name, 3 a name outside Data/Missions).
    int LoadProgramAsync(const std::string& file, bool quiet);
    // Loads on the calling thread; the acceptance as above.
    int LoadProgramSynchronous(const std::string& file, bool quiet) override;
    // A name ending in "/" is a folder (-1, nothing changes); a name outside
    // Data/Missions is refused (3, the mission kept); any other stops and
    // deletes the mission and loads the named one asynchronously.
    int LoadDirectoryOrProgram(const std::string& file);
    void LoadProgramInvoke(std::string file, bool quiet, std::promise<int> promise);
    // Reads the file into a new mission and swaps it in: 0 or READ_FAILED.
    int LoadXMLFile(int, const std::string& file, bool quiet, int);
    // Lets the command read its element, hands it the interpreter and the
    // robot link and appends it when valid; a disabled command throws.
    static bool SetupAndAddCommand(const std::shared_ptr<CommandPltf>& command, tinyxml2::XMLElement* element,
                                   bool quiet, IPOPltf* ipo, MissionRobotLink* robot,
                                   std::vector<std::shared_ptr<CommandPltf>>& commands);
    // [any] The commands of a mission file's text, linked into their chain;
    // throws std::exception with the reader's failure text. The pointers
    // may be null (tools).
    static std::vector<std::shared_ptr<CommandPltf>> ReadMission(const std::string& text, const std::string& name,
                                                                 bool quiet, IPOPltf* ipo, MissionRobotLink* robot);

    // ---- Replay mode [any]: 0 single, 1 repeat, 2 step
    void SetRepeat(bool repeat) override { m_ReplayMode.store(repeat ? 1 : 0); }
    bool GetRepeat() const override { return m_ReplayMode.load() == 1; }
    int GetReplayMode() const { return m_ReplayMode.load(); }
    // Other values are ignored.
    void SetReplayMode(int mode)
    {
        if (mode >= 0 && mode <= 2)
            m_ReplayMode.store(mode);
    }

    // ---- The station mapping run
    // [front end] Deletes the mission; with at least two stations (as many
    // in both lists) builds the run "InitialMappingRun": per station a move
    // to its map pose (stations, speed 0.5 percent) and an alignment to its
    // marker (targets, relative to the platform), then the closing command
    // that sends the run back to its start. With fewer the refusal is
    // logged (WARN) and no mission remains. Waits for a load in progress.
    bool InitializeMapWithStations(const std::vector<DataTypes::Pose>& stations,
                                   const std::vector<DataTypes::Pose>& targets, const std::string& mapName);
    // [any] The stations and targets of the last run built (empty after a refusal).
    std::pair<std::vector<DataTypes::Pose>, std::vector<DataTypes::Pose>> GetMappingStations() const;

    // ---- What the mission commands use of the hubs and the robot master
    // [setup] Another view of the hubs (tests); before any mission runs.
    void SetNavigation(std::shared_ptr<MissionNavigation> navigation) { m_Navigation = std::move(navigation); }
    // [any] The view the commands use.
    MissionNavigation& GetNavigation() const { return *m_Navigation; }
    // [any] The missions' worker (plans, map jobs, loop closures); started
    // by Start and the mapping run, else on first use.
    PlanningWorker& GetPlanningWorker();
    // [tick, front end] Collision avoidance off for the mission (an
    // alignment) or on again; the robot master is told only of changes.
    // Stop, Pause and DeleteAll switch it on again.
    void SetMissionIgnoresCollision(bool ignore);
    bool MissionIgnoresCollision() const { return m_MissionIgnoresCollision.load(); }

    MissionRobotLink& GetRobot() const { return *m_Robot; }

    // [tests] Holds the load lock as a load in progress does.
    class LoaderLock {
    public:
        explicit LoaderLock(IPOPltf& ipo) : m_Lock(ipo.m_LoadMutex) {}

    private:
        std::lock_guard<std::recursive_mutex> m_Lock;
    };

    std::atomic<IntermediateGoalsCallback> m_SendIntermediateMoveToGoalsCallback{nullptr};
    std::atomic<CRIServerCallback> m_CRIServerCallback{nullptr};

private:
    // Cycle-safe report of a failed step: logged and sent once, then the
    // repeats counted every RepeatReportPeriod.
    void ReportStepError(const char* text);
    // A line of the step's run reports, written by the missions' worker
    // (file I/O stays off the cycle), in order.
    void TickLog(Logging::LogLevel level, const char* text);
    // The line of a step that threw, out of the step's own frame.
    [[gnu::cold, gnu::noinline]] void ReportStepException(int command, const char* what);
    // The first good step after failed ones: the repeats, then a clean slate.
    [[gnu::cold, gnu::noinline]] void EndStepFailure();
    // The step after a load or a delete, or with the index outside the
    // mission: kept out of the common step, whose frame stays small.
    [[gnu::noinline]] void StepSlow(int cycleMs, float overridePercent, DataTypes::RobotState* state);
    // What the step does with a command's result.
    void FinishStep(int result);
    void PublishMission(std::string name, std::string file, std::vector<std::shared_ptr<CommandPltf>> commands);
    bool CheckMissionName(const std::string& file) const;
    void ReapLoaders(bool all);
    // [tick] Ends the run (end: the mission, else paused at its command)
    // with reason; false when it does not run or a front end holds the run
    // lock.
    bool TakeRunInCycle(StopReasonPltf reason, bool end);
    // Takes the run lock: waiting on a front end's thread, only trying
    // inside the step (false when busy).
    bool LockRun(std::unique_lock<std::mutex>& run);
    // Running, or paused at a command.
    bool IsActive() const { return m_ReplayRunning.load() || m_CurrentCommand.load() != -1; }
    void SleepMs(std::chrono::milliseconds duration) const;
    SteadyClock::duration::rep NowRep() const;

    const std::shared_ptr<MissionRobotLink> m_Robot; // never null
    std::atomic<int> m_ReplayMode{1};
    std::atomic<bool> m_ReplayRunning{false};
    // The snapshot's holder. Its lock guards pointer copies only (a
    // reference count), never I/O or the release of a replaced mission.
    // The step does not even copy: it keeps the mission it stepped last and
    // looks at the generation (one plain load); only after a load or a
    // delete does it take the lock, once, to pick up the new mission. The
    // slot keeps the step's mission alive for it, and the one the step let
    // go of until the next store, so a mission is never freed on the tick.
    class MissionSlot {
    public:
        std::shared_ptr<const Mission> load() const
        {
            std::lock_guard lock(m_Mutex);
            return m_Mission;
        }
        void store(std::shared_ptr<const Mission> mission)
        {
            std::shared_ptr<const Mission> released;
            {
                std::lock_guard lock(m_Mutex);
                m_Mission.swap(mission);
                released.swap(m_StepReleased);
                m_Generation.store(m_Generation.load(std::memory_order_relaxed) + 1, std::memory_order_release);
            }
            // The replaced mission (unless the step holds it) and the one the
            // step let go of are freed here, outside the lock.
        }
        // [tick] The command at index of the mission to step (null outside
        // it); valid until the next call. The size is the step's to check.
        CommandPltf* ForStep(int index)
        {
            if (m_Generation.load(std::memory_order_acquire) != m_StepGeneration) [[unlikely]]
                Refresh();
            return At(index);
        }
        // [tick] The same without a refresh: null also when a load or a
        // delete came since (ForStep then picks up the new mission).
        CommandPltf* Current(int index) const
        {
            return m_Generation.load(std::memory_order_acquire) != m_StepGeneration ? nullptr : At(index);
        }
        // [tick] The number of commands of the mission being stepped.
        std::size_t StepCount() const { return m_StepCount; }
        // [tick; inside the step] The mission being stepped, no refresh.
        const Mission* Stepped() const { return m_Step; }

    private:
        // The stepped mission's command at index, null outside it.
        CommandPltf* At(int index) const
        {
            if (static_cast<std::size_t>(static_cast<unsigned>(index)) >= m_StepCount) [[unlikely]]
                return nullptr;
            return m_StepCommands[static_cast<unsigned>(index)].get();
        }
        // Out of the step's path: it runs once per load or delete.
        [[gnu::noinline, gnu::cold]] void Refresh()
        {
            std::lock_guard lock(m_Mutex);
            // Emptied by the store that made this refresh necessary: only a
            // reference moves, nothing is freed here.
            m_StepReleased = std::move(m_StepHeld);
            m_StepHeld = m_Mission;
            m_Step = m_StepHeld.get();
            m_StepCommands = m_Step->commands.data();
            m_StepCount = m_Step->commands.size();
            m_StepGeneration = m_Generation.load(std::memory_order_relaxed);
        }

        // What the step reads every cycle, together: the generation, and its
        // own view of the stepped mission's commands (their array is the
        // immutable mission's), so a step reaches its command in as few
        // loads as an array of pointers would.
        std::atomic<std::uint64_t> m_Generation{0};
        std::uint64_t m_StepGeneration = ~std::uint64_t{0}; // tick only
        const std::shared_ptr<CommandPltf>* m_StepCommands = nullptr; // tick only
        std::size_t m_StepCount = 0; // tick only
        const Mission* m_Step = nullptr; // tick only

        mutable std::mutex m_Mutex;
        std::shared_ptr<const Mission> m_Mission;
        std::shared_ptr<const Mission> m_StepHeld; // under m_Mutex: the step's mission
        std::shared_ptr<const Mission> m_StepReleased; // under m_Mutex: the one it let go of
    };
    MissionSlot m_Mission;
    std::atomic<int> m_CurrentCommand{-1};
    std::atomic<int> m_LastReportedCommand{-1};
    bool m_StepFailed = false; // tick only: m_LastError holds the last failure
    std::atomic<SteadyClock::duration::rep> m_StartTime{0};
    std::atomic<SteadyClock::duration::rep> m_LastProgramDuration{0};
    double m_kP_ori = 1.0, m_kI_ori = 0.2, m_kP_pos = 1.0, m_kI_pos = 0.2; // [setup]
    mutable std::recursive_mutex m_LoadMutex;
    bool m_StopOnError = true;
    std::atomic<const char*> m_StartRefusal{RefusedNoMission};
    std::atomic<StopReasonPltf> m_StopReason{SHUTDOWN};
    bool m_Quiet = false; // under m_LoadMutex
    std::mutex m_RunMutex;
    std::atomic<std::uintmax_t> m_MaxFileBytes{DefaultMaxFileBytes};

    // Installed at [setup], before any thread calls.
    SleepFunction m_Sleep;
    ClockFunction m_Clock;

    // The step's error repetition, tick only.
    static constexpr auto RepeatReportPeriod = std::chrono::seconds(10);
    std::array<char, 1024> m_LastError{};
    int m_ErrorRepeats = 0;
    SteadyTime m_LastErrorReport{};

    struct Loader {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::mutex m_LoadersMutex;
    std::list<Loader> m_Loaders; // under m_LoadersMutex

    std::shared_ptr<MissionNavigation> m_Navigation;
    // After the view it uses: destroyed (joined) first.
    PlanningWorker m_Worker;
    std::atomic<bool> m_MissionIgnoresCollision{false};

    mutable std::mutex m_StationsMutex;
    std::vector<DataTypes::Pose> m_MappingFirst; // under m_StationsMutex
    std::vector<DataTypes::Pose> m_MappingSecond; // under m_StationsMutex
};

} // namespace Zorvan::ProgramsPltf
