/*
 * Checks the geometry of a line given by its start and end. Intersection works on segments in the
 * xy plane and reports 0 for a hit and 1 for none. The closest-point methods work in space and
 * give a position t along the line, where 0 is the start and 1 the end. The segment form limits t
 * to that range, the line form does not.
 */
#include "core/Line.h"

#include <gtest/gtest.h>

#include <stdexcept>

using DataTypes::Line;
using DataTypes::Vector3;

TEST(Line, ConstructorsSetTheDirection)
{
    const Line flat(1, 2, 4, -2);
    EXPECT_EQ(flat.start, (Vector3{1, 2, 0}));
    EXPECT_EQ(flat.end, (Vector3{4, -2, 0}));
    // End minus start, not normalised: this direction has length 5.
    EXPECT_EQ(flat.direction, (Vector3{3, -4, 0}));
    const Line spatial(Vector3{1, 1, 1}, Vector3{0, 2, 5});
    EXPECT_EQ(spatial.direction, (Vector3{-1, 1, 4}));
}

TEST(Line, IntersectionOfSegmentsInThePlane)
{
    struct Row {
        const char* name;
        Line a, b;
        int result;
        Vector3 point;
    };
    // A value that no row yields as a hit, so a point written despite a miss would be noticed.
    const Vector3 untouched{-9, -9, -9};
    // Touching at an end point counts as a hit, also where fractional coordinates bring rounding.
    // Parallel, collinear and zero-length segments count as a miss, even where they share points.
    const Row rows[] = {
        {"crossing", Line(0, 0, 2, 2), Line(0, 2, 2, 0), 0, {1, 1, 0}},
        {"meeting at end points", Line(0, 0, 1, 1), Line(1, 1, 2, 0), 0, {1, 1, 0}},
        {"end point on the other segment", Line(0, 0, 2, 0), Line(1, 0, 1, 1), 0, {1, 0, 0}},
        {"start on the other segment", Line(1, -1, 1, 1), Line(0, -1, 3, -1), 0, {1, -1, 0}},
        {"meeting at fractional end points",
         Line(0.1f, 0.2f, 0.3f, 0.7f),
         Line(0.3f, 0.7f, 0.9f, 0.1f),
         0,
         {0.3f, 0.7f, 0}},
        {"crossing beyond the end", Line(0, 0, 1, 0), Line(2, -1, 2, 1), 1, untouched},
        {"crossing before the other's start", Line(0, 0, 4, 0), Line(2, 1, 2, 3), 1, untouched},
        {"parallel", Line(0, 0, 2, 0), Line(0, 1, 2, 1), 1, untouched},
        {"collinear and overlapping", Line(0, 0, 2, 0), Line(1, 0, 3, 0), 1, untouched},
        {"collinear and touching", Line(0, 0, 1, 1), Line(1, 1, 2, 2), 1, untouched},
        {"zero length", Line(1, 1, 1, 1), Line(0, 0, 2, 2), 1, untouched},
        {"z is ignored",
         Line(Vector3{0, 0, 5}, Vector3{2, 2, 5}),
         Line(Vector3{0, 2, -3}, Vector3{2, 0, 7}),
         0,
         {1, 1, 0}},
    };
    for (const Row& row : rows) {
        Vector3 point = untouched;
        EXPECT_EQ(row.a.Intersection(row.b, point), row.result) << row.name;
        EXPECT_NEAR(point.x, row.point.x, 1e-6) << row.name;
        EXPECT_NEAR(point.y, row.point.y, 1e-6) << row.name;
        EXPECT_EQ(point.z, row.point.z) << row.name;
        // Symmetric in the two segments.
        Vector3 swapped = untouched;
        EXPECT_EQ(row.b.Intersection(row.a, swapped), row.result) << row.name;
    }
}

TEST(Line, ClosestPointOnSkewLines)
{
    struct Row {
        const char* name;
        Line a, b;
        float t;
    };
    const Row rows[] = {
        {"perpendicular skew", Line(Vector3{0, 0, 0}, Vector3{1, 0, 0}),
         Line(Vector3{0.5f, -1, 1}, Vector3{0.5f, 1, 1}), 0.5f},
        {"longer direction", Line(Vector3{0, 0, 0}, Vector3{4, 0, 0}), Line(Vector3{1, -1, 1}, Vector3{1, 1, 1}),
         0.25f},
        {"beyond the end", Line(Vector3{0, 0, 0}, Vector3{1, 0, 0}), Line(Vector3{3, 0, -2}, Vector3{3, 1, 2}), 3},
        {"crossing lines", Line(0, 0, 2, 2), Line(0, 2, 2, 0), 0.5f},
    };
    for (const Row& row : rows)
        EXPECT_NEAR(row.a.ClosestPoint(row.b), row.t, 1e-6) << row.name;
}

TEST(Line, ClosestPointRefusesParallelLines)
{
    // In the second pair the directions are (1, 2, 3) and (-2, -4, -6), so opposite directions
    // count as parallel. A line of zero length is refused in the same way.
    const Line rows[][2] = {
        {Line(0, 0, 1, 0), Line(0, 1, 3, 1)},
        {Line(Vector3{0, 0, 0}, Vector3{1, 2, 3}), Line(Vector3{5, 5, 5}, Vector3{3, 1, -1})},
        {Line(0, 0, 0, 0), Line(0, 1, 3, 1)},
    };
    for (const auto& pair : rows) {
        try {
            (void)pair[0].ClosestPoint(pair[1]);
            // Does not leave the test, so the remaining pairs are still checked.
            ADD_FAILURE() << "expected \"Lines Parallel\"";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Lines Parallel");
        }
    }
}

TEST(Line, ProjectionOntoSegmentAndLine)
{
    const Line line(Vector3{1, 1, 0}, Vector3{3, 1, 0});
    struct Row {
        Vector3 p;
        float segmentT;
        Vector3 segmentPoint;
        float lineT;
        Vector3 linePoint;
    };
    // t is the dot product of p - start and the direction, divided by the squared length, 4. For
    // (7, 2, 0) that is 6 * 2 / 4 = 3, which the segment form cuts to 1; for (-1, 0, 3) it is -1,
    // cut to 0.
    const Row rows[] = {
        {{2, 5, 0}, 0.5f, {2, 1, 0}, 0.5f, {2, 1, 0}},
        {{-1, 0, 3}, 0, {1, 1, 0}, -1, {-1, 1, 0}},
        {{7, 2, 0}, 1, {3, 1, 0}, 3, {7, 1, 0}},
        {{3, -4, 0}, 1, {3, 1, 0}, 1, {3, 1, 0}},
    };
    for (const Row& row : rows) {
        float t = -9;
        Vector3 point;
        line.ClosestPointToSegment(row.p, t, point);
        EXPECT_FLOAT_EQ(t, row.segmentT) << row.p.ToString();
        EXPECT_EQ(point, row.segmentPoint) << row.p.ToString();
        line.ClosestPointToLine(row.p, t, point);
        EXPECT_FLOAT_EQ(t, row.lineT) << row.p.ToString();
        EXPECT_EQ(point, row.linePoint) << row.p.ToString();
    }
}

TEST(Line, ProjectionOntoAZeroLengthSegmentIsItsStart)
{
    // The squared length is zero here, so t cannot come from a division; both forms give 0 and the
    // start point.
    const Line point(Vector3{2, 3, 4}, Vector3{2, 3, 4});
    float t = -9;
    Vector3 closest{-9, -9, -9};
    point.ClosestPointToSegment({10, 0, 0}, t, closest);
    EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(closest, (Vector3{2, 3, 4}));
    // Set again so that the second call must write t itself.
    t = -9;
    point.ClosestPointToLine({10, 0, 0}, t, closest);
    EXPECT_EQ(t, 0.0f);
    EXPECT_EQ(closest, (Vector3{2, 3, 4}));
}
