// The robot master and every drive agree on which joints follow, after
// long fault sequences on one drive: silence, restart and power loss one
// after the other, each with reset and enable pressed while the drive is
// unheard, then a reset and enable that takes. Every cycle, for every joint
// the master counts as followed, its drive received a set-point, took it,
// and the master's target lies within a step of it (Disagreements); what
// the drives received is judged on the joint limits, and the set-point
// monitor never acts. On every kinematic family, over CANopen and QTX.

#include "DriveStormReferencing.h"

#include <gmock/gmock.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <tuple>
#include <vector>

namespace ZorvanTest {
namespace {

using Zorvan::MotionType;
using Zorvan::Kinematic::AxisType;

class RobotDriveFollowTest : public ReferencingStormRig,
                             public testing::WithParamInterface<std::tuple<KinematicFamily, DriveBus>> {
protected:
    void Build()
    {
        BuildOn(std::get<1>(GetParam()), std::get<0>(GetParam()));
        onSleep = [this](std::chrono::nanoseconds pause) { clock.Advance(pause); };
    }
    // n cycles with the jog values; the first disagreements kept.
    void Cycles(int n, const std::array<float, 9>& jog = {})
    {
        for (int c = 0; c < n; ++c) {
            robot->SetJogValues(jog);
            Step();
            for (const std::string& text : Disagreements())
                if (apart.size() < 5)
                    apart.push_back(text);
        }
    }
    // Reset and enable pressed every fifth cycle until the drives are on.
    void PressUntilReady()
    {
        for (int c = 0; c < 400 && !(Ready() && protocol->IsMotorsEnabled()); ++c) {
            if (c % 5 == 0)
                robot->ResetEnableMotors();
            Cycles(1);
        }
        ASSERT_TRUE(Ready() && protocol->IsMotorsEnabled()) << Published().hardwareStateString;
    }
    // Drive j falls silent, restarts and loses its power, one after the
    // other while the arm jogs; reset and enable are pressed while it is
    // unheard; each time it comes back (from the power loss elsewhere) and
    // the drives are switched on again.
    void FaultSequence(unsigned j, const std::array<float, 9>& jog)
    {
        for (const DriveFault fault : {DriveFault::Silence, DriveFault::Restart, DriveFault::PowerLoss}) {
            SCOPED_TRACE(FaultName(fault));
            Cycles(40, jog);
            Inject(fault, j);
            Cycles(5, jog);
            for (int c = 0; c < 100; c += 5) {
                robot->ResetEnableMotors();
                Cycles(5);
            }
            EndFault(fault, j, 1.5);
            Cycles(10);
            PressUntilReady();
        }
    }
    // Until no referencing is asked or runs (a homing starts a few cycles
    // after it was asked); reset and enable pressed in cycle resetAt.
    void WaitReferencing(int resetAt = -1)
    {
        for (int c = 0; c < 3000; ++c) {
            if (c == resetAt)
                robot->ResetEnableMotors();
            Cycles(1);
            if (c > std::max(resetAt, 20) && !robot->IsReferenceAllRequested() && !protocol->IsReferencing() &&
                !AnyRuns())
                return;
        }
        ADD_FAILURE() << "the referencing did not end";
    }
    // The end of every case: the arm comes to rest, nothing was judged
    // wrong, the monitor never acted.
    void ExpectAgreement()
    {
        robot->SetJogValues({});
        EXPECT_TRUE(RunToRest());
        Cycles(5);
        EXPECT_THAT(apart, testing::IsEmpty());
        EXPECT_THAT(Judged(), testing::IsEmpty());
        EXPECT_EQ(MonitorActions(), 0u) << "its \"Set-point monitor:\" line says why";
    }
    std::vector<std::string> apart;
};

// After the sequence the drive is enabled and follows: a one-cycle 2-unit
// glitch of its encoder during a Cartesian jog is its report, never its
// target (it went out as one: 5 times the velocity, 500 times the
// acceleration limit, on the four-axis arm over QTX).
TEST_P(RobotDriveFollowTest, AGlitchAfterAFaultSequenceIsNeverSentAsATarget)
{
    Build();
    robot->SetMotionMode(MotionType::CartBase);
    const std::array<float, 9> jog{60, -40, 30};
    const unsigned drive = joints - 1;
    FaultSequence(drive, jog);
    if (HasFatalFailure())
        return;
    Cycles(20, jog);
    Glitch(drive, 2.0);
    Cycles(20, jog);
    ExpectAgreement();
}

// A referencing run of A2 cut by a power loss or a restart, then reset and
// enable pressed during a later reference-all: the joint referenced again
// at rest is driven by its next jog (its drive was sent nothing while the
// master's target moved 2.6 units, over QTX).
TEST_P(RobotDriveFollowTest, AJointReferencedAgainAfterACutRunIsDriven)
{
    for (const DriveFault fault : {DriveFault::PowerLoss, DriveFault::Restart}) {
        SCOPED_TRACE(FaultName(fault));
        Build();
        std::mt19937 random(7);
        const unsigned cut = 1;
        PlanRun(cut, random);
        robot->SetMotionMode(MotionType::Joint);
        ASSERT_TRUE(robot->ReferenceJoint(AxisType::Robot, cut));
        Cycles(15);
        Inject(fault, cut);
        Cycles(20);
        EndFault(fault, cut);
        Cycles(10);
        PressUntilReady();
        ASSERT_TRUE(RunToRest());

        ASSERT_TRUE(ReferenceAllInOrder(random));
        WaitReferencing(20);
        // The operator's reset after the failed reference-all (a drive
        // whose run was cut stays in its homing profile until then).
        robot->ResetEnableMotors();
        PressUntilReady();
        ASSERT_TRUE(RunToRest());
        for (unsigned j = 0; j < joints; ++j)
            if (!ProtocolReferenced(j)) {
                PlanRun(j, random);
                ASSERT_TRUE(robot->ReferenceJoint(AxisType::Robot, j));
                WaitReferencing();
                // A CANopen drive leaves its homing profile with the next
                // reset; a QTX module follows again by itself.
                if (std::get<1>(GetParam()) == DriveBus::CanOpen) {
                    robot->ResetEnableMotors();
                    PressUntilReady();
                }
                ASSERT_TRUE(RunToRest());
            }

        const float before = Published().targetJointPos[cut];
        const std::int32_t driveBefore = DrivePosition(cut);
        std::array<float, 9> jog{};
        jog[cut] = 20;
        Cycles(100, jog);
        ExpectAgreement();
        const double moved = Published().targetJointPos[cut] - before;
        EXPECT_GT(std::fabs(moved), 0.5) << "the jog moved A2";
        EXPECT_NEAR((DrivePosition(cut) - driveBefore) / CountsPerUnit, moved, 1e-3) << "its drive went with it";
        apart.clear();
        Renew();
    }
}

// Seed 1018 (CANopen, Arm6 and Numeric6): the last joint's encoder
// reported 3 units more for one cycle just as its drive left NMT
// operational (over QTX: restarted), so its last report was the glitch; a
// reset long after took the joint from that report and sent the drive
// there (750 deg/s against a limit of 60), and heard anew the drive
// reported the glitch first. The joint starts where two steady reports
// after it was heard again put it.
TEST_P(RobotDriveFollowTest, ADriveHeardAgainStartsWhereSteadyReportsPutIt)
{
    for (const int gap : {0, 1}) {
        SCOPED_TRACE(gap);
        Build();
        const unsigned last = joints - 1;
        robot->SetMotionMode(MotionType::Joint);
        std::array<float, 9> jog{};
        jog[0] = 40;
        Cycles(40, jog);
        robot->SetJogValues({});
        ASSERT_TRUE(RunToRest());
        Glitch(last, 3.0);
        Cycles(gap);
        Inject(DriveFault::NmtStopped, last);
        Cycles(100);
        PressUntilReady();
        Cycles(20, jog);
        ExpectAgreement();
        apart.clear();
        Renew();
    }
}

INSTANTIATE_TEST_SUITE_P(Drives, RobotDriveFollowTest,
                         testing::Combine(testing::ValuesIn(KinematicFamilies()),
                                          testing::Values(DriveBus::CanOpen, DriveBus::Qtx)),
                         FamilyBusName);

} // namespace
} // namespace ZorvanTest
