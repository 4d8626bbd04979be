// Referencing by the drives' own homing (CiA 402 mode 6): starting a
// homing run, setting the current position as zero, forgetting the
// references, and the per-cycle bookkeeping of the referenced flags.

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include "core/Log.h"

namespace Zorvan::Hardware {

using Logging::LogLevel;
using namespace std::chrono_literals;

namespace {

constexpr int SetToZeroMethod = 35; // the current position is the home position

} // namespace

void HardwareProtocolCANopen::InitJointForHoming(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    const int method = drive->m_HomingMethod.load();
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: initializing Homing mode for CANid %s, method %d",
                                 drive->m_CanId.ToString().c_str(), method);
    drive->m_TargetProfile.store(method == SetToZeroMethod ? AxisModuleCanOpen::HomingSetToZero
                                                           : AxisModuleCanOpen::Homing);
    drive->m_HomingStatusBits.store(0xFFFF);
    auto write = [&](int index, int subIndex, std::uint32_t value) {
        m_SDO.SendSDO(drive->m_CanId, index, subIndex, value);
        Wait(5ms);
    };
    const bool extended = drive->HasExtendedFirmware();
    if (!extended)
        write(0x3243, 1, 0u);
    write(0x607C, 0, static_cast<std::uint32_t>(drive->m_HomeOffset.load()));
    write(0x607D, 1, static_cast<std::uint32_t>(drive->m_MinPositionLimit.load()));
    write(0x607D, 2, static_cast<std::uint32_t>(drive->m_MaxPositionLimit.load()));
    if (method != SetToZeroMethod && !extended)
        write(0x3701, 0, 0xFFFFu);
    write(0x6098, 0, static_cast<std::uint32_t>(static_cast<std::uint8_t>(method)));
    WriteModeOfOperation(drive, 6);
    Wait(5ms);
}

void HardwareProtocolCANopen::InitJointForHomingSetToZero(const std::shared_ptr<AxisModuleCanOpen>& drive)
{
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: initializing Homing mode (set-to-zero) for CANid %s",
                                 drive->m_CanId.ToString().c_str());
    drive->m_TargetProfile.store(AxisModuleCanOpen::HomingSetToZero);
    drive->m_HomingStatusBits.store(0xFFFF);
    auto write = [&](int index, int subIndex, std::uint32_t value) {
        m_SDO.SendSDO(drive->m_CanId, index, subIndex, value);
        Wait(5ms);
    };
    write(0x607C, 0, 0u);
    const std::int64_t low = drive->m_MinPositionLimit.load();
    const std::int64_t high = drive->m_MaxPositionLimit.load();
    const std::int64_t offset = drive->m_HomeOffset.load();
    if (low != 0 && high != 0) {
        write(0x607D, 1, static_cast<std::uint32_t>(low + offset));
        write(0x607D, 2, static_cast<std::uint32_t>(offset + high));
    } else {
        write(0x607D, 1, 0u);
        write(0x607D, 2, 0u);
    }
    write(0x6098, 0, static_cast<std::uint32_t>(SetToZeroMethod));
    WriteModeOfOperation(drive, 6);
    Wait(5ms);
}

bool HardwareProtocolCANopen::ReferenceSingleJoint(std::shared_ptr<AxisModule> axis)
{
    auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(axis);
    if (!drive) {
        Log::instance()->addInternal(LogLevel::ERROR, "Could not reference axis: wrong module type");
        return false;
    }
    drive->m_Referenced.store(false);
    drive->m_Referencing.store(true);
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: Starting to reference joint with and ID %s",
                                 drive->m_CanId.ToString().c_str());
    std::lock_guard lock(m_Mutex);
    SetControlWord(drive, switched_on);
    Wait(5ms);
    drive->m_HomingState.store(3);
    InitJointForHoming(drive);
    SetControlWord(drive, operation_enabled);
    Wait(500ms);
    SendControlWord(drive, 0x1F); // homing operation start
    return true;
}

void HardwareProtocolCANopen::SetToZeroPos(std::shared_ptr<AxisModule> axis)
{
    auto drive = std::dynamic_pointer_cast<AxisModuleCanOpen>(axis);
    if (!drive)
        return;
    drive->m_Referenced.store(true);
    Log::instance()->addInternal(LogLevel::INFO, "CANopen: Setting joint with ID %s to zero ",
                                 drive->m_CanId.ToString().c_str());
    std::lock_guard lock(m_Mutex);
    SetControlWord(drive, switched_on);
    Wait(5ms);
    InitJointForHomingSetToZero(drive);
    SendControlWord(drive, 0x17); // homing start, operation not enabled
    drive->m_Referenced.store(true);
    drive->m_HomingState.store(3);
    CheckHomingFinished();
}

void HardwareProtocolCANopen::ReferenceReset()
{
    ForEachDrive([](const std::shared_ptr<AxisModuleCanOpen>& drive) {
        drive->m_Referenced.store(false);
        drive->m_Referencing.store(false);
        drive->m_HomingState.store(2);
    });
    m_AllReferencedFlag.store(false);
}

void HardwareProtocolCANopen::CheckHomingFinished()
{
    const auto modules = m_Modules.Get();
    bool all = true;
    for (const auto* list : {&modules->m_RobotAxes, &modules->m_ExternalAxes})
        for (const auto& axis : *list) {
            if (!axis->m_Referenced.load())
                all = false;
            else if (axis->m_Referencing.load())
                axis->m_Referencing.store(false);
        }
    if (m_AllReferencedFlag.exchange(all) != all)
        Log::addInfo(all ? "CANopen: robot is referenced now" : "CANopen: robot is NOT referenced");
}

} // namespace Zorvan::Hardware
