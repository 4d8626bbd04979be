#include "core/BezierCasteljau.h"

#include <gtest/gtest.h>

#include <stdexcept>

using DataTypes::BezierCasteljau;
using DataTypes::Vector3;
using DataTypes::VectorN;

namespace {
BezierCasteljau StraightLine(float length)
{
    BezierCasteljau curve(3);
    curve.AddStartPoint(Vector3{0, 0, 0});
    curve.AddStartPoint(Vector3{length, 0, 0});
    return curve;
}
} // namespace

TEST(BezierCasteljau, Interpolate)
{
    BezierCasteljau curve = StraightLine(10);
    float out[3];
    EXPECT_EQ(curve.Interpolate(0.5f, out), 0);
    EXPECT_EQ(out[0], 5);
    EXPECT_EQ(out[1], 0);
    curve.Interpolate(1.5f, out); // parameter not limited
    EXPECT_EQ(out[0], 15);

    // Quadratic: (0,0) (1,2) (2,0) peaks at (1, 1).
    BezierCasteljau quad(2);
    quad.AddStartPoint(VectorN{0, 0});
    quad.AddStartPoint(VectorN{1, 2});
    quad.AddStartPoint(VectorN{2, 0});
    quad.Interpolate(0.5f, out);
    EXPECT_FLOAT_EQ(out[0], 1);
    EXPECT_FLOAT_EQ(out[1], 1);
}

TEST(BezierCasteljau, Refusals)
{
    BezierCasteljau single(3);
    single.AddStartPoint(Vector3{1, 2, 3});
    float out[3];
    EXPECT_THROW(single.Interpolate(0.5f, out), std::invalid_argument);

    BezierCasteljau plane(2);
    try {
        plane.AddStartPoint(Vector3{1, 2, 3});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Bezier: wrong dimension!");
    }
    EXPECT_THROW(plane.AddStartPoint(VectorN{1, 2, 3}), std::invalid_argument);
    EXPECT_EQ(plane.GetPointCount(), 0);
    EXPECT_THROW(BezierCasteljau(0), std::invalid_argument);
    EXPECT_THROW(plane.Test(), std::invalid_argument);
}

TEST(BezierCasteljau, OtherPointForms)
{
    BezierCasteljau curve(4);
    curve.AddStartPoint(2.0f); // (2, 0, 0, 0)
    const float raw[4] = {4, 8, 12, 16};
    curve.AddStartPoint(raw);
    float out[4];
    curve.Interpolate(0.25f, out);
    EXPECT_FLOAT_EQ(out[0], 2.5f);
    EXPECT_FLOAT_EQ(out[1], 2);
    EXPECT_FLOAT_EQ(out[3], 4);
}

TEST(BezierCasteljau, Length)
{
    BezierCasteljau curve = StraightLine(100);
    EXPECT_NEAR(curve.GetLength3D(10), 100.0f, 1e-3f);
    EXPECT_EQ(curve.GetLength3D(0), 0.0f);
    EXPECT_EQ(curve.GetLength3D(-3), 0.0f);
}

TEST(BezierCasteljau, ProceedCart)
{
    BezierCasteljau curve = StraightLine(100);

    double t = 0.0, distance = 9.5;
    VectorN p = curve.ProceedCart(&t, &distance, 0.01);
    EXPECT_NEAR(t, 0.095, 1e-9);
    EXPECT_NEAR(p[0], 9.5f, 1e-3f);
    EXPECT_EQ(distance, 9.5);

    // Past the end: the distance becomes what was covered.
    t = 0.0;
    distance = 150;
    p = curve.ProceedCart(&t, &distance, 0.01);
    EXPECT_NEAR(distance, 99.0, 1e-3);
    EXPECT_NEAR(t, 0.995, 1e-9);
    EXPECT_NEAR(p[0], 99.5f, 1e-3f);

    // A parameter beyond the end gives the end point.
    t = 1.2;
    distance = 5;
    p = curve.ProceedCart(&t, &distance, 0.01);
    EXPECT_EQ(t, 1.0);
    EXPECT_EQ(p[0], 100.0f);
}

TEST(BezierCasteljau, ProceedCartNeverGoesBack)
{
    BezierCasteljau curve = StraightLine(100);
    for (double distance : {0.0, -5.0}) {
        double t = 0.3;
        double d = distance;
        const VectorN p = curve.ProceedCart(&t, &d, 0.01);
        EXPECT_EQ(t, 0.3) << distance;
        EXPECT_NEAR(p[0], 30.0f, 1e-4f) << distance;
        EXPECT_EQ(d, distance);
    }
    // From the very start too.
    double t = 0.0, d = 0.0;
    EXPECT_EQ(curve.ProceedCart(&t, &d, 0.01)[0], 0.0f);
    EXPECT_EQ(t, 0.0);
}

TEST(BezierCasteljau, TestDump)
{
    BezierCasteljau curve = StraightLine(10);
    testing::internal::CaptureStdout();
    curve.Test();
    const std::string dump = testing::internal::GetCapturedStdout();
    EXPECT_EQ(dump.rfind("\n Bezier: 2 points, 3 dim\n    Point 0: 0 0 0\n    Point 1: 10 0 0\nt: 0.02 -> 0.2 0 0\n",
                         0),
              0u)
        << dump;
    EXPECT_NE(dump.find("t: 1 -> 10 0 0\n\n"), std::string::npos) << dump;
}
