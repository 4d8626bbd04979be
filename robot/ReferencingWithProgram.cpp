#include "robot/ReferencingWithProgram.h"

#include "core/Log.h"
#include "hardware/HardwareModule.h"
#include "hardware/HardwareProtocol.h"
#include "robot/ReferencingGate.h"
#include "robot/RobotMaster.h"

#include <exception>

namespace Zorvan {

using Programs::IPO;

namespace {

int CombinedErrorCode(Hardware::HardwareProtocol& protocol)
{
    int code = 0;
    try {
        const unsigned robotAxes = protocol.GetRobotAxisCount();
        for (unsigned i = 0; i < robotAxes; ++i)
            code |= static_cast<int>(protocol.GetRobotAxis(i)->m_ErrorCode.load());
        const unsigned externalAxes = protocol.GetExternalAxisCount();
        for (unsigned i = 0; i < externalAxes; ++i)
            code |= static_cast<int>(protocol.GetExternalAxis(i)->m_ErrorCode.load());
    } catch (const std::out_of_range&) {
        // An axis removed between the count and the look-up.
    }
    return code;
}

} // namespace

ReferencingWithProgram::ReferencingWithProgram(RobotMaster& robot) : m_RobotMaster(robot) {}

std::string ReferencingWithProgram::StateToString(State state)
{
    switch (state) {
    case State::NotStarted: return "NotStarted";
    case State::WaitReferencingDone: return "WaitReferencingDone";
    case State::WaitReferenced: return "WaitReferenced";
    case State::ResetLag: return "ResetLag";
    case State::Start: return "Start";
    case State::RunProgram: return "RunProgram";
    case State::ReferenceAll: return "ReferenceAll";
    case State::Error: return "Error";
    }
    return "unknown";
}

void ReferencingWithProgram::SetProgramFile(const std::string& name)
{
    std::lock_guard lock(m_FileMutex);
    m_ProgramFile = name;
}

std::string ReferencingWithProgram::GetProgramFile() const
{
    std::lock_guard lock(m_FileMutex);
    return m_ProgramFile;
}

void ReferencingWithProgram::SetErrorMessageHook(ErrorMessageHook hook)
{
    std::lock_guard lock(m_HookMutex);
    m_ErrorMessageHook = std::move(hook);
}

void ReferencingWithProgram::SendErrorMessage(const std::string& text)
{
    std::lock_guard lock(m_HookMutex);
    if (m_ErrorMessageHook)
        m_ErrorMessageHook(text);
}

bool ReferencingWithProgram::AreMotorsEnabled() { return m_RobotMaster.m_HardwareProtocol->IsMotorsEnabled(); }

int ReferencingWithProgram::GetCombinedErrorCode() { return CombinedErrorCode(*m_RobotMaster.m_HardwareProtocol); }

void ReferencingWithProgram::LogErrorStart(const std::string& reason)
{
    Log::addError("Referencing program: Could not start: " + reason);
    SendErrorMessage("Could not start referencing program: " + reason);
}

void ReferencingWithProgram::LogError(const std::string& text)
{
    Log::addError("Referencing program (state " + StateToString(m_State.load()) + "): " + text);
    SendErrorMessage("Error while referencing with program: " + text);
}

void ReferencingWithProgram::SetState(State state)
{
    m_StateTime = m_RobotMaster.Now();
    m_State.store(state);
    Log::addDebug("Referencing program: Changed state to " + StateToString(state));
}

void ReferencingWithProgram::Fail(const std::string& text)
{
    LogError(text);
    EnterError();
}

// ---- Starting ------------------------------------------------------------------

void ReferencingWithProgram::Start()
{
    // Taken before the lock: the protocol's accessor takes the cycle's lock,
    // which the tick holds while it waits for nothing of ours.
    const std::shared_ptr<Hardware::HardwareProtocol> protocol = m_RobotMaster.GetHardwareProtocol();
    const int errorCode = CombinedErrorCode(*protocol);
    std::string refusal;
    {
        std::lock_guard lock(m_Mutex);
        const std::string file = GetProgramFile();
        if (m_State.load() != State::NotStarted)
            refusal = "the process is already running";
        else if (protocol->IsReferencing())
            refusal = "referencing is in progress";
        else if (!protocol->IsReferenced())
            refusal = "not referenced yet";
        else if (file.empty())
            refusal = "no referencing program set";
        else if (errorCode != 0)
            refusal = "motors not enabled";
        // The program and the referencing after it start from an arm at
        // rest; a refused request is the operator's, said as a warning.
        else if (ReferencingGate::Refused(m_RobotMaster, "referencing with program", nullptr)) {
            SendErrorMessage("Could not start referencing program: the arm moves");
            return;
        }
        if (refusal.empty()) {
            Log::addInfo("Starting referencing with program \"" + file + "\"...");
            SetState(State::Start);
            return;
        }
    }
    LogErrorStart(refusal);
}

void ReferencingWithProgram::StartWhileReferencing()
{
    const int errorCode = GetCombinedErrorCode();
    std::string refusal;
    {
        std::lock_guard lock(m_Mutex);
        const std::string file = GetProgramFile();
        if (m_State.load() != State::NotStarted)
            refusal = "the process is already running";
        else if (file.empty())
            refusal = "no referencing program set";
        else if (errorCode != 0 && errorCode != LagWithoutMotors)
            refusal = "motors not enabled";
        if (refusal.empty()) {
            Log::addInfo("Referencing program (program \"" + file + "\"): Starting...");
            SetState(State::WaitReferencingDone);
            return;
        }
    }
    LogErrorStart(refusal);
}

// ---- Entry operations ------------------------------------------------------------

void ReferencingWithProgram::EnterNotStarted()
{
    SetState(State::NotStarted);
    m_OwnStart.store(false);
    m_Load.reset();
    IPO& ipo = m_RobotMaster.m_IPO;
    ipo.DeleteAll();
    ipo.m_ReplayMode.store(static_cast<IPO::ReplayMode>(m_SavedReplayMode));
    if (!m_PreviousProgram.empty())
        ipo.LoadProgramAsync(m_PreviousProgram, true);
}

void ReferencingWithProgram::EnterResetLag()
{
    SetState(State::ResetLag);
    m_RobotMaster.ResetEnableMotors();
}

void ReferencingWithProgram::EnterRunProgram()
{
    SetState(State::RunProgram);
    m_RestWaitSince = SteadyTime{};
    IPO& ipo = m_RobotMaster.m_IPO;
    if (ipo.IsReplayRunning())
        ipo.Stop(IPO::REFERENCING, "");
    if (m_RobotMaster.m_MoveToIPO.IsReplayRunning())
        m_RobotMaster.m_MoveToIPO.Stop(IPO::REFERENCING, "");
    m_SavedReplayMode = ipo.m_ReplayMode.load();
    ipo.m_ReplayMode.store(IPO::SINGLE);
    m_PreviousProgram = ipo.IsProgramLoaded() ? ipo.GetMainProgramFile() : std::string();
    // The program is judged only once its load and start have finished:
    // before that a load in progress would read as a failed load, a program
    // not started yet as one that has ended.
    auto outcome = std::make_shared<LoadOutcome>();
    m_Load = outcome;
    m_OwnStart.store(true);
    m_RobotMaster.LoadProgramAndStartAsync(GetProgramFile(), IPO::REFERENCING, [outcome](int result, bool started) {
        outcome->result.store(result);
        outcome->started.store(started);
        outcome->done.store(true);
    });
}

void ReferencingWithProgram::EnterReferenceAll()
{
    SetState(State::ReferenceAll);
    m_RobotMaster.ReferenceAllJoints(false);
    // Refused without enabled motors (or with a program running): the
    // referenced flags of the first pass must not read as a second pass.
    if (!m_RobotMaster.IsReferenceAllRequested())
        Fail("motors not enabled");
}

void ReferencingWithProgram::EnterError()
{
    SetState(State::Error);
    m_OwnStart.store(false);
    // The motors go off once the arm stands (ErrorStep): a program still
    // moving comes to rest along its path first, and a switch-off here
    // would hold the cycle while the others brake.
    IPO& ipo = m_RobotMaster.m_IPO;
    if (ipo.IsReplayRunning() || m_RobotMaster.m_MoveToIPO.IsReplayRunning())
        m_RobotMaster.StopProgram(IPO::ERROR);
}

void ReferencingWithProgram::ErrorStep()
{
    // The drives' reports, not a source that might move: a stream client
    // listening would keep the motors on for good.
    if (!m_RobotMaster.ArmAtRest() || !m_RobotMaster.WheelsAtRest() || m_RobotMaster.m_IPO.IsHalting() ||
        m_RobotMaster.m_MoveToIPO.IsHalting())
        return;
    m_RobotMaster.EnableMotors(false);
    EnterNotStarted();
}

// ---- The step --------------------------------------------------------------------

void ReferencingWithProgram::Run()
{
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return; // a front end's Start is deciding; the next cycle steps
    try {
        RunStep();
    } catch (const std::exception& e) {
        LogError(std::string("Exception occured: ") + e.what());
        if (m_State.load() != State::NotStarted)
            EnterError();
    }
}

void ReferencingWithProgram::RunStep()
{
    Hardware::HardwareProtocol& protocol = *m_RobotMaster.m_HardwareProtocol;
    switch (m_State.load()) {
    case State::NotStarted: break;
    case State::WaitReferencingDone:
        if (!protocol.IsReferencing())
            SetState(State::WaitReferenced);
        break;
    case State::WaitReferenced: {
        const int code = GetCombinedErrorCode();
        if (code != 0 && code != LagWithoutMotors) {
            Fail("motors not enabled");
        } else if (protocol.IsReferenced()) {
            if (code == LagWithoutMotors)
                EnterResetLag();
            else
                EnterRunProgram();
        } else if (!protocol.IsReferencing() && !m_RobotMaster.IsReferenceAllRequested()) {
            // Every run has ended, one without its reference (a failure
            // ends them all): nothing is left to wait for.
            Fail("referencing failed");
        }
        break;
    }
    case State::ResetLag: {
        const auto elapsed = m_RobotMaster.Now() - m_StateTime;
        if (elapsed > m_EnableCheckDelay && AreMotorsEnabled())
            EnterRunProgram();
        else if (elapsed > m_EnableTimeout)
            Fail("could not enable motors");
        break;
    }
    case State::Start:
        if (AreMotorsEnabled())
            EnterRunProgram();
        else
            Fail("motors not enabled");
        break;
    case State::RunProgram: RunProgramStep(); break;
    case State::ReferenceAll: ReferenceAllStep(); break;
    case State::Error: ErrorStep(); break;
    default: Fail("unknown state"); break;
    }
}

void ReferencingWithProgram::RunProgramStep()
{
    if (m_Load && !m_Load->done.load()) {
        if (m_RobotMaster.Now() - m_StateTime > m_LoadTimeout)
            Fail("failed to load referencing program");
        return;
    }
    m_OwnStart.store(false);
    IPO& ipo = m_RobotMaster.m_IPO;
    const std::string file = GetProgramFile();
    if (ipo.IsReplayRunning()) {
        if (ipo.m_ReplayMode.load() == IPO::REPEAT)
            Fail("replay mode was changed");
        return;
    }
    if (!ipo.IsProgramLoaded()) {
        Fail("failed to load referencing program");
        return;
    }
    const std::string loaded = ipo.GetMainProgramFile();
    if (loaded != file) {
        Fail("failed to load referencing program, wrong program \"" + loaded + "\" in IPO");
        return;
    }
    if (m_Load && !m_Load->started.load()) {
        // Loaded, but the start was refused (its reason is in the log).
        Fail("could not start referencing program");
        return;
    }
    switch (ipo.GetStopReason()) {
    case IPO::USER: Fail("program was stopped by user"); break;
    case IPO::PLAN:
    case IPO::REFERENCING:
        // The referencing starts once the arm stands where the program left it.
        if (ReferencingGate::AtRest(m_RobotMaster)) {
            EnterReferenceAll();
        } else if (m_RestWaitSince == SteadyTime{}) {
            m_RestWaitSince = m_RobotMaster.Now();
        } else if (m_RobotMaster.Now() - m_RestWaitSince > m_EnableTimeout) {
            Fail("the arm does not come to rest");
        }
        break;
    default: Fail("error during program execution"); break;
    }
}

void ReferencingWithProgram::ReferenceAllStep()
{
    if (m_RobotMaster.Now() - m_StateTime <= m_ReferenceAllDelay)
        return;
    const int code = GetCombinedErrorCode();
    if ((code & ~(0x4 | 0x10)) != 0) {
        DataTypes::RobotState state;
        m_RobotMaster.UpdateRobotState(state);
        Fail("referencing failed with hardware error " + state.hardwareStateString);
        return;
    }
    // The second pass is over only when its sequence has ended.
    Hardware::HardwareProtocol& protocol = *m_RobotMaster.m_HardwareProtocol;
    if (m_RobotMaster.IsReferenceAllRequested() || protocol.IsReferencing() || !protocol.IsReferenced())
        return;
    Log::addInfo("Referencing program: finished");
    EnterNotStarted();
}

} // namespace Zorvan
