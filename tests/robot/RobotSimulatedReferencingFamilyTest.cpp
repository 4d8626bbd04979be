// Referencing over the simulated protocol, on every kinematic family of the
// rig (KinematicFamilyRig.h, the simulation's own reset before
// reference-all): the simulated reference is taken where each joint
// stands, so reference-all (with or without a sequence of the project's,
// delay- or event-driven) and each joint referenced on its own alike leave
// the commanded arm where it stood, every set-point within the limits and
// the set-point monitor quiet.

#include "KinematicFamilyRig.h"
#include "support/PLCSettingsGuard.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace ZorvanTest {
namespace {

using Zorvan::Kinematic::AxisType;

enum class Referencing { AllWithoutSequence, AllInSequence, AllByEvents, EachJoint };

struct ReferencingCase {
    const char* name;
    Referencing referencing;
};

class RobotSimulatedReferencingFamilyTest : public KinematicFamilyRig,
                                            public testing::WithParamInterface<KinematicFamily> {};

TEST_P(RobotSimulatedReferencingFamilyTest, ReferencingLeavesTheArmWhereItStands)
{
    const ReferencingCase cases[] = {
        {"reference-all, no sequence of the project's", Referencing::AllWithoutSequence},
        {"reference-all, every joint in the project's sequence", Referencing::AllInSequence},
        {"reference-all, event-driven", Referencing::AllByEvents},
        {"each joint on its own", Referencing::EachJoint},
    };
    PLCSettingsGuard settings;
    Zorvan::StateSingleton& state = Zorvan::StateSingleton::Instance();
    for (const ReferencingCase& c : cases) {
        SCOPED_TRACE(c.name);
        robot.reset();
        ASSERT_NO_FATAL_FAILURE(BuildFamily(GetParam()));
        sim->resetsReferences = true;
        const std::size_t joints = Limits().joints;
        // The sequence of a project without one is the state object's own.
        const Zorvan::StateSingleton unread;
        state.m_PLCJointToRef = unread.m_PLCJointToRef;
        state.m_PLCRefUseEvents = c.referencing == Referencing::AllByEvents;
        if (c.referencing == Referencing::AllInSequence)
            for (std::size_t j = 0; j < joints; ++j)
                state.m_PLCJointToRef[j] = static_cast<int>(j);
        const DataTypes::RobotState before = Published();
        Record();
        const std::uint64_t actionsBefore = robot->GetSetPointMonitorActions();

        if (c.referencing == Referencing::EachJoint) {
            for (std::size_t j = 0; j < joints; ++j) {
                EXPECT_TRUE(robot->ReferenceJoint(AxisType::Robot, static_cast<unsigned>(j))) << "A" << j + 1;
                Step(3);
            }
        } else {
            ASSERT_TRUE(robot->ReferenceAllJoints(false));
            for (int cycle = 0; cycle < 200 && robot->IsReferenceAllRequested(); ++cycle)
                Step();
            EXPECT_FALSE(robot->IsReferenceAllRequested());
        }
        Step(25);

        EXPECT_TRUE(robot->GetHardwareProtocol()->IsReferenced());
        EXPECT_EQ(robot->GetSetPointMonitorActions() - actionsBefore, 0u);
        // Judged from where the arm stood: a blocking operation's first
        // set-point is a step from there too.
        std::vector<SetPoint> points{before.targetJointPos};
        points.insert(points.end(), sim->setPoints.begin(), sim->setPoints.end());
        const SetPointVerdict verdict = Judge(points, Limits());
        EXPECT_EQ(verdict.violations, std::vector<std::string>{}) << Figures(verdict);
        const DataTypes::RobotState after = Published();
        for (std::size_t j = 0; j < joints; ++j) {
            EXPECT_NEAR(after.targetJointPos[j], before.targetJointPos[j], 1e-3) << "A" << j + 1;
            EXPECT_NEAR(after.actualJointPos[j], before.actualJointPos[j], 1e-3) << "A" << j + 1;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Families, RobotSimulatedReferencingFamilyTest, testing::ValuesIn(KinematicFamilies()),
                         FamilyName);

} // namespace
} // namespace ZorvanTest
