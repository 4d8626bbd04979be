// The QTX receive path: the input is a series of frames (identifier high
// and low byte, length, data bytes) that enter the CAN interface's receive
// path of a configured protocol, with a cycle after every few frames.

#include "FuzzBus.h"
#include "FuzzTarget.h"

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"

#include <tinyxml2.h>

#include <algorithm>
#include <memory>

using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CanMessage;
using Zorvan::Hardware::HardwareProtocolQTXCANV2;

namespace {

// Three axes (0x10 version 3, 0x20 version 2, 0x30), a base module on 1.
constexpr const char* QtxRobot = R"(<Robot>
  <BusConfiguration Protocol="QTXCANV2" CycleTimeMS="10" GapMS="0" ParameterInterfaceVersion="2" IgnoreErrors="1">
    <Joints NrOfJoints="3"/>
    <Joint0 ID="16" GearScale="100" GearZero="1000" GearPlay="0" GearPlayInc="0" CurrentScale="1" CurrentZero="0"/>
    <Joint1 ID="32" GearScale="-50.5" GearZero="0" GearPlay="0.5" GearPlayInc="0.1" CurrentScale="2" CurrentZero="-1"
            CheckReady="true" ProtocolVersion="2"/>
    <Joint2 ID="48" GearScale="10" GearZero="-20" GearPlay="0" GearPlayInc="0" CurrentScale="1" CurrentZero="0"/>
    <Base ID="1"/>
  </BusConfiguration>
  <Referencing Mandatory="true"/>
</Robot>)";

} // namespace

ZORVAN_FUZZ_ENTRY(qtx_receive)
{
    ZorvanFuzz::ResetState();
    auto bus = std::make_shared<ZorvanFuzz::FuzzBus>();
    HardwareProtocolQTXCANV2 qtx(bus, Zorvan::Hardware::QTXCANVersion::V2);
    qtx.SetWaitFunction([](std::chrono::nanoseconds, HardwareProtocolQTXCANV2::WaitKind) {});
    qtx.SetShutdownHook([](bool) {});
    tinyxml2::XMLDocument document;
    document.Parse(QtxRobot);
    qtx.ReadConfig(document);
    qtx.AddDIOModule(Zorvan::Hardware::DeviceID(0x200u), 8, 8, -1);
    bus->SetReceiveCallback([&qtx](const CanMessage& message) { return qtx.ReceiveCallback(message); });
    bus->Connect();

    DataTypes::RobotState state;
    state.velocityOverride = 100;
    std::size_t at = 0;
    for (int frame = 1; at + 3 <= size; ++frame) {
        const unsigned id = (static_cast<unsigned>(data[at]) << 8 | data[at + 1]) & 0x7FFu;
        const unsigned length = data[at + 2] % 9u;
        at += 3;
        std::uint8_t bytes[8] = {};
        const std::size_t available = std::min<std::size_t>(length, size - at);
        std::copy_n(data + at, available, bytes);
        at += available;
        bus->ConsumeReceivedMessage(CanMessage(CanId(id), length, bytes, bus->Now()));
        if (frame % 4 == 0) {
            qtx.SetJoints(state);
            qtx.GetJoints(&state);
        }
    }
    qtx.SetJoints(state);
    std::string text;
    std::string shortText;
    qtx.GetErrorShort(shortText, text);
    bus->ClearReceiveCallback();
    ZorvanFuzz::ResetState();
    return 0;
}
