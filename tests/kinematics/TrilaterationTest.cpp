// Intersection of three spheres: every routing of the centre heights finds
// the lower common point, and every degenerate case throws instead of
// returning a made-up point.

#include "kinematics/Trilateration.h"
#include "kinematics/KinematicState.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using DataTypes::Vector3;
using namespace Zorvan::Kinematic;
namespace DeltaMath = Zorvan::Kinematic::DeltaMath;

namespace {

double Distance(const Vector3& a, const Vector3& b)
{
    const double dx = a.x - b.x, dy = a.y - b.y, dz = a.z - b.z;
    return std::sqrt(dx * dx + dy * dy + dz * dz);
}

// Spheres through a known point p, centred at p + offsets.
struct Spheres {
    Vector3 c1, c2, c3;
    float r1, r2, r3;
};

Spheres Through(const Vector3& p, const Vector3& o1, const Vector3& o2, const Vector3& o3)
{
    return {p + o1,
            p + o2,
            p + o3,
            static_cast<float>(o1.Length()),
            static_cast<float>(o2.Length()),
            static_cast<float>(o3.Length())};
}

} // namespace

TEST(Trilateration, FindsTheLowerPointForEveryPairingOfHeights)
{
    // Centres above the point, so it is the lower of the two solutions.
    const Vector3 p{12.5f, -40.0f, 100.0f};
    struct Case {
        const char* name;
        Vector3 o1, o2, o3;
    };
    const Case cases[] = {
        {"all level", {300, 0, 200}, {-150, 260, 200}, {-150, -260, 200}},
        {"c1 and c2 level", {300, 0, 200}, {-150, 260, 200}, {-150, -260, 320}},
        {"c1 and c3 level", {300, 0, 200}, {-150, 260, 320}, {-150, -260, 200}},
        {"c2 and c3 level", {300, 0, 320}, {-150, 260, 200}, {-150, -260, 200}},
        {"all different", {300, 0, 200}, {-150, 260, 250}, {-150, -260, 320}},
        // The symmetric case whose radical line lies in the x-z plane.
        {"mirror symmetric", {300, 0, 320}, {-150, 260, 200}, {-150, -260, 200}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Spheres s = Through(p, c.o1, c.o2, c.o3);
        const Vector3 found = DeltaMath::Trilateration(s.c1, s.c2, s.c3, s.r1, s.r2, s.r3);
        EXPECT_NEAR(found.x, p.x, 1e-3);
        EXPECT_NEAR(found.y, p.y, 1e-3);
        EXPECT_NEAR(found.z, p.z, 1e-3);
    }
}

TEST(Trilateration, RandomSpheresThroughAPointGiveItBack)
{
    std::mt19937 random(28u);
    std::uniform_real_distribution<float> plan(-400.0f, 400.0f);
    std::uniform_real_distribution<float> height(50.0f, 500.0f);
    for (int i = 0; i < 500; ++i) {
        const Vector3 p{plan(random) / 4, plan(random) / 4, plan(random) / 4};
        const Spheres s =
            Through(p, {plan(random), plan(random), height(random)}, {plan(random), plan(random), height(random)},
                    {plan(random), plan(random), height(random)});
        Vector3 found;
        try {
            found = DeltaMath::Trilateration(s.c1, s.c2, s.c3, s.r1, s.r2, s.r3);
        } catch (const TrilaterationException&) {
            // Centres (nearly) on one line: no single answer, and none is made up.
            continue;
        }
        // The found point lies on all three spheres, and the other common
        // point (its mirror image in the plane of the centres) not below it.
        EXPECT_NEAR(Distance(found, s.c1), s.r1, 2e-2) << "case " << i << " p " << p.ToString();
        EXPECT_NEAR(Distance(found, s.c2), s.r2, 2e-2) << "case " << i;
        EXPECT_NEAR(Distance(found, s.c3), s.r3, 2e-2) << "case " << i;
        const Vector3 normal = Vector3::Cross(s.c2 - s.c1, s.c3 - s.c1).Normalized().value_or(Vector3{});
        const Vector3 mirror = found - normal * (2.0f * ((found - s.c1) * normal));
        EXPECT_LE(found.z, mirror.z + 1e-2) << "case " << i << " p " << p.ToString();
    }
}

// Centres within the tolerance of one height, as a delta's are beside a
// pose of level arms: their height differences count. Taken as exactly
// level they put the point off by up to about twice the difference, and
// the delta refused poses it reached.
TEST(Trilateration, NearlyLevelCentresGiveTheExactPoint)
{
    const Vector3 p{12.5f, -40.0f, 100.0f};
    // Lower arms of 750 mm leaning 27 degrees, 120 degrees apart.
    const Vector3 arm{345.0f, 0.0f, 666.0f};
    struct Case {
        float dz1, dz2, dz3; // mm added to the heights of the centres
    };
    const Case cases[] = {
        {0, 0.0009f, 0},        {0, 0, -0.0009f},      {0, 0.0009f, -0.0009f},
        {0, -0.0005f, 0.0007f}, {0.0009f, 0, 0.0009f}, {-0.0004f, 0.0005f, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "heights +" << c.dz1 << ", +" << c.dz2 << ", +" << c.dz3);
        const Spheres s = Through(p, DeltaMath::TurnZDeg(arm, 0) + Vector3{0, 0, c.dz1},
                                  DeltaMath::TurnZDeg(arm, 120) + Vector3{0, 0, c.dz2},
                                  DeltaMath::TurnZDeg(arm, 240) + Vector3{0, 0, c.dz3});
        const Vector3 found = DeltaMath::Trilateration(s.c1, s.c2, s.c3, s.r1, s.r2, s.r3);
        EXPECT_LT(Distance(found, p), 1e-4);
    }
}

TEST(Trilateration, SpheresThatDoNotMeetThrow)
{
    // Level and apart: radius 100 around points 400 apart.
    EXPECT_THROW(DeltaMath::Trilateration({0, 0, 0}, {400, 0, 0}, {0, 400, 0}, 100, 100, 100), TrilaterationException);
    // Different heights.
    EXPECT_THROW(DeltaMath::Trilateration({0, 0, 0}, {400, 0, 50}, {0, 400, 100}, 100, 100, 100),
                 TrilaterationException);
}

TEST(Trilateration, DegenerateCentresThrowInsteadOfReturningAPoint)
{
    // The equal-height solver with three centres on one line in plan: the
    // determinant is 0 (formerly inf/NaN coordinates).
    EXPECT_THROW(DeltaMath::TrilaterationSameZHeight({0, 0, 0}, {100, 0, 0}, {200, 0, 0}, 300, 300, 300),
                 TrilaterationException);
    EXPECT_THROW(DeltaMath::Trilateration({0, 0, 0}, {100, 100, 0}, {200, 200, 0}, 300, 300, 300),
                 TrilaterationException);
    // The general solver with a third centre level with another (formerly
    // (0, 0, 0) without an error).
    EXPECT_THROW(DeltaMath::TrilaterationDifferentZHeight({0, 0, 0}, {100, 0, 50}, {0, 100, 0}, 300, 300, 300),
                 TrilaterationException);
    EXPECT_THROW(DeltaMath::TrilaterationDifferentZHeight({0, 0, 0}, {100, 0, 50}, {0, 100, 50}, 300, 300, 300),
                 TrilaterationException);
    // Not a number in, no point out.
    EXPECT_THROW(DeltaMath::Trilateration({NAN, 0, 0}, {100, 0, 0}, {0, 100, 0}, 300, 300, 300),
                 TrilaterationException);
}

TEST(Trilateration, TheErrorCarriesCode28)
{
    try {
        DeltaMath::TrilaterationSameZHeight({0, 0, 0}, {100, 0, 0}, {200, 0, 0}, 300, 300, 300);
        FAIL() << "no exception";
    } catch (const KinematicException& e) {
        EXPECT_EQ(e.GetErrorCode(), 28);
        EXPECT_STREQ(e.what(), "Trilateration error");
    }
}
