// The CANopen SDO answer and emergency decoders: the input is a series of
// frames (identifier high and low byte, length, data bytes), each routed as
// the receive hook does to the answer decoder (0x580 + node) or the
// emergency decoder (0x80 + node) of a drive on node 5 (homing, so that
// statuswords are followed too) or an I/O module on node 9.

#include "FuzzBus.h"
#include "FuzzTarget.h"

#include "hardware/canopen/HardwareProtocolCANopenSDO.h"

#include <algorithm>
#include <memory>

using Zorvan::Hardware::AxisModuleCanOpen;
using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CanMessage;
using Zorvan::Hardware::CanOpenModule;
using Zorvan::Hardware::DigitalIOModuleCanOpen;

ZORVAN_FUZZ_ENTRY(canopen_answers)
{
    auto bus = std::make_shared<ZorvanFuzz::FuzzBus>();
    bus->Connect();
    Zorvan::Hardware::HardwareProtocolCANopenSDO sdo(bus, (size % 2) == 1);
    auto drive = std::make_shared<AxisModuleCanOpen>(CanId(5u));
    drive->m_TargetProfile.store(AxisModuleCanOpen::Homing);
    drive->m_HomingStatusBits.store(0xFFFF);
    drive->SetGear(1000, 500);
    auto io = std::make_shared<DigitalIOModuleCanOpen>(CanId(9u));

    std::size_t at = 0;
    while (at + 3 <= size) {
        const unsigned id = (static_cast<unsigned>(data[at]) << 8 | data[at + 1]) & 0x7FFu;
        const unsigned length = data[at + 2] % 9u;
        at += 3;
        std::uint8_t bytes[8] = {};
        const std::size_t available = std::min<std::size_t>(length, size - at);
        std::copy_n(data + at, available, bytes);
        at += available;
        const CanMessage frame(CanId(id), length, bytes, bus->Now());
        const unsigned node = id & 0x7Fu;
        std::shared_ptr<CanOpenModule> module;
        if (node == 5)
            module = drive;
        else if (node == 9)
            module = io;
        else
            continue;
        if (id - node == 0x580)
            sdo.ParseSDOAnswer(module, frame);
        else if (id - node == 0x80)
            sdo.ParseEmergency(module, frame);
    }
    return 0;
}
