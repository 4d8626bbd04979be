/*
 * Checks a frame built from three points: A is the origin, B fixes the direction of +x, and C
 * picks the side of AB on which +y lies. The tests move points and poses from base to frame and
 * back, comparing against values worked out by hand. The last two tests expect the constructor
 * itself to throw when the points span no plane or hold a value that is not finite, so no frame
 * object comes into being.
 */
#include "core/UserFrame.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

using DataTypes::Matrix44;
using DataTypes::UserFrame;
using DataTypes::Vector3;

namespace {
void ExpectNear(const Vector3& actual, const Vector3& expected, float tolerance = 1e-4f)
{
    EXPECT_NEAR(actual.x, expected.x, tolerance);
    EXPECT_NEAR(actual.y, expected.y, tolerance);
    EXPECT_NEAR(actual.z, expected.z, tolerance);
}
} // namespace

TEST(UserFrame, ShiftedFrame)
{
    // AB runs along base x and C lies towards base +y, so the frame's axes match those of the base
    // and only the offset of 100 is left.
    const UserFrame frame({100, 0, 0}, {200, 0, 0}, {100, 50, 0});
    Matrix44 expected;
    expected.SetTranslation(100, 0, 0);
    EXPECT_TRUE(frame.GetMatrixUserToBase().Equals(expected, 1e-6f)) << frame.GetMatrixUserToBase().ToString();
    ExpectNear(frame.TransformPointBaseToUser({100, 0, 0}), {0, 0, 0});
    ExpectNear(frame.TransformPointUserToBase({0, 0, 0}), {100, 0, 0});
    EXPECT_EQ(frame.PointB(), (Vector3{200, 0, 0}));
}

TEST(UserFrame, RotatedFrameRoundTrip)
{
    // Frame rotated 90 degrees about z at (10, 20, 30); C is not
    // perpendicular to AB, only in the plane on the +y side.
    const UserFrame frame({10, 20, 30}, {10, 120, 30}, {-40, 70, 30});
    // With x along base +y and y along base -x, one unit of base +y from A becomes (1, 0, 0) in
    // the frame.
    ExpectNear(frame.TransformPointBaseToUser({10, 21, 30}), {1, 0, 0});
    ExpectNear(frame.TransformPointBaseToUser({9, 20, 30}), {0, 1, 0});
    ExpectNear(frame.TransformPointBaseToUser({10, 20, 31}), {0, 0, 1});

    Matrix44 base;
    base.SetRotationABCDeg(100, 0, 0);
    base.SetTranslation(10, 25, 40);
    Vector3 position, abc;
    frame.GetPose(base, position, abc);
    // The pose is offset from A by (0, 5, 10). Base +y is the frame's x, which gives (5, 0, 10),
    // and the angle becomes 100 - 90 = 10 degrees.
    ExpectNear(position, {5, 0, 10});
    ExpectNear(abc, {10, 0, 0}, 1e-3f);

    Matrix44 inFrame;
    inFrame.SetRotationABCDeg(abc.x, abc.y, abc.z);
    inFrame.SetTranslation(position);
    // The outputs overwrite position and abc, so inFrame has to be filled from them before this
    // call.
    frame.GetInversePose(inFrame, position, abc);
    ExpectNear(position, {10, 25, 40}, 1e-3f);
    ExpectNear(abc, {100, 0, 0}, 1e-3f);
}

TEST(UserFrame, DegenerateFramesThrow)
{
    struct Row {
        Vector3 a, b, c;
    };
    const Row rows[] = {
        {{100, 0, 0}, {200, 0, 0}, {300, 0, 0}}, // C on the line AB
        {{100, 0, 0}, {100, 0, 0}, {100, 50, 0}}, // B on A
        {{100, 0, 0}, {200, 0, 0}, {100, 0, 0}}, // C on A
    };
    for (const Row& row : rows) {
        try {
            UserFrame frame(row.a, row.b, row.c);
            ADD_FAILURE() << "no exception for " << row.a.ToString() << row.b.ToString() << row.c.ToString();
        } catch (const std::runtime_error& e) {
            // The exact text ties the failure to the singular matrix; a runtime_error with another
            // message fails the row.
            EXPECT_STREQ(e.what(), "Matrix inversion: determinant is zero");
        }
    }
}

// A point that is not a finite number is refused like a frame without a plane: before, an infinite
// point gave a NaN frame that was stored and reloaded.
TEST(UserFrame, NonFinitePointsAreRefused)
{
    const float inf = std::numeric_limits<float>::infinity();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Row {
        const char* name;
        Vector3 a, b, c;
        const char* text;
    };
    // Each row spoils one coordinate of one point, covering A, B and C as well as x, y and z.
    const Row rows[] = {
        {"infinite A", {inf, 0, 0}, {200, 0, 0}, {100, 50, 0}, "User frame: a point is not a finite number"},
        {"NaN in B", {100, 0, 0}, {200, nan, 0}, {100, 50, 0}, "User frame: a point is not a finite number"},
        {"-infinite C", {100, 0, 0}, {200, 0, 0}, {100, 50, -inf}, "User frame: a point is not a finite number"},
    };
    for (const Row& row : rows) {
        try {
            UserFrame frame(row.a, row.b, row.c);
            ADD_FAILURE() << row.name << ": no exception, user-to-base " << frame.GetMatrixUserToBase().ToString();
        } catch (const std::runtime_error& e) {
            // Differs from the determinant message above, so a bad number must be reported as such
            // and not as a frame without a plane.
            EXPECT_STREQ(e.what(), row.text) << row.name;
        }
    }
}
