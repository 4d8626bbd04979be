// The interpreter's cycle step: once per control cycle the robot master
// calls GetNextPosition of the interpreter that drives the robot (and of the
// logic interpreter while it runs). The step evaluates the current command,
// moves through the program by the result code, hands blocks of blended
// motion commands to the path generator, samples the path into the cycle's
// joint set-points, follows sub program calls and returns and implements
// the STEP and REPEAT replay modes.
//
// [tick] only. Bounded: at most ten logic evaluations and one path sample
// per cycle, path computation on the path thread. Nothing here allocates in
// steady state; events and log lines of moves between commands take no
// formatted text. The step reads one snapshot of the published programs per
// cycle and stores the position of execution only while its run epoch lasts
// (see IPO.h), so that a stop from another thread is never undone.

#include "programs/IPO.h"
#include "programs/IPOJoints.h"

#include "programs/PathGenerator.h"
#include "programs/ProgramMemory.h"
#include "programs/commands/Command.h"
#include "programs/commands/CommandComment.h"

#include "config/StateSingleton.h"
#include "core/Log.h"

#include <cmath>
#include <cstdio>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

namespace Zorvan::Programs {

using DataTypes::RobotState;
using IpoJoints::Near;
using Logging::LogLevel;

namespace {

constexpr int MaxLogicEvaluations = 10;
constexpr std::chrono::nanoseconds RestartPad{500'000'000};
// Path time of one cycle in microseconds: cycle time times override in
// single precision, then * 1000 / 100 in double, truncated.
long CyclePathTimeUs(int cycleMs, float overridePercent)
{
    const float product = static_cast<float>(cycleMs) * overridePercent;
    return static_cast<long>(static_cast<int>(static_cast<double>(product) * 1000.0 / 100.0));
}

// The command at (programIdx, commandIdx) of the published list, or the
// out-of-range error with the caller's text.
Command* LookUp(const ProgramList& programs, int programIdx, int commandIdx, const char* format, std::size_t limit)
{
    try {
        return programs.at(static_cast<std::size_t>(programIdx))
            .m_Commands.at(static_cast<std::size_t>(commandIdx))
            .get();
    } catch (const std::exception& e) {
        char text[256];
        std::snprintf(text, limit < sizeof text ? limit : sizeof text, format, programIdx, commandIdx, e.what());
        throw std::out_of_range(text);
    }
}

} // namespace

void IPO::SetClock(ClockFunction clock) { m_Clock = std::move(clock); }

// ---- Run epoch -------------------------------------------------------------------

thread_local const IPO* IPO::t_Stepping = nullptr;

void IPO::NewRunEpoch(bool ending)
{
    std::lock_guard lock(m_PositionMutex);
    ++m_RunEpoch;
    if (ending) {
        m_EndingEpoch = m_RunEpoch;
        // A stop made by the run's own step (a Stop command), whose end of
        // the program follows; any other stop's end is the run's only one.
        m_StopStepEpoch = t_Stepping == this ? m_StepEpoch : NoEpoch;
    }
    m_PathNumber.fetch_add(1);
}

bool IPO::IsStepEpochCurrent() const
{
    std::lock_guard lock(m_PositionMutex);
    return m_RunEpoch == m_StepEpoch;
}

bool IPO::StorePosition(int programIdx, int commandIdx)
{
    std::lock_guard lock(m_PositionMutex);
    if (m_RunEpoch != m_StepEpoch || m_RunEpoch == m_EndingEpoch)
        return false;
    m_ActiveProgramIdx.store(programIdx);
    m_CurrentCommandIdx.store(commandIdx);
    return true;
}

// ---- The step ------------------------------------------------------------------------

Command* IPO::CommandAt(const ProgramList& programs, int programIdx, int commandIdx)
{
    if (programIdx < 0 || commandIdx < 0 || static_cast<std::size_t>(programIdx) >= programs.size())
        return nullptr;
    const auto& commands = programs[static_cast<std::size_t>(programIdx)].m_Commands;
    if (static_cast<std::size_t>(commandIdx) >= commands.size())
        return nullptr;
    return commands[static_cast<std::size_t>(commandIdx)].get();
}

int IPO::GetNextPosition(int cycleMs, float overridePercent, RobotState* state)
{
    const ControlCycleScope onCycle;
    struct Stepping {
        explicit Stepping(const IPO* ipo) : m_Outer(std::exchange(t_Stepping, ipo)) {}
        ~Stepping() { t_Stepping = m_Outer; }
        Stepping(const Stepping&) = delete;
        Stepping& operator=(const Stepping&) = delete;
        const IPO* m_Outer;
    } const stepping(this);
    // A non-finite override would make the path time jump: the path comes
    // to rest as at an override of 0.
    if (!std::isfinite(overridePercent))
        overridePercent = 0.0f;
    if (m_IpoType != LOGIC) {
        TakeArmStep(*state);
        m_SampledLastStep = false;
    }
    // The pad between two starts of a repeating program.
    if (m_DelayMs.load() > 0 && !m_Halting.load()) {
        m_DelayMs.fetch_sub(cycleMs);
        m_ProgramStartTime.store(Now());
        m_PathInMotion.store(false);
        return 0;
    }

    // One snapshot for the whole cycle; a load publishing meanwhile changes
    // nothing under the step.
    const std::shared_ptr<const ProgramList> snapshot = GetPrograms();
    const ProgramList& programs = *snapshot;
    // A stop that has begun (and may be reporting the end) leaves its run
    // as it stands: stepped on, the run would go on after its end event.
    bool ending = false;
    {
        std::lock_guard lock(m_PositionMutex);
        m_StepEpoch = m_RunEpoch;
        ending = m_RunEpoch == m_EndingEpoch;
    }
    if (m_IpoType != LOGIC) {
        ApplyPathRequests(*state);
        // A path coming to rest owns the cycle until it stands; a run
        // started meanwhile begins after that.
        if (m_Halting.load()) {
            HaltStep(state, cycleMs);
            m_PathInMotion.store(m_SampledLastStep && !Near(m_LastSampleStep, {}));
            return 1;
        }
    }

    // The run's end, found by an earlier step, goes before anything else.
    if (m_EndPending) {
        EndPendingRun(programs);
        m_PathInMotion.store(false);
        return m_IpoType == LOGIC ? 0 : 1;
    }

    if (m_IpoType == LOGIC) {
        // The robot master steps it only while it runs; a stop that came
        // in between leaves nothing to evaluate.
        if (!m_ReplayRunning.load() || ending)
            return 0;
        try {
            LogicLoop(programs, cycleMs, state);
        } catch (const std::exception& e) {
            HandleStepException(programs, StepPart::LogicLoop, e.what());
            return 1;
        } catch (...) {
            HandleStepException(programs, StepPart::LogicLoop, "unknown exception");
            return 1;
        }
        return 0;
    }

    if (!m_ReplayRunning.load() || ending) {
        m_PathInMotion.store(false);
        return 1;
    }

    Command* command = CommandAt(programs, m_ActiveProgramIdx.load(), m_CurrentCommandIdx.load());
    StepPart part = StepPart::Motion;
    if (dynamic_cast<LogicCommand*>(command) != nullptr)
        part = StepPart::LogicLoop;
    else if (dynamic_cast<ExternalMotionCommand*>(command) != nullptr)
        part = StepPart::ExternalPath;
    try {
        switch (part) {
        case StepPart::LogicLoop: LogicLoop(programs, cycleMs, state); break;
        case StepPart::ExternalPath: ExternalPathStep(programs, cycleMs, overridePercent, state); break;
        case StepPart::Motion: MotionStep(programs, cycleMs, overridePercent, state); break;
        }
    } catch (const std::exception& e) {
        HandleStepException(programs, part, e.what());
    } catch (...) {
        HandleStepException(programs, part, "unknown exception");
    }

    try {
        PreparePathIfDue(programs, state);
    } catch (const std::exception& e) {
        HandleStepException(programs, StepPart::Motion, e.what());
    } catch (...) {
        HandleStepException(programs, StepPart::Motion, "unknown exception");
    }
    m_PathInMotion.store(m_SampledLastStep && !Near(m_LastSampleStep, {}));
    return 1;
}

void IPO::LogicLoop(const ProgramList& programs, int cycleMs, RobotState* state)
{
    for (int evaluations = 1;; ++evaluations) {
        const int programIdx = m_ActiveProgramIdx.load();
        const int commandIdx = m_CurrentCommandIdx.load();
        if (m_IpoType != LOGIC)
            m_PathCommandIdx.store(0);
        m_CommandPutOff = false;
        const int result = EvaluateLogic(programs, cycleMs, state);
        HandleResult(programs, result);
        // Not run this cycle: evaluated again the next.
        if (m_CommandPutOff)
            return;

        // The run ended or restarted; a return into a caller goes on.
        if (Command::EndsProgram(result) && m_ActiveProgramIdx.load() == 0)
            return;
        if (m_ReplayMode.load() == STEP)
            return;
        // Paused or stopped meanwhile (by the command or another thread).
        if (!m_ReplayRunning.load())
            return;
        const auto* evaluated = dynamic_cast<const LogicCommand*>(CommandAt(programs, programIdx, commandIdx));
        if (evaluated == nullptr || !evaluated->IsCombinable())
            return;
        const int active = m_ActiveProgramIdx.load();
        if (active >= 0 && static_cast<std::size_t>(active) < programs.size() &&
            programs[static_cast<std::size_t>(active)].m_Commands.empty())
            throw std::runtime_error("no command in program");
        if (dynamic_cast<const LogicCommand*>(CommandAt(programs, active, m_CurrentCommandIdx.load())) == nullptr)
            return;
        if (evaluations >= MaxLogicEvaluations)
            return;
    }
}

void IPO::SettleStoppedExternal(RobotState* state)
{
    if (!m_StoppedPending.exchange(false))
        return;
    const std::shared_ptr<const ProgramList> snapshot = GetPrograms();
    if (!snapshot)
        return;
    if (auto* external = dynamic_cast<ExternalMotionCommand*>(
            CommandAt(*snapshot, m_StoppedProgramIdx.load(), m_StoppedCommandIdx.load())))
        external->OnProgramStopped(state);
}

void IPO::ExternalPathStep(const ProgramList& programs, int cycleMs, float overridePercent, RobotState* state)
{
    auto* command = dynamic_cast<ExternalMotionCommand*>(
        CommandAt(programs, m_ActiveProgramIdx.load(), m_CurrentCommandIdx.load()));
    if (command == nullptr)
        throw std::logic_error("invalid command type in IPO::InterpolateExternalPath()");
    // Reported once: the run goes into its error state instead of hanging
    // on the command with an error line every cycle.
    if (command->GetMotionType() != MotionCommand::CARTESIAN)
        throw std::logic_error("Command Type External Path Joint not implemented");

    m_PathCommandIdx.store(0);
    const std::shared_ptr<PathGenerator> generator = GetPathGenerator();
    if (!generator)
        throw std::logic_error("IPO: no path generator");
    // The cycle's own copy: the generator's is locked by front ends and
    // the path thread. One taken in the same cycle serves both conversions.
    Kinematic::RobotKinematic* kinematic = generator->TickKinematic();
    if (kinematic == nullptr) {
        // The first copy is being handed over: the step is taken next cycle
        // (no step of this path was made without one, so nothing moves).
        if (generator->IsTickKinematicDue()) {
            HandleResult(programs, Command::STAY);
            return;
        }
        throw std::logic_error("IPO: no kinematic for the external path");
    }
    kinematic->SetJoints(state->targetJointPos, false);
    // The command may look ahead along its way with the cycle's copy.
    command->SetCycleKinematic(kinematic);
    command->SetCycleArmStep(&m_ArmStep);
    int result = Command::STAY;
    try {
        result = InterpolateExternalPath(programs, cycleMs, overridePercent, state);
    } catch (...) {
        command->SetCycleKinematic(nullptr);
        command->SetCycleArmStep(nullptr);
        throw;
    }
    command->SetCycleKinematic(nullptr);
    command->SetCycleArmStep(nullptr);
    if (const std::array<float, 9>* given = command->GivenJoints()) {
        kinematic->SetJoints(*given, true);
        state->targetJointPos = *given;
    } else {
        kinematic->SetPosition(state->tcp, state->targetJointPos);
        kinematic->GetJoints(state->targetJointPos);
    }
    HandleResult(programs, result);
}

void IPO::MotionStep(const ProgramList& programs, int cycleMs, float overridePercent, RobotState* state)
{
    const int result = EvaluateAbortCondition(programs, cycleMs, state);
    // An empty slot or a command of no known kind: the run goes into its
    // error state once instead of hanging on it with an error every cycle.
    const Command* command = CommandAt(programs, m_ActiveProgramIdx.load(), m_CurrentCommandIdx.load());
    if (dynamic_cast<const MotionCommand*>(command) == nullptr)
        throw std::logic_error("invalid command type in IPO::EvaluateAbortCondition()");
    if (result != Command::STAY) {
        HandleResult(programs, result);
        return;
    }

    const std::shared_ptr<PathGenerator> generator = GetPathGenerator();
    if (!generator)
        throw std::logic_error("IPO: no path generator");
    if (!IsOwnPath()) {
        // A stop that came after this step looked for a halt has made the
        // path a stranger's: the arm comes to rest along it all the same.
        if (m_Halting.load()) {
            HaltStep(state, cycleMs);
            return;
        }
        // Not asked for by this run (yet): PreparePathIfDue asks.
        HandleResult(programs, Command::STAY);
        return;
    }
    if (generator->m_PathError.load(std::memory_order_acquire)) {
        if (m_ResumeStateStored.load())
            ClearStateForResume(programs);
        ErrorState(PATHGEN_ERROR, true, generator->GetErrorText());
        // Reported once.
        generator->m_PathError.store(false, std::memory_order_release);
        HandleResult(programs, Command::STAY);
        return;
    }
    if (!generator->m_PathAvailable.load(std::memory_order_acquire)) {
        HandleResult(programs, Command::STAY); // the path thread computes
        return;
    }

    if (m_ResumeStateStored.load())
        ClearStateForResume(programs); // the resumed command's state is used
    int commandIdx = -1;
    long advance = 0;
    const long nominal = CyclePathTimeUs(cycleMs, overridePercent);
    int blockResult = -1;
    try {
        blockResult = SamplePath(*generator, cycleMs, NextAdvance(*generator, cycleMs, nominal, *state), nominal, state,
                                 commandIdx, advance);
    } catch (...) {
        // A path that cannot be sampled is no way to rest: the stop that
        // follows leaves the arm to the robot master's brake.
        m_SampledLastStep = false;
        m_PathInMotion.store(false);
        throw;
    }
    if (commandIdx != m_CurrentCommandIdx.load() && m_ReplayMode.load() == STEP) {
        Pause(REPLAY_STEP);
        SetPathUnavailable();
    }
    if (!StorePosition(m_ActiveProgramIdx.load(), commandIdx))
        return;
    m_SampleEpoch = m_StepEpoch;
    m_PathCommandIdx.store(commandIdx);
    HandleResult(programs, blockResult);
}

// ---- Result codes ----------------------------------------------------------------

void IPO::HandleResult(int result)
{
    const std::shared_ptr<const ProgramList> snapshot = GetPrograms();
    {
        std::lock_guard lock(m_PositionMutex);
        m_StepEpoch = m_RunEpoch;
    }
    HandleResult(*snapshot, result);
}

void IPO::ResetPath()
{
    m_PathCommandIdx.store(-1);
    m_PathTimeNext.store(0);
    m_PathTime.store(0);
}

void IPO::HandleResult(const ProgramList& programs, int result)
{
    // A command of the logic program stopped its run while it was evaluated.
    if (m_IpoType == LOGIC && m_CurrentCommandIdx.load() == -1) {
        Log::addInfo("Logic-IPO: Program stopped by command");
        m_ActiveProgramIdx.store(0);
        EndOfMainProgram(programs);
        return;
    }

    if (result >= 0) {
        if (!StorePosition(m_ActiveProgramIdx.load(), result))
            return;
        if (m_ReplayMode.load() == STEP) {
            SetPathUnavailable();
            Pause(REPLAY_STEP);
        }
        Report(programs);
        return;
    }

    if (Command::EndsProgram(result)) {
        // Back to the caller, and on up while the call was the caller's
        // last command.
        int programIdx = m_ActiveProgramIdx.load();
        int commandIdx = Command::END_OF_PROGRAM;
        while (programIdx != 0) {
            if (programIdx < 0 || static_cast<std::size_t>(programIdx) >= programs.size()) {
                // No caller to return to: the run ends.
                programIdx = 0;
                commandIdx = Command::END_OF_PROGRAM;
                break;
            }
            const RobotProgram& program = programs[static_cast<std::size_t>(programIdx)];
            commandIdx = program.m_ReturnCommandIdx.load();
            programIdx = program.m_ReturnProgramIdx.load();
            if (programIdx < 0 || static_cast<std::size_t>(programIdx) >= programs.size()) {
                programIdx = 0;
                commandIdx = Command::END_OF_PROGRAM;
            }
            if (!StorePosition(programIdx, commandIdx))
                return;
            SetPathUnavailable();
            ResetPath();
            if (m_ReplayMode.load() == STEP) {
                SetPathUnavailable();
                Pause(REPLAY_STEP);
            }
            if (!Command::EndsProgram(commandIdx))
                break;
        }
        if (programIdx == 0 && Command::EndsProgram(commandIdx)) {
            EndOfMainProgram(programs);
            return;
        }
        if (commandIdx < 0)
            return;
        Report(programs);
        return;
    }

    if (const int called = Command::CalledProgram(result); called > 0) {
        if (static_cast<std::size_t>(called) >= programs.size())
            throw std::out_of_range("IPO: called program is not loaded");
        const RobotProgram& callee = programs[static_cast<std::size_t>(called)];
        const int callerProgram = m_ActiveProgramIdx.load();
        const Command* caller = CommandAt(programs, callerProgram, m_CurrentCommandIdx.load());
        callee.m_ReturnProgramIdx.store(callerProgram);
        callee.m_ReturnCommandIdx.store(caller != nullptr ? caller->m_Successor1 : Command::END_OF_PROGRAM);
        if (!StorePosition(called, 0))
            return;
        SetPathUnavailable();
        ResetPath();
        Report(programs);
        return;
    }

    // -1 and -3 to -10: the command goes on.
    if (m_CurrentCommandIdx.load() < 0)
        return;
    Report(programs);
}

void IPO::EndOfMainProgram(const ProgramList& programs)
{
    m_EndPending = false;
    const SteadyTime now = Now();
    if (m_ReplayMode.load() == REPEAT) {
        bool restart = false;
        {
            std::lock_guard lock(m_PositionMutex);
            if (m_RunEpoch == m_StepEpoch && m_ReplayRunning.load()) {
                m_ActiveProgramIdx.store(0);
                m_CurrentCommandIdx.store(0);
                restart = true;
            }
        }
        if (restart) {
            SetPathUnavailable();
            ResetPath();
            SetReplayRunning(true);
            if (m_IpoType == MOTION) {
                StateSingleton::DisplayAndServerSetMessage("Program done, restarting");
                Log::addInfo("IPO: Program done, restarting");
                StateSingleton::Instance().IncreaseSystemVariables(SystemVar::ProgramStarts, 1);
            }
            const std::chrono::nanoseconds passed = now - m_ProgramStartTime.load();
            if (passed < RestartPad)
                m_DelayMs.store(static_cast<int>((RestartPad - passed).count() / 1'000'000));
            m_LastProgramDuration.store(passed);
            m_ProgramStartTime.store(now);
            Report(programs);
            return;
        }
    }

    // The end of the run, in the event order: a front end's Start, Pause or
    // Stop meanwhile finds the run either going or ended with its end sent.
    // Held by one of them, the end is sent next cycle (the position stays
    // on the last command meanwhile).
    std::unique_lock order(m_EventOrderMutex, std::try_to_lock);
    if (!order.owns_lock()) {
        m_EndPending = true;
        m_EndPendingEpoch = m_StepEpoch;
        return;
    }
    bool ownRun = false;
    bool ownStop = false;
    {
        std::lock_guard lock(m_PositionMutex);
        ownRun = m_RunEpoch == m_StepEpoch && m_RunEpoch != m_EndingEpoch;
        // Stopped by its own step (a Stop command) and nothing since: the
        // stop keeps its reason, the program's end is reported after the
        // stop's as it always was. Stopped from anywhere else, the stop's
        // end was the run's only one; replaced, the end is long sent.
        ownStop = !ownRun && m_RunEpoch == m_EndingEpoch && m_StopStepEpoch == m_StepEpoch;
        if (ownStop)
            m_StopStepEpoch = NoEpoch;
    }
    if (!ownRun && !ownStop)
        return;
    if (ownRun || m_IpoType == LOGIC)
        m_StopReason.store(PLAN);
    if (ownRun)
        m_LastProgramDuration.store(now - m_ProgramStartTime.load());
    ReportRunEnded(programs);
    if (ownRun) {
        // Cleared after its end is sent: a start that finds the run stopped
        // reports after it.
        {
            std::lock_guard lock(m_PositionMutex);
            m_CurrentCommandIdx.store(-1);
        }
        SetReplayRunning(false);
    }
    SetPathUnavailable();
    ResetPath();
}

void IPO::EndPendingRun(const ProgramList& programs)
{
    {
        std::lock_guard lock(m_PositionMutex);
        m_StepEpoch = m_EndPendingEpoch;
    }
    // Sent now, dropped for a run stopped or replaced since, or pending
    // once more.
    EndOfMainProgram(programs);
}

void IPO::ReportRunEnded(const ProgramList& programs)
{
    const int active = m_ActiveProgramIdx.load();
    if (m_IpoType == MOTION) {
        SendEvent(programs, EXECEND, -1, active, "PLAN");
        StateSingleton::DisplayAndServerSetMessage("Program done");
        Log::addInfo("IPO: Program done");
        Log::addInfo(" ");
    } else if (m_IpoType == MOVETO) {
        SendEvent(programs, EXECEND, -1, active, "PLAN");
        Log::addInfo("IPO: MoveTo done");
    }
}

void IPO::Report(const ProgramList& programs)
{
    // A stop reporting its end meanwhile: this cycle reports nothing.
    std::unique_lock order(m_EventOrderMutex, std::try_to_lock);
    if (!order.owns_lock())
        return;
    int active = 0;
    int current = 0;
    {
        // A run stopped or replaced since the step began has ended (or
        // begun) with its own event: the step reports nothing of it.
        std::lock_guard lock(m_PositionMutex);
        if (m_RunEpoch != m_StepEpoch || m_RunEpoch == m_EndingEpoch)
            return;
        active = m_ActiveProgramIdx.load();
        current = m_CurrentCommandIdx.load();
    }
    if (active < 0)
        return;
    if (current == m_ReportedCommandIdx.load() && active == m_ReportedProgramIdx.load())
        return;
    m_ReportedCommandIdx.store(current);
    m_ReportedProgramIdx.store(active);
    if (m_IpoType != LOGIC)
        SendEvent(programs, EXECACK, current, active, std::string());
}

void IPO::SendEvent(const ProgramList& programs, CRIEventType event, int commandIdx, int programIdx,
                    const std::string& text)
{
    std::shared_ptr<const EventHook> hook;
    {
        std::lock_guard lock(m_HookMutex);
        hook = m_EventHook;
    }
    if (!hook)
        return;
    static const std::string none;
    const std::string& file = programIdx >= 0 && static_cast<std::size_t>(programIdx) < programs.size()
        ? programs[static_cast<std::size_t>(programIdx)].m_FileName
        : none;
    (*hook)(event, commandIdx, programIdx, file, text);
}

// ---- Evaluating the current command ------------------------------------------------

int IPO::EvaluateLogic(int cycleMs, RobotState* state)
{
    const std::shared_ptr<const ProgramList> snapshot = GetPrograms();
    return EvaluateLogic(*snapshot, cycleMs, state);
}

int IPO::EvaluateAbortCondition(int cycleMs, RobotState* state)
{
    const std::shared_ptr<const ProgramList> snapshot = GetPrograms();
    return EvaluateAbortCondition(*snapshot, cycleMs, state);
}

int IPO::InterpolateExternalPath(int cycleMs, float overridePercent, RobotState* state)
{
    const std::shared_ptr<const ProgramList> snapshot = GetPrograms();
    return InterpolateExternalPath(*snapshot, cycleMs, overridePercent, state);
}

int IPO::EvaluateLogic(const ProgramList& programs, int cycleMs, RobotState* state)
{
    Command* command =
        LookUp(programs, m_ActiveProgramIdx.load(), m_CurrentCommandIdx.load(),
               "IPO-Error: Invalid command index in IPO::EvaluateLogic(): activeProgram=%d, currentPoint=%d: %s", 256);
    UpdateRunstate();
    // The command reads and writes the variables under the cycle's hold:
    // while another thread has them it is run the next cycle instead of
    // waited for.
    const ProgramMemory::CycleHold hold(command != nullptr && command->UsesProgramMemory() ? m_ProgramMemory : nullptr);
    if (!hold.Held()) {
        m_CommandPutOff = true;
        return Command::STAY;
    }
    if (auto* logic = dynamic_cast<LogicCommand*>(command))
        return logic->EvaluateLogic(cycleMs, state);
    if (auto* motion = dynamic_cast<MotionCommand*>(command))
        return motion->EvaluateAbortCondition(cycleMs, state);
    if (auto* external = dynamic_cast<ExternalMotionCommand*>(command))
        return external->EvaluateAbortCondition(cycleMs, state);
    throw std::logic_error("invalid command type in IPO::EvaluateLogic()");
}

int IPO::EvaluateAbortCondition(const ProgramList& programs, int cycleMs, RobotState* state)
{
    Command* command = LookUp(
        programs, m_ActiveProgramIdx.load(), m_CurrentCommandIdx.load(),
        "IPO-Error: Invalid command index in IPO::EvaluateAbortCondition(): activeProgram=%d, currentPoint=%d: %s",
        128);
    // As for a logic command; an abort condition put off is judged the
    // next cycle (the motion goes on meanwhile, as while it does not hold).
    const ProgramMemory::CycleHold hold(command != nullptr && command->UsesProgramMemory() ? m_ProgramMemory : nullptr);
    if (!hold.Held())
        return Command::STAY;
    if (auto* motion = dynamic_cast<MotionCommand*>(command))
        return motion->EvaluateAbortCondition(cycleMs, state);
    if (auto* external = dynamic_cast<ExternalMotionCommand*>(command))
        return external->EvaluateAbortCondition(cycleMs, state);
    Log::addError("IPO: Invalid command in IPO::EvaluateAbortCondition()!");
    return Command::STAY;
}

int IPO::InterpolateExternalPath(const ProgramList& programs, int cycleMs, float overridePercent, RobotState* state)
{
    Command* command = LookUp(
        programs, m_ActiveProgramIdx.load(), m_CurrentCommandIdx.load(),
        "IPO-Error: Invalid command index in IPO::InterpolateExternalPath(): activeProgram=%d, currentPoint=%d: %s",
        256);
    auto* external = dynamic_cast<ExternalMotionCommand*>(command);
    if (external == nullptr)
        throw std::logic_error("invalid command type in IPO::InterpolateExternalPath()");
    UpdateRunstate();
    return external->InterpolateExternalPath(cycleMs, overridePercent, state);
}

// ---- Failures of the step --------------------------------------------------------

void IPO::HandleStepException(const ProgramList& programs, StepPart part, const char* what)
{
    const int active = m_ActiveProgramIdx.load();
    const int current = m_CurrentCommandIdx.load();
    const bool programKnown = active >= 0 && static_cast<std::size_t>(active) < programs.size();
    const std::string name = programKnown ? programs[static_cast<std::size_t>(active)].m_FileName : std::string();
    const int count = programKnown ? static_cast<int>(programs[static_cast<std::size_t>(active)].m_Commands.size()) : 0;
    const Command* command = CommandAt(programs, active, current);
    const std::string failedIn = command != nullptr ? "\tFailed in: " + command->ToString() : std::string();
    const int n = current + 1;

    std::string text;
    char buffer[1024];
    switch (part) {
    case StepPart::LogicLoop:
        if (programKnown)
            std::snprintf(buffer, sizeof buffer, "IPO Error in program '%s', command %d / %d: %s", name.c_str(), n,
                          count, what);
        else
            std::snprintf(buffer, sizeof buffer, "IPO Error in [program index out of range], command %d: %s", n, what);
        text = buffer;
        break;
    case StepPart::ExternalPath: text = std::string("ExternalPathCartesian IPO ERROR: ") + what; break;
    case StepPart::Motion:
        if (programKnown)
            std::snprintf(buffer, sizeof buffer, "PathGen Error in program '%s', command %d / %d", name.c_str(), n,
                          count);
        else
            std::snprintf(buffer, sizeof buffer, "PathGen Error in [program index out of range], command %d", n);
        text = buffer;
        break;
    }

    // The run was stopped or replaced before the failure: the stop stands,
    // no error event, no outputs reset on error; a run started meanwhile is
    // not the one that failed and goes on.
    if (!IsStepEpochCurrent()) {
        Log::addError(text);
        return;
    }

    if (part == StepPart::LogicLoop && m_IpoType == LOGIC) {
        SendEvent(programs, EXECERROR, current, active, what);
        Log::addError(text);
        if (!failedIn.empty())
            Log::addError(failedIn);
        StateSingleton::ServerSetMessage(text);
    } else {
        const bool eventIsText = part != StepPart::Motion;
        SendEvent(programs, EXECERROR, current, active, eventIsText ? text : std::string(what));
        Log::addError("");
        Log::addError(text);
        if (part != StepPart::ExternalPath && !failedIn.empty())
            Log::addError(failedIn);
        Log::addError("");
        StateSingleton::DisplayAndServerSetMessage(text);
    }
    ErrorState(IPO_ERROR, true, what);
}

} // namespace Zorvan::Programs
