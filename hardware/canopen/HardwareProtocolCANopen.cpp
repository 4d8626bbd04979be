#include "hardware/canopen/HardwareProtocolCANopen.h"

#include <stdexcept>

namespace Zorvan::Hardware {

HardwareProtocolCANopen::HardwareProtocolCANopen(std::shared_ptr<CANInterface> interface,
                                                 AxisModuleCanOpen::CANopenProfile profile)
    : m_Interface(std::move(interface)), m_Profile(profile)
{
    if (!m_Interface)
        throw std::invalid_argument("HardwareProtocolCANopen: no CAN interface");
}

HardwareProtocolCANopen::~HardwareProtocolCANopen() = default;

void HardwareProtocolCANopen::Init(const std::string& robotName, const std::string& robotType, const std::string&)
{
    m_RobotName = robotName;
    m_RobotType = robotType;
}

std::shared_ptr<IHardwareInterface> HardwareProtocolCANopen::GetInterface() { return m_Interface; }

std::shared_ptr<AxisModule> HardwareProtocolCANopen::GetRobotAxis(unsigned)
{
    throw std::out_of_range("axis index out of range");
}

std::shared_ptr<DigitalIOModule> HardwareProtocolCANopen::GetDigitalIOModule(unsigned)
{
    throw std::out_of_range("module index out of range");
}

} // namespace Zorvan::Hardware
