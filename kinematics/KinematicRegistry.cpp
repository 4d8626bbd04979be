/*
 * Maps the kinematic keyword of a robot file to a factory for the matching model. A constant table
 * pairs keywords with plain function pointers; a lookup hands back a row, and the caller then
 * invokes the row's factory to get a new object it owns. No model is constructed by the lookup
 * itself. The rows have static storage, so returned pointers and spans stay valid for the whole
 * run.
 */
#include "kinematics/KinematicRegistry.h"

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

namespace Zorvan::Kinematic {

namespace {

// Each instantiation has the same signature, so its address fits KinematicFactory and can stand in
// a constexpr table. T needs a default constructor and must convert to RobotKinematic, as the
// unique_ptr<T> becomes a base pointer on return.
template <typename T>
std::unique_ptr<RobotKinematic> Make()
{
    return std::make_unique<T>();
}

// Keywords must stay unique, because the lookup stops at the first match and a second row with the
// same name would never be reached. Aliases simply repeat a factory: "Cartesian" and
// "Cartesian3Axis" build the same class. Test make for null before calling it, as "Parallel2Axis"
// has none.
constexpr KinematicType Table[] = {
    {"Cartesian1Axis", &Make<RobotKinematicCartesian1Axis>},
    {"Cartesian2AxisLine", &Make<RobotKinematicCartesian2AxisLine>},
    {"Cartesian2AxisPlane", &Make<RobotKinematicCartesian2AxisPlane>},
    {"Cartesian3Axis", &Make<RobotKinematicCartesian3Axis>},
    {"Cartesian", &Make<RobotKinematicCartesian3Axis>},
    {"Cartesian3AxisPlane", &Make<RobotKinematic3AxisPlane>},
    {"QTX3AxisPlane", &Make<RobotKinematic3AxisPlane>},
    {"ArticulatedArm6Axis", &Make<RobotKinematicArticulatedArm6Axis>},
    {"StandardSixAxisPlus", &Make<RobotKinematicArticulatedArm6Axis>},
    {"ArticulatedArm4Axis", &Make<RobotKinematicArticulatedArm4Axis>},
    {"QTXPavik4", &Make<RobotKinematicArticulatedArm4Axis>},
    {"ArticulatedArm5Axis", &Make<RobotKinematicArticulatedArm5Axis>},
    {"QTXPavik5", &Make<RobotKinematicArticulatedArm5Axis>},
    {"DorrinKid", &Make<RobotKinematicDorrinKid>},
    {"DeltaRotatory", &Make<RobotKinematicDeltaRot>},
    {"DeltaLinear", &Make<RobotKinematicDeltaLinear>},
    {"Delta2Linear", &Make<RobotKinematicDelta2Linear>},
    {"SCARA-LRRR", &Make<RobotKinematicSCARALRRR>},
    {"SCARA-RRLR", &Make<RobotKinematicSCARARRLR>},
    {"SCARA-RRR", &Make<RobotKinematicSCARARRR>},
    {"SeparateJointsLinear", &Make<RobotKinematicSeparateJointsLinear>},
    {"SeparateJoints", &Make<RobotKinematicSeparateJointsLinear>},
    {"SeparateJointsRotational", &Make<RobotKinematicSeparateJointsRotational>},
    {"Special001", &Make<RobotKinematicSpecial001>},
    {"RobotKinematicGeneric_KVN_BASICS_0103", &Make<RobotKinematicGeneric_KVN_BASICS_0103>},
    {"Parallel2Axis", nullptr},
};

} // namespace

std::span<const KinematicType> KinematicTypes() { return Table; }

const KinematicType* FindKinematicType(std::string_view keyword)
{
    // string_view compares characters, not addresses, and respects case: "cartesian" gives null
    // although "Cartesian" has a row.
    for (const KinematicType& type : Table)
        if (keyword == type.name)
            return &type;
    return nullptr;
}

} // namespace Zorvan::Kinematic
