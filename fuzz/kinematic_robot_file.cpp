// The robot-file readers of the kinematic classes: every class reads the
// input as its robot file, then takes one forward step of all-zero joints.

#include "FuzzTarget.h"

#include "kinematics/RobotKinematic3AxisPlane.h"
#include "kinematics/RobotKinematicArticulatedArm4Axis.h"
#include "kinematics/RobotKinematicArticulatedArm5Axis.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"
#include "kinematics/RobotKinematicCartesian.h"
#include "kinematics/RobotKinematicDelta2Linear.h"
#include "kinematics/RobotKinematicDeltaLinear.h"
#include "kinematics/RobotKinematicDeltaRot.h"
#include "kinematics/RobotKinematicDorrinKid.h"
#include "kinematics/RobotKinematicGenericVariants.h"
#include "kinematics/RobotKinematicSCARA.h"
#include "kinematics/RobotKinematicSeparateJoints.h"
#include "kinematics/RobotKinematicSpecial001.h"

#include <exception>
#include <functional>
#include <memory>
#include <vector>

using namespace Zorvan::Kinematic;

namespace {

// Returns a factory rather than an object, so the table can hold classes of different types behind
// one signature. K needs a default constructor and must convert to RobotKinematic through
// unique_ptr.
template <typename K>
std::function<std::unique_ptr<RobotKinematic>()> Make()
{
    return [] { return std::make_unique<K>(); };
}

} // namespace

ZORVAN_FUZZ_ENTRY(kinematic_robot_file)
{
    const std::string path = ZorvanFuzz::WriteInput("robot.xml", data, size).string();
    // Built once, on the first input, and reused. The lambdas capture nothing, so no kinematic
    // object survives from one input to the next. A class is exercised here only if it has a row
    // in this table.
    static const std::vector<std::function<std::unique_ptr<RobotKinematic>()>> kinematics = {
        Make<RobotKinematic3AxisPlane>(),
        Make<RobotKinematicArticulatedArm4Axis>(),
        Make<RobotKinematicArticulatedArm5Axis>(),
        Make<RobotKinematicArticulatedArm6Axis>(),
        Make<RobotKinematicCartesian3Axis>(),
        Make<RobotKinematicCartesian2AxisLine>(),
        Make<RobotKinematicCartesian2AxisPlane>(),
        Make<RobotKinematicCartesian1Axis>(),
        Make<RobotKinematicDelta2Linear>(),
        Make<RobotKinematicDeltaLinear>(),
        Make<RobotKinematicDeltaRot>(),
        Make<RobotKinematicDorrinKid>(),
        Make<RobotKinematicGeneric_KVN_BASICS_0103>(),
        Make<RobotKinematicGeneric_Dorrin>(),
        Make<RobotKinematicSCARALRRR>(),
        Make<RobotKinematicSCARARRLR>(),
        Make<RobotKinematicSCARARRR>(),
        Make<RobotKinematicSeparateJointsLinear>(),
        Make<RobotKinematicSeparateJointsRotational>(),
        Make<RobotKinematicSpecial001>(),
    };
    for (const auto& make : kinematics) {
        // Reset before each class, so that what one reader leaves in the shared state does not
        // influence the next.
        ZorvanFuzz::ResetState();
        const std::unique_ptr<RobotKinematic> kinematic = make();
        // The try block sits inside the loop: a class that throws loses only its own remaining
        // steps, and the others still read the same file. If Init throws, SetJoints is skipped for
        // that class.
        try {
            kinematic->Init("Robot", "Fuzz", path, 0);
            kinematic->m_CycleTimeMs = 10;
            kinematic->SetJoints(JointArray{}, false);
        } catch (const std::exception&) {
            // kinematic errors are the classes' own answer
        }
    }
    // Clears what the last class left, since the loop resets only before each one.
    ZorvanFuzz::ResetState();
    return 0;
}
