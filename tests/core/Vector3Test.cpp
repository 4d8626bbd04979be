/*
 * Checks the three-float vector: its layout, operators, angles, rotations, the building of axes,
 * text output and the absence of heap use. Most tests run a table of inputs with hand-worked
 * results through one function and print the input or row name on failure. Rotations,
 * CreateCoordSystem and GramSchmidt change their arguments in place, so the tests pass copies
 * wherever the input is needed again.
 */
#include "core/Vector3.h"

#include "support/AllocationCounter.h"

#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>

using DataTypes::Vector3;

using ZorvanTest::ExpectThrowText;

namespace {
void ExpectNear(const Vector3& actual, const Vector3& expected, float tolerance, const std::string& what = "")
{
    EXPECT_NEAR(actual.x, expected.x, tolerance) << what;
    EXPECT_NEAR(actual.y, expected.y, tolerance) << what;
    EXPECT_NEAR(actual.z, expected.z, tolerance) << what;
}
} // namespace

TEST(Vector3, IsAPlainAggregateThatValueInitialisesToZero)
{
    // Checked at compile time: brace initialisation by component, copying as raw bytes, and three
    // floats without padding.
    static_assert(std::is_aggregate_v<Vector3>);
    static_assert(std::is_trivially_copyable_v<Vector3>);
    static_assert(sizeof(Vector3) == 3 * sizeof(float));
    const Vector3 v{};
    EXPECT_EQ(v, (Vector3{0, 0, 0}));
    const Vector3 w{1, 2, 3};
    EXPECT_EQ(w.x, 1.0f);
    EXPECT_EQ(w.y, 2.0f);
    EXPECT_EQ(w.z, 3.0f);
}

TEST(Vector3, IndexReachesComponentsAndRejectsOthers)
{
    Vector3 v{1, 2, 3};
    v[0] = 4;
    v[1] = 5;
    v[2] = 6;
    EXPECT_EQ(v, (Vector3{4, 5, 6}));
    const Vector3& cv = v;
    EXPECT_EQ(cv[2], 6.0f);
    // 3 is the first index past z, and UINT_MAX is what -1 becomes when converted to unsigned.
    for (unsigned bad : {3u, 4u, 1000u, UINT_MAX}) {
        ExpectThrowText([&] { v[bad] = 0; }, "vector component out of range");
        ExpectThrowText([&] { (void)cv[bad]; }, "vector component out of range");
        EXPECT_THROW((void)cv[bad], std::out_of_range);
    }
    // The rejected writes must not have touched any component.
    EXPECT_EQ(v, (Vector3{4, 5, 6}));
}

TEST(Vector3, Arithmetic)
{
    const Vector3 a{1, 2, 3};
    const Vector3 b{4, -5, 6};
    // Between two vectors, * is the dot product: 4 - 10 + 18 = 12.
    EXPECT_EQ(a * b, 12.0f);
    EXPECT_EQ(Vector3::Dot(a, b), 12.0f);
    EXPECT_EQ(a * 2.0f, (Vector3{2, 4, 6}));
    EXPECT_EQ(a / 2.0f, (Vector3{0.5f, 1, 1.5f}));
    EXPECT_EQ(a + b, (Vector3{5, -3, 9}));
    EXPECT_EQ(a - b, (Vector3{-3, 7, -3}));
    EXPECT_EQ(-a, (Vector3{-1, -2, -3}));
    EXPECT_EQ(Vector3::Cross({1, 0, 0}, {0, 1, 0}), (Vector3{0, 0, 1}));
    EXPECT_FLOAT_EQ((Vector3{3, 4, 12}).Length(), 13.0f);

    // The double overloads compute in double and round once to float.
    const Vector3 third{1, 1, 1};
    EXPECT_EQ((third * (1.0 / 3.0)).x, static_cast<float>(1.0 / 3.0));
    EXPECT_EQ((third / 3.0).x, static_cast<float>(1.0 / 3.0));
}

TEST(Vector3, CosIsAbsoluteAndZeroForZeroVectors)
{
    struct Row {
        Vector3 a, b;
        float cos;
    };
    // Cos is the absolute dot product divided by both lengths, so direction along the line is
    // lost. For (1, 1, 0) and (1, 0, 0) it is 1 / sqrt(2). When the product of the lengths is too
    // small it returns 0 instead of dividing.
    const Row rows[] = {
        {{1, 0, 0}, {-2, 0, 0}, 1.0f}, // opposite: 1, not -1
        {{1, 0, 0}, {3, 0, 0}, 1.0f},  {{1, 0, 0}, {0, 5, 0}, 0.0f},         {{1, 1, 0}, {1, 0, 0}, std::sqrt(0.5f)},
        {{0, 0, 0}, {1, 0, 0}, 0.0f},  {{1e-5f, 0, 0}, {1e-5f, 0, 0}, 0.0f}, // |a|·|b| = 1e-10 < 1e-8
    };
    for (const Row& row : rows)
        EXPECT_NEAR(Vector3::Cos(row.a, row.b), row.cos, 1e-6f) << row.a.ToString() << row.b.ToString();
}

TEST(Vector3, AngleClampsItsCosine)
{
    EXPECT_NEAR(Vector3::Angle({1, 0, 0}, {0, 1, 0}), M_PI / 2, 1e-6);
    EXPECT_NEAR(Vector3::Angle({1, 0, 0}, {-1, 0, 0}), M_PI, 1e-6);
    // Slightly longer than unit: the dot product exceeds 1, the angle is 0, not NaN.
    EXPECT_EQ(Vector3::Angle({1.0001f, 0, 0}, {1.0001f, 0, 0}), 0.0f);
    // The dot product is about -1.0002, outside the domain of acos, and has to be clamped to -1 to
    // give pi.
    EXPECT_NEAR(Vector3::Angle({-1.0001f, 0, 0}, {1.0001f, 0, 0}), M_PI, 1e-6);
}

TEST(Vector3, NormalizedNeedsALengthAbove1em4)
{
    struct Row {
        Vector3 in;
        bool present;
        Vector3 out;
    };
    // The limit itself is excluded: length 0.0001 gives no value, 0.0002 does. For rows without a
    // result the out column is not looked at.
    const Row rows[] = {
        {{0, 0, 0.0001f}, false, {}},       {{0, 0, 0}, false, {}},
        {{0, 0, 0.0002f}, true, {0, 0, 1}}, {{3, 4, 0}, true, {0.6f, 0.8f, 0}},
        {{0, -1e6f, 0}, true, {0, -1, 0}},
    };
    for (const Row& row : rows) {
        const auto n = row.in.Normalized();
        ASSERT_EQ(n.has_value(), row.present) << row.in.ToString();
        if (n)
            ExpectNear(*n, row.out, 1e-6f, row.in.ToString());
    }
}

TEST(Vector3, RotationsAreRightHanded)
{
    enum Axis { X, Y, Z };
    struct Row {
        Axis axis;
        float degrees;
        Vector3 in, out;
    };
    // A quarter turn takes x to y about Z, y to z about X, and z to x about Y. The -45 degree row
    // also shows that the component along the axis, 7, stays as it is.
    const Row rows[] = {
        {Z, 90, {1, 0, 0}, {0, 1, 0}},
        {Z, 90, {0, 1, 0}, {-1, 0, 0}},
        {X, 90, {0, 1, 0}, {0, 0, 1}},
        {X, 90, {0, 0, 1}, {0, -1, 0}},
        {Y, 90, {0, 0, 1}, {1, 0, 0}},
        {Y, 90, {1, 0, 0}, {0, 0, -1}},
        {Z, -45, {1, 0, 7}, {std::sqrt(0.5f), -std::sqrt(0.5f), 7}},
        {X, 180, {1, 2, 3}, {1, -2, -3}},
    };
    for (const Row& row : rows) {
        Vector3 deg = row.in;
        Vector3 rad = row.in;
        // Converted in double and rounded once to float, because the degree and radian results are
        // compared with == below, without a tolerance.
        const float radians = static_cast<float>(row.degrees * 3.141592653589793 / 180.0);
        switch (row.axis) {
        case X:
            deg.RotateXDeg(row.degrees);
            rad.RotateXRad(radians);
            break;
        case Y:
            deg.RotateYDeg(row.degrees);
            rad.RotateYRad(radians);
            break;
        case Z:
            deg.RotateZDeg(row.degrees);
            rad.RotateZRad(radians);
            break;
        }
        const std::string what = "axis " + std::to_string(row.axis) + " " + std::to_string(row.degrees);
        ExpectNear(deg, row.out, 1e-6f, what);
        EXPECT_EQ(deg, rad) << what;
    }
}

// x and up are both input and output, y is output only. Both inputs are normalised, y is up × x,
// and up is then rebuilt as x × y. If up lies too close to the line of x, (1, 0, 0) takes its
// place first; the rows at 4 and 6 degrees bracket that limit.
TEST(Vector3, CreateCoordSystemBuildsAxesFromXAndUp)
{
    struct Row {
        const char* name;
        Vector3 x, up;
        Vector3 xOut, yOut, upOut;
    };
    const float s4 = std::sin(4.0f * static_cast<float>(M_PI) / 180.0f);
    const float c4 = std::cos(4.0f * static_cast<float>(M_PI) / 180.0f);
    const float s6 = std::sin(6.0f * static_cast<float>(M_PI) / 180.0f);
    const float c6 = std::cos(6.0f * static_cast<float>(M_PI) / 180.0f);
    const Row rows[] = {
        {"perpendicular", {1, 0, 0}, {0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"scaled inputs", {5, 0, 0}, {0, 0, 0.5f}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        // 4° apart: up is replaced by (1, 0, 0).
        {"up near x", {0, 0, 1}, {0, s4, c4}, {0, 0, 1}, {0, -1, 0}, {1, 0, 0}},
        {"up exactly along x", {0, 0, 2}, {0, 0, 3}, {0, 0, 1}, {0, -1, 0}, {1, 0, 0}},
        {"up against x", {0, 0, 2}, {0, 0, -3}, {0, 0, 1}, {0, -1, 0}, {1, 0, 0}},
        // 6° apart: up is kept; y and up are then not of unit length.
        {"up 6 degrees from x", {0, 0, 1}, {0, s6, c6}, {0, 0, 1}, {s6, 0, 0}, {0, s6, 0}},
    };
    for (const Row& row : rows) {
        Vector3 x = row.x, up = row.up, y{};
        Vector3::CreateCoordSystem(x, up, y);
        ExpectNear(x, row.xOut, 1e-6f, row.name);
        ExpectNear(y, row.yOut, 1e-6f, row.name);
        ExpectNear(up, row.upOut, 1e-6f, row.name);
    }
}

TEST(Vector3, CreateCoordSystemTreatsParallelVectorsAsParallelDespiteRounding)
{
    // Normalising these leaves |x̂·û| a rounding step above 1; the up vector
    // must still be replaced rather than giving a zero y axis.
    const Vector3 directions[] = {{1, 1, 1}, {0.3f, 0.7f, 0.1f}, {1, 2, 3}, {-7, 0.5f, 2}, {0.1f, 0.1f, 0.1f}};
    for (const Vector3& d : directions) {
        Vector3 x = d, up = d * 3.0f, y{};
        Vector3::CreateCoordSystem(x, up, y);
        // x has been normalised in place by now, so the expected y is the replacement up vector
        // crossed with the unit x.
        ExpectNear(y, Vector3::Cross({1, 0, 0}, x), 1e-6f, d.ToString());
        // Guards against a zero y axis on its own; the shortest one here, for (-7, 0.5, 2), is
        // about 0.28 long.
        EXPECT_GT(y.Length(), 0.1f) << d.ToString();
    }
}

TEST(Vector3, CreateCoordSystemRejectsZeroVectors)
{
    // A length of 0.0001 already counts as zero here, the same limit that Normalized applies.
    Vector3 x{0, 0, 0.0001f}, up{0, 0, 1}, y{};
    ExpectThrowText([&] { Vector3::CreateCoordSystem(x, up, y); }, "could not create coordinate system, vector x is 0");
    EXPECT_THROW(Vector3::CreateCoordSystem(x, up, y), std::invalid_argument);
    x = {1, 0, 0};
    up = {0, 0, 0};
    ExpectThrowText([&] { Vector3::CreateCoordSystem(x, up, y); },
                    "could not create coordinate system, vector up is 0");
    EXPECT_EQ(x, (Vector3{1, 0, 0}));
}

// Each vector loses its projections on the ones before it and is then normalised, in the order a,
// b, c, so a keeps its direction. A vector with nothing left becomes zero and takes nothing away
// from the later ones.
TEST(Vector3, GramSchmidtOrthonormalises)
{
    struct Row {
        const char* name;
        Vector3 a, b, c;
        Vector3 aOut, bOut, cOut;
    };
    // In the second row a becomes (0, 1, 0) and b (1, 0, 0); c = (2, 5, 0) less 5 times a and 2
    // times b leaves nothing, hence the zero result.
    const Row rows[] = {
        {"skewed basis", {2, 0, 0}, {1, 1, 0}, {1, 1, 1}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}},
        {"c in the a-b plane", {0, 3, 0}, {1, 1, 0}, {2, 5, 0}, {0, 1, 0}, {1, 0, 0}, {0, 0, 0}},
        {"b along a", {1, 0, 0}, {-4, 0, 0}, {0, 0, 2}, {1, 0, 0}, {0, 0, 0}, {0, 0, 1}},
        {"zero a", {0, 0, 0}, {0, 2, 0}, {0, 1, 1}, {0, 0, 0}, {0, 1, 0}, {0, 0, 1}},
    };
    for (const Row& row : rows) {
        Vector3 a = row.a, b = row.b, c = row.c;
        Vector3::GramSchmidt(a, b, c);
        ExpectNear(a, row.aOut, 1e-6f, row.name);
        ExpectNear(b, row.bOut, 1e-6f, row.name);
        ExpectNear(c, row.cOut, 1e-6f, row.name);
    }

    // Arbitrary vectors: an orthonormal, right-handed result.
    Vector3 a{0.3f, -2, 1}, b{1, 1, 4}, c{-2, 0.5f, 0.25f};
    // The triple product, about 18.5 here, has to be taken before GramSchmidt overwrites the
    // inputs. Its sign tells right-handed from left-handed.
    const float handedness = Vector3::Cross(a, b) * c;
    Vector3::GramSchmidt(a, b, c);
    EXPECT_NEAR(a.Length(), 1, 1e-6);
    EXPECT_NEAR(b.Length(), 1, 1e-6);
    EXPECT_NEAR(c.Length(), 1, 1e-6);
    EXPECT_NEAR(a * b, 0, 1e-6);
    EXPECT_NEAR(a * c, 0, 1e-6);
    EXPECT_NEAR(b * c, 0, 1e-6);
    // A positive product means that the sign of the triple product before and after is the same.
    EXPECT_GT(Vector3::Cross(a, b) * c * handedness, 0);
}

TEST(Vector3, ToStringUsesOneDecimal)
{
    EXPECT_EQ((Vector3{1, -2.5f, 3.04f}).ToString(), "(1.0, -2.5, 3.0)");
    EXPECT_EQ((Vector3{}).ToString(), "(0.0, 0.0, 0.0)");
    // A small negative value rounds to zero but keeps its sign, and 0.96 rounds up to 1.0.
    EXPECT_EQ((Vector3{-0.04f, 1234567, 0.96f}).ToString(), "(-0.0, 1234567.0, 1.0)");
}

TEST(Vector3, ToStringOfHugeComponentsIsComplete)
{
    const Vector3 rows[] = {{FLT_MAX, -FLT_MAX, FLT_MAX}, {-1e30f, 2e25f, -3e38f}, {INFINITY, NAN, -INFINITY}};
    for (const Vector3& v : rows) {
        char expected[512];
        // The reference comes from snprintf, so the spelling of infinity and NaN follows the C
        // library in use.
        std::snprintf(expected, sizeof expected, "(%.1lf, %.1lf, %.1lf)", static_cast<double>(v.x),
                      static_cast<double>(v.y), static_cast<double>(v.z));
        EXPECT_EQ(v.ToString(), expected);
    }
    // FLT_MAX has 39 digits before the decimal point, so this text is 130 characters long.
    EXPECT_GT((Vector3{FLT_MAX, -FLT_MAX, FLT_MAX}).ToString().size(), 64u);
}

TEST(Vector3, ArithmeticAllocatesNothing)
{
    Vector3 a{1, 2, 3}, b{-3, 0.5f, 2}, c{0, 0, 1}, y{};
    float sink = 0;
    {
        // Lives only in this inner block, so that the count covers the vector operations and the
        // check on them.
        ZorvanTest::AllocationCounter counter;
        for (int i = 0; i < 10; ++i) {
            a = (a + b * 0.5f - c / 2.0) * 0.9;
            // Results flow into sink, which is checked at the end, so the calculations have a
            // visible use.
            sink += a * b + Vector3::Cos(a, b) + Vector3::Angle(c, c) + a[1];
            a.RotateZDeg(10);
            a.RotateXRad(0.1f);
            if (auto n = a.Normalized())
                sink += n->x;
            // Works on copies, since the two calls below overwrite their arguments while a, b and
            // c carry on into the next round.
            Vector3 x = a, up = c;
            Vector3::CreateCoordSystem(x, up, y);
            Vector3 ga = a, gb = b, gc = c;
            Vector3::GramSchmidt(ga, gb, gc);
            sink += ga.x + y.y;
        }
        EXPECT_EQ(counter.Count(), 0u);
    }
    EXPECT_TRUE(std::isfinite(sink));
}
