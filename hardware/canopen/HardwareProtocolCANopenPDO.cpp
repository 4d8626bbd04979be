/*
 * Turns set-points and output bits into CAN frames for drives and I/O modules, and decodes the
 * frames they send back into their module records. Outgoing positions and velocities are first
 * checked against the drive's target profile, then share one path that converts the value to
 * counts and writes four bytes. Incoming frames are filtered by function code and length before
 * anything is stored, so a rejected frame leaves the record as it was. Status words, mode reports
 * and follow-up error requests go on to the SDO client.
 */
#include "hardware/canopen/HardwareProtocolCANopenPDO.h"

#include <algorithm>
#include <cmath>

namespace Zorvan::Hardware {

namespace {

// Reads at to at + 3, so the caller checks the length first. The bytes are joined unsigned and
// cast last: FE FF FF FF gives 0xFFFFFFFE, which is -2.
std::int32_t S32At(const CanMessage& frame, unsigned at)
{
    return static_cast<std::int32_t>(
        static_cast<std::uint32_t>(frame[at]) | static_cast<std::uint32_t>(frame[at + 1]) << 8 |
        static_cast<std::uint32_t>(frame[at + 2]) << 16 | static_cast<std::uint32_t>(frame[at + 3]) << 24);
}

CanId ReceivePdoId(const CanOpenModule& module) { return CanId(0x200u + module.m_CanId.GetValue()); }

} // namespace

HardwareProtocolCANopenPDO::HardwareProtocolCANopenPDO(CANInterface& interface, HardwareProtocolCANopenSDO& sdo,
                                                       bool debug)
    : m_Interface(interface), m_SDO(sdo), m_Debug(debug)
{
}

std::int32_t HardwareProtocolCANopenPDO::Increments(double value)
{
    // Tested before the clamp, because NaN compares false with both limits and would pass through
    // std::clamp into the cast.
    if (std::isnan(value))
        return 0;
    return static_cast<std::int32_t>(std::clamp(value, -2147483648.0, 2147483647.0));
}

void HardwareProtocolCANopenPDO::SendSetPoint(const AxisModuleCanOpen& drive, double value)
{
    // Unsigned, so the shifts below work on the plain bit pattern: -2 goes out as FE FF FF FF. The
    // four trailing zeros lie beyond the length of 4.
    const auto counts = static_cast<std::uint32_t>(Increments(value));
    m_Interface.WriteMessage(ReceivePdoId(drive), 4, static_cast<std::uint8_t>(counts),
                             static_cast<std::uint8_t>(counts >> 8), static_cast<std::uint8_t>(counts >> 16),
                             static_cast<std::uint8_t>(counts >> 24), 0, 0, 0, 0);
}

void HardwareProtocolCANopenPDO::SendPosPDO(const std::shared_ptr<const AxisModuleCanOpen>& drive, double value)
{
    // Loaded once, so both comparisons judge the same profile even if it changes meanwhile.
    const auto profile = drive->m_TargetProfile.load();
    if (profile == AxisModuleCanOpen::IPO || profile == AxisModuleCanOpen::CSP)
        SendSetPoint(*drive, value);
}

void HardwareProtocolCANopenPDO::SendVelPDO(const std::shared_ptr<const AxisModuleCanOpen>& drive, double value)
{
    if (drive->m_TargetProfile.load() == AxisModuleCanOpen::Velocity)
        SendSetPoint(*drive, value);
}

void HardwareProtocolCANopenPDO::SendDIOPDO(const std::shared_ptr<const DigitalIOModuleCanOpen>& module)
{
    const int bytes = std::clamp(module->m_OutputBytes.load(), 0, DigitalIOModuleCanOpen::MaxBytes);
    const std::uint64_t bits = module->m_OutputBits.load();
    std::uint8_t data[8] = {};
    // Lowest bits first: with two bytes, 0x0102 is sent as 02 01.
    for (int k = 0; k < bytes; ++k)
        data[k] = static_cast<std::uint8_t>(bits >> (8 * k));
    m_Interface.WriteMessage(ReceivePdoId(*module), static_cast<unsigned>(bytes), data);
}

void HardwareProtocolCANopenPDO::ParsePDO(const std::shared_ptr<AxisModuleCanOpen>& drive, int functionCode,
                                          const CanMessage& frame)
{
    // No keyword selects CSV; its PDOs are not mapped by this system.
    if (drive->m_TargetProfile.load() == AxisModuleCanOpen::CSV)
        return;
    // Checked before the length, so a short frame of another function code, such as 0x480, is
    // ignored without a line.
    if (functionCode != 0x180 && functionCode != 0x280 && functionCode != 0x380)
        return;
    // Missing bytes would read as zeros (a position of -zero/scale, a dead
    // supply): such frames are dropped.
    if (frame.GetLength() < 8) {
        m_SDO.BusLines().ShortFrame(drive->m_CanId, frame, "TPDO", m_Interface.Now());
        return;
    }
    switch (functionCode) {
    case 0x180: {
        // A fresh TPDO1 shows the drive is there, as any SDO answer does.
        ClearErrorBits(*drive, JointErrorCode::BusDead | JointErrorCode::ModuleDead);
        const std::uint8_t reg = frame[6];
        drive->m_ErrorRegister.store(reg);
        drive->m_PositionActual.store(drive->CountsToPosition(S32At(frame, 2)));
        // Position and error register are already stored when the status word is evaluated.
        m_SDO.ParseStatusWord(drive, static_cast<long>(frame[0] | frame[1] << 8));
        // Only asks for the newest error entry; the answer arrives later through ParseSDOAnswer.
        // The request repeats with each TPDO1 while the register is non-zero.
        if (reg != 0)
            m_SDO.RequestSDO(drive->m_CanId, 0x1003, 1);
        drive->m_ActualProfile.store(AxisModuleCanOpen::ProfileFromMode(frame[7]));
        m_SDO.ReportMode(*drive, frame[7]);
        // Counted last: the cycle then reads this frame's state with it.
        drive->m_PositionReports.fetch_add(1);
        break;
    }
    case 0x280:
        drive->m_SupplyVoltageActual.store(static_cast<float>(S32At(frame, 0)) * 0.001f);
        drive->m_TemperatureActual.store(static_cast<float>(S32At(frame, 4)) * 0.1f);
        break;
    case 0x380:
        drive->StoreCurrentComponents(static_cast<float>(S32At(frame, 0)) / 1000.0f,
                                      static_cast<float>(S32At(frame, 4)) / 1000.0f);
        break;
    default: break;
    }
}

void HardwareProtocolCANopenPDO::ParseDIOPDO(const std::shared_ptr<DigitalIOModuleCanOpen>& module, int functionCode,
                                             const CanMessage& frame)
{
    if (functionCode != 0x180)
        return;
    const int bytes = std::clamp(module->m_InputBytes.load(), 0, DigitalIOModuleCanOpen::MaxBytes);
    // With zero input bytes a frame of any length passes and the input bits become 0.
    if (frame.GetLength() < static_cast<unsigned>(bytes)) {
        m_SDO.BusLines().ShortFrame(module->m_CanId, frame, "TPDO", m_Interface.Now());
        return;
    }
    std::uint64_t bits = 0;
    for (int j = 0; j < bytes; ++j)
        bits |= std::uint64_t{frame[static_cast<unsigned>(j)]} << (8 * j);
    module->m_InputBits.store(bits);
    module->m_ErrorCode.store(JointErrorCode::NoError);
}

} // namespace Zorvan::Hardware
