/*
 * Picks one robot master operation by exact comparison of the button text; other spellings fall
 * through to reference-all.
 */
#include "robot/ReferenceAllButton.h"

#include "robot/RobotMaster.h"

namespace Zorvan {

bool ReferenceAllAsConfigured(RobotMaster& robot, std::string* refusal)
{
    const std::string& button = robot.GetFunctionButtonRefAll();
    if (button == "settozero")
        return robot.ResetAllJointsToZero(refusal);
    if (button == "alignmotors") {
        // No refusal is passed here, so the caller's text stays untouched.
        robot.AlignMotors();
        return true;
    }
    return robot.ReferenceAllJoints(true, refusal);
}

} // namespace Zorvan
