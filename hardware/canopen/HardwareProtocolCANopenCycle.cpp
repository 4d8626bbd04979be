// The cyclic exchange with the drives and I/O modules: set-points, outputs
// and status polls in SetJoints, the readings back in GetJoints, SYNC, the
// digital channel map and the decoding of transmit PDOs.
//
// Transport by the robot file's UsePDOs: receive PDO 1 and transmit PDOs
// after each SYNC, or one SDO transfer per value. Position drives take the
// SDO path in both modes (their receive PDO is not mapped).

#include "core/Clock.h"
#include "hardware/canopen/HardwareProtocolCANopen.h"

#include "core/Log.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace Zorvan::Hardware {

using Logging::LogLevel;
using namespace std::chrono_literals;

namespace {

constexpr unsigned FirstChannel = 20;
constexpr unsigned ChannelsPerModule = 10;
constexpr unsigned InputsPerModule = 8;

std::int64_t Ticks(SteadyTime time) { return time.time_since_epoch().count(); }

} // namespace

void HardwareProtocolCANopen::WaitBusy(std::chrono::nanoseconds duration)
{
    if (m_Wait) {
        m_Wait(duration);
        return;
    }
    // Busy: a sleep would overshoot sub-millisecond gaps by far.
    const auto until = SteadyClock::now() + duration;
    while (SteadyClock::now() < until) {
    }
}

void HardwareProtocolCANopen::WaitCycleGap()
{
    const float gap = m_GapMS.load();
    if (gap > 0)
        WaitBusy(std::chrono::microseconds(static_cast<std::int64_t>(gap * 1000.0f)));
}

void HardwareProtocolCANopen::WriteControlWord(AxisModuleCanOpen& drive, unsigned value)
{
    m_SDO.SendSDO(drive.m_CanId, 0x6040, 0, 2, value);
    drive.m_ControlWord.store(static_cast<std::uint16_t>(value));
}

void HardwareProtocolCANopen::SetJoints(const DataTypes::RobotState& state)
{
    if (!m_Interface->IsConnected())
        return;
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return; // a sequence runs: the cycle skips its exchange
    try {
        const std::shared_ptr<const Modules> modules = m_Modules.Get();
        SettleBeforeExchange();
        CheckTransmitWatchdog(*modules);
        CheckBusWatchdog();
        if (!m_Interface->IsConnected())
            return; // the watchdog gave the bus up
        const float syncGap = m_SyncGapMS.load();
        if (syncGap > 0)
            Wait(std::chrono::milliseconds(static_cast<std::int64_t>(syncGap)));

        const unsigned axisCount = modules->AxisCount();
        if (!m_UsePDOs.load() && axisCount > 0) {
            if (m_SdoAxisIndex >= axisCount)
                m_SdoAxisIndex = 0;
            const AxisModuleCanOpen* axis = modules->AxisAt(m_SdoAxisIndex++);
            if (axis->m_CanId.GetValue() > 0)
                m_SDO.RequestSDO(axis->m_CanId, 0x6041, 0);
        }
        // Referencing: an end asked meanwhile, the runs judged, the starts
        // one step further; then the referenced flags gathered.
        EndHomingRuns();
        WatchHomingRuns(*modules);
        AdvanceHomingStarts(*modules);
        CheckHomingFinished();

        if (axisCount > 0) {
            bool everyDriveReady = true;
            const bool free = TakeCommands(*modules, state, everyDriveReady);
            if (!free || !everyDriveReady)
                HaltVelocityModeJoints();
            // Each drive that is ready gets its set-point, also while another
            // is not: the robot brings the arm to rest along a controlled
            // stop then, which the others carry out. A drive that is not
            // ready gets none, and the velocity drives halt meanwhile, also
            // while a drive enabled elsewhere holds. A held position drive
            // gets where it is held (the robot master's command follows its
            // report until it comes there).
            const auto robotAxes = static_cast<unsigned>(modules->m_RobotAxes.size());
            unsigned index = 0;
            for (const auto* list : {&modules->m_RobotAxes, &modules->m_ExternalAxes})
                for (const auto& drive : *list) {
                    const bool velocity = drive->m_ControlMode.load() == AxisModule::Velocity;
                    if (drive->m_CanId.GetValue() > 0 && DriveReady(*drive) &&
                        ((everyDriveReady && free) || !velocity)) {
                        SendSetPoint(drive, index, robotAxes, state);
                        WaitCycleGap();
                    }
                    ++index;
                }
        }
        for (const auto& module : modules->m_DIOModules)
            if (module->m_CanId.GetValue() > 0) {
                SendOutputs(module);
                WaitCycleGap();
            }
        PollStatus();
        SettleAfterExchange();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "CANopen: Exception in SetJoints: %s", e.what());
    }
}

void HardwareProtocolCANopen::CheckTransmitWatchdog(const Modules& modules)
{
    const bool pdo = m_UsePDOs.load();
    const auto now = m_Interface->Now();
    const JointErrorCode dead = m_Interface->IsConnected() ? JointErrorCode::ModuleDead : JointErrorCode::BusDead;
    // SDO mode: a drive's answers; at least two rounds of the statusword
    // poll, which asks one drive per cycle.
    const auto sdoLimit =
        std::max<std::chrono::nanoseconds>(SilenceLimit,
                                           2 * modules.AxisCount() * std::chrono::milliseconds(m_CycleTimeMS.load()));
    CanMessage last;
    // Stale: no frame since the connect, or one older than the limit.
    auto check = [&](CanOpenModule& module, HardwareModule& record, int functionCode,
                     std::chrono::nanoseconds olderThan) {
        const int node = module.m_CanId.GetValue();
        if (node <= 0)
            return;
        const bool found = m_Interface->GetLastMessage(CanId(static_cast<unsigned>(functionCode + node)), last);
        if (!found || last.GetDurationSince(now) > olderThan)
            record.m_ErrorCode.store(dead);
    };
    if (pdo) {
        constexpr std::chrono::nanoseconds Limit = SilenceLimit - 1ns; // 1,999,999,999 ns
        // A drive answers every SYNC with its first transmit PDO: so many
        // SYNCs in a row without one (or none since the connect) make it
        // dead at once, whatever the cycle time.
        const std::uint32_t syncs = m_SyncCount.load();
        const auto limit = static_cast<std::uint32_t>(m_PdoTimeoutSyncs.load());
        modules.ForEachModule(
            [&](AxisModuleCanOpen& drive) {
                const int node = drive.m_CanId.GetValue();
                if (node <= 0)
                    return;
                if (!m_Interface->GetLastMessage(CanId(static_cast<unsigned>(0x180 + node)), last) ||
                    syncs - drive.m_PdoSync.load() >= limit)
                    drive.m_ErrorCode.store(dead);
            },
            [&](DigitalIOModuleCanOpen& module) { check(module, module, 0x180, Limit); });
    } else {
        modules.ForEachAxis([&](AxisModuleCanOpen& drive) { check(drive, drive, 0x580, sdoLimit); });
    }
}

bool HardwareProtocolCANopen::ReportFresh(const AxisModule& axis) const
{
    const auto* drive = dynamic_cast<const AxisModuleCanOpen*>(&axis);
    return drive == nullptr || !m_UsePDOs.load() || m_SyncCount.load() - drive->m_PdoSync.load() <= 1;
}

void HardwareProtocolCANopen::CheckBusWatchdog()
{
    if (m_Interface->Now() - GetLastReceiveTime() <= SilenceLimit)
        return;
    if (m_TimeoutCount.fetch_add(1) + 1 <= TimeoutCycles)
        return;
    m_TimeoutCount.store(0);
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: Connection timed out, disconnecting");
    // The main loop sees the closed bus and connects again.
    Disconnect();
}

bool HardwareProtocolCANopen::TakeCommands(const Modules& modules, const DataTypes::RobotState& state,
                                           bool& everyDriveReady)
{
    bool free = true;
    const auto robotAxes = static_cast<unsigned>(modules.m_RobotAxes.size());
    unsigned index = 0;
    for (const auto* list : {&modules.m_RobotAxes, &modules.m_ExternalAxes})
        for (const auto& drive : *list) {
            const unsigned slot = index < robotAxes ? index : 6 + (index - robotAxes);
            ++index;
            if (drive->m_CanId.GetValue() <= 0)
                continue;
            const auto mode = drive->m_ControlMode.load();
            if (slot < state.targetJointPos.size() && !TakeCommand(*drive, mode, state.targetJointPos[slot]))
                free = false;
            if (!DriveReady(*drive))
                everyDriveReady = false;
        }
    return free;
}

bool HardwareProtocolCANopen::DriveReady(const AxisModuleCanOpen& drive) const
{
    const auto profile = drive.m_TargetProfile.load();
    switch (drive.m_ControlMode.load()) {
    case AxisModule::Position: {
        const AxisModule::Following following = drive.m_Following.load();
        return (following == AxisModule::Following::Follows || following == AxisModule::Following::Held) &&
            profile == m_Profile;
    }
    case AxisModule::Velocity:
        return drive.ReportsEnabled() && drive.OperationCommanded() &&
            (profile == AxisModuleCanOpen::Velocity || profile == AxisModuleCanOpen::CSV);
    default: return drive.ReportsEnabled() && drive.OperationCommanded();
    }
}

bool HardwareProtocolCANopen::TakeCommand(AxisModuleCanOpen& drive, AxisModule::ControlMode mode, float commanded)
{
    if (mode != AxisModule::Position) {
        if (!std::isnan(commanded))
            drive.m_TargetPosition = static_cast<double>(commanded);
        return true;
    }
    if (drive.m_ReportsStale.load()) {
        const std::uint32_t reports = drive.m_PositionReports.load();
        if (reports == drive.m_StaleReports.load())
            return true;
        // Not from one report alone where every SYNC brings one: the next
        // one tells whether it was a glitch. (In SDO mode a position comes
        // only when asked.)
        const double seen = drive.m_StaleSeen.load();
        const double reported = drive.m_PositionActual.load();
        if (m_UsePDOs.load() &&
            (std::isnan(seen) || std::fabs(reported - seen) > StartHold::Tolerance(reported, drive.m_GearScale))) {
            drive.m_StaleSeen.store(reported);
            drive.m_StaleReports.store(reports);
            return true;
        }
        drive.m_ReportsStale.store(false);
        // Heard again and still enabled: it starts where it reported it
        // stands, as one enabled there, without a complaint, as the robot
        // master takes its stale command there (its reset after the idle
        // mode). One switched off starts there when it is enabled.
        if (drive.ReportsEnabled()) {
            const double actual = drive.m_PositionActual.load();
            drive.m_TargetPosition = actual;
            drive.m_StartHold.Arm(actual, drive.m_GearScale, true);
        }
    }
    StartHold::Result result = StartHold::Result::Free;
    const double target = drive.m_StartHold.Filter(static_cast<double>(commanded), result);
    // A NaN commands no move: the last target stays.
    if (!std::isnan(target))
        drive.m_TargetPosition = target;
    if (result == StartHold::Result::FirstRefusal)
        Log::instance()->addInternal(LogLevel::ERROR,
                                     "CANopen: Joint %s stands at %.4f since it was enabled; commanded %.4f, no drive "
                                     "takes a set-point until the command starts there",
                                     drive.m_CanId.ToString().c_str(), target, static_cast<double>(commanded));
    return result == StartHold::Result::Free || std::isnan(commanded);
}

void HardwareProtocolCANopen::SendSetPoint(const std::shared_ptr<AxisModuleCanOpen>& drive, unsigned index,
                                           unsigned robotAxes, const DataTypes::RobotState& state)
{
    const bool pdo = m_UsePDOs.load();
    // Drive counts = joint x gear scale + gear zero, rounded once.
    const std::int32_t counts = HardwareProtocolCANopenPDO::Increments(
        std::fma(drive->m_TargetPosition, drive->m_GearScale, drive->m_GearZero));
    switch (drive->m_TargetProfile.load()) {
    case AxisModuleCanOpen::Position: SendPositionSetPoint(drive, counts); break;
    case AxisModuleCanOpen::IPO: SendIpoSetPoint(drive, counts); break;
    case AxisModuleCanOpen::CSP:
        if (pdo)
            m_PDO.SendPosPDO(drive, counts);
        else
            m_SDO.SendSDO(drive->m_CanId, 0x607A, 0, 4, static_cast<std::uint32_t>(counts));
        break;
    case AxisModuleCanOpen::Velocity:
    case AxisModuleCanOpen::CSV: {
        // External axis e takes E1..E3; velocities go in joint units.
        const int e = static_cast<int>(index) - static_cast<int>(robotAxes);
        double v = 0;
        if (e >= 0 && e < 3) {
            const auto slot = static_cast<std::size_t>(6 + e);
            v = drive->SetTargetVelocity(static_cast<double>(state.setpointJointVel[slot]),
                                         static_cast<double>(state.velocityOverride));
        } else {
            drive->m_TargetVelocity = 0;
        }
        if (pdo)
            m_PDO.SendVelPDO(drive, v);
        else
            m_SDO.SendSDO(drive->m_CanId, 0x60FF, 0, 4,
                          static_cast<std::uint32_t>(HardwareProtocolCANopenPDO::Increments(v)));
        break;
    }
    default: break; // none, homing: no set-point
    }
}

void HardwareProtocolCANopen::SendPositionSetPoint(const std::shared_ptr<AxisModuleCanOpen>& drive, std::int32_t counts)
{
    // Profile position takes a set-point on a rising bit 4 (new set-point),
    // at least 1 ms after the set-point went.
    if (!m_UsePDOs.load()) {
        WriteControlWord(*drive, drive->m_ControlWord.load() & ~0x110u);
        m_SDO.SendSDO(drive->m_CanId, 0x607A, 0, 4, static_cast<std::uint32_t>(counts));
        Wait(1ms);
        WriteControlWord(*drive, drive->m_ControlWord.load() | 0x10u);
        return;
    }
    // PDO mode waits for nothing: bit 4 rises in the first tick at least
    // 1 ms later, so a drive takes a new set-point every second tick.
    if (drive->m_RearmPending.load()) {
        if (Ticks(Now()) < drive->m_RearmAtNs.load())
            return;
        WriteControlWord(*drive, drive->m_ControlWord.load() | 0x10u);
        drive->m_RearmPending.store(false);
        return;
    }
    WriteControlWord(*drive, drive->m_ControlWord.load() & ~0x110u);
    m_SDO.SendSDO(drive->m_CanId, 0x607A, 0, 4, static_cast<std::uint32_t>(counts));
    drive->m_RearmAtNs.store(Ticks(Now() + 1ms));
    drive->m_RearmPending.store(true);
}

void HardwareProtocolCANopen::SendIpoSetPoint(const std::shared_ptr<AxisModuleCanOpen>& drive, std::int32_t counts)
{
    auto send = [&] {
        if (m_UsePDOs.load())
            m_PDO.SendPosPDO(drive, counts);
        else
            m_SDO.SendSDO(drive->m_CanId, 0x60C1, 1, 4, static_cast<std::uint32_t>(counts));
    };
    const unsigned copy = drive->m_ControlWord.load();
    if ((drive->m_StatusWord.load() & 0x1000u) && (copy & 0x110u) == 0x10u) {
        drive->m_RearmPending.store(false);
        send(); // interpolation running
        return;
    }
    // Interpolation stopped: bit 4 off now, on again in the first tick at
    // least 5 ms later (a tick never sleeps for it).
    if (!drive->m_RearmPending.load()) {
        WriteControlWord(*drive, copy & ~0x110u);
        send();
        drive->m_RearmAtNs.store(Ticks(Now() + 5ms));
        drive->m_RearmPending.store(true);
        return;
    }
    if (Ticks(Now()) < drive->m_RearmAtNs.load()) {
        send();
        return;
    }
    WriteControlWord(*drive, copy | 0x10u);
    drive->m_RearmPending.store(false);
    send();
    // SDO mode polls one drive's statusword per cycle: without a fresh one
    // the next cycle would take the running interpolation for stopped.
    if (!m_UsePDOs.load())
        m_SDO.RequestSDO(drive->m_CanId, 0x6041, 0);
}

void HardwareProtocolCANopen::SendOutputs(const std::shared_ptr<DigitalIOModuleCanOpen>& module)
{
    if (m_UsePDOs.load()) {
        if (module->m_OutputBytes.load() > 0)
            m_PDO.SendDIOPDO(module);
        return;
    }
    const std::uint64_t bits = module->m_OutputBits.load();
    const int outputs = std::clamp(module->m_OutputBytes.load(), 0, DigitalIOModuleCanOpen::MaxBytes);
    for (int k = 0; k < outputs; ++k)
        m_SDO.SendSDO(module->m_CanId, 0x6200, k + 1, 1, static_cast<std::uint8_t>(bits >> (8 * k)));
    const int inputs = std::clamp(module->m_InputBytes.load(), 0, DigitalIOModuleCanOpen::MaxBytes);
    for (int k = 0; k < inputs; ++k)
        m_SDO.RequestSDO(module->m_CanId, 0x6000, k + 1);
}

void HardwareProtocolCANopen::PollStatus()
{
    const bool sdo = !m_UsePDOs.load();
    switch (++m_RequestCycle) {
    case 20:
        if (sdo)
            RequestPosition();
        break;
    case 40:
        if (sdo)
            RequestTemperatures();
        break;
    case 60:
        if (sdo)
            RequestCurrents();
        break;
    case 80: RequestErrorsErrorCount(); break;
    case 100:
        if (sdo)
            RequestErrorsErrorRegister();
        break;
    default:
        if (m_RequestCycle > RequestCycleLength) {
            m_RequestCycle = 0;
            ReadVoltagePower();
        }
        break;
    }
}

void HardwareProtocolCANopen::GetJoints(DataTypes::RobotState* state)
{
    const std::shared_ptr<const Modules> modules = m_Modules.Get();
    // The readings of the bus reader into the plain fields, which only the
    // tick writes.
    modules->ForEachAxis([](AxisModuleCanOpen& drive) {
        drive.m_ActualPosition = drive.m_PositionActual.load();
        drive.m_Current = drive.m_CurrentActual.load();
        drive.m_SupplyVoltage = drive.m_SupplyVoltageActual.load();
        drive.m_TemperatureBoard = drive.m_TemperatureActual.load();
    });
    if (state == nullptr)
        return;
    const auto& robot = modules->m_RobotAxes;
    const auto& external = modules->m_ExternalAxes;
    for (std::size_t i = 0; i < std::min<std::size_t>(robot.size(), MaxRobotAxes); ++i)
        state->actualJointPos[i] = static_cast<float>(robot[i]->m_ActualPosition);
    for (std::size_t e = 0; e < std::min<std::size_t>(external.size(), MaxExternalAxes); ++e)
        state->actualJointPos[6 + e] = external[e]->m_ControlMode.load() == AxisModule::Velocity
            ? 0.0f
            : static_cast<float>(external[e]->m_ActualPosition);
}

void HardwareProtocolCANopen::SendSync()
{
    if (!m_Interface->IsConnected())
        return;
    std::unique_lock lock(m_Mutex, std::try_to_lock);
    if (!lock.owns_lock())
        return;
    // Counted first: the answers may arrive before the write returns.
    m_SyncCount.fetch_add(1);
    m_Interface->WriteMessage(CanId(0x80u), 0, 0, 0, 0, 0, 0, 0, 0, 0);
}

void HardwareProtocolCANopen::ForgetDriveReports()
{
    m_Modules.Get()->ForEachAxis([](AxisModuleCanOpen& drive) { drive.ForgetReports(); });
}

void HardwareProtocolCANopen::SetDigitalOutputs(const DigitalValues& outputs)
{
    const std::shared_ptr<const Modules> modules = m_Modules.Get();
    for (std::size_t m = 0; m < modules->m_DIOModules.size(); ++m) {
        std::uint64_t bits = 0;
        const std::size_t first = FirstChannel + ChannelsPerModule * m;
        for (std::size_t b = 0; b < ChannelsPerModule && first + b < DigitalChannels; ++b)
            if (outputs[first + b])
                bits |= std::uint64_t{1} << b;
        modules->m_DIOModules[m]->m_OutputBits.store(bits);
    }
}

void HardwareProtocolCANopen::GetDigitalInputs(DigitalValues& inputs) const
{
    inputs.fill(false);
    const std::shared_ptr<const Modules> modules = m_Modules.Get();
    for (std::size_t m = 0; m < modules->m_DIOModules.size(); ++m) {
        const std::uint64_t bits = modules->m_DIOModules[m]->m_InputBits.load();
        const std::size_t first = FirstChannel + ChannelsPerModule * m;
        for (std::size_t b = 0; b < InputsPerModule && first + b < DigitalChannels; ++b)
            inputs[first + b] = ((bits >> b) & 1u) != 0;
    }
}

void HardwareProtocolCANopen::DecodeTransmitPDO(const std::shared_ptr<CanOpenModule>& module, int functionCode,
                                                const CanMessage& frame)
{
    if (auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(module)) {
        if (functionCode == 0x180) {
            drive->m_PdoSync.store(m_SyncCount.load());
            drive->NmtOperational();
        }
        m_PDO.ParsePDO(drive, functionCode, frame);
    } else if (auto dio = std::dynamic_pointer_cast<DigitalIOModuleCanOpen>(module))
        m_PDO.ParseDIOPDO(dio, functionCode, frame);
}

} // namespace Zorvan::Hardware
