// Inputs, outputs and safety of the control cycle: the operation modes the
// inputs select, the reaction to a changed hardware state text, the exchange
// of the digital I/O, the emergency stop, the PLC interface (status outputs,
// edge-triggered command inputs, conveyor end switches) and the evaluation
// of the PLC triggers; and the small I/O operations that front ends call.
//
// The cycle's steps run on the timer thread with both of the robot master's
// locks held. PLC actions call the blocking hardware operations (reset,
// enable, reference all) and the interpreters' stops on that thread, which
// then misses its period while they run. In steady state (no edge, no
// change) nothing here allocates or logs.

#include "robot/RobotMaster.h"

#include "robot/ReferencingWithProgram.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "hardware/HardwareProtocol.h"

#include <algorithm>
#include <mutex>
#include <string_view>

namespace Zorvan {

using Logging::LogLevel;
using Programs::IPO;

namespace {

bool IsChannel(int channel, int count) { return channel >= 0 && channel < count; }

bool IsEnabledOrHoming(std::string_view state)
{
    return state == "NoError" || state == "operation_enabled" || state == "Homing";
}

// The hardware state texts that are no error.
bool IsAcceptedHardwareState(std::string_view state)
{
    for (std::string_view accepted : {"NoError", "_MNE", "MNE", "_MNE_NOTREADY", "MNE_NOTREADY", "operation_enabled",
                                      "Homing", "switched_on", "n/a"})
        if (state == accepted)
            return true;
    return false;
}

// Reference-all for a PLC input. Refused, it says why beside the robot
// master's own line: a WARN line and a message to the clients; the
// caller's start line and message come only for a sequence taken.
bool ReferenceAllTaken(RobotMaster& robot)
{
    std::string refusal;
    if (robot.ReferenceAllJoints(true, &refusal))
        return true;
    Log::instance()->addInternal(LogLevel::WARN, "PLCInterface: Reference all joints refused, %s", refusal.c_str());
    StateSingleton::ServerSetMessage("PLC: RefAll refused, " + refusal);
    return false;
}

// Slots of m_PLCInputLast.
enum PLCInput : std::size_t {
    InEnable = 0,
    InPlay = 1,
    InPause = 2,
    InRequestReference = 3,
    InShutdown = 4,
    InAltStart = 5,
    InAltStop = 6,
    InStartMission = 7,
};

} // namespace

// ---- Front-end operations ------------------------------------------------------------

namespace {

// Writes the working-state byte when the cycle's lock is free, else leaves
// the value as a request for the next cycle.
template <typename Array, typename Requests>
void WriteIO(std::recursive_mutex& cycleMutex, Array& bytes, Requests& requests, std::atomic<bool>& requested,
             std::size_t n, bool on)
{
    std::unique_lock cycle(cycleMutex, std::try_to_lock);
    if (cycle.owns_lock()) {
        requests[n].value.store(-1);
        bytes[n] = on;
        return;
    }
    requests[n].value.store(on ? 1 : 0);
    requested.store(true);
}

// The pending request, else the working state when the cycle's lock is
// free, else the published state.
template <typename Array, typename Requests>
bool ReadIO(std::recursive_mutex& cycleMutex, const DataTypes::RobotState& working,
            const SnapshotPublisher<DataTypes::RobotState>& published, Array DataTypes::RobotState::*bytes,
            const Requests& requests, std::size_t n)
{
    const signed char request = requests[n].value.load();
    if (request >= 0)
        return request == 1;
    std::unique_lock cycle(cycleMutex, std::try_to_lock);
    if (cycle.owns_lock())
        return (working.*bytes)[n];
    bool value = false;
    published.Read([&](const DataTypes::RobotState& state) { value = (state.*bytes)[n]; });
    return value;
}

} // namespace

void RobotMaster::SetManualDOut(int n, bool on)
{
    if (IsChannel(n, 64))
        WriteIO(m_CycleMutex, m_RobotState.dOuts, m_DOutRequests, m_IORequested, static_cast<std::size_t>(n), on);
}

bool RobotMaster::GetDOut(int n) const
{
    return IsChannel(n, 64) &&
        ReadIO(m_CycleMutex, m_RobotState, m_Published, &DataTypes::RobotState::dOuts, m_DOutRequests,
               static_cast<std::size_t>(n));
}

void RobotMaster::SetGlobalSignal(int n, bool on)
{
    if (IsChannel(n, 100))
        WriteIO(m_CycleMutex, m_RobotState.gSigs, m_GSigRequests, m_IORequested, static_cast<std::size_t>(n), on);
}

bool RobotMaster::GetGlobalSignal(int n) const
{
    return IsChannel(n, 100) &&
        ReadIO(m_CycleMutex, m_RobotState, m_Published, &DataTypes::RobotState::gSigs, m_GSigRequests,
               static_cast<std::size_t>(n));
}

void RobotMaster::SetSimulatedDIn(int n, bool on)
{
    if (!m_Simulation.load()) {
        Log::addWarn("Tried to set digital input. This is only allowed in simulation mode.");
        return;
    }
    if (IsChannel(n, 64))
        WriteIO(m_CycleMutex, m_RobotState.dIns, m_DInRequests, m_IORequested, static_cast<std::size_t>(n), on);
}

void RobotMaster::ApplyIORequests()
{
    if (!m_IORequested.exchange(false))
        return;
    // The requests stay until the publication of this cycle holds them.
    const auto apply = [](const auto& requests, auto& bytes) {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const signed char request = requests[i].value.load();
            if (request >= 0)
                bytes[i] = request == 1;
        }
    };
    apply(m_DOutRequests, m_RobotState.dOuts);
    apply(m_GSigRequests, m_RobotState.gSigs);
    apply(m_DInRequests, m_RobotState.dIns);
    m_IORequestsApplied = true;
}

void RobotMaster::ClearPublishedIORequests()
{
    // A request that changed after it was applied stays for the next cycle.
    const DataTypes::RobotState& published = m_Published.WriterLatest();
    const auto clear = [](auto& requests, const auto& bytes) {
        for (std::size_t i = 0; i < requests.size(); ++i) {
            signed char request = requests[i].value.load();
            if (request >= 0 && bytes[i] == (request == 1))
                requests[i].value.compare_exchange_strong(request, -1);
        }
    };
    clear(m_DOutRequests, published.dOuts);
    clear(m_GSigRequests, published.gSigs);
    clear(m_DInRequests, published.dIns);
}

// ---- Step 17: operation modes ---------------------------------------------------------

void RobotMaster::UpdateOperationMode()
{
    ChooseOperationMode();
    // Without motion a path the arm travels comes to rest along itself (the
    // motion gate closes once the arm stands), and runs on from rest when
    // motion is allowed again.
    const bool hold = GetCycleOperationMode() == 2;
    m_IPO.HoldPath(hold);
    m_MoveToIPO.HoldPath(hold);
}

void RobotMaster::ChooseOperationMode()
{
    if (!m_OperationModesActive)
        return;
    const DataTypes::RobotState& s = m_RobotState;
    const auto input = [&s](int channel) {
        return IsChannel(channel, 64) && s.dIns[static_cast<std::size_t>(channel)];
    };
    int target;
    if (input(m_DInOperationModeAuto))
        target = 0;
    else if (m_DInOperationModeAuto < 0)
        target = m_DInEnableManualMotion < 0 || input(m_DInEnableManualMotion) ? 1 : 2;
    else
        target = input(m_DInEnableManualMotion) ? 1 : 2;
    if (target == m_OperationMode.load())
        return;
    m_OperationMode.store(target);
    switch (target) {
    case 0:
        Log::addInfo("Operation mode changed to not limited");
        m_IPO.VelocityLimitDisable();
        m_MoveToIPO.VelocityLimitDisable();
        break;
    case 1:
        Log::instance()->addInternal(LogLevel::INFO, "Operation mode changed to velocity limited (%.1f mm/s)",
                                     static_cast<double>(m_ManualModeMaxVelocity));
        m_IPO.SetVelocityLimit(m_ManualModeMaxVelocity);
        m_MoveToIPO.SetVelocityLimit(m_ManualModeMaxVelocity);
        break;
    default: Log::addInfo("Operation mode changed to no motion"); break;
    }
    if (m_ReferenceAllRequested.load() || m_HardwareProtocol->IsReferencing()) {
        Log::addInfo("Resetting since operation mode changed while referencing is in progress");
        Reset();
    }
}

// ---- Step 19: referencing with a program ------------------------------------------------

void RobotMaster::RunReferencingProgram()
{
    if (m_ReferencingWithProgram->IsRunning())
        m_ReferencingWithProgram->Run();
}

// ---- Step 21: hardware state change -------------------------------------------------------

void RobotMaster::CheckHardwareStateChange()
{
    const std::string& text = m_RobotState.hardwareStateString;
    const bool referencing = m_ReferenceAllRequested.load() || m_HardwareProtocol->IsReferencing();
    if (text == m_LastHardwareStateString) {
        // An error that showed while referencing is judged once more after it.
        if (!referencing && m_StateChangedWhileReferencing) {
            HardwareStateErrorCheck(text);
            m_StateChangedWhileReferencing = false;
        }
        return;
    }
    // A lag error is part of referencing.
    if (!(referencing && text == "_MNE_LAG"))
        HardwareStateErrorCheck(text);
    m_StateChangedWhileReferencing = referencing;
    m_LastHardwareStateString = text; // capacity reserved: no allocation
}

void RobotMaster::HardwareStateErrorCheck(const std::string& text)
{
    if (IsAcceptedHardwareState(text))
        return;
    DOutResetOnError(!DeferBrakeToRest());
    m_ReferenceAllRequested.store(false);
    Log::instance()->addInternal(LogLevel::INFO, "RobotMaster: Resetting DOuts on error (main loop), error state: %s",
                                 text.c_str());
}

// ---- Step 25: digital I/O, emergency stop, PLC interface, triggers ------------------------------

void RobotMaster::ExchangeDigitalIO(SteadyTime now)
{
    Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    DataTypes::RobotState& s = m_RobotState;
    StateSingleton& state = StateSingleton::Instance();
    if (state.m_PLCActive)
        UpdatePLCOutputs();
    protocol.SetDigitalOutputs(s.dOuts);
    protocol.GetDigitalInputs(s.dIns);
    if (m_ConnectedCycles <= 1 && protocol.GetConnectionStatus())
        ++m_ConnectedCycles;

    // Emergency stop: each change of the input level.
    const int stopInput = m_EStopDIn.load();
    if (IsChannel(stopInput, 64)) {
        const bool level = s.dIns[static_cast<std::size_t>(stopInput)];
        if (level != m_EStopInputLevel.load()) {
            m_EStopInputLevel.store(level);
            m_EStopChangeTime.store(now.time_since_epoch().count());
            if (!level) {
                Log::addInfo("RobotMaster: ***** ESTOP DETECTED! ***** Resetting outputs and applying brake!");
                ApplyDOutTargets(m_DOutOnError, s.dOuts);
                SetBrakeLocked(false, false);
            } else if (m_EStopDelayMs.load() == 0) {
                Log::addInfo("RobotMaster: ***** ESTOP RELEASED! *****");
            } else {
                Log::instance()->addInternal(LogLevel::INFO,
                                             "RobotMaster: ***** ESTOP RELEASED! ***** Further delay %d ms",
                                             m_EStopDelayMs.load());
            }
        }
    }

    if (state.m_PLCActive && m_ConnectedCycles > 1)
        UpdatePLCInputs();
    EvaluatePLCTriggers();
}

void RobotMaster::UpdatePLCOutputs()
{
    const StateSingleton& state = StateSingleton::Instance();
    DataTypes::RobotState& s = m_RobotState;
    const bool fault = IsEnabledOrHoming(s.hardwareStateString) ? IsEStopDetected() : true;
    const bool running = m_IPO.IsReplayRunning();
    const auto write = [&s](int channel, bool value) {
        if (IsChannel(channel, 64))
            s.dOuts[static_cast<std::size_t>(channel)] = value;
    };
    write(state.m_PLCNoFaultNumber, !fault);
    write(state.m_PLCFaultNumber, fault);
    write(state.m_PLCProgramRunningNumber, running);
    write(state.m_PLCProgramNotRunningNumber, !fault && !running);
    if (IsChannel(state.m_PLCRobotIsReferenced, 64))
        write(state.m_PLCRobotIsReferenced, m_HardwareProtocol->IsReferenced());
}

bool RobotMaster::PLCRisingEdge(std::size_t slot, int channel)
{
    const bool level = IsChannel(channel, 64) && m_RobotState.dIns[static_cast<std::size_t>(channel)];
    const bool rising = level && !m_PLCInputLast[slot];
    m_PLCInputLast[slot] = level;
    return rising;
}

void RobotMaster::PLCMessage(const char* log, const char* message)
{
    Log::addInfo(log);
    StateSingleton::ServerSetMessage(message);
}

void RobotMaster::UpdatePLCInputs()
{
    const StateSingleton& state = StateSingleton::Instance();
    const SteadyTime now = Now();
    if (PLCRisingEdge(InEnable, state.m_PLCEnableNumber))
        PLCInputEnable();
    if (PLCRisingEdge(InPlay, state.m_PLCPlayNumber))
        PLCInputPlay();
    if (PLCRisingEdge(InPause, state.m_PLCPauseNumber))
        PLCInputPause();
    if (PLCRisingEdge(InRequestReference, state.m_PLCRequestReferenceNumber))
        PLCInputRequestReference();
    if (PLCRisingEdge(InShutdown, state.m_PLCShutdownNumber))
        PLCInputShutdown();
    if (PLCRisingEdge(InAltStart, state.m_PLCAltStartNumber))
        PLCInputAltStart(now);
    if (PLCRisingEdge(InAltStop, state.m_PLCAltStopNumber))
        PLCInputAltStop(now);
    if (PLCRisingEdge(InStartMission, state.m_PLCStartMissionNumber))
        PLCInputStartMission();
    else if (m_PLCMissionStartPending)
        PLCPendingMissionStart();

    // Conveyor end switches: the output of the same number stays off while
    // the switch is on.
    DataTypes::RobotState& s = m_RobotState;
    for (int channel : {state.m_PLCConveyorEndSwitchBack, state.m_PLCConveyorEndSwitchFront})
        if (IsChannel(channel, 64) && s.dIns[static_cast<std::size_t>(channel)])
            s.dOuts[static_cast<std::size_t>(channel)] = false;
}

void RobotMaster::PLCInputEnable()
{
    if (IsEStopDetected()) {
        Log::addInfo("PLCInterface: Enable requested but E-Stop detected");
        return;
    }
    m_IPO.ErrorState(IPO::PLC, false, "");
    ResetVelocitiesLocked();
    if (m_HardwareProtocol->IsMotorsEnabled()) {
        PLCMessage("PLCInterface: Reset", "PLC: Reset");
        Reset();
    } else {
        PLCMessage("PLCInterface: Enable", "PLC: Enable");
        ResetEnableMotors();
    }
}

void RobotMaster::PLCInputPlay()
{
    if (IsEStopDetected()) {
        Log::addInfo("PLCInterface: Play requested but E-Stop detected");
        return;
    }
    if (m_IPO.IsReplayRunning()) {
        PLCMessage("PLCInterface: Stop", "PLC: Stop");
        StopProgram(IPO::PLC);
    } else {
        PLCMessage("PLCInterface: Play", "PLC: Play");
        StartProgram();
    }
}

void RobotMaster::PLCInputPause()
{
    if (IsEStopDetected()) {
        Log::addInfo("PLCInterface: Pause requested but E-Stop detected");
        return;
    }
    switch (m_IPO.GetRunState()) {
    case IPO::PAUSED:
        PLCMessage("PLCInterface: Continue", "PLC: Continue");
        StartProgram();
        break;
    case IPO::RUNNING:
        PLCMessage("PLCInterface: Pause", "PLC: Pause");
        PauseProgram(IPO::PLC);
        break;
    default: break;
    }
}

void RobotMaster::PLCInputRequestReference()
{
    if (IsEStopDetected()) {
        Log::addInfo("PLCInterface: Reference all requested but E-Stop detected");
        return;
    }
    if (m_IPO.IsReplayRunning())
        StopProgram(IPO::PLC);
    if (ReferenceAllTaken(*this))
        PLCMessage("PLCInterface: Starting Reference All Joints", "PLC: RefAll");
}

void RobotMaster::PLCInputShutdown()
{
    PLCMessage("PLCInterface: Shutting down the system", "PLC: Shutdown");
    if (m_IPO.IsReplayRunning())
        StopProgram(IPO::PLC);
    // Only requested here: the shutdown stops the timer this thread belongs
    // to, so the main loop runs it (UpdateConfiguration).
    m_ShutdownRequested.store(true);
}

void RobotMaster::PLCInputAltStart(SteadyTime now)
{
    if (IsEStopDetected()) {
        Log::addInfo("PLCInterface: AltStart requested but E-Stop detected");
        return;
    }
    if (now - m_PLCAltLastAccepted <= m_PLCAltDebounce)
        return;
    m_PLCAltLastAccepted = now;
    Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    const int error = protocol.GetErrorCode() & ~0x1000;
    if (error == 4) {
        PLCMessage("PLCInterface: AltStart - Enable", "PLC: Enable");
        EnableMotors(true);
    } else if (error != 0) {
        PLCMessage("PLCInterface: AltStart - Reset/Enable", "PLC: Reset/Enable");
        ResetEnableMotors();
    } else if (protocol.m_ReferencingMandatory && !protocol.IsReferenced()) {
        if (m_ReferenceAllRequested.load()) {
            PLCMessage("PLCInterface: RefAll already running", "RefAll already running");
        } else {
            if (m_IPO.IsReplayRunning())
                StopProgram(IPO::PLC);
            if (ReferenceAllTaken(*this))
                PLCMessage("PLCInterface: AltStart - RefAll", "PLC: RefAll");
        }
    } else if (!m_IPO.IsReplayRunning()) {
        PLCMessage("PLCInterface: AltStart - StartProgram", "PLC: Start");
        StartProgram();
    }
}

void RobotMaster::PLCInputAltStop(SteadyTime now)
{
    if (IsEStopDetected()) {
        Log::addInfo("PLCInterface: AltStop requested but E-Stop detected");
        return;
    }
    if (now - m_PLCAltLastAccepted <= m_PLCAltDebounce)
        return;
    m_PLCAltLastAccepted = now;
    switch (m_IPO.GetRunState()) {
    case IPO::RUNNING:
        PLCMessage("PLCInterface: AltStop - Pause", "PLC: Pause");
        PauseProgram(IPO::PLC);
        break;
    case IPO::PAUSED:
        PLCMessage("PLCInterface: AltStop - Stop", "PLC: Stop");
        StopProgram(IPO::PLC);
        break;
    default:
        PLCMessage("PLCInterface: AltStop - Reset", "PLC: Reset");
        Reset();
        break;
    }
}

void RobotMaster::PLCInputStartMission()
{
    if (IsEStopDetected()) {
        Log::addInfo("PLCInterface: StartPlatformMission requested but E-Stop detected");
        return;
    }
    const bool enabled = m_HardwareProtocol->IsMotorsEnabled();
    m_PLCMissionStartPending = true;
    m_PLCRefAllRunningShown = false;
    if (m_IPOPltf && m_IPOPltf->IsRunning()) {
        PLCMessage("PLCInterface: StartPlatformMission - StopMission", "PLC: Stop");
        StopMission(MissionInterpreter::PLC);
        m_PLCMissionStartPending = false;
    } else if (!enabled) {
        PLCMessage("PLCInterface: StartPlatformMission - Reset/Enable", "PLC: Reset/Enable");
        ResetEnableMotors();
    }
}

void RobotMaster::PLCPendingMissionStart()
{
    Hardware::HardwareProtocol& protocol = *m_HardwareProtocol;
    const bool enabled = protocol.IsMotorsEnabled();
    const bool missionRunning = m_IPOPltf && m_IPOPltf->IsRunning();
    if (protocol.m_ReferencingMandatory && !protocol.IsReferenced()) {
        if (!enabled)
            return;
        if (m_ReferenceAllRequested.load()) {
            // Said once per request, not in every cycle the start waits.
            if (!m_PLCRefAllRunningShown)
                PLCMessage("PLCInterface: RefAll already running", "RefAll already running");
            m_PLCRefAllRunningShown = true;
            return;
        }
        m_PLCRefAllRunningShown = false;
        PLCMessage("PLCInterface: StartPlatformMission - RefAll", "PLC: RefAll");
        if (missionRunning)
            StopMission(MissionInterpreter::PLC);
        ReferenceAllJoints(true);
        return;
    }
    if (enabled && !missionRunning) {
        PLCMessage("PLCInterface: StartPlatformMission - StartMission", "PLC: Start");
        StartMission();
        m_PLCMissionStartPending = false;
    }
}

// ---- PLC triggers -------------------------------------------------------------------------

void RobotMaster::EvaluatePLCTriggers()
{
    // Front ends add and clear under this lock; the cycle never waits for
    // it and evaluates again in the next cycle.
    std::unique_lock lock(m_PLCTriggerMutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    const DataTypes::RobotState& s = m_RobotState;
    const std::size_t count = std::min(static_cast<std::size_t>(m_PLCTriggerCount), m_PLCTriggers.size());
    for (std::size_t i = 0; i < count; ++i) {
        PLCTrigger::PLCInterfaceTrigger& t = m_PLCTriggers[i];
        bool level;
        if (t.m_SignalType == PLCTrigger::SignalType::DIn && IsChannel(t.m_Channel, 64))
            level = s.dIns[static_cast<std::size_t>(t.m_Channel)];
        else if (t.m_SignalType == PLCTrigger::SignalType::GSig && IsChannel(t.m_Channel, 100))
            level = s.gSigs[static_cast<std::size_t>(t.m_Channel)];
        else
            continue; // reported when it was added
        if (level && t.m_Active && !t.m_LastSignal) {
            Log::instance()->addInternal(LogLevel::INFO, "RobotMaster: PLC-Interface - Trigger %d detected!",
                                         static_cast<int>(i));
            if (t.m_TargetType == PLCTrigger::TargetType::Program)
                LoadProgramAndStartAsync(t.m_FileName, IPO::PLC);
            else if (t.m_TargetType == PLCTrigger::TargetType::Mission)
                LoadMissionAndStartAsync(t.m_FileName, MissionInterpreter::PLC);
        }
        t.m_LastSignal = level;
    }
}

} // namespace Zorvan
