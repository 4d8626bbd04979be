// The thinning of a blend's profile into its look-up table: the kept
// points stand for every point left out, within the tolerance, whatever
// the profile's length and wherever a point that must stay lies.

#include "programs/PathSplineTable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace Zorvan::Programs::SplineTable {
namespace {

constexpr double kTolMm = 0.01;
// The table holds floats: what rounding adds on a path of 100 mm.
constexpr double kFloatMm = 1e-4;

// A profile of n points over 100 mm at a speed that rises and falls
// steadily, but at point `bump`, which passes twice as fast as the points
// beside it (no cubic over its neighbours follows it).
std::vector<ProfilePoint> Profile(std::size_t n, std::size_t bump)
{
    std::vector<ProfilePoint> points(n);
    double ms = 0.0;
    for (std::size_t k = 0; k < n; ++k) {
        const double u = static_cast<double>(k) / static_cast<double>(n - 1);
        double v = 50.0 + 150.0 * std::sin(3.14159 * u);
        if (k == bump)
            v *= 2.0;
        if (k > 0)
            ms += 2.0 * (100.0 * u - points[k - 1].s) / (points[k - 1].v + v) * 1000.0;
        points[k] = {u, 100.0 * u, ms, v, 0.01, 100.0};
    }
    return points;
}

// Where the table puts the path at tMs (mm).
double TableDistance(const std::vector<PathElement::TableElem>& table, double tMs)
{
    const auto after = std::upper_bound(table.begin(), table.end(), tMs,
                                        [](double t, const PathElement::TableElem& e) { return t < e.dur; });
    if (after == table.begin())
        return table.front().dist;
    if (after == table.end())
        return table.back().dist;
    const PathElement::TableElem& from = *(after - 1);
    const PathElement::TableElem& to = *after;
    const double ds = static_cast<double>(to.dist) - from.dist;
    return from.dist +
        StretchDistance(from.vel, to.vel, ds, (static_cast<double>(to.dur) - from.dur) / 1000.0,
                        (tMs - from.dur) / 1000.0);
}

TEST(SplineTable, KeptPointsStandForEveryPointLeftOut)
{
    // Lengths round the widths of the checks done side by side, the point
    // that must stay at either end, beside it and deep inside.
    const struct {
        std::size_t n;
        std::size_t bump;
    } cases[] = {{3, 1}, {5, 3}, {6, 4}, {7, 5}, {8, 6}, {9, 1}, {33, 31}, {64, 62}, {65, 2}, {130, 128}, {131, 70}};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.n << " points, bump at " << c.bump);
        const std::vector<ProfilePoint> points = Profile(c.n, c.bump);
        std::vector<PathElement::TableElem> table;
        KeepTable(points, table, kTolMm);
        ASSERT_GE(table.size(), 2u);
        EXPECT_FLOAT_EQ(table.front().dist, 0.0f);
        EXPECT_FLOAT_EQ(table.back().dist, 100.0f);
        for (std::size_t k = 0; k < c.n; ++k) {
            EXPECT_NEAR(TableDistance(table, points[k].ms), points[k].s, kTolMm + kFloatMm) << "point " << k;
            if (k > 0) {
                // Halfway in time the points' own stretch is the reference.
                const double mid = 0.5 * (points[k - 1].ms + points[k].ms);
                const double own = points[k - 1].s +
                    StretchDistance(points[k - 1].v, points[k].v, points[k].s - points[k - 1].s,
                                    (points[k].ms - points[k - 1].ms) / 1000.0, (mid - points[k - 1].ms) / 1000.0);
                EXPECT_NEAR(TableDistance(table, mid), own, kTolMm + kFloatMm) << "halfway to point " << k;
            }
        }
        // The bump is kept; the steady rest thins.
        EXPECT_TRUE(std::any_of(table.begin(), table.end(),
                                [&](const auto& e) { return e.vel == static_cast<float>(points[c.bump].v); }));
        if (c.n >= 33) {
            EXPECT_LT(table.size(), c.n / 3);
        }
    }
}

TEST(SplineTable, AStretchWithoutLengthIsNeverSpanned)
{
    // A point given twice (the profile stands for no time there) at the
    // start, inside and at the end of the checks done side by side.
    for (const std::size_t twice : {1u, 4u, 5u, 6u, 30u, 38u}) {
        SCOPED_TRACE(testing::Message() << "point " << twice << " given twice");
        std::vector<ProfilePoint> points = Profile(40, 40);
        points.insert(points.begin() + static_cast<std::ptrdiff_t>(twice), points[twice]);
        std::vector<PathElement::TableElem> table;
        KeepTable(points, table, kTolMm);
        const float at = static_cast<float>(points[twice].s);
        const auto first = std::find_if(table.begin(), table.end(), [&](const auto& e) { return e.dist == at; });
        ASSERT_NE(first, table.end());
        ASSERT_NE(first + 1, table.end());
        EXPECT_EQ((first + 1)->dist, at);
        for (const ProfilePoint& point : points)
            EXPECT_NEAR(TableDistance(table, point.ms), point.s, kTolMm + kFloatMm);
    }
}

} // namespace
} // namespace Zorvan::Programs::SplineTable
