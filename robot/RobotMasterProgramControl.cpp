// Program, mission and position-interface control: the operations with
// which front ends (and the cycle) start, pause, stop, load and unload the
// robot's programs and missions, switch the position interface, and the
// reaction to interpreter errors.
//
// Front-end threads. Interpreter operations run without any robot-master
// lock held (a stop sleeps 50 ms); only the reads and writes of the working
// state take m_CycleMutex, briefly.

#include "robot/RobotMaster.h"

#include "robot/ShutdownStop.h"

#include "robot/ReferencingWithProgram.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "hardware/HardwareProtocol.h"

namespace Zorvan {

using Logging::LogLevel;
using Programs::IPO;

namespace {

const char* TrueFalse(bool value) { return value ? "true" : "false"; }

} // namespace

// ---- Detached loads ------------------------------------------------------------

void RobotMaster::WaitForDetachedJobs()
{
    m_Workers.Wait();
    m_IPO.WaitForDetachedJobs();
    m_LogicIPO.WaitForDetachedJobs();
    m_MoveToIPO.WaitForDetachedJobs();
}

void RobotMaster::RunDetached(std::function<void()> fn)
{
    m_Workers.Run(std::move(fn), [](const char* what) {
        if (what != nullptr)
            Log::instance()->addInternal(LogLevel::ERROR, "RobotMaster: %s", what);
        else
            Log::addError("RobotMaster: unknown exception while loading");
    });
}

// ---- Motion program --------------------------------------------------------------

void RobotMaster::StartProgram() { StartProgram(nullptr); }

bool RobotMaster::StartProgram(std::string* refusal)
{
    const auto refuse = [refusal](const char* reason) {
        if (refusal != nullptr)
            *refusal = reason;
        return false;
    };
    if (ShutdownStop::Refused(*this, "start program", refusal))
        return false;
    bool referenced = true;
    bool enabled = true;
    bool referencing = false;
    std::string hardwareState;
    {
        // The protocol's flags and the state text as the cycle sees them.
        std::lock_guard cycle(m_CycleMutex);
        Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
        hardwareState = m_RobotState.hardwareStateString;
        if (protocol.GetConnectionStatus()) {
            referenced = !protocol.m_ReferencingMandatory || protocol.IsReferenced();
            enabled = m_DebugMode.load() || hardwareState == "NoError" || hardwareState == "operation_enabled";
        }
        // Nor while the referencing program's machine is under way, unless
        // the start is its own.
        referencing = m_ReferenceAllRequested.load() || protocol.IsReferencing() ||
            m_ReferencingWithProgram->HoldsProgramStarts();
    }
    UsePositionInterface(false);

    if (IsBrakeActive()) {
        Log::addError("Can not start program while brake is enabled");
        StateSingleton::DisplayAndServerSetMessage("Cannot start, brake not released!");
        return refuse("brake not released");
    }
    if (referencing) {
        Log::addError("Can not start program while referencing");
        StateSingleton::DisplayAndServerSetMessage("Cannot start, referencing!");
        return refuse("referencing");
    }
    if (!enabled) {
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "Can not start program, not enabled and not in simulation/debug mode. Error "
                                     "state: %s",
                                     hardwareState.c_str());
        StateSingleton::DisplayAndServerSetMessage("Cannot start, not enabled!");
        return refuse("not enabled");
    }
    if (!referenced) {
        Log::addError("Can not start program, not referenced");
        StateSingleton::DisplayAndServerSetMessage("Cannot start, not referenced!");
        return refuse("not referenced");
    }

    // A mission its drives held is what the operator's start goes on with
    // (Modbus has no other); a program paused with it goes on too, none is
    // started beside it.
    const bool heldMission = m_IPOPltf && m_IPOPltf->IsHeldByDrives();
    if (heldMission && m_IPO.GetRunState() != IPO::PAUSED)
        return StartMission(refusal);

    StateSingleton::DisplayAndServerSetMessage("Starting Program");
    Log::addInfo("Starting Program");
    RestoreProgramVelocities(); // only a paused program had saved them
    std::lock_guard start(m_ProgramStartMutex);
    if (ShutdownStop::Refused(*this, "start program", refusal))
        return false;
    HandOverToProgram();
    const bool started = m_IPO.Start(refusal);
    return heldMission ? StartMission(refusal) && started : started;
}

void RobotMaster::HandOverToProgram()
{
    // The cycle then brakes whatever another source left moving and steps
    // the program once the arm stands (StepProgramSource).
    UsePositionInterface(false);
    m_MoveToIPO.Stop(IPO::USER, "");
}

bool RobotMaster::StartAt(const std::string& name, int index, bool async)
{
    // Refused by the interpreter (it throws) before anything is handed over.
    if (m_IPO.IsReplayRunning())
        return m_IPO.StartAt(name, index, async);
    std::lock_guard start(m_ProgramStartMutex);
    HandOverToProgram();
    return m_IPO.StartAt(name, index, async);
}

bool RobotMaster::StartMoveTo(std::string* refusal)
{
    const auto refuse = [refusal](const char* reason) {
        Log::instance()->addInternal(LogLevel::ERROR, "Can not start move-to, %s", reason);
        if (refusal != nullptr)
            *refusal = reason;
        return false;
    };
    std::lock_guard start(m_ProgramStartMutex);
    if (ShutdownStop::Refused(*this, "start move-to", refusal))
        return false;
    // The program owns the motion while it runs or is paused; a move-to
    // beside it would only be dropped by the cycle.
    switch (m_IPO.GetRunState()) {
    case IPO::RUNNING: return refuse("program is running");
    case IPO::PAUSED: return refuse("program is paused");
    default: break;
    }
    return m_MoveToIPO.Start(refusal);
}

void RobotMaster::PauseProgram(IPO::StopReason reason)
{
    if (m_IPO.GetRunState() == IPO::RUNNING) {
        StoreProgramVelocities();
        m_LastIPORunState.store(IPO::PAUSED);
    }
    m_IPO.Pause(reason);
    m_MoveToIPO.Stop(reason, "");
    ResetVelocities();
}

void RobotMaster::StopProgram(IPO::StopReason reason)
{
    m_IPO.Stop(reason, "");
    m_MoveToIPO.Stop(reason, "");
    ResetVelocities();
}

void RobotMaster::ErrorStateProgram(IPO::StopReason reason, bool flag, const std::string& text)
{
    m_IPO.ErrorState(reason, flag, text);
    ResetVelocities();
}

void RobotMaster::DeleteProgram(IPO::StopReason reason)
{
    // Unloading clears the run without an event: a program that runs or is
    // paused ends first, its path coming to rest along itself.
    if (m_IPO.GetRunState() != IPO::STOPPED)
        StopProgram(reason);
    m_IPO.DeleteAll();
}

int RobotMaster::LoadProgramAndStart(const std::string& name)
{
    bool started = false;
    return LoadProgramAndStart(name, started);
}

int RobotMaster::LoadProgramAndStart(const std::string& name, bool& started)
{
    started = false;
    const int result = m_IPO.LoadProgramSynchronous(name, false);
    if (result != IPO::LOAD_ACCEPTED) {
        Log::addError("RobotMaster: Failed to load and start program");
        return result;
    }
    if (!m_IPO.IsProgramLoaded() || m_IPO.GetMainProgramFile() != name) {
        // Accepted, but the file did not load: not a success.
        Log::instance()->addInternal(LogLevel::ERROR, "RobotMaster: Could not load program '%s'", name.c_str());
        return LOAD_NOT_LOADED;
    }
    started = StartProgram(nullptr);
    return 0;
}

void RobotMaster::LoadProgramAndStartAsync(const std::string& name, IPO::StopReason reason)
{
    LoadProgramAndStartAsync(name, reason, {});
}

void RobotMaster::LoadProgramAndStartAsync(const std::string& name, IPO::StopReason reason, LoadStartDone done)
{
    StopProgram(reason);
    RunDetached([this, name, done = std::move(done)] {
        bool started = false;
        int result = LOAD_NOT_LOADED;
        try {
            result = LoadProgramAndStart(name, started);
        } catch (...) {
            if (done)
                done(result, false);
            throw;
        }
        if (done)
            done(result, started);
    });
}

// ---- Logic program -------------------------------------------------------------------

void RobotMaster::StopLogicProgram(IPO::StopReason reason)
{
    m_LogicIPO.Stop(reason, "");
    m_MoveToIPO.Stop(reason, "");
    ResetVelocities();
}

void RobotMaster::DeleteLogicProgram(IPO::StopReason reason)
{
    // As the motion program: a run that is unloaded ends with its event.
    m_LogicIPO.Stop(reason, "");
    m_LogicIPO.DeleteAll();
}

int RobotMaster::LoadLogicProgramAndStart(const std::string& name)
{
    const int result = m_LogicIPO.LoadProgramSynchronous(name, false);
    if (result != IPO::LOAD_ACCEPTED) {
        Log::addError("RobotMaster: Failed to load and start program");
        return result;
    }
    if (!m_LogicIPO.IsProgramLoaded() || m_LogicIPO.GetMainProgramFile() != name) {
        Log::instance()->addInternal(LogLevel::ERROR, "RobotMaster: Could not load program '%s'", name.c_str());
        return LOAD_NOT_LOADED;
    }
    m_LogicIPO.m_ReplayMode.store(IPO::REPEAT);
    m_LogicIPO.Start();
    return 0;
}

void RobotMaster::LoadLogicProgramAndStartAsync(const std::string& name, IPO::StopReason reason)
{
    StopLogicProgram(reason);
    m_LogicIPO.OffsetReset();
    RunDetached([this, name] { LoadLogicProgramAndStart(name); });
}

// ---- Missions ----------------------------------------------------------------------------

bool RobotMaster::StartMission(std::string* refusal)
{
    if (!m_IPOPltf || ShutdownStop::Refused(*this, "start mission", refusal))
        return false;
    StateSingleton::DisplayAndServerSetMessage("Starting Mission");
    Log::addInfo("Starting Mission");
    if (m_IPOPltf->Start())
        return true;
    if (refusal != nullptr)
        *refusal = m_IPOPltf->LastStartRefusal();
    return false;
}

void RobotMaster::PauseMission(MissionInterpreter::StopReasonPltf reason)
{
    if (m_IPOPltf)
        m_IPOPltf->Pause(reason);
    PauseProgram(IPO::USER);
    ResetVelocities();
}

void RobotMaster::StopMission(MissionInterpreter::StopReasonPltf reason)
{
    if (m_IPOPltf)
        m_IPOPltf->Stop(reason, "");
    StopProgram(IPO::PROGRAM);
    ResetVelocities();
}

void RobotMaster::DeleteMission()
{
    if (m_IPOPltf)
        m_IPOPltf->DeleteAll();
}

int RobotMaster::LoadMissionAndStart(const std::string& name)
{
    if (!m_IPOPltf) {
        Log::addError("RobotMaster: Failed to load and start program");
        return IPO::LOAD_INVALID_PATH;
    }
    const int result = m_IPOPltf->LoadProgramSynchronous(name, false);
    if (result != 0) {
        Log::addError("RobotMaster: Failed to load and start program");
        return result;
    }
    if (!m_IPOPltf->IsProgramLoaded() || m_IPOPltf->GetLoadedMission() != name) {
        Log::instance()->addInternal(LogLevel::ERROR, "RobotMaster: Could not load program '%s'", name.c_str());
        return LOAD_NOT_LOADED;
    }
    StartMission();
    return 0;
}

void RobotMaster::LoadMissionAndStartAsync(const std::string& name, MissionInterpreter::StopReasonPltf reason)
{
    if (m_IPOPltf)
        m_IPOPltf->Stop(reason, "");
    StopProgram(IPO::PROGRAM);
    ResetVelocities();
    RunDetached([this, name] { LoadMissionAndStart(name); });
}

// ---- Interpreter errors -------------------------------------------------------------------

void RobotMaster::IPOError(IPO* ipo, bool stopped) { IPOErrorFunc(this, ipo, stopped); }

// ---- Position interface ---------------------------------------------------------------------

void RobotMaster::StopPositionInterface()
{
    UsePositionInterface(false);
    m_PositionInterface.Stop();
}

void RobotMaster::UsePositionInterface(bool use)
{
    if (!use) {
        // The cycle calls this every cycle a program runs: one exchange, no lock.
        bool expected = true;
        if (m_UsePositionInterface.compare_exchange_strong(expected, false)) {
            // Its next frame is answered that it moves nothing.
            m_PositionInterface.SetInUse(false);
            Log::addInfo("RobotMaster: Disabling position interface");
        }
        return;
    }
    std::lock_guard lock(m_PositionInterfaceSwitchMutex);
    if (m_UsePositionInterface.load() || ShutdownStop::Refused(*this, "enable position interface", nullptr))
        return;
    Log::addInfo("RobotMaster: Enabling position interface");
    // Stopped before the switch, so that the next cycle finds no running
    // program that would take the motion back.
    if (m_IPO.IsReplayRunning())
        m_IPO.Stop(IPO::USER, "");
    if (m_MoveToIPO.IsReplayRunning())
        m_MoveToIPO.Stop(IPO::USER, "");
    m_UsePositionInterface.store(true);
    m_PositionInterface.SetInUse(true);
}

// ---- Settings ------------------------------------------------------------------------------------

void RobotMaster::SetIgnoreCollisionFlag(bool ignore)
{
    Log::instance()->addInternal(LogLevel::INFO, "%s collision avoidance...", ignore ? "Disabling" : "Enabling");
    m_IgnoreCollision.store(ignore);
}

void RobotMaster::EnableDebugMode(bool on)
{
    Log::instance()->addInternal(LogLevel::INFO, "Enabling debug mode: %s", TrueFalse(on));
    m_DebugMode.store(on);
}

void RobotMaster::ReferenceAllWithProgram()
{
    m_RefProgramRequested.store(false);
    m_ReferencingWithProgram->Start();
}

void RobotMaster::SetReferencingMandatory(bool on)
{
    Log::instance()->addInternal(LogLevel::INFO, "Setting referencing mandatory: %s", TrueFalse(on));
    // The cycle reads the flag under this lock.
    std::lock_guard cycle(m_CycleMutex);
    m_HardwareProtocol->m_ReferencingMandatory = on;
}

} // namespace Zorvan
