/*
 * Creates I/O module records that carry ModuleDead from construction, before anything can read
 * them.
 */
#include "hardware/canopen/DigitalIOModuleCanOpen.h"

namespace Zorvan::Hardware {

DigitalIOModuleCanOpen::DigitalIOModuleCanOpen(CanId id) : CanOpenModule(id)
{
    m_ErrorCode.store(JointErrorCode::ModuleDead);
}

DigitalIOModuleCanOpen::~DigitalIOModuleCanOpen() = default;

} // namespace Zorvan::Hardware
