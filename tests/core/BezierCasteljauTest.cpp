/*
 * Checks BezierCasteljau, a curve of any dimension defined by points that are added one at a time
 * and evaluated by repeated linear interpolation. Small curves with results that can be worked out
 * by hand cover Interpolate, GetLength3D, the text dump and the refusals. ProceedCart, which moves
 * a parameter along the curve by a distance, is tested on a straight line and then compared bit
 * for bit with PlainWalk, a simple reference version in this file.
 */
#include "core/BezierCasteljau.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

using DataTypes::BezierCasteljau;
using DataTypes::Vector3;
using DataTypes::VectorN;

namespace {
// Two points make the curve linear, so parameter and position are proportional: at length 100, t =
// 0.3 lies at x = 30.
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
    // The first pass gives (0.5, 1) and (1.5, 1), the second their midpoint (1, 1).
    quad.Interpolate(0.5f, out);
    EXPECT_FLOAT_EQ(out[0], 1);
    EXPECT_FLOAT_EQ(out[1], 1);
}

TEST(BezierCasteljau, Refusals)
{
    BezierCasteljau single(3);
    single.AddStartPoint(Vector3{1, 2, 3});
    float out[3];
    // One point can be added without complaint; it is the evaluation that needs at least two.
    EXPECT_THROW(single.Interpolate(0.5f, out), std::invalid_argument);

    BezierCasteljau plane(2);
    // Written out as try and catch because the message is compared too; ADD_FAILURE reports the
    // case where nothing is thrown.
    try {
        plane.AddStartPoint(Vector3{1, 2, 3});
        ADD_FAILURE();
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), "Bezier: wrong dimension!");
    }
    EXPECT_THROW(plane.AddStartPoint(VectorN{1, 2, 3}), std::invalid_argument);
    // Refused points must leave the curve as it was, still empty.
    EXPECT_EQ(plane.GetPointCount(), 0);
    EXPECT_THROW(BezierCasteljau(0), std::invalid_argument);
    EXPECT_THROW(plane.Test(), std::invalid_argument);
}

TEST(BezierCasteljau, OtherPointForms)
{
    BezierCasteljau curve(4);
    curve.AddStartPoint(2.0f); // (2, 0, 0, 0)
    const float raw[4] = {4, 8, 12, 16};
    // A bare pointer carries no length, so the array must hold as many floats as the curve has
    // dimensions, here four.
    curve.AddStartPoint(raw);
    float out[4];
    curve.Interpolate(0.25f, out);
    // 2 + 0.25 * (4 - 2) = 2.5, while the other coordinates start at 0: 0.25 * 8 = 2 and 0.25 * 16
    // = 4.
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
    // Each step of 0.01 covers 1 unit. Ten steps are needed to reach 9.5, giving t = 0.10, and
    // half a step is taken back: 0.095. The requested distance is left as it was.
    VectorN p = curve.ProceedCart(&t, &distance, 0.01);
    EXPECT_NEAR(t, 0.095, 1e-9);
    EXPECT_NEAR(p[0], 9.5f, 1e-3f);
    EXPECT_EQ(distance, 9.5);

    // Past the end: the distance becomes what was covered.
    t = 0.0;
    distance = 150;
    p = curve.ProceedCart(&t, &distance, 0.01);
    // The step that would reach t = 1 is not counted, so 99 units are covered and t is 1 less half
    // a step.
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

// With nothing to cover no step is taken, and taking back half a step would give 0.295. The result
// is held at the start value 0.3 instead.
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
    // Searching backwards from position 0 can match at the very beginning only, so this tests the
    // start of the dump.
    EXPECT_EQ(dump.rfind("\n Bezier: 2 points, 3 dim\n    Point 0: 0 0 0\n    Point 1: 10 0 0\nt: 0.02 -> 0.2 0 0\n",
                         0),
              0u)
        << dump;
    EXPECT_NE(dump.find("t: 1 -> 10 0 0\n\n"), std::string::npos) << dump;
}

namespace {

// The arc-length walk in its plain form: one de Casteljau evaluation per
// step through std::fma, chords summed in double. Whatever runs the
// curve's own walk must give exactly this.
struct PlainWalk {
    // Points lie one after another: coordinate d of point k is at k * dimension + d.
    std::vector<float> points;
    int dimension;

    std::vector<float> At(float t) const
    {
        const int n = static_cast<int>(points.size()) / dimension;
        std::vector<float> out(static_cast<std::size_t>(dimension));
        // Room for 16 points; the largest shape tested has six.
        float w[16];
        for (int d = 0; d < dimension; ++d) {
            for (int k = 0; k < n; ++k)
                w[k] = points[static_cast<std::size_t>(k * dimension + d)];
            // Each pass blends neighbours and leaves one value fewer until w[0] is the result.
            // std::fma rounds once, so separate multiplication and addition could differ in the
            // last bit.
            for (int left = n; left > 1; --left)
                for (int i = 0; i < left - 1; ++i)
                    w[i] = std::fma(t, w[i + 1] - w[i], w[i]);
            out[static_cast<std::size_t>(d)] = w[0];
        }
        return out;
    }
    std::vector<float> Walk(double* t, double* distance, double step) const
    {
        const double start = *t;
        double parameter = start;
        double covered = 0.0;
        std::vector<float> previous = At(static_cast<float>(parameter));
        std::vector<float> current;
        while (covered < *distance) {
            parameter += step;
            // The end is not stepped onto; the caller learns the shorter distance covered so far.
            if (parameter >= 1.0) {
                *distance = covered;
                break;
            }
            current = At(static_cast<float>(parameter));
            double sum = 0.0;
            for (int d = 0; d < dimension; ++d) {
                // The subtraction is done in float and widened afterwards. Widening first could
                // change the last bits of the sum and break the exact comparison.
                const double diff = static_cast<double>(current[d] - previous[d]);
                sum += diff * diff;
            }
            covered += std::sqrt(sum);
            previous.swap(current);
        }
        // The walk overshoots by up to one step, so half a step is taken back, but not to before
        // the start nor beyond 1.
        parameter = std::min(std::max(parameter - 0.5 * step, start), 1.0);
        *t = parameter;
        return At(static_cast<float>(parameter));
    }
};

} // namespace

// Random curves of the shapes the path elements use (quadratic and cubic in
// space, quadratic over nine joints), quadratics and cubics of one, two and
// four coordinates and a quintic, walked from random starts by random
// distances: parameter, distance and point are bit for bit those of the
// plain walk, and so is every coordinate of the point there.
TEST(BezierCasteljau, WalkMatchesThePlainFormExactly)
{
    std::mt19937 random(11);
    std::uniform_real_distribution<float> coordinate(-800.0f, 800.0f);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    // Pairs of dimension and number of points: {9, 3} is a quadratic over nine joints, {2, 6} the
    // quintic.
    const int shapes[][2] = {{3, 3}, {3, 4}, {9, 3}, {2, 6}, {1, 3}, {2, 4}, {4, 3}, {4, 4}};
    for (const auto& shape : shapes) {
        const int dimension = shape[0];
        const int n = shape[1];
        for (int curve = 0; curve < 6; ++curve) {
            DataTypes::BezierCasteljau bezier(dimension);
            PlainWalk plain{{}, dimension};
            for (int k = 0; k < n; ++k) {
                std::vector<float> p;
                for (int d = 0; d < dimension; ++d)
                    p.push_back(coordinate(random));
                bezier.AddStartPoint(DataTypes::VectorN(p));
                plain.points.insert(plain.points.end(), p.begin(), p.end());
            }
            const double step = curve % 2 == 0 ? 2e-5 : 1e-4;
            // The last walk runs to the curve's end.
            for (int walk = 0; walk < 8; ++walk) {
                // Walk 0 starts at the beginning. Walk 7 asks for 1e9, far more than these curves
                // are long, and starts at 0.7 or later, which limits it to about 15000 steps of
                // 2e-5.
                double t = walk == 0 ? 0.0 : (walk == 7 ? 0.7 + 0.3 * unit(random) : unit(random));
                double distance = walk == 7 ? 1e9 : unit(random) * 40.0;
                // Both walks change parameter and distance in place, so each needs its own copy of
                // the same input.
                double plainT = t;
                double plainDistance = distance;
                const DataTypes::VectorN point = bezier.ProceedCart(&t, &distance, step);
                const std::vector<float> expected = plain.Walk(&plainT, &plainDistance, step);
                ASSERT_EQ(t, plainT) << "shape " << dimension << "x" << n << " curve " << curve << " walk " << walk;
                ASSERT_EQ(distance, plainDistance);
                for (int d = 0; d < dimension; ++d)
                    ASSERT_EQ(point[static_cast<std::size_t>(d)], expected[static_cast<std::size_t>(d)]) << d;
                // Nine floats suit the largest dimension. Evaluating directly at the final
                // parameter must give the same point as the walk.
                float at[9];
                bezier.Interpolate(static_cast<float>(plainT), at);
                for (int d = 0; d < dimension; ++d)
                    ASSERT_EQ(at[d], expected[static_cast<std::size_t>(d)]) << d;
            }
        }
    }
}
