// The robot file's bus section as the QTX protocol and the simulated
// protocol read it, then a few cycles with the modules it configured.

#include "FuzzBus.h"
#include "FuzzTarget.h"

#include "hardware/qtx/HardwareProtocolQTXCANV2.h"
#include "hardware/simulation/HardwareProtocolSimulation.h"

#include <tinyxml2.h>

#include <memory>

using Zorvan::Hardware::HardwareProtocolQTXCANV2;

ZORVAN_FUZZ_ENTRY(qtx_bus_section)
{
    ZorvanFuzz::ResetState();
    const std::string path = ZorvanFuzz::WriteInput("bus.xml", data, size).string();
    auto bus = std::make_shared<ZorvanFuzz::FuzzBus>();
    HardwareProtocolQTXCANV2 qtx(bus, Zorvan::Hardware::QTXCANVersion::V2);
    // No real waiting: the gap and the pauses only count.
    qtx.SetWaitFunction([](std::chrono::nanoseconds, HardwareProtocolQTXCANV2::WaitKind) {});
    qtx.Init("Robot", "QTX", path);
    qtx.Connect();
    DataTypes::RobotState state;
    state.velocityOverride = 100;
    for (int cycle = 0; cycle < 3; ++cycle) {
        qtx.SetJoints(state);
        qtx.GetJoints(&state);
    }

    ZorvanFuzz::ResetState();
    Zorvan::Hardware::HardwareProtocolSimulation simulation(7, 7);
    simulation.Init("Robot", "Simulation", path);
    simulation.Connect();
    simulation.SetJoints(state);
    simulation.GetJoints(&state);
    ZorvanFuzz::ResetState();
    return 0;
}
