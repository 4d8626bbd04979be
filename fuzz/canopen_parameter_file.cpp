// The CANopen parameter file: the input is the file's text, applied to a
// drive on node 5 and an I/O module on node 9 (pauses skipped), followed by
// the read-back.

#include "FuzzBus.h"
#include "FuzzTarget.h"

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include <tinyxml2.h>

#include <chrono>
#include <memory>

ZORVAN_FUZZ_ENTRY(canopen_parameter_file)
{
    ZorvanFuzz::ResetState();
    auto bus = std::make_shared<ZorvanFuzz::FuzzBus>();
    bus->Connect();
    Zorvan::Hardware::HardwareProtocolCANopen protocol(bus, Zorvan::Hardware::AxisModuleCanOpen::CSP);
    protocol.SetWaitFunction([](std::chrono::nanoseconds) {});
    Zorvan::Hardware::ExternalAxis axis;
    axis.m_CanId = 5;
    axis.m_GearScale = 100;
    protocol.AddExternalJoint(axis, -1);
    protocol.AddDIOModule(Zorvan::Hardware::CanId(9u), 8, 8, -1);
    tinyxml2::XMLDocument document;
    const std::string text = ZorvanFuzz::Text(data, size);
    if (document.Parse(text.c_str(), text.size()) == tinyxml2::XML_SUCCESS && protocol.ApplyCANopenParameters(document))
        protocol.ReadBackCANopenParameters();
    ZorvanFuzz::ResetState();
    return 0;
}
