// The CANopen receive path: the input is a series of frames (identifier
// high and low byte, length, data bytes) that enter the CAN interface's
// receive path with six drives (nodes 5 to 10), an external axis (node 40)
// and two I/O modules (nodes 20 and 21) registered. The first byte chooses
// PDO or SDO mode and whether alien frames are allowed. Identifier 0x7FE
// runs a cycle (set-points, SYNC, error reporting) between the frames.

#include "FuzzBus.h"
#include "FuzzTarget.h"

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include <tinyxml2.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

using Zorvan::Hardware::CanId;
using Zorvan::Hardware::CanMessage;

namespace {

constexpr const char* CanOpenRobot = R"(<Robot>
  <BusConfiguration CycleTimeMS="20" GapMS="0" SyncGapMS="0" UsePDOs="%s" AllowAlienMessages="%s">
    <Joints NrOfJoints="6"/>
    <Joint0 ID="5" GearScale="1000" GearZero="500"/>
    <Joint1 ID="6" GearScale="-1000" GearZero="0"/>
    <Joint2 ID="7" GearScale="1e-3" GearZero="0"/>
    <Joint3 ID="8" GearScale="1000" GearZero="0"/>
    <Joint4 ID="9" GearScale="1000" GearZero="0"/>
    <Joint5 ID="10" GearScale="1000" GearZero="0"/>
  </BusConfiguration>
  <Referencing Mandatory="true"/>
</Robot>)";

} // namespace

ZORVAN_FUZZ_ENTRY(canopen_receive)
{
    if (size < 1)
        return 0;
    ZorvanFuzz::ResetState();
    auto bus = std::make_shared<ZorvanFuzz::FuzzBus>();
    Zorvan::Hardware::HardwareProtocolCANopen protocol(bus, Zorvan::Hardware::AxisModuleCanOpen::CSP);
    char text[1024];
    std::snprintf(text, sizeof text, CanOpenRobot, data[0] & 1 ? "true" : "false", data[0] & 2 ? "true" : "false");
    tinyxml2::XMLDocument document;
    document.Parse(text);
    protocol.ReadConfig(document);
    Zorvan::Hardware::ExternalAxis axis;
    axis.m_CanId = 40;
    axis.m_GearScale = 10;
    protocol.AddExternalJoint(axis, -1);
    protocol.AddDIOModule(CanId(20u), 16, 8, -1);
    protocol.AddDIOModule(CanId(21u), 64, 64, -1);
    bus->Connect();

    std::size_t at = 1;
    while (at + 3 <= size) {
        const unsigned id = (static_cast<unsigned>(data[at]) << 8 | data[at + 1]) & 0x7FFu;
        const unsigned length = data[at + 2] % 9u;
        at += 3;
        std::uint8_t bytes[8] = {};
        const std::size_t available = std::min<std::size_t>(length, size - at);
        std::copy_n(data + at, available, bytes);
        at += available;
        bus->ConsumeReceivedMessage(CanMessage(CanId(id), length, bytes, bus->Now()));
        if (id == 0x7FF) // a front end's look at the modules in between
            (void)protocol.IsMotorsEnabled();
        if (id == 0x7FE) { // a cycle in between
            DataTypes::RobotState state;
            protocol.SetJoints(state);
            protocol.GetJoints(&state);
            protocol.SendSync();
            Zorvan::Hardware::HardwareProtocol::ErrorCodes codes{};
            protocol.GetErrorCodes(codes);
            std::string errorText, shortText;
            protocol.GetError(errorText, shortText);
            protocol.GetDigitalInputs(state.dIns);
        }
    }
    ZorvanFuzz::ResetState();
    return 0;
}
