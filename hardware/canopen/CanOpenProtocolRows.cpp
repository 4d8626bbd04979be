/*
 * Feeds the protocol registry one row per CANopen keyword, each pairing a factory for the real
 * protocol with the one for the simulation.
 */
#include "hardware/canopen/CanOpenProtocolRows.h"

#include "hardware/ProtocolRegistry.h"
#include "hardware/canopen/HardwareProtocolCANopen.h"

namespace Zorvan::Hardware {

namespace {

// The profile is a template argument, so each instantiation is a plain function whose address fits
// a constexpr row.
template <AxisModuleCanOpen::CANopenProfile Profile>
std::shared_ptr<HardwareProtocol> Make(const std::shared_ptr<CANInterface>& can)
{
    return std::make_shared<HardwareProtocolCANopen>(can, Profile);
}

constexpr int Inputs = HardwareProtocolCANopen::DigitalCntDefault;
constexpr int Outputs = HardwareProtocolCANopen::DigitalCntDefault;

// "CANopen" and "CANopen_IPO" select the same profile.
constexpr ProtocolType Rows[] = {
    {"CANopen_CSP", &Make<AxisModuleCanOpen::CSP>, &MakeSimulationProtocol, Inputs, Outputs},
    {"CANopen_IPO", &Make<AxisModuleCanOpen::IPO>, &MakeSimulationProtocol, Inputs, Outputs},
    {"CANopen", &Make<AxisModuleCanOpen::IPO>, &MakeSimulationProtocol, Inputs, Outputs},
    {"CANopen_Position", &Make<AxisModuleCanOpen::Position>, &MakeSimulationProtocol, Inputs, Outputs},
};

} // namespace

void RegisterCanOpenProtocols()
{
    for (const ProtocolType& row : Rows)
        RegisterProtocolType(row);
}

} // namespace Zorvan::Hardware
