// The circle of a circular motion: three-point and angle forms, points and
// tangents, refusals, resume.

#include "programs/commands/CircleParameters.h"

#include "PathTestSupport.h"
#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <stdexcept>
#include <string>

namespace {

using namespace ZorvanTest;
using Zorvan::Programs::CircleParameters;
constexpr double kPi = std::numbers::pi;

// A point of the circle with centre c, radius r in the plane spanned by the
// orthonormal u, v, at angle phi (radians) from u towards v.
Vector3 OnCircle(const Vector3& c, float r, const Vector3& u, const Vector3& v, double phi)
{
    return c + u * static_cast<float>(r * std::cos(phi)) + v * static_cast<float>(r * std::sin(phi));
}

// A plane tilted about two axes: u, v orthonormal, neither along a base axis.
const Vector3 kTiltU = *Vector3{0.6f, 0.64f, 0.48f}.Normalized();
const Vector3 kTiltV = *Vector3::Cross(Vector3{0.3f, -0.2f, 0.9f}, kTiltU).Normalized();

struct ThreePoint {
    const char* name;
    Vector3 p1, p2, p3;
    Vector3 centre;
    double radius, angle;
};

TEST(CircleParameters, ThreePointCircles)
{
    const Vector3 c{120, -40, 300};
    const ThreePoint cases[] = {
        {"half turn over the top", {0, 0, 0}, {100, 100, 0}, {200, 0, 0}, {100, 0, 0}, 100, kPi},
        {"three quarters the long way", {100, 0, 0}, {0, 100, 0}, {0, -100, 0}, {0, 0, 0}, 100, 3 * kPi / 2},
        {"quarter the short way", {100, 0, 0}, {70.710678f, 70.710678f, 0}, {0, 100, 0}, {0, 0, 0}, 100, kPi / 2},
        {"tilted plane", OnCircle(c, 80, kTiltU, kTiltV, 0), OnCircle(c, 80, kTiltU, kTiltV, 1.2),
         OnCircle(c, 80, kTiltU, kTiltV, 4.0), c, 80, 4.0},
        {"tilted plane, helper behind", OnCircle(c, 80, kTiltU, kTiltV, 0), OnCircle(c, 80, kTiltU, kTiltV, -0.5),
         OnCircle(c, 80, kTiltU, kTiltV, -2.0), c, 80, 2.0},
    };
    for (const ThreePoint& t : cases) {
        SCOPED_TRACE(t.name);
        const CircleParameters circle(t.p1, t.p2, t.p3);
        EXPECT_LT(Distance(circle.m_Center, t.centre), 1e-3f);
        EXPECT_NEAR(circle.m_Radius, t.radius, 1e-3);
        EXPECT_NEAR(circle.m_TargetAngle, t.angle, 1e-5);
        EXPECT_EQ(circle.m_StartAngle, 0.0);
        EXPECT_EQ(circle.m_CurrentAngle, 0.0);
        EXPECT_EQ(circle.m_Point2, t.p2);
        EXPECT_NEAR(circle.m_Normal.Length(), 1, 1e-6f);
        EXPECT_NEAR(circle.m_Normal * (t.p2 - t.p1), 0, 1e-3f);
        EXPECT_NEAR(circle.m_Normal * (t.p3 - t.p1), 0, 1e-3f);
        // Starts at p1, ends at p3, passes the helper on the way: every point
        // lies on the circle and in its plane.
        EXPECT_LT(Distance(circle.CalculatePosition(0), t.p1), 1e-3f);
        EXPECT_LT(Distance(circle.CalculatePosition(circle.m_TargetAngle), t.p3), 1e-3f);
        float closestToHelper = 1e9f;
        for (int i = 0; i <= 2000; ++i) {
            const Vector3 p = circle.CalculatePosition(circle.m_TargetAngle * i / 2000);
            EXPECT_NEAR(Distance(p, t.centre), t.radius, 1e-3f);
            EXPECT_NEAR(circle.m_Normal * (p - t.centre), 0, 1e-3f);
            closestToHelper = std::min(closestToHelper, Distance(p, t.p2));
        }
        EXPECT_LT(closestToHelper, t.radius * t.angle / 2000);
    }
}

TEST(CircleParameters, AngleForm)
{
    const Vector3 p1{0, 0, 0}, p2{100, 100, 0}, p3{200, 0, 0};
    const CircleParameters full(p1, p2, p3, 360);
    EXPECT_NEAR(full.m_TargetAngle, 2 * kPi, 1e-12);
    EXPECT_LT(Distance(full.CalculatePosition(full.m_TargetAngle), p1), 1e-3f);

    // Negative angles run away from the helper.
    const CircleParameters back(p1, p2, p3, -90);
    EXPECT_NEAR(back.m_TargetAngle, -kPi / 2, 1e-12);
    EXPECT_LT(Distance(back.CalculatePosition(back.m_TargetAngle), Vector3{100, -100, 0}), 1e-3f);
    EXPECT_GT(Distance(back.CalculatePosition(back.m_TargetAngle * 0.1), p2), Distance(p1, p2));
    EXPECT_GT(Distance(back.CalculatePosition(back.m_TargetAngle / 2), p2), Distance(p1, p2));

    // No wrapping: more than one turn stays more than one turn.
    const CircleParameters twice(p1, p2, p3, 540);
    EXPECT_NEAR(twice.m_TargetAngle, 3 * kPi, 1e-12);
    EXPECT_LT(Distance(twice.CalculatePosition(twice.m_TargetAngle), p3), 1e-3f);

    for (double angle : {0.01, -0.01, 0.0}) {
        SCOPED_TRACE(angle);
        ExpectThrowText<std::runtime_error>([&] { CircleParameters(p1, p2, p3, angle); },
                                            "CommandCircular: Invalid definition of circle, target angle is 0");
    }
    EXPECT_NO_THROW(CircleParameters(p1, p2, p3, 0.06));
}

TEST(CircleParameters, PointsInLineOrCoincident)
{
    const Vector3 a{10, 20, 30}, b{110, 20, 30}, c{210, 20, 30};
    struct Case {
        const char* name;
        Vector3 p1, p2, p3;
    };
    const Case cases[] = {
        {"helper between", a, b, c},
        {"helper beyond", a, c, b},
        {"helper at start", a, a, c},
        {"helper at end", a, c, c},
        {"end at start", a, b, a},
        {"all the same", a, a, a},
        {"nearly in line", a, b + Vector3{0, 1e-7f, 0}, c},
        // A standing position as the cycle rounds it, then 25 and 50 mm
        // along x: the area is above any small absolute bound.
        {"start off the line by rounding",
         {386.24176f, -12.05886f, 224.70006f},
         {411.2417f, -12.0589f, 224.7f},
         {436.2417f, -12.0589f, 224.7f}},
        {"end off the line by a micrometre", a, b, c + Vector3{0, 0.001f, 0.0005f}},
        {"helper a micrometre from the end of a long chord", {0, 0, 0}, {1000, 0, 0}, {1000, 0.001f, 0}},
    };
    for (const Case& t : cases) {
        SCOPED_TRACE(t.name);
        ExpectThrowText<std::runtime_error>([&] { CircleParameters(t.p1, t.p2, t.p3); },
                                            "CommandCircular: Invalid definition of circle, points are in line");
        ExpectThrowText<std::runtime_error>([&] { CircleParameters(t.p1, t.p2, t.p3, 90); },
                                            "CommandCircular: Invalid definition of circle, points are in line");
    }
}

TEST(CircleParameters, ShallowArcsAndShortHelpersStillMakeCircles)
{
    // Judged against the points' distances: arcs far from straight, however
    // long or short, stay circles.
    const ThreePoint cases[] = {
        {"50 mm of a 2 m radius",
         OnCircle({0, -2000, 0}, 2000, {1, 0, 0}, {0, 1, 0}, kPi / 2 + 0.0125),
         OnCircle({0, -2000, 0}, 2000, {1, 0, 0}, {0, 1, 0}, kPi / 2),
         OnCircle({0, -2000, 0}, 2000, {1, 0, 0}, {0, 1, 0}, kPi / 2 - 0.0125),
         {0, -2000, 0},
         2000,
         0.025},
        {"helper 1 mm after the start",
         OnCircle({300, 0, 200}, 100, kTiltU, kTiltV, 0),
         OnCircle({300, 0, 200}, 100, kTiltU, kTiltV, 0.01),
         OnCircle({300, 0, 200}, 100, kTiltU, kTiltV, 2.0),
         {300, 0, 200},
         100,
         2.0},
    };
    for (const ThreePoint& t : cases) {
        SCOPED_TRACE(t.name);
        const CircleParameters circle(t.p1, t.p2, t.p3);
        EXPECT_NEAR(circle.m_Radius, t.radius, t.radius * 2e-3);
        EXPECT_NEAR(circle.m_TargetAngle, t.angle, 1e-3);
        EXPECT_LT(Distance(circle.CalculatePosition(circle.m_TargetAngle), t.p3), 0.05f);
    }
}

TEST(CircleParameters, DirectionIsTheUnitTangentOfTravel)
{
    const Vector3 c{120, -40, 300};
    const Vector3 p1 = OnCircle(c, 80, kTiltU, kTiltV, 0);
    const Vector3 p2 = OnCircle(c, 80, kTiltU, kTiltV, 1.2);
    const Vector3 p3 = OnCircle(c, 80, kTiltU, kTiltV, 4.0);
    for (double angle : {100.0, -100.0}) {
        SCOPED_TRACE(angle);
        const CircleParameters circle(p1, p2, p3, angle);
        const double sign = angle > 0 ? 1 : -1;
        for (double t = -1; t <= 4; t += 0.25) {
            const Vector3 d = circle.CalculateDirection(t);
            EXPECT_NEAR(d.Length(), 1, 1e-5f);
            EXPECT_NEAR(d * (circle.CalculatePosition(t) - c), 0, 1e-3f);
            // Along the way of travel: the chord to a point a little further on.
            const Vector3 chord = circle.CalculatePosition(t + sign * 1e-3) - circle.CalculatePosition(t);
            EXPECT_GT(d * chord, 0.99f * chord.Length()) << t;
        }
    }
}

TEST(CircleParameters, DirectionNeedsAFrame)
{
    CircleParameters circle({0, 0, 0}, {100, 100, 0}, {200, 0, 0});
    circle.m_Transformation = Matrix44(Vector3{}, Vector3{}, Vector3{}, Vector3{100, 0, 0});
    ExpectThrowText<std::runtime_error>(
        [&] { circle.CalculateDirection(0.5); },
        "CommandCircular: Could not calculate circle direction, invalid translation matrix");
}

// Resume folds the angle reached into the circle: travel restarts where it
// stopped and ends where it always did, in both directions of travel.
TEST(CircleParameters, ResumeCoversOnlyTheRest)
{
    for (double angle : {200.0, -200.0}) {
        SCOPED_TRACE(angle);
        CircleParameters circle({0, 0, 0}, {100, 100, 0}, {200, 0, 0}, angle);
        const double sweep = circle.m_TargetAngle;
        const Vector3 end = circle.CalculatePosition(sweep);
        const Vector3 reached = circle.CalculatePosition(sweep * 0.4);
        circle.m_CurrentAngle = sweep * 0.4;
        circle.Resume();
        EXPECT_NEAR(circle.m_TargetAngle, sweep * 0.6, 1e-12);
        EXPECT_NEAR(circle.m_StartAngle, sweep * 0.4, 1e-12);
        EXPECT_EQ(circle.m_CurrentAngle, 0.0);
        EXPECT_LT(Distance(circle.CalculatePosition(0), reached), 1e-4f);
        EXPECT_LT(Distance(circle.CalculatePosition(circle.m_TargetAngle), end), 1e-4f);
        // A second pause and resume.
        circle.m_CurrentAngle = circle.m_TargetAngle / 2;
        const Vector3 reached2 = circle.CalculatePosition(circle.m_TargetAngle / 2);
        circle.Resume();
        EXPECT_NEAR(circle.m_TargetAngle, sweep * 0.3, 1e-12);
        EXPECT_LT(Distance(circle.CalculatePosition(0), reached2), 1e-4f);
        EXPECT_LT(Distance(circle.CalculatePosition(circle.m_TargetAngle), end), 1e-4f);
    }
}

} // namespace
