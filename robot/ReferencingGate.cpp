#include "robot/ReferencingGate.h"

#include "robot/RobotMaster.h"

#include "config/StateSingleton.h"
#include "core/Log.h"

namespace Zorvan {

using Logging::LogLevel;

bool ReferencingGate::AtRest(const RobotMaster& robot) { return robot.ArmAtRest() && !robot.IsMoving(); }

bool ReferencingGate::Refused(const RobotMaster& robot, const char* what, std::string* refusal)
{
    if (AtRest(robot))
        return false;
    Log::instance()->addInternal(LogLevel::WARN, "RobotMaster: %s refused, the arm moves", what);
    StateSingleton::DisplayAndServerSetMessage("Can not reference, the arm moves!");
    if (refusal != nullptr)
        *refusal = "the arm moves";
    return true;
}

} // namespace Zorvan
