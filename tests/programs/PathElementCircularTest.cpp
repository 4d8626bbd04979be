// Arc element: samples on the circle, direction of travel, cuts, the ends,
// the reached angle and a resumed arc.

#include "programs/PathElementCircular.h"
#include "programs/commands/CircleParameters.h"

#include "PathTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;
using Zorvan::Programs::CircleParameters;
using Zorvan::Programs::PathElementCircular;

// Start, helper and end of an arc in a tilted plane around (120, -40, 300),
// radius 80, the end 4 rad (229°) along through the helper.
const Vector3 kCentre{120, -40, 300};
// Already of length 1 (0.36 + 0.4096 + 0.2304 = 1), so the normalising merely removes float
// rounding.
const Vector3 kU = *Vector3{0.6f, 0.64f, 0.48f}.Normalized();
// The cross product makes kV perpendicular to kU, and normalising makes it a unit vector (the raw
// product is about 0.84 long). Without both, OnCircle would trace an ellipse. These constants are
// initialised from top to bottom, so kU must stay above kV and both above the points made from
// them.
const Vector3 kV = *Vector3::Cross(Vector3{0.3f, -0.2f, 0.9f}, kU).Normalized();
// The point at phi rad from kU towards kV: OnCircle(0) is kCentre + 80·kU, a quarter turn later it
// is kCentre + 80·kV. The trigonometry runs in double and is narrowed to float last.
Vector3 OnCircle(double phi)
{
    return kCentre + kU * static_cast<float>(80 * std::cos(phi)) + kV * static_cast<float>(80 * std::sin(phi));
}
// The end lies beyond half a turn, so the direct way from kP1 to kP3 would be 2π - 4 = 2.28 rad
// the other way round. The helper at 1.2 rad settles that the arc takes the long way, 4 rad × 80 =
// 320 mm.
const Vector3 kP1 = OnCircle(0), kP2 = OnCircle(1.2), kP3 = OnCircle(4.0);

// e1 ends up in targetJointPos[6], where the tests read it back.
RobotState At(const Vector3& p, float a = 0, float b = 0, float c = 0, float e1 = 0)
{
    return PoseState(p.x, p.y, p.z, a, b, c, e1);
}

// An arc built as the path generator builds one.
struct Arc {
    // Runs limits, Init and PrepareGeometry in that order, but leaves PrepareAcceleration to the
    // test, so that geometry can be checked alone and planning errors can be caught.
    // PrepareGeometry takes start and end by reference and rewrites them: afterwards they hold the
    // poses after the cuts, taken from the circle, not the ones passed in.
    Arc(std::shared_ptr<CircleParameters> c, const RobotState& from, const RobotState& to, float vel = 100,
        float distStart = 0, float distEnd = 0, const ElementLimits& limits = {})
        : circle(c), element(5, 6, c), start(from), end(to)
    {
        limits.ApplyTo(element);
        element.SetDebugFlag(false);
        element.Init(to, vel, 0, 0, 1, 0, 0);
        element.PrepareGeometry(start, distStart, distEnd, end);
    }
    // Shared with the element: GetPosition writes the angle it reached into m_CurrentAngle, and
    // the tests read it from here.
    std::shared_ptr<CircleParameters> circle;
    PathElementCircular element;
    RobotState start;
    RobotState end;
};

// Compares position, orientation and E1; the other joint values are not looked at.
void ExpectSamePose(const RobotState& actual, const RobotState& expected)
{
    EXPECT_LT(Distance(actual.tcp.GetTranslation(), expected.tcp.GetTranslation()), 1e-3f);
    EXPECT_LT(RotationBetweenDeg(actual.tcp, expected.tcp), 1e-3);
    EXPECT_NEAR(actual.targetJointPos[6], expected.targetJointPos[6], 1e-3f);
}

TEST(PathElementCircular, Identity)
{
    Arc arc(std::make_shared<CircleParameters>(Vector3{0, 0, 0}, Vector3{100, 100, 0}, Vector3{200, 0, 0}),
            At({0, 0, 0}), At({200, 0, 0}));
    EXPECT_EQ(arc.element.GetType(), "Circular");
    // The end comes from the circle (its y may round to -0.0).
    EXPECT_EQ(arc.element.ToString().rfind("PathElementCircular from (0.0, 0.0, 0.0) to (200.0, ", 0), 0u)
        << arc.element.ToString();
    EXPECT_EQ(arc.element.m_Circle, arc.circle);
    // The two owners are Arc::circle and the element's m_Circle, so the element keeps the very
    // object it was given, not a copy.
    EXPECT_EQ(arc.circle.use_count(), 2);
}

// Every sample lies on the circle and in its plane, the arc passes the
// helper, and orientation and E1 move by the fraction of arc covered.
TEST(PathElementCircular, SamplesLieOnTheCircleAndPassTheHelper)
{
    auto circle = std::make_shared<CircleParameters>(kP1, kP2, kP3);
    const RobotState from = At(kP1, 0, 0, 0, 0);
    const RobotState to = At(kP3, 60, -20, 10, 50);
    Arc arc(circle, from, to, 120);
    auto& e = arc.element;
    EXPECT_NEAR(e.m_Lengths[0], 4.0 * 80, 1e-3);
    e.PrepareAcceleration();
    const Vector3 normal = *Vector3::Cross(kU, kV).Normalized();
    // The whole turn as one angle between the two orientations. Comparing against it works for a
    // turn about several axes, where A, B and C taken singly need not grow evenly.
    const double angle = RotationBetweenDeg(from.tcp, to.tcp);
    float closestToHelper = 1e9f;
    double previous = 0;
    // At 120 mm/s and 2 ms a step the samples lie at most 0.24 mm apart, so one of them must come
    // well within the 0.5 mm allowed around the helper.
    for (float t = 0; t < e.GetDuration(); t += 2) {
        RobotState out;
        ASSERT_FALSE(e.GetPosition(t, out));
        const Vector3 p = out.tcp.GetTranslation();
        EXPECT_NEAR(Distance(p, kCentre), 80, 1e-3f) << t;
        EXPECT_NEAR((p - kCentre) * normal, 0, 1e-3f) << t;
        closestToHelper = std::min(closestToHelper, Distance(p, kP2));
        // Belongs to the sample just taken; the next GetPosition overwrites it.
        const double reached = circle->m_CurrentAngle;
        EXPECT_GE(reached, previous) << t;
        previous = reached;
        EXPECT_LT(Distance(p, circle->CalculatePosition(reached)), 1e-4f);
        // The sweep is 4 rad, so at 2 rad s is 0.5, the orientation has made half its turn and E1
        // stands at 25.
        const double s = reached / 4.0;
        EXPECT_NEAR(RotationBetweenDeg(from.tcp, out.tcp), angle * s, 0.02) << t;
        EXPECT_NEAR(out.targetJointPos[6], 50 * s, 1e-3) << t;
    }
    EXPECT_LT(closestToHelper, 0.5f);
}

// A negative sweep runs the other way round: the angle falls from the start
// to the end, positions and tangents follow the direction of travel.
TEST(PathElementCircular, NegativeSweep)
{
    // The fourth argument is the sweep in degrees and replaces the end point as the arc's end;
    // m_TargetAngle holds it in radians, here -3.49. That is why the end pose is computed from the
    // circle instead of taken from kP3.
    auto circle = std::make_shared<CircleParameters>(kP1, kP2, kP3, -200.0);
    const double sweep = circle->m_TargetAngle;
    const Vector3 endPoint = circle->CalculatePosition(sweep);
    Arc arc(circle, At(kP1), At(endPoint), 100, 20, 20);
    auto& e = arc.element;
    // A cut of 20 mm on radius 80 is 0.25 rad and takes the sign of the sweep, so the start angle
    // is -0.25. The arc is about 279 mm long, so 20 mm stays below the limit of a third.
    EXPECT_NEAR(e.m_AngleStart, sweep * 20 / (80 * std::fabs(sweep)), 1e-6);
    EXPECT_LT(e.m_AngleEnd, e.m_AngleStart);
    // Tangents point along travel: towards the next point on the way.
    const Vector3 next = circle->CalculatePosition(e.m_AngleStart - 0.01);
    // The angle falls along the way, so the next point is at -0.01 and, for the end below, the
    // previous one at +0.01. A positive dot product means that the tangent points forward; one for
    // rising angles would give a negative value.
    EXPECT_GT(e.m_DirectionStart * (next - arc.start.tcp.GetTranslation()), 0);
    EXPECT_GT(e.m_DirectionEnd * (arc.end.tcp.GetTranslation() - circle->CalculatePosition(e.m_AngleEnd + 0.01)), 0);
    e.PrepareAcceleration();
    double previous = e.m_AngleStart;
    for (float t = 0; t < e.GetDuration(); t += 5) {
        RobotState out;
        e.GetPosition(t, out);
        EXPECT_LE(circle->m_CurrentAngle, previous) << t;
        // With a negative sweep the end angle is the lowest value, so it bounds the samples from
        // below.
        EXPECT_GE(circle->m_CurrentAngle, e.m_AngleEnd) << t;
        previous = circle->m_CurrentAngle;
    }
}

// Cuts beyond a third of the arc are limited to a third: the cut angles
// are sweep / 3 and 2·sweep / 3, the tangents differ by the arc between.
TEST(PathElementCircular, CutsAreLimitedToAThird)
{
    // Both signs, as the limit must work on the length and keep the sign of the angle. 150° on
    // radius 80 is 209.4 mm, so the 1000 mm asked for at either end shrinks to 69.8 mm.
    for (double angle : {150.0, -150.0}) {
        SCOPED_TRACE(angle);
        auto circle = std::make_shared<CircleParameters>(kP1, kP2, kP3, angle);
        const double sweep = circle->m_TargetAngle;
        const float length = static_cast<float>(std::fabs(sweep) * 80);
        Arc arc(circle, At(kP1, 0, 0, 0, 0), At(circle->CalculatePosition(sweep), 90, 0, 0, 30), 100, 1000, 1000);
        auto& e = arc.element;
        EXPECT_NEAR(e.m_AngleStart, sweep / 3, 1e-6);
        EXPECT_NEAR(e.m_AngleEnd, sweep * 2 / 3, 1e-6);
        EXPECT_NEAR(e.m_Lengths[0], length / 3, 1e-3f);
        EXPECT_LT(Distance(arc.start.tcp.GetTranslation(), circle->CalculatePosition(sweep / 3)), 1e-4f);
        EXPECT_LT(Distance(arc.end.tcp.GetTranslation(), circle->CalculatePosition(sweep * 2 / 3)), 1e-4f);
        // Orientation and E1 are cut by the same fractions as the arc: a third and two thirds of
        // 90° and of 30.
        EXPECT_NEAR(arc.start.a, 30, 1e-3f);
        EXPECT_NEAR(arc.end.a, 60, 1e-3f);
        EXPECT_NEAR(arc.start.targetJointPos[6], 10, 1e-4f);
        EXPECT_NEAR(arc.end.targetJointPos[6], 20, 1e-4f);
        // The dot product of two unit tangents is the cosine of the arc between them, cos 50° =
        // 0.643 for either sign.
        EXPECT_NEAR(e.m_DirectionStart * e.m_DirectionEnd, std::cos(sweep / 3), 1e-5);
        EXPECT_EQ(e.m_DirectionStart, circle->CalculateDirection(sweep / 3));
        e.PrepareAcceleration();
        RobotState first, last;
        e.GetPosition(0, first);
        e.GetPosition(e.GetDuration(), last);
        ExpectSamePose(first, arc.start);
        ExpectSamePose(last, arc.end);
    }
}

// The path length is |sweep| × radius whatever the start pose says; the
// positions come from the circle.
TEST(PathElementCircular, ArcLengthComesFromTheCircle)
{
    // Centre (100, 0, 0), radius 100. From the origin, 90° leads to (100, 100, 0), 180° to (200,
    // 0, 0) and 270° to (100, -100, 0), the end expected below. Both poses handed to Arc lie
    // elsewhere on purpose.
    auto circle = std::make_shared<CircleParameters>(Vector3{0, 0, 0}, Vector3{100, 100, 0}, Vector3{200, 0, 0}, 270);
    Arc arc(circle, At({500, 500, 500}), At({0, 0, 0}), 100);
    EXPECT_NEAR(arc.element.m_Lengths[0], 1.5 * std::numbers::pi * 100, 1e-3);
    EXPECT_LT(Distance(arc.start.tcp.GetTranslation(), Vector3{0, 0, 0}), 1e-4f);
    EXPECT_LT(Distance(arc.end.tcp.GetTranslation(), Vector3{100, -100, 0}), 1e-3f);
    arc.element.PrepareAcceleration();
    RobotState out;
    arc.element.GetPosition(0, out);
    EXPECT_LT(Distance(out.tcp.GetTranslation(), Vector3{0, 0, 0}), 1e-4f);
}

// An arc of at most 0.001 mm is not cut; the orientation still turns and
// governs while the TCP stays (nearly) in place.
TEST(PathElementCircular, TinyArcIsNotCut)
{
    auto circle =
        std::make_shared<CircleParameters>(Vector3{0.3f, 0, 0}, Vector3{0, 0.3f, 0}, Vector3{-0.3f, 0, 0}, 0.1);
    // Guards the premise: 0.1° on radius 0.3 is about 0.0005 mm. With a longer arc the cuts of 5
    // would apply and the checks below would test something else.
    ASSERT_LE(std::fabs(circle->m_TargetAngle) * circle->m_Radius, 0.001);
    Arc arc(circle, At({0.3f, 0, 0}), At(circle->CalculatePosition(circle->m_TargetAngle), 30), 100, 5, 5);
    auto& e = arc.element;
    EXPECT_EQ(e.m_AngleStart, 0.0);
    EXPECT_EQ(e.m_AngleEnd, circle->m_TargetAngle);
    EXPECT_NEAR(e.m_RotationAngle, 30, 1e-3f);
    // Index 0 is the arc length, 1 the orientation and 2 E1. The geometry already picks the
    // orientation, and planning must not change that.
    EXPECT_EQ(e.m_Longest, 1);
    e.PrepareAcceleration();
    EXPECT_EQ(e.m_Longest, 1);
    // 30° at no more than 100 °/s takes 300 ms, and the ramps add to it.
    EXPECT_GT(e.GetDuration(), 300);
    RobotState out;
    e.GetPosition(e.GetDuration() / 2, out);
    EXPECT_LT(Distance(out.tcp.GetTranslation(), Vector3{0.3f, 0, 0}), 1e-3f);
}

TEST(PathElementCircular, OutsideTheElementGivesTheEndPose)
{
    auto circle = std::make_shared<CircleParameters>(kP1, kP2, kP3);
    Arc arc(circle, At(kP1, 0, 0, 0, 5), At(kP3, 20, 30, 40, -5), 100, 10, 10);
    auto& e = arc.element;
    e.PrepareAcceleration();
    // The valid range is [0, duration): the duration itself already counts as outside, and so does
    // a time just below 0.
    for (float t : {-100.0f, -0.001f, e.GetDuration(), e.GetDuration() + 50}) {
        SCOPED_TRACE(t);
        // Reset so that the check of the angle below proves this call wrote it; otherwise the
        // value left by the previous round would pass. The expected angle is 4 - 10/80 = 3.875.
        circle->m_CurrentAngle = 0;
        RobotState out;
        EXPECT_TRUE(e.GetPosition(t, out));
        ExpectSamePose(out, arc.end);
        EXPECT_EQ(circle->m_CurrentAngle, e.m_AngleEnd);
    }
}

// Paused with half of the arc reached, the command keeps the circle and
// folds the reached angle in when it resumes: the new arc starts where the
// robot stopped, covers only the rest and ends at the same pose.
TEST(PathElementCircular, ResumedArcCoversOnlyTheRest)
{
    auto circle = std::make_shared<CircleParameters>(kP1, kP2, kP3);
    const RobotState from = At(kP1, 0, 0, 0, 0);
    const RobotState to = At(kP3, 80, 0, 0, 40);
    Arc first(circle, from, to);
    first.element.PrepareAcceleration();
    RobotState finalPose;
    // The final pose is sampled before the halfway one because each sample moves m_CurrentAngle.
    // The halfway sample must come last, as Resume works from the angle it leaves behind.
    first.element.GetPosition(first.element.GetDuration(), finalPose);
    RobotState stopped;
    first.element.GetPosition(first.element.GetDuration() / 2, stopped);
    // The profile starts and ends at rest and is symmetric, so half the time is half of the 4 rad.
    EXPECT_NEAR(circle->m_CurrentAngle, 2.0, 1e-3);
    // Copied now, as sampling the resumed arc writes to the same circle.
    const double reached = circle->m_CurrentAngle;
    const std::shared_ptr<CircleParameters> kept = circle; // StoreStateForResume
    kept->Resume(); // RestoreStateForResume

    Arc rest(kept, stopped, to);
    // About 2 rad are left, 160 mm of the original 320; the orientation likewise keeps about 40°
    // of its 80°.
    EXPECT_NEAR(rest.element.m_Lengths[0], (4.0 - reached) * 80, 1e-3);
    EXPECT_NEAR(rest.element.m_RotationAngle, 80 - RotationBetweenDeg(from.tcp, stopped.tcp), 1e-2);
    rest.element.PrepareAcceleration();
    RobotState out;
    rest.element.GetPosition(0, out);
    ExpectSamePose(out, stopped);
    for (float t = 0; t < rest.element.GetDuration(); t += 10) {
        rest.element.GetPosition(t, out);
        EXPECT_NEAR(Distance(out.tcp.GetTranslation(), kCentre), 80, 1e-3f);
    }
    EXPECT_TRUE(rest.element.GetPosition(rest.element.GetDuration(), out));
    ExpectSamePose(out, finalPose);
    ExpectSamePose(out, to);
}

// Sampled every millisecond, arc length, orientation and E1 each stay
// within their own limits.
TEST(PathElementCircular, EveryDimensionStaysWithinItsLimits)
{
    ElementLimits limits;
    // Softer limits for the orientation make its 90° turn last longer than the 125.7 mm of arc, so
    // it leads, and arc length and E1 have to follow a shape that is not their own.
    limits.oriAcc = 100;
    limits.oriAccInc = 300;
    auto circle = std::make_shared<CircleParameters>(kP1, kP2, kP3, 90.0);
    const RobotState from = At(kP1, 0, 0, 0, 0);
    const RobotState to = At(circle->CalculatePosition(circle->m_TargetAngle), 0, 0, 90, 30);
    Arc arc(circle, from, to, 100, 0, 0, limits);
    arc.element.PrepareAcceleration();
    EXPECT_EQ(arc.element.m_Longest, 1);
    std::vector<double> length, angle, e1;
    // Runs 50 ms past the end, where the end pose is held, so the stop is checked against the
    // limits too.
    for (int t = 0; t <= static_cast<int>(arc.element.GetDuration()) + 50; ++t) {
        RobotState out;
        arc.element.GetPosition(static_cast<float>(t), out);
        // Angle times radius gives the distance travelled in mm, which the path limits apply to.
        length.push_back(circle->m_CurrentAngle * circle->m_Radius);
        angle.push_back(RotationBetweenDeg(from.tcp, out.tcp));
        e1.push_back(out.targetJointPos[6]);
    }
    ExpectWithinLimits(length, {100, 1000, 3000, 2e-5}, "arc length");
    ExpectWithinLimits(angle, {100, 100, 300, 2e-5}, "orientation");
    ExpectWithinLimits(e1, {100, 1000, 3000, 1e-5}, "E1");
}

TEST(PathElementCircular, ProfileErrorsNameTheDimension)
{
    ElementLimits limits;
    // Index 6 is E1. It has to move (0 to 10 below), because a dimension without travel needs no
    // ramps and would not fail.
    limits.jointAccInc[6] = 0;
    Arc arc(std::make_shared<CircleParameters>(kP1, kP2, kP3), At(kP1, 0, 0, 0, 0), At(kP3, 0, 0, 0, 10), 100, 0, 0,
            limits);
    // Empties the collected error lines, so that the two counted below come from this planning.
    ErrorLines();
    ExpectThrowText<std::invalid_argument>([&] { arc.element.PrepareAcceleration(); },
                                           "PathBasicCurveAcc: accInc must not be 0!");
    const std::vector<std::string> lines = ErrorLines();
    // An assertion, because lines[1] is read next.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1],
              "PathElementCircular: Exception while preparing acceleration element 2: PathBasicCurveAcc: "
              "accInc must not be 0!");
}

TEST(PathElementCircular, CircleWithoutFrameFailsGeometry)
{
    auto circle = std::make_shared<CircleParameters>(kP1, kP2, kP3);
    // All three axes are zero, so no tangent can be derived. The element is built by hand here:
    // Arc calls PrepareGeometry in its constructor, outside the lambda that expects the exception.
    circle->m_Transformation = Matrix44(Vector3{}, Vector3{}, Vector3{}, kCentre);
    PathElementCircular e(0, 1, circle);
    ElementLimits().ApplyTo(e);
    e.Init(At(kP3), 100, 0, 0, 1, 0, 0);
    RobotState start = At(kP1), end;
    ExpectThrowText<std::runtime_error>(
        [&] { e.PrepareGeometry(start, 0, 0, end); },
        "CommandCircular: Could not calculate circle direction, invalid translation matrix");
}

TEST(PathElementCircular, SamplingAllocatesNothing)
{
    Arc arc(std::make_shared<CircleParameters>(kP1, kP2, kP3), At(kP1), At(kP3, 45, 10, 20, 30));
    arc.element.PrepareAcceleration();
    RobotState out;
    // Counting starts after planning and after out is built, so that just the sampling is
    // measured. The loop begins 10 ms early and ends 10 ms late to include the paths outside the
    // element.
    AllocationCounter counter;
    for (float t = -10; t < arc.element.GetDuration() + 10; t += 1)
        arc.element.GetPosition(t, out);
    EXPECT_EQ(counter.Count(), 0u);
}

} // namespace
