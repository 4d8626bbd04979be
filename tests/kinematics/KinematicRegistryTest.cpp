// The robot-type table: every keyword of the robot file builds its class,
// aliases included; unknown keywords find nothing; the gantries name the
// VariableJoints attributes they keep.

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

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <string>
#include <typeindex>

namespace {

namespace K = Zorvan::Kinematic;

// Checks the table in both directions: the listed keywords must build the listed classes, and the
// rows of the table that can build something must be listed here.
TEST(KinematicRegistryTest, EveryKeywordBuildsItsClass)
{
    // Aliases are separate rows with the same type, such as Cartesian and Cartesian3Axis. A new
    // alias therefore needs its own row here even when its class is already covered.
    const std::pair<const char*, std::type_index> cases[] = {
        {"Cartesian1Axis", typeid(K::RobotKinematicCartesian1Axis)},
        {"Cartesian2AxisLine", typeid(K::RobotKinematicCartesian2AxisLine)},
        {"Cartesian2AxisPlane", typeid(K::RobotKinematicCartesian2AxisPlane)},
        {"Cartesian3Axis", typeid(K::RobotKinematicCartesian3Axis)},
        {"Cartesian", typeid(K::RobotKinematicCartesian3Axis)},
        {"Cartesian3AxisPlane", typeid(K::RobotKinematic3AxisPlane)},
        {"QTX3AxisPlane", typeid(K::RobotKinematic3AxisPlane)},
        {"ArticulatedArm6Axis", typeid(K::RobotKinematicArticulatedArm6Axis)},
        {"StandardSixAxisPlus", typeid(K::RobotKinematicArticulatedArm6Axis)},
        {"ArticulatedArm4Axis", typeid(K::RobotKinematicArticulatedArm4Axis)},
        {"QTXPavik4", typeid(K::RobotKinematicArticulatedArm4Axis)},
        {"ArticulatedArm5Axis", typeid(K::RobotKinematicArticulatedArm5Axis)},
        {"QTXPavik5", typeid(K::RobotKinematicArticulatedArm5Axis)},
        {"DorrinKid", typeid(K::RobotKinematicDorrinKid)},
        {"DeltaRotatory", typeid(K::RobotKinematicDeltaRot)},
        {"DeltaLinear", typeid(K::RobotKinematicDeltaLinear)},
        {"Delta2Linear", typeid(K::RobotKinematicDelta2Linear)},
        {"SCARA-LRRR", typeid(K::RobotKinematicSCARALRRR)},
        {"SCARA-RRLR", typeid(K::RobotKinematicSCARARRLR)},
        {"SCARA-RRR", typeid(K::RobotKinematicSCARARRR)},
        {"SeparateJointsLinear", typeid(K::RobotKinematicSeparateJointsLinear)},
        {"SeparateJoints", typeid(K::RobotKinematicSeparateJointsLinear)},
        {"SeparateJointsRotational", typeid(K::RobotKinematicSeparateJointsRotational)},
        {"Special001", typeid(K::RobotKinematicSpecial001)},
        {"RobotKinematicGeneric_KVN_BASICS_0103", typeid(K::RobotKinematicGeneric_KVN_BASICS_0103)},
    };
    std::set<std::string> covered;
    for (const auto& [keyword, type] : cases) {
        SCOPED_TRACE(keyword);
        const K::KinematicType* row = K::FindKinematicType(keyword);
        // ASSERT rather than EXPECT, because the following lines dereference the row and call
        // make; a null would crash the run instead of failing the test.
        ASSERT_NE(row, nullptr);
        ASSERT_NE(row->make, nullptr);
        const std::unique_ptr<K::RobotKinematic> kinematic = row->make();
        ASSERT_TRUE(kinematic);
        // typeid on the dereferenced pointer gives the dynamic type, and the match is exact: a
        // base or derived class of the expected one would fail.
        EXPECT_EQ(std::type_index(typeid(*kinematic)), type);
        covered.insert(keyword);
    }
    // A row added to the table gets its case here.
    for (const K::KinematicType& row : K::KinematicTypes())
        if (row.make != nullptr)
            EXPECT_TRUE(covered.count(row.name)) << row.name;
}

// A known keyword can still have no factory. Callers have to tell two results apart: a null row
// for an unknown keyword and a null make for a known one that cannot be built.
TEST(KinematicRegistryTest, Parallel2AxisIsKnownWithoutAModelOfItsOwn)
{
    const K::KinematicType* row = K::FindKinematicType("Parallel2Axis");
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->make, nullptr);
}

TEST(KinematicRegistryTest, UnknownKeywordsFindNothing)
{
    // Compared exactly: no case folding, no class names, no prefixes.
    for (const char* keyword : {"", "cartesian3axis", "Cartesian3Axis ", "RobotKinematicGenericSixAxis",
                                "RobotKinematicCartesian3Axis", "SCARA", "Delta"}) {
        SCOPED_TRACE(keyword);
        // The empty string must not match a row either, and the trailing blank in one of the
        // keywords shows that the input is not trimmed.
        EXPECT_EQ(K::FindKinematicType(keyword), nullptr);
    }
}

TEST(KinematicRegistryTest, GantriesNameTheirVariableJointAttributes)
{
    using Names = std::array<std::string, 3>;
    // The position in the array carries meaning: Cartesian2AxisLine leaves the middle slot empty
    // instead of moving LengthZ2 up. The articulated arm stands for a class that is no gantry and
    // names nothing.
    const std::pair<const char*, Names> cases[] = {
        {"Cartesian3Axis", {"LengthX0", "LengthY0", "LengthZ3"}},
        {"Cartesian", {"LengthX0", "LengthY0", "LengthZ3"}},
        {"Cartesian2AxisLine", {"LengthX0", "", "LengthZ2"}},
        {"Cartesian2AxisPlane", {"LengthX0", "LengthY0", ""}},
        {"Cartesian1Axis", {"", "", ""}},
        {"ArticulatedArm6Axis", {"", "", ""}},
    };
    for (const auto& [keyword, expected] : cases) {
        SCOPED_TRACE(keyword);
        // The row and its make are used unchecked, so a keyword added above must have both. The
        // kinematic is a temporary destroyed at the end of this statement, so the returned
        // pointers must refer to text that outlives it, as string literals do.
        const std::array<const char*, 3> names = K::FindKinematicType(keyword)->make()->VariableJointNames();
        Names got;
        // An unused slot is a null pointer, from which a std::string must not be built. Mapping it
        // to an empty string also lets the two arrays be compared by content and not by address.
        for (std::size_t i = 0; i < names.size(); ++i)
            got[i] = names[i] != nullptr ? names[i] : "";
        EXPECT_EQ(got, expected);
    }
}

} // namespace
