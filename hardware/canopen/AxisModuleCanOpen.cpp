#include "hardware/canopen/AxisModuleCanOpen.h"

namespace Zorvan::Hardware {

std::string AxisModuleCanOpen::CANopenProfileToString(CANopenProfile profile)
{
    switch (profile) {
    case Position: return "Position";
    case IPO: return "IPO";
    case CSP: return "CSP";
    case Velocity: return "Velocity";
    case CSV: return "CSV";
    case Homing: return "Homing";
    case HomingSetToZero: return "Homing (set-to-zero)";
    default: return "unknown";
    }
}

AxisModuleCanOpen::AxisModuleCanOpen(CanId id) : CanModule(id) { m_ErrorCode.store(JointErrorCode::ModuleDead); }

AxisModuleCanOpen::~AxisModuleCanOpen() = default;

} // namespace Zorvan::Hardware
