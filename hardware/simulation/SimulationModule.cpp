/*
 * Sets the status fields the module records inherit, so that an axis counts as referenced with the
 * caller's error code, and an I/O module is error-free with its channel counts, from construction
 * on.
 */
#include "hardware/simulation/SimulationModule.h"

namespace Zorvan::Hardware {

SimulationModule::~SimulationModule() = default;

AxisModuleSimulation::AxisModuleSimulation(CanId id, JointErrorCode errorCode) : SimulationModule(id)
{
    m_ErrorCode = errorCode;
    m_Referenced = true;
}

AxisModuleSimulation::~AxisModuleSimulation() = default;

DigitalIOModuleSimulation::DigitalIOModuleSimulation(CanId id, int inputCount, int outputCount) : SimulationModule(id)
{
    m_ErrorCode = JointErrorCode::NoError;
    m_InputCount = inputCount;
    m_OutputCount = outputCount;
}

DigitalIOModuleSimulation::~DigitalIOModuleSimulation() = default;

} // namespace Zorvan::Hardware
