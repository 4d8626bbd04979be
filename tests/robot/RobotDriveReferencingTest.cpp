// A drive that references moves by itself and follows no set-point: the
// robot master's commanded position of its joint follows what the drive
// reports, and when its reference is taken (its count starts anew there,
// its zero moves) that new position is where the next set-point starts
// from, without a step. On every kinematic family over QTX, each emulated
// module running its own referencing towards a switch at 0.3 of its
// joint's velocity and acceleration, its zero moving by 2.5 units; judged
// on what the drives received (every set-point within the joint's limits
// while the drive follows, none away from where it stands while it does
// not) and on the set-point monitor, which never acts, also while the
// other joints jog during the run.

#include "RobotDriveRig.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <ostream>
#include <string>

namespace ZorvanTest {
namespace {

using Zorvan::MotionType;
using Zorvan::Kinematic::AxisType;

class ReferencingRunRig : public RobotDriveTest {
protected:
    // Drive j's own run: towards a switch `to` units away from where it
    // stands (towards the wider side of its range), at 0.3 of its joint's
    // velocity and acceleration; at the switch its count drops by `shift`
    // units.
    void PlanRun(unsigned j, double to, double shift)
    {
        const SetPointLimits limits = Limits();
        const double at = Published().actualJointPos[j];
        const double direction = limits.max[j] - at >= at - limits.min[j] ? 1.0 : -1.0;
        const auto ticks = [](double units) { return static_cast<std::int32_t>(std::lround(units * CountsPerUnit)); };
        const QtxModuleEmulator::Module::ReferencingRun run{DrivePosition(j) + ticks(direction * to), ticks(shift),
                                                            0.3 * limits.vel[j] * CountsPerUnit,
                                                            0.3 * limits.acc[j] * CountsPerUnit};
        qtxEmulator->Update(Node(j), [&](auto& m) { m.referencingRun = run; });
    }
    bool Referencing(unsigned j) const { return protocol->GetRobotAxis(j)->m_Referencing.load(); }
    // Steps while drive j references, at most max cycles; false when it
    // still does.
    bool StepWhileReferencing(unsigned j, int max = 3000)
    {
        for (int c = 0; c < max && Referencing(j); ++c)
            Step();
        return !Referencing(j);
    }
};

class RobotDriveReferencingTest : public ReferencingRunRig, public testing::WithParamInterface<KinematicFamily> {};

// A2 references from rest while A1 jogs: its commanded joint follows it
// and takes its referenced position without a step; no set-point reaches
// it while it runs, A1 moves within its limits throughout, and A2 jogs on
// from where it was referenced.
TEST_P(RobotDriveReferencingTest, AReferencingDriveIsFollowedAndItsReferenceTakenWithoutAStep)
{
    ASSERT_NO_FATAL_FAILURE(BuildOn(DriveBus::Qtx, GetParam()));
    PlanRun(1, 2.0, 2.5);
    ASSERT_TRUE(robot->ReferenceJoint(AxisType::Robot, 1));
    robot->SetMotionMode(MotionType::Joint);
    robot->SetJogValues({40});
    ASSERT_TRUE(StepWhileReferencing(1)) << "the run ends";
    Step(20);
    robot->SetJogValues({});
    ASSERT_TRUE(RunToRest());

    const QtxModuleEmulator::Module module = qtxEmulator->Get(Node(1));
    EXPECT_EQ(module.referencingRuns, 1u);
    EXPECT_EQ(module.zeroShifted, std::lround(2.5 * CountsPerUnit)) << "the run passed its switch";
    EXPECT_TRUE(protocol->GetRobotAxis(1)->m_Referenced.load());
    const DataTypes::RobotState state = Published();
    EXPECT_NEAR(state.targetJointPos[1], module.positionTicks / CountsPerUnit, 1.5 / CountsPerUnit);
    EXPECT_NE(state.targetJointPos[0], GetParam().home[0]) << "A1 jogged meanwhile";
    EXPECT_EQ(FollowedNone(1), 0u) << "no set-point reached A2 while it ran";
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());

    // A2 itself jogs on from where it was referenced.
    robot->SetJogValues({0, 40});
    Step(40);
    robot->SetJogValues({});
    ASSERT_TRUE(RunToRest());
    EXPECT_NE(Published().targetJointPos[1], state.targetJointPos[1]);
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Families, RobotDriveReferencingTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

struct CutCase {
    DriveFault fault;
    const char* family;
};

std::string CutCaseName(const testing::TestParamInfo<CutCase>& info)
{
    std::string name = std::string(FaultName(info.param.fault)) + "_" + info.param.family;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

void PrintTo(const CutCase& c, std::ostream* out) { *out << CutCaseName({c, 0}); }

class RobotDriveReferencingCutTest : public ReferencingRunRig, public testing::WithParamInterface<CutCase> {};

// A2's run cut on its way to the switch, on the six- and the four-axis
// arm: the joint is neither referencing nor referenced, nothing reaches
// its module but where it stands, no monitor action; once the fault has
// ended, reset and enabled where it stands, it jogs from there.
TEST_P(RobotDriveReferencingCutTest, ARunCutBeforeItsSwitchLeavesTheJointNotReferenced)
{
    const CutCase c = GetParam();
    ASSERT_NO_FATAL_FAILURE(BuildOn(DriveBus::Qtx, FamilyNamed(c.family)));
    PlanRun(1, 5.0, 2.5);
    ASSERT_TRUE(robot->ReferenceJoint(AxisType::Robot, 1));
    Step(25);
    ASSERT_TRUE(Referencing(1));
    Inject(c.fault, 1);
    Step(10);
    EndFault(c.fault, 1);
    ASSERT_TRUE(RunToRest());
    EXPECT_FALSE(Referencing(1));
    EXPECT_FALSE(protocol->GetRobotAxis(1)->m_Referenced.load());
    EXPECT_EQ(qtxEmulator->Get(Node(1)).zeroShifted, 0) << "cut before its switch";
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());

    robot->ResetEnableMotors();
    Step(5);
    ASSERT_TRUE(Ready()) << Published().hardwareStateString;
    robot->SetMotionMode(MotionType::Joint);
    robot->SetJogValues({0, 40});
    Step(40);
    robot->SetJogValues({});
    ASSERT_TRUE(RunToRest());
    EXPECT_EQ(MonitorActions(), 0u);
    EXPECT_THAT(Judged(), testing::IsEmpty());
}

const CutCase CutCases[] = {
    {DriveFault::Fault, "Arm6"},     {DriveFault::Restart, "Arm6"}, {DriveFault::Silence, "Arm6"},
    {DriveFault::PowerLoss, "Arm6"}, {DriveFault::Fault, "Arm4"},   {DriveFault::Silence, "Arm4"},
};

INSTANTIATE_TEST_SUITE_P(Drives, RobotDriveReferencingCutTest, testing::ValuesIn(CutCases), CutCaseName);

} // namespace
} // namespace ZorvanTest
