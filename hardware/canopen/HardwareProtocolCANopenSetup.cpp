// Operating-mode and PDO set-up of the drives and I/O modules: the state
// each drive is left in, the mode objects of each profile, the PDO
// mappings the cycle and the PDO decoder expect (once per module).

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include "core/Log.h"

#include <algorithm>

namespace Zorvan::Hardware {

using Logging::LogLevel;
using namespace std::chrono_literals;

namespace {

std::uint32_t Node(const CanModule& module) { return static_cast<std::uint32_t>(module.m_CanId.GetValue()); }

} // namespace

void HardwareProtocolCANopen::InitProfileMotors(bool keepEnabled)
{
    std::lock_guard lock(m_Mutex);
    ForEachDrive([&](const std::shared_ptr<AxisModuleCanOpen>& drive) { InitProfile(drive, keepEnabled); });
    RequestActualProfiles();
}

void HardwareProtocolCANopen::InitProfile(const std::shared_ptr<AxisModuleCanOpen>& drive, bool keepEnabled)
{
    if (drive->m_CanId.GetValue() <= 0)
        return;
    // A drive that restarted, or missed its start-up, gets its whole
    // configuration first, and is enabled again only by an enable after its
    // set-up.
    const bool restarted = drive->m_Restarted.load() || drive->m_StartUpMissed.load();
    if (restarted)
        RestoreConfiguration(*drive);
    // A stopped node takes nothing but NMT commands: pre-operational, it
    // takes its walk and mode objects (a mode it left, as after a homing,
    // would stay), and is started below.
    if (drive->m_NMTState.load() == 4)
        SendNMT(drive->m_CanId, ENTER_PREOPERATIONAL);
    // Enabled means the enable-operation bits: switched_on (7) is not.
    const bool wasEnabled = (drive->m_ControlWord.load() & 0x0Fu) == 0x0Fu;
    const bool extended = drive->HasExtendedFirmware();
    if (!extended) {
        const auto actual = drive->m_ActualProfile.load();
        if (actual == AxisModuleCanOpen::Homing || actual == AxisModuleCanOpen::HomingSetToZero)
            SendControlWord(drive, drive->m_ControlWord.load() & ~0x08u);
    }
    // The transition starts from the state the drive reports now: the
    // controlword above (or a homing run before) has moved it since the
    // state it last reported.
    const bool answers = RefreshStatusWord(drive);
    // A silent one is not kept enabled: it would follow from a stale
    // position (StartFromActual). One that answers here is heard again,
    // whatever the watchdog last said (a drive not yet heard since the
    // connect counts as silent).
    const bool keep = !restarted && (answers || !drive->IsSilent()) && (wasEnabled || keepEnabled);
    if (extended)
        SetControlWord(drive, keep ? switched_on : ready_to_switch_on);
    else
        SetControlWord(drive, keep ? operation_enabled : ready_to_switch_on);
    Wait(10ms);
    drive->m_HomingState.store(0);
    const bool mapped = drive->m_PDOSetUp.load();
    if (drive->m_ControlMode.load() == AxisModule::Velocity) {
        InitJointForProfileVelocityMode(drive);
    } else {
        switch (m_Profile) {
        case AxisModuleCanOpen::Position: InitJointForProfilePositionMode(drive); break;
        case AxisModuleCanOpen::IPO: InitJointForInterpolatedPositionMode(drive); break;
        case AxisModuleCanOpen::CSP: InitJointForCyclicSynchronousPosition(drive); break;
        case AxisModuleCanOpen::Velocity: InitJointForProfileVelocityMode(drive); break;
        case AxisModuleCanOpen::CSV: InitJointForCyclicSynchronousVelocity(drive); break;
        case AxisModuleCanOpen::Homing: InitJointForHoming(drive); break;
        case AxisModuleCanOpen::HomingSetToZero: InitJointForHomingSetToZero(drive); break;
        default: break;
        }
    }
    // A drive that last said it is not operational is started again, unless
    // its PDO set-up has just done so; the set-up ends what held it back.
    const int nmt = drive->m_NMTState.load();
    const bool started = !mapped && drive->m_PDOSetUp.load();
    const bool start = nmt >= 0 && nmt != 5 && !started;
    if (start)
        SendNMT(drive->m_CanId, ENTER_OPERATIONAL);
    drive->m_Restarted.store(false);
    if (!started && !start) {
        drive->m_NmtHold.store(-1);
        return;
    }
    // The bus reader may not have read yet what the drive sent before it
    // took the start: a heartbeat still saying pre-operational would hold
    // it again. Such heartbeats hold nothing until the drive answers a
    // request sent after the start; its answer comes after them.
    drive->m_NmtHold.store(AxisModuleCanOpen::NmtStarting);
    m_SDO.RequestSDO(drive->m_CanId, 0x1017, 0);
}

void HardwareProtocolCANopen::WriteModeOfOperation(const std::shared_ptr<AxisModuleCanOpen>& drive, std::uint8_t mode)
{
    // What the drive must then report; a refusal (abort) or another report
    // holds it back.
    // Until the drive confirms the write, a report of the mode it had is
    // no refusal: the ask has not reached it yet.
    drive->m_ModeConfirmed.store(false);
    drive->m_ModeReportsBefore.store(0);
    drive->m_ModeAsked.store(mode);
    drive->m_ModeRefused.store(false);
    m_SDO.SendSDO(drive->m_CanId, 0x6060, 0, mode);
}

bool HardwareProtocolCANopen::AwaitAnswer(const std::shared_ptr<AxisModuleCanOpen>& drive, int index,
                                          const std::atomic<std::uint32_t>& answers)
{
    const std::uint32_t before = answers.load();
    m_SDO.RequestSDO(drive->m_CanId, index, 0);
    for (std::chrono::milliseconds waited{0}; answers.load() == before; waited += 1ms) {
        if (waited >= StatusWordWait)
            return false;
        Wait(1ms);
    }
    return true;
}

bool HardwareProtocolCANopen::RefreshStatusWord(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    if (!AwaitAnswer(drive, 0x6041, drive->m_StatusWordAnswers))
        return false;
    // The report is newer than any state a sequence asked for before it.
    drive->m_RequestedState.store(-1);
    return true;
}

bool HardwareProtocolCANopen::RefreshPosition(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    return AwaitAnswer(drive, 0x6064, drive->m_PositionAnswers);
}

unsigned HardwareProtocolCANopen::InitTPDOs(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    const std::uint32_t node = Node(*drive);
    const bool closedLoop = (drive->m_MotorDriveSubmode.load() & 1u) != 0;
    struct Pdo {
        std::uint32_t cobId;
        std::uint32_t type;
        std::uint32_t map[4];
        int count;
    };
    const Pdo pdos[3] = {
        {0x180 + node, 1, {0x60410010, 0x60640020, 0x10010008, 0x60610008}, 4},
        {0x280 + node, 20, {0x40140120, 0x40140320}, 2},
        {0x380 + node, 20, {closedLoop ? 0x20390120u : 0x20390320u, closedLoop ? 0x20390220u : 0x20390420u}, 2},
    };
    unsigned writes = 0;
    for (int p = 0; p < 3; ++p) {
        const Pdo& pdo = pdos[p];
        writes += 5 + static_cast<unsigned>(pdo.count);
        const int comm = 0x1800 + p;
        const int mapping = 0x1A00 + p;
        m_SDO.SendSDO(drive->m_CanId, comm, 1, 0x80000000u + pdo.cobId);
        m_SDO.SendSDO(drive->m_CanId, comm, 2, pdo.type);
        m_SDO.SendSDO(drive->m_CanId, mapping, 0, 0u);
        Wait(5ms);
        for (int i = 0; i < pdo.count; ++i)
            m_SDO.SendSDO(drive->m_CanId, mapping, i + 1, pdo.map[i]);
        Wait(5ms);
        m_SDO.SendSDO(drive->m_CanId, mapping, 0, static_cast<std::uint32_t>(pdo.count));
        m_SDO.SendSDO(drive->m_CanId, comm, 1, pdo.cobId);
    }
    return writes;
}

bool HardwareProtocolCANopen::AwaitConfirmations(const CanOpenModule& module, std::uint32_t before, unsigned writes)
{
    for (std::chrono::milliseconds waited{0}; module.m_DownloadsConfirmed.load() - before < writes; waited += 1ms) {
        if (waited >= StatusWordWait)
            return false;
        Wait(1ms);
    }
    return true;
}

void HardwareProtocolCANopen::ConfirmPdoSetUp(CanOpenModule& module, const char* kind, std::uint32_t before,
                                              unsigned writes)
{
    // Marked set up only when the node took every write: one that missed
    // them (silent then, or refusing) is set up again at the next reset.
    if (AwaitConfirmations(module, before, writes)) {
        module.m_PDOSetUp.store(true);
        return;
    }
    Log::instance()->addInternal(LogLevel::ERROR,
                                 "CANopen: PDOs of %s %s not confirmed (%u of %u writes): set up again at the next "
                                 "reset",
                                 kind, module.m_CanId.ToString().c_str(),
                                 static_cast<unsigned>(module.m_DownloadsConfirmed.load() - before), writes);
}

void HardwareProtocolCANopen::SetUpDrivePdos(const std::shared_ptr<AxisModuleCanOpen>& drive, const ReceivePdo& receive)
{
    const std::uint32_t node = Node(*drive);
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: Initializing PDOs for joint %s",
                                 drive->m_CanId.ToString().c_str());
    const std::uint32_t before = drive->m_DownloadsConfirmed.load();
    SendNMT(drive->m_CanId, ENTER_PREOPERATIONAL);
    Wait(20ms);
    unsigned writes = InitTPDOs(drive);
    if (receive.used) {
        writes += 6;
        m_SDO.SendSDO(drive->m_CanId, 0x1400, 1, 0x80000200u + node);
        m_SDO.SendSDO(drive->m_CanId, 0x1400, 2, receive.type);
        m_SDO.SendSDO(drive->m_CanId, 0x1600, 0, 0u);
        Wait(5ms);
        m_SDO.SendSDO(drive->m_CanId, 0x1600, 1, receive.mapping);
        Wait(5ms);
        m_SDO.SendSDO(drive->m_CanId, 0x1600, 0, 1u);
        m_SDO.SendSDO(drive->m_CanId, 0x1400, 1, 0x200u + node);
        Wait(receive.pause);
    }
    SendNMT(drive->m_CanId, ENTER_OPERATIONAL);
    ConfirmPdoSetUp(*drive, "joint", before, writes);
}

void HardwareProtocolCANopen::InitJointForProfilePositionMode(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    SetUpMode(drive, "Profile Position", {}, AxisModuleCanOpen::Position, [&] {
        WriteModeOfOperation(drive, 1);
        m_SDO.SendSDO(drive->m_CanId, 0x6082, 0, 4, 0u);
    });
}

void HardwareProtocolCANopen::InitJointForInterpolatedPositionMode(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    SetUpMode(drive, "IPO", {true, 1, 0x60C10120, 100ms}, AxisModuleCanOpen::IPO, [&] {
        m_SDO.SendSDO(drive->m_CanId, 0x60C2, 1, static_cast<std::uint32_t>(m_CycleTimeMS.load()));
        m_SDO.SendSDO(drive->m_CanId, 0x60C2, 2, static_cast<std::uint32_t>(-3));
        Wait(5ms);
        m_SDO.SendSDO(drive->m_CanId, 0x60C4, 6, 1u);
        Wait(5ms);
        WriteModeOfOperation(drive, 7);
    });
}

void HardwareProtocolCANopen::InitJointForCyclicSynchronousPosition(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    SetUpMode(drive, "CSP", {true, 0, 0x607A0020, 10ms}, AxisModuleCanOpen::CSP, [&] {
        WriteModeOfOperation(drive, 8);
        Wait(5ms);
        m_SDO.SendSDO(drive->m_CanId, 0x60C2, 1, static_cast<std::uint32_t>(m_CycleTimeMS.load()));
        Wait(5ms);
        m_SDO.SendSDO(drive->m_CanId, 0x60C2, 2, static_cast<std::uint32_t>(-3));
        Wait(5ms);
    });
}

void HardwareProtocolCANopen::InitJointForProfileVelocityMode(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    SetUpMode(drive, "Profile Velocity", {true, 1, 0x60FF0020, 10ms}, AxisModuleCanOpen::Velocity, [&] {
        m_SDO.SendSDO(drive->m_CanId, 0x60A9, 0, 0x00410300u);
        m_SDO.SendSDO(drive->m_CanId, 0x60FF, 0, 0u);
        WriteModeOfOperation(drive, 3);
    });
}

void HardwareProtocolCANopen::InitJointForCyclicSynchronousVelocity(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    SetUpMode(drive, "CSV", {true, 1, 0x60FF0020, 10ms}, AxisModuleCanOpen::CSV, [&] {
        m_SDO.SendSDO(drive->m_CanId, 0x60A9, 0, 0x00410300u);
        m_SDO.SendSDO(drive->m_CanId, 0x60FF, 0, 0u);
        WriteModeOfOperation(drive, 9);
        m_SDO.SendSDO(drive->m_CanId, 0x60C2, 1, static_cast<std::uint32_t>(m_CycleTimeMS.load()));
        m_SDO.SendSDO(drive->m_CanId, 0x60C2, 2, static_cast<std::uint32_t>(-3));
    });
}

void HardwareProtocolCANopen::SetUpMode(const std::shared_ptr<AxisModuleCanOpen>& drive, const char* mode,
                                        const ReceivePdo& receive, AxisModuleCanOpen::CANopenProfile profile,
                                        const std::function<void()>& modeObjects)
{
    Log::instance()->addInternal(LogLevel::INFO,
                                 "CANopen: initializing %s mode for CANid %s, protocol cycle time %d ms", mode,
                                 drive->m_CanId.ToString().c_str(), m_CycleTimeMS.load());
    if (m_UsePDOs.load() && !drive->m_PDOSetUp.load())
        SetUpDrivePdos(drive, receive);
    if (!drive->HasExtendedFirmware()) {
        // The homing set-up overwrites these; every other mode restores them.
        m_SDO.SendSDO(drive->m_CanId, 0x3701, 0,
                      static_cast<std::uint32_t>(
                          static_cast<std::uint16_t>(drive->m_LimitSwitchErrorOptionCode.load())));
        Wait(5ms);
        m_SDO.SendSDO(drive->m_CanId, 0x3243, 1, static_cast<std::uint32_t>(drive->m_HomingCaptureMode.load()));
        Wait(5ms);
    }
    modeObjects();
    drive->m_TargetProfile.store(profile);
}

void HardwareProtocolCANopen::InitProfileIO()
{
    std::lock_guard lock(m_Mutex);
    for (const auto& module : m_Modules.Get()->m_DIOModules)
        if (module->m_CanId.GetValue() > 0)
            InitDigitalIO(module);
}

void HardwareProtocolCANopen::InitDigitalIO(const std::shared_ptr<DigitalIOModuleCanOpen>& module)
{
    m_SDO.RequestSDO(module->m_CanId, 0x6000, 0);
    Wait(5ms);
    m_SDO.RequestSDO(module->m_CanId, 0x6200, 0);
    Wait(5ms);
    if (!m_UsePDOs.load() || module->m_PDOSetUp.load())
        return;
    const std::uint32_t node = Node(*module);
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: Initializing PDOs for IO module %s",
                                 module->m_CanId.ToString().c_str());
    const std::uint32_t before = module->m_DownloadsConfirmed.load();
    unsigned writes = 0;
    SendNMT(module->m_CanId, ENTER_PREOPERATIONAL);
    Wait(100ms);
    // One 8-bit entry per byte: outputs by RPDO1, inputs by TPDO1.
    auto map = [&](int comm, std::uint32_t cobId, std::uint32_t type, std::uint32_t object, int bytes) {
        writes += 5 + static_cast<unsigned>(std::max(bytes, 0));
        m_SDO.SendSDO(module->m_CanId, comm, 1, 0x80000000u + cobId);
        m_SDO.SendSDO(module->m_CanId, comm, 2, type);
        m_SDO.SendSDO(module->m_CanId, comm + 0x200, 0, 0u);
        Wait(2ms);
        for (int j = 1; j <= bytes; ++j)
            m_SDO.SendSDO(module->m_CanId, comm + 0x200, j, object + 8u + (static_cast<std::uint32_t>(j) << 8));
        Wait(2ms);
        m_SDO.SendSDO(module->m_CanId, comm + 0x200, 0, static_cast<std::uint32_t>(bytes));
        m_SDO.SendSDO(module->m_CanId, comm, 1, cobId);
    };
    map(0x1400, 0x200u + node, 0, 0x62000000u, module->m_OutputBytes.load());
    map(0x1800, 0x180u + node, 1, 0x60000000u, module->m_InputBytes.load());
    Wait(100ms);
    SendNMT(module->m_CanId, ENTER_OPERATIONAL);
    Wait(100ms);
    ConfirmPdoSetUp(*module, "IO module", before, writes);
}

} // namespace Zorvan::Hardware
