// The blend's position curve: its length and its curvatures, worked out
// two at a time, are what the speeds and derivatives one at a time give,
// to the bit (the blends' planning and its recorded paths rest on those
// bits).
#include "programs/PathElementSplineCurve.h"

#include "core/Vector3.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cstdint>
#include <random>

namespace {

using DataTypes::Vector3;
using Zorvan::Programs::SplineCurve::ArcLength;
using Zorvan::Programs::SplineCurve::CurvatureOf;
using Zorvan::Programs::SplineCurve::Curve;

// The speeds one at a time through Speed, in the rule's order.
double LengthBySpeeds(const Curve& curve, double a, double b)
{
    double sum = 0.0;
    for (int i = 0; i < 4; ++i)
        sum += Curve::GaussWeight[i] * curve.Speed(a + (b - a) * Curve::GaussAt[i]);
    return sum * (b - a);
}

struct CurveCase {
    const char* name;
    std::array<Vector3, 4> points;
    bool cubic;
};

std::string Describe(const std::array<Vector3, 4>& p, bool cubic, double a, double b)
{
    std::string text = cubic ? "cubic" : "quadratic";
    for (const Vector3& v : p)
        text += " (" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
    return text + " from " + std::to_string(a) + " to " + std::to_string(b);
}

void ExpectAsOneAtATime(const std::array<Vector3, 4>& points, bool cubic)
{
    const Curve curve(points.data(), cubic);
    // Curvatures at a node and a middle, the ends (where a curve may stand
    // still) among them.
    for (int node = 0; node < 64; node += 3) {
        const double u[2] = {node / 64.0, (node + 0.5) / 64.0};
        double speed[2];
        double curvature[2];
        curve.CurvaturesAt(u, speed, curvature);
        for (int l = 0; l < 2; ++l) {
            ASSERT_EQ(speed[l], curve.Speed(u[l])) << Describe(points, cubic, u[l], u[l]);
            const double alone = CurvatureOf(curve.First(u[l]), curve.Speed(u[l]), curve.Second(u[l]));
            ASSERT_EQ(std::bit_cast<std::uint64_t>(curvature[l]), std::bit_cast<std::uint64_t>(alone))
                << Describe(points, cubic, u[l], u[l]);
        }
    }
    // Pieces within a panel of the arc-length table (as a node's length is
    // taken), whole panels, and longer spans.
    for (int panel = 0; panel < ArcLength::Panels; panel += 7) {
        const double from = static_cast<double>(panel) / ArcLength::Panels;
        for (int step = 1; step <= 4; ++step) {
            const double to = from + step / (4.0 * ArcLength::Panels);
            ASSERT_EQ(curve.Length(from, to), LengthBySpeeds(curve, from, to)) << Describe(points, cubic, from, to);
        }
    }
    for (const auto& [a, b] : {std::pair{0.0, 1.0}, {0.3, 0.7}, {0.5, 0.5}, {0.9, 1.0}})
        ASSERT_EQ(curve.Length(a, b), LengthBySpeeds(curve, a, b)) << Describe(points, cubic, a, b);
}

TEST(SplineCurve, TwoAtATimeAsOneAtATimeToTheBit)
{
    const CurveCase cases[] = {
        {"a corner", {{{0, 0, 0}, {10, 0, 0}, {10, 10, 0}, {10, 20, 5}}}, true},
        {"standing still at its start", {{{5, 5, 5}, {5, 5, 5}, {12, 3, 5}, {20, 0, 5}}}, true},
        {"a straight line", {{{0, 0, 0}, {1, 1, 1}, {2, 2, 2}, {3, 3, 3}}}, true},
        {"far from the origin",
         {{{1200.5f, -830.25f, 410}, {1201, -830, 410.5f}, {0, 0, 0}, {1201.75f, -829.5f, 411}}},
         false},
        {"a quadratic corner", {{{0, 0, 0}, {0, 50, 0}, {0, 0, 0}, {50, 50, 0}}}, false},
        {"a point", {{{1, 2, 3}, {1, 2, 3}, {1, 2, 3}, {1, 2, 3}}}, true},
    };
    for (const CurveCase& c : cases) {
        SCOPED_TRACE(c.name);
        ExpectAsOneAtATime(c.points, c.cubic);
    }
    // Control points of every size and sign, seeded.
    std::mt19937 random(7919);
    std::uniform_real_distribution<float> coordinate(-2000.0f, 2000.0f);
    std::uniform_real_distribution<float> offset(-5.0f, 5.0f);
    for (int round = 0; round < 200; ++round) {
        std::array<Vector3, 4> points;
        points[0] = {coordinate(random), coordinate(random), coordinate(random)};
        for (std::size_t k = 1; k < 4; ++k)
            points[k] = points[k - 1] + Vector3{offset(random), offset(random), offset(random)};
        ExpectAsOneAtATime(points, round % 2 == 0);
    }
}

} // namespace
