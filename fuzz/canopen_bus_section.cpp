// The CANopen robot-file bus section: the input is the robot file's text,
// read by the protocol's reader (failures switch to serious failure, which
// the target resets).

#include "FuzzBus.h"
#include "FuzzTarget.h"

#include "hardware/canopen/HardwareProtocolCANopen.h"

#include <tinyxml2.h>

#include <memory>

ZORVAN_FUZZ_ENTRY(canopen_bus_section)
{
    ZorvanFuzz::ResetState();
    auto bus = std::make_shared<ZorvanFuzz::FuzzBus>();
    Zorvan::Hardware::HardwareProtocolCANopen protocol(bus, Zorvan::Hardware::AxisModuleCanOpen::CSP);
    tinyxml2::XMLDocument document;
    const std::string text = ZorvanFuzz::Text(data, size);
    if (document.Parse(text.c_str(), text.size()) == tinyxml2::XML_SUCCESS)
        protocol.ReadConfig(document);
    protocol.AddDIOModule(Zorvan::Hardware::CanId(20u), 8, 8, -1);
    protocol.AddExternalJoint(Zorvan::Hardware::ExternalAxis(), -1);
    for (unsigned n = 0; n < protocol.GetAllAxisCount() + protocol.GetDigitalIOModuleCount(); ++n)
        (void)protocol.GetModule(n);
    ZorvanFuzz::ResetState();
    return 0;
}
