// Run control of the interpreter: Start, StartAtInternal, Pause, Stop,
// ErrorState and the resume state of the commands.

#include "programs/IPO.h"

#include "programs/commands/Command.h"

#include "config/StateSingleton.h"
#include "core/Log.h"

#include <thread>

namespace Zorvan::Programs {

using Logging::LogLevel;

namespace {

const char* PauseText(IPO::StopReason reason)
{
    switch (reason) {
    case IPO::USER: return "USER";
    case IPO::PLC: return "PLC";
    case IPO::MODBUS: return "MODBUS";
    case IPO::PROGRAM: return "PROGRAM";
    case IPO::REPLAY_STEP:
    case IPO::SHUTDOWN: return "";
    case IPO::APP: return "APP";
    default: return "ERROR";
    }
}

} // namespace

const char* IPO::StopText(StopReason reason)
{
    switch (reason) {
    case IPO::PLAN: return "PLAN";
    case IPO::USER: return "USER";
    case IPO::PLC: return "PLC";
    case IPO::MODBUS: return "MODBUS";
    case IPO::PROGRAM: return "PROGRAM";
    case IPO::REPLAY_STEP: return "REPLAY_STEP";
    case IPO::SHUTDOWN: return "SHUTDOWN";
    case IPO::REFERENCING: return "REFERENCING";
    case IPO::ERROR: return "ERROR";
    case IPO::PATHGEN_ERROR:
    case IPO::IPO_ERROR: return "PATHGEN_ERROR";
    case IPO::APP: return "APP";
    default: return "PROGRAM";
    }
}

namespace {

bool IsErrorReason(IPO::StopReason reason)
{
    return reason == IPO::ERROR || reason == IPO::PATHGEN_ERROR || reason == IPO::IPO_ERROR;
}

} // namespace

thread_local int IPO::t_OnControlCycle = 0;

IPO::ControlCycleScope::ControlCycleScope() { ++t_OnControlCycle; }

IPO::ControlCycleScope::~ControlCycleScope() { --t_OnControlCycle; }

bool IPO::Start(std::string* refusal, bool run)
{
    const auto refuse = [refusal](const char* reason) {
        if (refusal != nullptr)
            *refusal = reason;
        return false;
    };
    std::unique_lock state(m_StateMutex, std::try_to_lock);
    if (!state.owns_lock() || m_Stopping.load() > 0) {
        Log::instance()->addInternal(LogLevel::ERROR, "%s: Cannot start while stopping!", GetIPOName());
        return refuse("cannot start while stopping");
    }
    LoaderLock loader(*this, std::try_to_lock);
    if (!loader.OwnsLock()) {
        Log::instance()->addInternal(LogLevel::ERROR, "%s: Cannot start while loading!", GetIPOName());
        return refuse(RefusedWhileLoading);
    }
    // Decided and reported in the event order: a run that ends by itself
    // meanwhile has sent its end before this start reads it stopped, and
    // this start's reports follow that end.
    std::unique_lock order(m_EventOrderMutex);
    const std::shared_ptr<const ProgramList> programs = GetPrograms();
    if (programs->empty() || programs->front().m_Commands.empty()) {
        StateSingleton::DisplayAndServerSetMessage("No program loaded");
        Log::instance()->addInternal(LogLevel::ERROR, "%s: Cannot start, no program loaded", GetIPOName());
        return refuse("no program loaded");
    }
    const int mainCount = static_cast<int>(programs->front().m_Commands.size());

    const int current = m_CurrentCommandIdx.load();
    if (current != -1) {
        // Resume; only the motion interpreter says so and plans afresh.
        if (m_IpoType == MOTION) {
            Log::instance()->addInternal(LogLevel::INFO, "IPO: Resuming program at point %d of %d", current + 1,
                                         mainCount);
            StateSingleton::DisplayAndServerSetMessage("Resuming robot program");
            const int active = m_ActiveProgramIdx.load();
            if (active >= 0 && static_cast<std::size_t>(active) < programs->size()) {
                const auto& commands = (*programs)[static_cast<std::size_t>(active)].m_Commands;
                if (current >= 0 && static_cast<std::size_t>(current) < commands.size() &&
                    commands[static_cast<std::size_t>(current)]) {
                    commands[static_cast<std::size_t>(current)]->StoreStateForResume();
                    m_ResumeStateStored.store(true);
                }
            }
            // The cycle step plans afresh from the present position, unless
            // the arm still stands on the path the pause left it on: then
            // that path ramps up again from there.
            m_ResumePending.store(true);
            SendCRIServerCallback(EXECACK, current, active, "");
        }
    } else {
        const Command* first = programs->front().m_Commands.front().get();
        Log::instance()->addInternal(LogLevel::INFO,
                                     "%s: Starting program with %d points and %d subprograms, first: %s", GetIPOName(),
                                     mainCount, static_cast<int>(programs->size()) - 1,
                                     first != nullptr ? first->m_TypeName.c_str() : "");
        if (m_IpoType == MOTION)
            StateSingleton::DisplayAndServerSetMessage("Starting robot program");
        bool failed = false;
        std::string failure;
        try {
            for (const RobotProgram& program : *programs)
                for (const std::shared_ptr<Command>& command : program.m_Commands)
                    if (command)
                        command->Init();
        } catch (const std::exception& e) {
            failed = true;
            failure = e.what();
        } catch (...) {
            failed = true;
            failure = "unknown exception";
        }
        if (failed) {
            const std::string text = "could not start program: " + ("initializing command failed: " + failure);
            Log::instance()->addInternal(LogLevel::ERROR, "%s: %s", GetIPOName(), text.c_str());
            SendCRIServerCallback(EXECACK, -1, m_ActiveProgramIdx.load(), text);
            UpdateRunstate();
            if (refusal != nullptr)
                *refusal = text;
            return false;
        }

        NewRunEpoch();
        m_DelayMs.store(0);
        m_CurrentCommandIdx.store(0);
        m_ReportedCommandIdx.store(0);
        m_ReportedProgramIdx.store(0);
        m_PathCommandIdx.store(-1);
        m_ProgramStartTime.store(Now());
        SetPathUnavailable();
        if (m_IpoType == MOTION || m_IpoType == MOVETO) {
            SendCRIServerCallback(EXECACK, 0, m_ActiveProgramIdx.load(), "");
            StateSingleton::Instance().IncreaseSystemVariables(SystemVar::ProgramStarts, 1);
        }
    }
    // Marked running once the event order is free again: the cycle steps
    // the run only from then on, so none of its reports meets the lock held
    // here. A run that was not running cannot end meanwhile (the cycle
    // steps it not, Pause and Stop wait for the run-state lock); one that
    // runs already is left running.
    const bool wasRunning = m_ReplayRunning.load();
    order.unlock();
    if (run && !wasRunning)
        SetReplayRunning(true);
    return true;
}

int IPO::StartAtInternal(int programIdx, int commandIdx)
{
    // Waits for a load; the run-state lock is only taken below, and Stop
    // never waits for this lock while it holds the run-state lock.
    LoaderLock loader(*this);
    const std::shared_ptr<const ProgramList> programs = GetPrograms();
    if (programs->empty()) {
        Log::addError("IPO: Could not set start command, program not loaded");
        return 0;
    }
    if (programIdx < 0 || static_cast<std::size_t>(programIdx) >= programs->size()) {
        Log::instance()->addInternal(LogLevel::ERROR, "IPO: Could not set start command, program %d is not loaded",
                                     programIdx);
        return 0;
    }

    int result = 1;
    switch (GetRunState()) {
    case RUNNING: Pause(REPLAY_STEP); break;
    case STOPPED:
        // A refused start leaves the interpreter stopped, not positioned.
        // Started without running: a cycle between the start and the
        // pause would otherwise step the first command (or stop the run
        // on a standing hardware error).
        if (!Start(nullptr, false))
            return 0;
        Pause(REPLAY_STEP);
        break;
    default: break;
    }

    const RobotProgram& program = (*programs)[static_cast<std::size_t>(programIdx)];
    NewRunEpoch();
    if (programIdx != m_ActiveProgramIdx.load()) {
        // Reaching this program's end ends the run.
        program.m_ReturnProgramIdx.store(0);
        program.m_ReturnCommandIdx.store(-2);
        m_ActiveProgramIdx.store(programIdx);
    }
    if (commandIdx >= 0 && static_cast<std::size_t>(commandIdx) < program.m_Commands.size()) {
        m_CurrentCommandIdx.store(commandIdx);
        return result;
    }
    Log::addError("IPO: Could not set start command, command index is not in program");
    Stop(ERROR, "Could not set start command, command index is not in program");
    return 0;
}

void IPO::Pause(StopReason reason)
{
    std::lock_guard state(m_StateMutex);
    // A run that ended by itself meanwhile is not paused after its end.
    std::lock_guard order(m_EventOrderMutex);
    if (!IsRunningOrPaused()) {
        UpdateRunstate();
        return;
    }
    // The halt before the run stops: a cycle step in between finds the path
    // coming to rest, never a paused run holding a moving arm still.
    BeginHalt();
    if (m_IpoType == MOTION) {
        m_StopReason.store(reason);
        SendCRIServerCallback(EXECPAUSE, m_CurrentCommandIdx.load(), m_ActiveProgramIdx.load(), PauseText(reason));
        if ((reason >= USER && reason <= SHUTDOWN) || reason == APP)
            StateSingleton::DisplayAndServerSetMessage("Pausing Program");
        Log::addInfo("IPO:    Pausing Program");
    }
    SetReplayRunning(false);
    UpdateRunstate();
}

void IPO::Stop(StopReason reason, const std::string& message)
{
    bool stopped = false;
    {
        std::lock_guard state(m_StateMutex);
        // Decided and reported in the event order, after any report of the
        // cycle step: a run that ended by itself meanwhile has sent its own
        // end, and this stop sends none.
        std::unique_lock order(m_EventOrderMutex);
        if (IsRunningOrPaused()) {
            // A path the arm travels comes to rest along itself (the cycle
            // step), whatever the run does from now on. Begun before the new
            // epoch makes the path a stranger's: a cycle step in between
            // brings the arm to rest along it instead of holding it still.
            BeginHalt();
            // A cycle step in progress stores nothing of this run any more,
            // and none steps it on.
            NewRunEpoch(true);
            m_StopReason.store(reason);
            const char* reasonText = StopText(reason);
            SendCRIServerCallback(IsErrorReason(reason) ? EXECERROR : EXECEND, m_CurrentCommandIdx.load(),
                                  m_ActiveProgramIdx.load(), message.empty() ? std::string(reasonText) : message);
            if (reason != REPLAY_STEP && !IsErrorReason(reason))
                StateSingleton::DisplayAndServerSetMessage("Stopping Program");
            if (message.empty())
                Log::instance()->addInternal(LogLevel::INFO, "IPO:    Stopping Program by %s", reasonText);
            else
                Log::instance()->addInternal(LogLevel::INFO, "IPO:    Stopping Program by %s, reason: %s", reasonText,
                                             message.c_str());
            SetReplayRunning(false);
            m_StoppedProgramIdx.store(m_ActiveProgramIdx.load());
            m_StoppedCommandIdx.store(m_CurrentCommandIdx.load());
            m_StoppedPending.store(true);
            m_ActiveProgramIdx.store(0);
            m_CurrentCommandIdx.store(-1);
            stopped = true;
            m_Stopping.fetch_add(1);
        }
        order.unlock();
        // Clearing reads the published programs and takes no loader lock, so
        // a StartAtInternal that holds the loader lock and waits for the
        // run-state lock cannot block this Stop. It stays inside the
        // run-state lock, in step with Start's Init and resume state.
        ClearStateForResume();
    }
    UpdateRunstate();
    if (!stopped)
        return;
    // A front end's stop returns once the drives have had time to settle,
    // and a start meanwhile is refused. The wait holds no lock: a cycle step
    // that pauses or stops this interpreter meanwhile goes on at once, and
    // the control cycle itself never waits here.
    if (t_OnControlCycle == 0) {
        SleepFunction sleep;
        {
            std::lock_guard lock(m_HookMutex);
            sleep = m_Sleep;
        }
        if (sleep)
            sleep(std::chrono::milliseconds(50));
        else
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    m_Stopping.fetch_sub(1);
}

void IPO::BeginHalt()
{
    if (m_PathInMotion.load())
        m_Halting.store(true);
}

void IPO::ErrorState(StopReason reason, bool flag, const std::string& message)
{
    if (m_StopOnError.load()) {
        Stop(reason, message);
        ReportError(flag);
    } else {
        Pause(reason);
        ReportError(false);
    }
}

void IPO::ClearStateForResume()
{
    // The published programs; a load builds new commands that carry no
    // resume state, so no loader lock is needed.
    const std::shared_ptr<const ProgramList> programs = GetPrograms();
    ClearStateForResume(*programs);
}

void IPO::ClearStateForResume(const ProgramList& programs)
{
    for (const RobotProgram& program : programs)
        for (const std::shared_ptr<Command>& command : program.m_Commands)
            if (command)
                command->ClearStateForResume();
    m_ResumeStateStored.store(false);
}

} // namespace Zorvan::Programs
