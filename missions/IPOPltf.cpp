#include "missions/IPOPltf.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "missions/CommandPltfMapping.h"
#include "missions/CommandPltfMoveTo.h"
#include "missions/CommandPltfTargetAlignment.h"
#include "platform/PlatformKinematic.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <stdexcept>

namespace Zorvan::ProgramsPltf {

using Logging::LogLevel;

namespace {

// The interpreter whose step runs on this thread: a stop or pause raised
// inside the step must neither wait for a front end nor sleep.
thread_local const IPOPltf* t_Stepping = nullptr;

class SteppingScope {
public:
    explicit SteppingScope(const IPOPltf* ipo) : m_Previous(t_Stepping) { t_Stepping = ipo; }
    ~SteppingScope() { t_Stepping = m_Previous; }
    SteppingScope(const SteppingScope&) = delete;
    SteppingScope& operator=(const SteppingScope&) = delete;

private:
    const IPOPltf* m_Previous;
};

const char* ReasonName(int reason)
{
    switch (reason) {
    case 0: return "PLAN";
    case 1: return "USER";
    case 2: return "PLC";
    case 4: return "REPLAY_STEP";
    case 5: return "SHUTDOWN";
    case 6: return "REFERENCING";
    case 7: return "ERROR";
    case 8:
    case 9: return "PATHGEN_ERROR";
    case 12: return "DRIVES";
    default: return "PROGRAM"; // 3, 10, 11 and above
    }
}

bool StopShowsMessage(int reason) { return reason <= 6 && reason != 4 ? true : reason >= 10; }
bool StopReportsEnd(int reason) { return reason == 0 || reason == 1; }
bool PauseShowsMessage(int reason) { return reason >= 1 && reason <= 5; }

// Out of line: the step's frame stays small without the texts' buffers.
[[noreturn, gnu::cold, gnu::noinline]] void ThrowIndexOutOfRange(int current, std::size_t size)
{
    char range[128];
    std::snprintf(range, sizeof range, "vector::_M_range_check: __n (which is %d) >= this->size() (which is %zu)",
                  current, size);
    char text[256];
    std::snprintf(text, sizeof text, "IPO-Pltf-Error: Invalid command index in Interpolate: currentPoint=%d: %s",
                  current, range);
    throw std::out_of_range(text);
}

} // namespace

IPOPltf::IPOPltf(std::shared_ptr<MissionRobotLink> robot) : m_Robot(std::move(robot))
{
    if (!m_Robot)
        throw std::invalid_argument("IPOPltf: no robot link");
    m_Navigation = std::make_shared<HubNavigation>(m_Robot);
    m_Mission.store(std::make_shared<const Mission>());
    m_StartTime.store(NowRep());
}

IPOPltf::~IPOPltf() { ReapLoaders(true); }

void IPOPltf::SetControlParams(std::shared_ptr<MobilePlatform::PlatformKinematic> platform)
{
    if (platform)
        platform->GetMissionControlParams(m_kP_ori, m_kI_ori, m_kP_pos, m_kI_pos);
}

void IPOPltf::GetControlParams(double& kPOri, double& kIOri, double& kPPos, double& kIPos) const
{
    kPOri = m_kP_ori;
    kIOri = m_kI_ori;
    kPPos = m_kP_pos;
    kIPos = m_kI_pos;
}

SteadyClock::duration::rep IPOPltf::NowRep() const { return ClockNow(m_Clock).time_since_epoch().count(); }

void IPOPltf::SleepMs(std::chrono::milliseconds duration) const
{
    if (m_Sleep) {
        m_Sleep(duration);
        return;
    }
    timespec rest{static_cast<time_t>(duration.count() / 1000), static_cast<long>(duration.count() % 1000) * 1000000};
    while (nanosleep(&rest, &rest) != 0 && errno == EINTR) {
    }
}

// ---- Run control -----------------------------------------------------------------------------

bool IPOPltf::Start()
{
    std::unique_lock run(m_RunMutex, std::try_to_lock);
    if (!run.owns_lock()) {
        Log::addError("IPOPltf: Cannot start while stopping!");
        m_StartRefusal.store(RefusedWhileStopping);
        return false;
    }
    std::shared_ptr<const Mission> mission = m_Mission.load();
    if (mission->file.empty()) {
        Log::addInfo("IPOPltf: No Mission loaded!");
        m_StartRefusal.store(RefusedNoMission);
        return false;
    }
    std::unique_lock load(m_LoadMutex, std::try_to_lock);
    if (!load.owns_lock()) {
        Log::addError("IPOPltf: Cannot start while loading!");
        m_StartRefusal.store(RefusedWhileLoading);
        return false;
    }
    mission = m_Mission.load();
    const int count = static_cast<int>(mission->commands.size());
    if (count == 0) {
        StateSingleton::DisplayAndServerSetMessage("No Program loaded");
        Log::addError("IPOPltf:    Cannot start, no Program loaded");
        m_StartRefusal.store(RefusedNoMission);
        return false;
    }
    const int current = m_CurrentCommand.load();
    if (current == -1) {
        Log::instance()->addInternal(LogLevel::INFO, "IPOPltf: Starting program with %d points", count);
        for (const std::shared_ptr<CommandPltf>& command : mission->commands)
            command->Init();
        m_CurrentCommand.store(0);
        m_LastReportedCommand.store(0);
        m_StartTime.store(NowRep());
    } else {
        Log::instance()->addInternal(LogLevel::INFO, "IPOPltf: Resuming program at point %d of %d", current + 1, count);
    }
    m_Worker.Start();
    m_ReplayRunning.store(true);
    return true;
}

bool IPOPltf::LockRun(std::unique_lock<std::mutex>& run)
{
    if (t_Stepping == this)
        return run.try_lock();
    run.lock();
    return true;
}

void IPOPltf::Pause(StopReasonPltf reason)
{
    std::unique_lock run(m_RunMutex, std::defer_lock);
    // A front end stopping or pausing right now decides for the step.
    if (!LockRun(run) || !IsActive())
        return;
    m_StopReason.store(reason);
    if (PauseShowsMessage(reason))
        StateSingleton::DisplayAndServerSetMessage("Pausing Program");
    Log::addInfo("IPOPltf: Pausing Program");
    m_ReplayRunning.store(false);
    SetMissionIgnoresCollision(false);
}

void IPOPltf::Stop(StopReasonPltf reason, const std::string& text)
{
    const bool inStep = t_Stepping == this;
    std::unique_lock run(m_RunMutex, std::defer_lock);
    if (!LockRun(run)) {
        // A front end's stop or pause holds the lock: the run ends here,
        // the rest is that caller's.
        m_ReplayRunning.store(false);
        SetMissionIgnoresCollision(false);
        return;
    }
    if (!IsActive())
        return;
    m_StopReason.store(reason);
    m_CurrentCommand.store(-1);
    if (StopReportsEnd(reason))
        SendCRIServerCallback(EXECEND, -1, 0, "PLAN");
    if (StopShowsMessage(reason))
        StateSingleton::DisplayAndServerSetMessage("Stopping Program");
    if (text.empty())
        Log::instance()->addInternal(LogLevel::INFO, "IPOPltf:    Stopping Program by %s", ReasonName(reason));
    else
        Log::instance()->addInternal(LogLevel::INFO, "IPOPltf:    Stopping Program by %s, reason: %s",
                                     ReasonName(reason), text.c_str());
    m_ReplayRunning.store(false);
    SetMissionIgnoresCollision(false);
    // The pause lets a running step see the stop before anyone starts
    // again; never inside the step itself, which runs in the tick.
    if (!inStep)
        SleepMs(std::chrono::milliseconds(50));
    m_CurrentCommand.store(-1);
}

void IPOPltf::ErrorState(StopReasonPltf reason, bool, const std::string& text)
{
    if (m_StopOnError)
        Stop(reason, text);
    else
        Pause(reason);
}

bool IPOPltf::TakeRunInCycle(StopReasonPltf reason, bool end)
{
    SteppingScope stepping(this);
    std::unique_lock run(m_RunMutex, std::defer_lock);
    // A front end stopping or pausing right now decides; the cycle asks
    // again while its cause lasts.
    if (!LockRun(run) || !m_ReplayRunning.load())
        return false;
    m_StopReason.store(reason);
    if (end)
        m_CurrentCommand.store(-1);
    m_ReplayRunning.store(false);
    SetMissionIgnoresCollision(false);
    return true;
}

void IPOPltf::HoldByDrives(const char* why)
{
    if (!TakeRunInCycle(DRIVES, false))
        return;
    char text[256];
    std::snprintf(text, sizeof text, "Mission paused: %s", why);
    StateSingleton::DisplayAndServerSetMessage(text);
    TickLog(LogLevel::INFO, "IPOPltf: Pausing Program");
    TickLog(LogLevel::INFO, text);
}

void IPOPltf::FailByDrive(const char* text)
{
    if (!TakeRunInCycle(ERROR, true))
        return;
    SteppingScope stepping(this);
    char line[320];
    std::snprintf(line, sizeof line, "IPOPltf:    Stopping Program by ERROR, reason: %s", text);
    TickLog(LogLevel::INFO, line);
    StateSingleton::ServerSetMessage(text);
    // Ended as a command that failed ends it: "Mission failed", the end event.
    HandleResult(CommandPltf::MISSION_END);
}

int IPOPltf::StartAtInternal(int, int command)
{
    std::lock_guard load(m_LoadMutex);
    if (!IsActive()) {
        Start();
        Pause(USER);
    }
    const std::shared_ptr<const Mission> mission = m_Mission.load();
    if (static_cast<unsigned>(command) < mission->commands.size()) {
        m_CurrentCommand.store(command);
    } else {
        const char* text = "Could not set start command, command index is not in program";
        Log::addError(text);
        Stop(ERROR, text);
    }
    return 0;
}

int IPOPltf::GetRunState() const
{
    if (m_ReplayRunning.load())
        return 2;
    return m_CurrentCommand.load() == -1 ? 1 : 0;
}

// ---- Per cycle ------------------------------------------------------------------------------

void IPOPltf::GetNextPosition(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    // The slot keeps the mission's commands alive for this step, even if a
    // load replaces the mission meanwhile.
    CommandPltf* command = m_Mission.Current(m_CurrentCommand.load(std::memory_order_acquire));
    if (command == nullptr) [[unlikely]] {
        StepSlow(cycleMs, overridePercent, state);
        return;
    }
    SteppingScope stepping(this);
    try {
        const int result = command->Interpolate(cycleMs, overridePercent, state);
        // Most cycles: the command goes on, its start was reported and
        // nothing failed before; HandleResult would do nothing.
        if (result == CommandPltf::CONTINUE && !m_StepFailed &&
            m_CurrentCommand.load(std::memory_order_relaxed) == m_LastReportedCommand.load(std::memory_order_relaxed))
            [[likely]]
            return;
        FinishStep(result);
    } catch (const std::exception& e) {
        ReportStepException(m_CurrentCommand.load(), e.what());
    }
}

void IPOPltf::StepSlow(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    SteppingScope stepping(this);
    try {
        FinishStep(Interpolate(cycleMs, overridePercent, state));
    } catch (const std::exception& e) {
        ReportStepException(m_CurrentCommand.load(), e.what());
    }
}

void IPOPltf::FinishStep(int result)
{
    HandleResult(result);
    if (m_StepFailed)
        EndStepFailure();
}

void IPOPltf::EndStepFailure()
{
    if (m_ErrorRepeats > 0)
        Log::instance()->addInternal(LogLevel::ERROR, "IPOPltf: the last error was repeated %d times", m_ErrorRepeats);
    m_LastError[0] = '\0';
    m_ErrorRepeats = 0;
    m_StepFailed = false;
}

void IPOPltf::ReportStepException(int command, const char* what)
{
    char text[1024];
    std::snprintf(text, sizeof text, "IPOPltf Error in %d: %s", command, what);
    ReportStepError(text);
}

void IPOPltf::ReportStepError(const char* text)
{
    const SteadyTime now = ClockNow(m_Clock);
    if (std::strcmp(text, m_LastError.data()) == 0) {
        ++m_ErrorRepeats;
        if (now - m_LastErrorReport >= RepeatReportPeriod) {
            Log::instance()->addInternal(LogLevel::ERROR, "IPOPltf: the last error was repeated %d times",
                                         m_ErrorRepeats);
            m_ErrorRepeats = 0;
            m_LastErrorReport = now;
        }
        return;
    }
    if (m_ErrorRepeats > 0)
        Log::instance()->addInternal(LogLevel::ERROR, "IPOPltf: the last error was repeated %d times", m_ErrorRepeats);
    std::snprintf(m_LastError.data(), m_LastError.size(), "%s", text);
    m_StepFailed = true;
    m_ErrorRepeats = 0;
    m_LastErrorReport = now;
    // The text holds what a command threw, names from the mission file
    // among it: never a format.
    Log::instance()->addInternal(LogLevel::ERROR, "%s", text);
    StateSingleton::ServerSetMessage(text);
}

int IPOPltf::Interpolate(int cycleMs, float overridePercent, DataTypes::RobotState* state)
{
    const int current = m_CurrentCommand.load(std::memory_order_acquire);
    CommandPltf* command = m_Mission.ForStep(current);
    if (command == nullptr)
        ThrowIndexOutOfRange(current, m_Mission.StepCount());
    return command->Interpolate(cycleMs, overridePercent, state);
}

void IPOPltf::TickLog(Logging::LogLevel level, const char* text)
{
    // The worker writes it within its poll period; without the worker (a
    // step outside a started mission), here.
    if (!m_Worker.PostLine(level, text))
        Log::instance()->addInternal(level, "%s", text);
}

void IPOPltf::HandleResult(int result)
{
    if (result >= 0) {
        // Release stores: each of these values has one modification order,
        // so a front end's stop still wins or loses as before; the full
        // barrier of the default cost more than the rest of the step.
        m_CurrentCommand.store(result, std::memory_order_release);
        if (m_ReplayMode.load() == 2)
            Pause(REPLAY_STEP);
        return;
    }
    if (result == CommandPltf::MISSION_END) {
        const auto now = NowRep();
        if (m_ReplayMode.load() == 1 && m_ReplayRunning.load()) {
            // Built once: the lap shows it without a string of its own.
            static const std::string restarting("Mission restarting");
            m_CurrentCommand.store(0, std::memory_order_release);
            SendCRIServerCallback(EXECEND, 0, 0, "PLAN");
            StateSingleton::DisplayAndServerSetMessage(restarting);
            TickLog(LogLevel::INFO, "IPOPltf: Mission done, restarting");
            StateSingleton::Instance().IncreaseSystemVariables(SystemVar::ProgramStarts, 1);
            // While the mission runs only the step writes the run times.
            m_LastProgramDuration.store(now - m_StartTime.load(std::memory_order_relaxed), std::memory_order_release);
            m_StartTime.store(now, std::memory_order_release);
        } else {
            // A command that stopped the mission itself (a move or an
            // alignment that failed) leaves its reason: the end of the run
            // must not read as a plan that finished.
            const bool stoppedByCommand = !m_ReplayRunning.load() && m_CurrentCommand.load() == -1;
            m_ReplayRunning.store(false);
            SetMissionIgnoresCollision(false);
            if (!stoppedByCommand)
                m_StopReason.store(PLAN);
            m_CurrentCommand.store(-1);
            m_LastProgramDuration.store(now - m_StartTime.load());
            // A command that failed (a robot program) or gave up (a move
            // without a path, an alignment without its marker) stopped it,
            // or one whose robot program somebody else stopped: that is no
            // mission done. The end event stays the same.
            const StopReasonPltf reason = m_StopReason.load();
            if (stoppedByCommand && (reason == ERROR || reason >= MOVETO_ABORT)) {
                StateSingleton::DisplayAndServerSetMessage("Mission failed");
                TickLog(LogLevel::INFO, "IPOPltf: Mission failed");
            } else if (stoppedByCommand) {
                StateSingleton::DisplayAndServerSetMessage("Mission stopped");
                TickLog(LogLevel::INFO, "IPOPltf: Mission stopped");
            } else {
                StateSingleton::DisplayAndServerSetMessage("Mission done");
                TickLog(LogLevel::INFO, "IPOPltf: Mission done");
            }
            TickLog(LogLevel::INFO, " ");
            SendCRIServerCallback(EXECEND, -1, 0, "PLAN");
        }
    }
    const int current = m_CurrentCommand.load();
    if (current >= 0 && current != m_LastReportedCommand.load()) {
        SendCRIServerCallback(EXECACK, current, 0, "PLAN");
        m_LastReportedCommand.store(current, std::memory_order_release);
    }
}

// ---- Missions -------------------------------------------------------------------------------

void IPOPltf::DeleteAll()
{
    std::unique_lock load(m_LoadMutex, std::try_to_lock);
    if (!load.owns_lock()) {
        Log::addError("IPOPltf: Could not delete programs, another program is being loaded");
        return;
    }
    Log::addInfo("IPOPltf:    Deleting Mission");
    m_ReplayRunning.store(false);
    m_CurrentCommand.store(-1);
    SetMissionIgnoresCollision(false);
    PublishMission(m_Mission.load()->name, {}, {});
}

void IPOPltf::PublishMission(std::string name, std::string file, std::vector<std::shared_ptr<CommandPltf>> commands)
{
    auto mission = std::make_shared<Mission>();
    mission->name = std::move(name);
    mission->file = std::move(file);
    mission->commands = std::move(commands);
    m_Mission.store(std::move(mission));
}

bool IPOPltf::IsProgramLoaded() const
{
    std::unique_lock load(m_LoadMutex, std::try_to_lock);
    return load.owns_lock();
}

std::string IPOPltf::getProgramFile() const
{
    const std::shared_ptr<const Mission> mission = m_Mission.load();
    return mission->file.empty() ? std::string() : mission->name;
}

int IPOPltf::getActiveProgramCommandCount() const { return static_cast<int>(m_Mission.load()->commands.size()); }

WallClock::duration IPOPltf::GetLastProgramDuration() const
{
    return std::chrono::duration_cast<WallClock::duration>(SteadyClock::duration(m_LastProgramDuration.load()));
}

void IPOPltf::PrintCommands(int) const
{
    Log::addInfo("PrintCommands: ");
    for (const std::shared_ptr<CommandPltf>& command : m_Mission.load()->commands)
        Log::instance()->addInternal(LogLevel::INFO, "IPOPltf: cmd %s", command->ToString().c_str());
}

void IPOPltf::SendCRIServerCallback(CRIEventType event, int command, int program, const std::string& text)
{
    const CRIServerCallback hook = m_CRIServerCallback.load();
    if (hook == nullptr)
        return;
    // Inside the step the stepped mission's name, without a copy or the lock.
    if (t_Stepping == this && m_Mission.Stepped() != nullptr) {
        hook(event, command, program, m_Mission.Stepped()->name, text);
        return;
    }
    const std::string name = m_Mission.load()->name;
    hook(event, command, program, name, text);
}

// ---- The station mapping run ------------------------------------------------------------------

bool IPOPltf::InitializeMapWithStations(const std::vector<DataTypes::Pose>& stations,
                                        const std::vector<DataTypes::Pose>& targets, const std::string& mapName)
{
    std::lock_guard load(m_LoadMutex);
    DeleteAll();
    if (stations.size() < 2 || targets.size() != stations.size()) {
        {
            std::lock_guard lock(m_StationsMutex);
            m_MappingFirst.clear();
            m_MappingSecond.clear();
        }
        Log::instance()->addInternal(LogLevel::WARN, "%s",
                                     "IPOpltf: InitializeMapWithStations not possible. At least 2 stations must be "
                                     "defined!");
        return false;
    }
    std::vector<std::shared_ptr<CommandPltf>> commands;
    for (std::size_t i = 0; i < stations.size(); ++i) {
        // The run's own gains and speeds: the loader's are not handed over.
        commands.push_back(std::make_shared<CommandPltfMoveTo>(stations[i], 0.5f));
        commands.push_back(std::make_shared<CommandPltfTargetAlignment>(targets[i]));
    }
    commands.push_back(std::make_shared<CommandPltfSaveAndFreezeMap>(mapName));
    for (std::size_t i = 0; i < commands.size(); ++i) {
        CommandPltf& command = *commands[i];
        command.m_Ipo = this;
        command.m_Robot = m_Robot.get();
        command.m_Predecessor = i == 0 ? 0 : static_cast<int>(i) - 1;
        command.m_Successors[0] = i + 1 < commands.size() ? static_cast<int>(i) + 1 : CommandPltf::MISSION_END;
    }
    {
        std::lock_guard lock(m_StationsMutex);
        m_MappingFirst = stations;
        m_MappingSecond = targets;
    }
    m_Worker.Start();
    PublishMission("InitialMappingRun", "InitialMappingRun", std::move(commands));
    return true;
}

PlanningWorker& IPOPltf::GetPlanningWorker()
{
    // Started with the mission; only a command stepped without Start (tests) gets here first.
    if (!m_Worker.IsStarted())
        m_Worker.Start();
    return m_Worker;
}

void IPOPltf::SetMissionIgnoresCollision(bool ignore)
{
    // Asked every cycle of an alignment: the plain read spares the exchange.
    if (m_MissionIgnoresCollision.load(std::memory_order_relaxed) == ignore)
        return;
    if (m_MissionIgnoresCollision.exchange(ignore) != ignore)
        m_Navigation->SetIgnoreCollision(ignore);
}

std::pair<std::vector<DataTypes::Pose>, std::vector<DataTypes::Pose>> IPOPltf::GetMappingStations() const
{
    std::lock_guard stations(m_StationsMutex);
    return {m_MappingFirst, m_MappingSecond};
}

} // namespace Zorvan::ProgramsPltf
