#pragma once
// Module records of the simulated hardware: they live only in memory and
// carry a CAN identifier like the bus modules they stand for.

#include "hardware/HardwareModule.h"

namespace Zorvan::Hardware {

class SimulationModule : public CanModule {
public:
    using CanModule::CanModule;
    ~SimulationModule() override;
};

// Position control, referenced from the start, all positions 0.
class AxisModuleSimulation : public SimulationModule, public AxisModule {
public:
    AxisModuleSimulation(CanId id, JointErrorCode errorCode);
    ~AxisModuleSimulation() override;
};

class DigitalIOModuleSimulation : public SimulationModule, public DigitalIOModule {
public:
    // No error; numbered (first input / output index) by the protocol.
    DigitalIOModuleSimulation(CanId id, int inputCount, int outputCount);
    ~DigitalIOModuleSimulation() override;
};

} // namespace Zorvan::Hardware
