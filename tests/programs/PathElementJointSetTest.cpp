// Joint-set element: the leading joint, the common fraction, cuts, the ends
// and planning errors.

#include "programs/PathElementJointSet.h"

#include "PathTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;
using Zorvan::Programs::PathElementJointSet;

using Joints = std::array<float, 9>;

RobotState JointState(const Joints& joints)
{
    RobotState state;
    state.targetJointPos = joints;
    return state;
}

// A joint set built as the path generator builds one.
struct JointSet {
    JointSet(const Joints& from, const Joints& to, const ElementLimits& limits = {}, float vel = 1, float velStart = 0,
             float velEnd = 0, float accScale = 1, float distStart = 0, float distEnd = 0)
        : start(JointState(from)), end(JointState(to))
    {
        limits.ApplyTo(element);
        element.SetDebugFlag(false);
        element.Init(JointState(to), vel, velStart, velEnd, accScale, 0, 0);
        element.PrepareGeometry(start, distStart, distEnd, end);
    }
    PathElementJointSet element{3, 4};
    RobotState start;
    RobotState end;
};

void ExpectJoints(const RobotState& state, const Joints& expected, float tolerance = 1e-4f)
{
    for (int j = 0; j < 9; ++j)
        EXPECT_NEAR(state.targetJointPos[j], expected[j], tolerance) << "joint " << j + 1;
}

TEST(PathElementJointSet, Identity)
{
    JointSet set({}, {10, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 0.5f);
    EXPECT_EQ(set.element.GetType(), "Joint");
    EXPECT_EQ(set.element.ToString(), "PathElementJointSet");
    EXPECT_EQ(set.element.GetVel(), 0.5f);
    set.element.SetDebugFlag(true);
    EXPECT_TRUE(set.element.m_JointSetDebug);
    EXPECT_FALSE(set.element.m_Debug);
}

// 90° at 45 °/s and 10° at 100 °/s with the same acceleration limits: the
// first lasts longer and leads; at every instant (half time included) both
// have covered the same fraction of their travel.
TEST(PathElementJointSet, LongestJointLeadsAndAllShareItsFraction)
{
    ElementLimits limits;
    limits.jointVel[1] = 100;
    JointSet set({0, 20, 0, 0, 0, 0, 0, 0, 0}, {90, 30, 0, 0, 0, 0, 0, 0, 0}, limits);
    auto& e = set.element;
    e.PrepareAcceleration();
    EXPECT_EQ(e.m_Longest, 0);
    EXPECT_FLOAT_EQ(e.GetDuration(), e.m_Profiles[0].GetDurationInMs());
    EXPECT_GT(e.m_Profiles[0].GetDurationInMs(), e.m_Profiles[1].GetDurationInMs());
    const float half = e.GetDuration() / 2;
    RobotState mid;
    EXPECT_FALSE(e.GetPosition(half, mid));
    EXPECT_NEAR(mid.targetJointPos[0], 45, 1e-3f);
    EXPECT_NEAR(mid.targetJointPos[1], 25, 1e-3f);
    for (float t = 0; t < e.GetDuration(); t += 13) {
        RobotState out;
        e.GetPosition(t, out);
        EXPECT_NEAR(out.targetJointPos[0] / 90, (out.targetJointPos[1] - 20) / 10, 1e-5f) << t;
        for (int j = 2; j < 9; ++j)
            EXPECT_EQ(out.targetJointPos[j], 0.0f);
    }
}

// The leader is the joint whose own profile lasts longest, which need not
// be the one whose velocity binds: A6 (60 deg/s, 400 deg/s², ramps that
// take longer at the jerk) travels 46.9 deg, A1 (45 deg/s, 300 deg/s²)
// 35.3. Following A6's shape at its 60 deg/s, A1 would run at 45.25; the
// leader is slowed instead, and every joint keeps its velocity and
// acceleration on every millisecond.
TEST(PathElementJointSet, NoJointFollowsTheLeaderBeyondItsLimits)
{
    ElementLimits limits;
    const float vel[6] = {45, 45, 45, 60, 60, 60};
    const float acc[6] = {300, 300, 300, 400, 400, 400};
    for (int j = 0; j < 6; ++j) {
        limits.jointVel[j] = vel[j];
        limits.jointAcc[j] = acc[j];
        limits.jointAccInc[j] = 2000;
    }
    JointSet set({35.3421f, -8.9719f, 21.3754f, -25.375f, 50.7354f, 46.8612f, 0, 0, 0}, {0, -20, 30, 0, 45, 0, 0, 0, 0},
                 limits);
    auto& e = set.element;
    e.PrepareAcceleration();
    EXPECT_EQ(e.m_Longest, 5);
    const auto at = [&](double ms) {
        RobotState out;
        e.GetPosition(static_cast<float>(ms), out);
        return out.targetJointPos;
    };
    const double h = 4.0; // ms
    for (double t = h; t + h < e.GetDuration(); t += 1.0) {
        const Joints before = at(t - h), here = at(t), after = at(t + h);
        for (std::size_t j = 0; j < 6; ++j) {
            ASSERT_LE(std::fabs(after[j] - here[j]) / h * 1000.0, vel[j] * 1.0001 + 1e-3)
                << "A" << j + 1 << " at " << t;
            ASSERT_LE(std::fabs(after[j] - 2 * here[j] + before[j]) / (h * h) * 1e6, acc[j] * 1.01 + 2.0)
                << "A" << j + 1 << " at " << t;
        }
    }
}

TEST(PathElementJointSet, EqualDurationsLetTheLowerJointLead)
{
    JointSet set({0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 30, 0, 0, -30, 0, 0, 0});
    set.element.PrepareAcceleration();
    EXPECT_EQ(set.element.m_Profiles[2].GetDurationInMs(), set.element.m_Profiles[5].GetDurationInMs());
    EXPECT_EQ(set.element.m_Longest, 2);
}

TEST(PathElementJointSet, NegativeTravel)
{
    JointSet set({50, 0, 0, 0, 0, 0, 0, 0, 0}, {-10, 0, 0, 0, 0, 0, 0, 0, 0});
    auto& e = set.element;
    EXPECT_EQ(e.m_Direction[0], -1.0f);
    EXPECT_EQ(e.m_Direction[1], 1.0f);
    EXPECT_FLOAT_EQ(e.m_Profiles[0].m_Length, 60);
    e.PrepareAcceleration();
    float previous = 50;
    for (float t = 0; t < e.GetDuration(); t += 20) {
        RobotState out;
        e.GetPosition(t, out);
        EXPECT_LE(out.targetJointPos[0], previous) << t;
        previous = out.targetJointPos[0];
    }
    RobotState last;
    EXPECT_TRUE(e.GetPosition(e.GetDuration(), last));
    EXPECT_FLOAT_EQ(last.targetJointPos[0], -10);
}

TEST(PathElementJointSet, NoTravelEndsAtOnce)
{
    const Joints joints{1, 2, 3, 4, 5, 6, 7, 8, 9};
    JointSet set(joints, joints);
    auto& e = set.element;
    e.PrepareAcceleration();
    EXPECT_EQ(e.GetDuration(), 0.0f);
    EXPECT_EQ(e.m_Longest, 0);
    for (float t : {-1.0f, 0.0f, 1.0f, 100.0f}) {
        EXPECT_FALSE(e.IsTimeInRange(t));
        RobotState out;
        EXPECT_TRUE(e.GetPosition(t, out));
        ExpectJoints(out, joints);
    }
}

// Outside [0, duration) the end values are written, before the start too.
TEST(PathElementJointSet, OutsideTheElementGivesTheEndValues)
{
    const Joints from{0, 0, 0, 0, 0, 0, 0, 0, 0};
    const Joints to{10, -20, 30, -40, 50, -60, 70, -80, 90};
    JointSet set(from, to);
    set.element.PrepareAcceleration();
    const float duration = set.element.GetDuration();
    EXPECT_TRUE(set.element.IsTimeInRange(0));
    EXPECT_FALSE(set.element.IsTimeInRange(duration));
    for (float t : {-1000.0f, -0.001f, duration, duration + 10}) {
        RobotState out;
        EXPECT_TRUE(set.element.GetPosition(t, out)) << t;
        ExpectJoints(out, to);
    }
    RobotState first;
    EXPECT_FALSE(set.element.GetPosition(0, first));
    ExpectJoints(first, from);
}

// A joint set whose run is being planned has let go of its profiles: until
// the run times it, a look at it gives its end (never a profile that is
// gone), and what would plan or read the profiles refuses.
TEST(PathElementJointSet, WithoutProfilesBeforeItsRunGivesTheEnd)
{
    const Joints to{10, -20, 30, -40, 50, -60, 70, -80, 90};
    JointSet set({}, to);
    set.element.PrepareAcceleration();
    const float duration = set.element.GetDuration();
    const Zorvan::Programs::PathRunProfile::Stretch stretch = set.element.RunStretch();
    set.element.ReleaseProfiles();
    RobotState out;
    EXPECT_TRUE(set.element.GetPosition(duration / 2, out));
    ExpectJoints(out, to);
    EXPECT_THROW(set.element.RunStretch(), std::logic_error);
    EXPECT_GT(stretch.length, 0.0);
}

// Blend cuts: at most a third of the joint-space distance off each end,
// along the straight line in joint space; start and end are rewritten to
// the cut joints and nothing else of them changes.
TEST(PathElementJointSet, CutsAreLimitedToAThird)
{
    struct Case {
        float distStart, distEnd, expectStart, expectEnd;
    };
    // Travel (30, 40, 0, ...): distance 50.
    for (const Case& c : {Case{100, 100, 50.0f / 3, 50.0f / 3}, Case{5, 40, 5, 50.0f / 3}, Case{0, 10, 0, 10}}) {
        SCOPED_TRACE(std::to_string(c.distStart) + " " + std::to_string(c.distEnd));
        RobotState start = JointState({0, 0, 0, 0, 0, 0, 0, 0, 0});
        start.tcp.SetTranslation(1, 2, 3);
        start.programName = "start";
        RobotState end = JointState({});
        end.programName = "end";
        PathElementJointSet e(0, 1);
        ElementLimits().ApplyTo(e);
        e.Init(JointState({30, 40, 0, 0, 0, 0, 0, 0, 0}), 1, 0, 0, 1, 0, 0);
        e.PrepareGeometry(start, c.distStart, c.distEnd, end);
        ExpectJoints(start, {0.6f * c.expectStart, 0.8f * c.expectStart, 0, 0, 0, 0, 0, 0, 0});
        ExpectJoints(end, {30 - 0.6f * c.expectEnd, 40 - 0.8f * c.expectEnd, 0, 0, 0, 0, 0, 0, 0});
        EXPECT_EQ(start.tcp.GetTranslation(), (Vector3{1, 2, 3}));
        EXPECT_EQ(start.programName, "start");
        EXPECT_EQ(end.programName, "end");
        EXPECT_NEAR(e.m_Distance, 50 - c.expectStart - c.expectEnd, 1e-4);
        EXPECT_NEAR(e.m_Profiles[1].m_Length, 0.8f * (50 - c.expectStart - c.expectEnd), 1e-4f);
        e.PrepareAcceleration();
        RobotState first, last;
        e.GetPosition(0, first);
        e.GetPosition(e.GetDuration(), last);
        ExpectJoints(first, start.targetJointPos);
        ExpectJoints(last, end.targetJointPos);
    }
}

// Velocity and acceleration are fractions of the joint limits, the jerk is
// not scaled; velStart = vel with velEnd 0 plans a motion end.
TEST(PathElementJointSet, InitScalesVelocityAndAccelerationButNotJerk)
{
    JointSet set({}, {10, 0, 0, 0, 0, 0, 20, 0, 0}, {}, 0.5f, 0.5f, 0, 0.5f);
    auto& e = set.element;
    EXPECT_FLOAT_EQ(e.m_Profiles[0].m_Vel, 22.5f);
    EXPECT_FLOAT_EQ(e.m_Profiles[0].m_VelStart, 22.5f);
    EXPECT_FLOAT_EQ(e.m_Profiles[0].m_VelEnd, 0);
    EXPECT_FLOAT_EQ(e.m_Profiles[0].m_Acc, 225);
    EXPECT_FLOAT_EQ(e.m_Profiles[0].m_AccInc, 1350);
    EXPECT_FLOAT_EQ(e.m_Profiles[6].m_Acc, 500);
    EXPECT_FLOAT_EQ(e.m_Profiles[6].m_AccInc, 3000);
    EXPECT_EQ(e.m_ElementVelStart, 0.5f);
    EXPECT_EQ(e.m_ElementVelEnd, 0.0f);
    e.PrepareAcceleration();
    // Starts at full speed: no front ramp, the back ramp ends at rest.
    EXPECT_EQ(e.m_Profiles[0].m_CurveFront.GetDurationInMs(), 0.0f);
    EXPECT_GT(e.m_Profiles[0].m_CurveBack.GetDurationInMs(), 0.0f);
    EXPECT_TRUE(e.m_Profiles[0].m_CurveBack.m_Reverse);
}

TEST(PathElementJointSet, ProfileErrorsNameTheJoint)
{
    ElementLimits limits;
    limits.jointAcc[4] = 0;
    JointSet set({}, {10, 0, 0, 0, 20, 0, 0, 0, 0}, limits);
    ErrorLines();
    ExpectThrowText<std::invalid_argument>([&] { set.element.PrepareAcceleration(); },
                                           "PathBasicCurveAcc: acceleration must be greater than 0");
    EXPECT_EQ(ErrorLines(),
              (std::vector<std::string>{
                  "PathBasicCurve: Exception in single motion, curveFront: PathBasicCurveAcc: acceleration must be "
                  "greater than 0",
                  "PathElementJointSet: Exception while preparing acceleration for joint 5: PathBasicCurveAcc: "
                  "acceleration must be greater than 0"}));
    // A joint that does not move needs no acceleration.
    JointSet still({}, {10, 0, 0, 0, 0, 0, 0, 0, 0}, limits);
    still.element.PrepareAcceleration();
    EXPECT_GT(still.element.GetDuration(), 0);
}

// A joint motion without a velocity (velPercent missing) used to give NaN
// durations and set-points; it now fails planning with a path error.
TEST(PathElementJointSet, VelocityZeroFailsInsteadOfMovingOnNaN)
{
    JointSet set({}, {10, 0, 0, 0, 0, 0, 0, 0, 0}, {}, 0);
    ErrorLines();
    ExpectThrowText<std::invalid_argument>([&] { set.element.PrepareAcceleration(); },
                                           "PathBasicCurve: velocity must be greater than 0");
    EXPECT_EQ(ErrorLines(),
              std::vector<std::string>{"PathElementJointSet: Exception while preparing acceleration for "
                                       "joint 1: PathBasicCurve: velocity must be greater than 0"});
}

TEST(PathElementJointSet, SamplingAllocatesNothing)
{
    JointSet set({}, {10, -20, 30, -40, 50, -60, 70, -80, 90});
    set.element.PrepareAcceleration();
    RobotState out;
    AllocationCounter counter;
    for (float t = -10; t < set.element.GetDuration() + 10; t += 1)
        set.element.GetPosition(t, out);
    EXPECT_EQ(counter.Count(), 0u);
}

} // namespace
