/*
 * Checks Matrix44 against results worked by hand, against Eigen in double precision, and by round
 * trips such as matrix to axis and angle and back. Two conventions run through the tests: a * b
 * applies a first, which is the ordinary product b·a on column vectors, and the translation sits
 * in the last column. AxisAngle and DeviationFromIdentity use nothing of Matrix44 but element
 * access, so an error in its arithmetic cannot cancel out in the comparison. Random inputs come
 * from fixed seeds, and tolerances are sized to float rounding.
 */
#include "core/Matrix44.h"

#include "support/AllocationCounter.h"

#include "support/ExpectThrowText.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <cmath>
#include <random>
#include <stdexcept>
#include <string>

using DataTypes::Matrix44;
using DataTypes::Vector3;
using DataTypes::VectorN;

using ZorvanTest::ExpectThrowText;

namespace {
// Uses the full M_PI, unlike the elementary rotations, which a test below ties to 3.141592.
constexpr double kDegToRad = M_PI / 180.0;

Matrix44 Translation(float x, float y, float z)
{
    Matrix44 m;
    m.SetTranslation(x, y, z);
    return m;
}

Matrix44 Rotation(Matrix44::Axis axis, double degrees)
{
    Matrix44 m;
    m.SetRotationDeg(axis, degrees);
    return m;
}

// Takes the values row by row: the seventh, i = 6, lands in row 1, column 2. Fewer than 16 leave
// the rest as in the identity; a 17th would address row 4, which the element access refuses by
// throwing.
Matrix44 FromRows(std::initializer_list<float> values)
{
    Matrix44 m;
    int i = 0;
    for (float v : values) {
        m(i / 4, i % 4) = v;
        ++i;
    }
    return m;
}

Matrix44 Diagonal(float a, float b, float c, float d)
{
    return FromRows({a, 0, 0, 0, 0, b, 0, 0, 0, 0, c, 0, 0, 0, 0, d});
}

// Rotation about a unit axis, built independently of the code under test.
Matrix44 AxisAngle(const Vector3& axis, double degrees)
{
    // Works in double and rounds to float once at the end. The axis is normalised on the way, so
    // callers may pass a plain direction such as {1, 2, 3}.
    const Eigen::Vector3d k(axis.x, axis.y, axis.z);
    const Eigen::Matrix3d r = Eigen::AngleAxisd(degrees * kDegToRad, k.normalized()).toRotationMatrix();
    Matrix44 m;
    for (int row = 0; row < 3; ++row)
        for (int col = 0; col < 3; ++col)
            m(row, col) = static_cast<float>(r(row, col));
    return m;
}

Matrix44 RandomRigid(std::mt19937& rng, float maxTranslation)
{
    std::uniform_real_distribution<double> angle(-180.0, 180.0);
    std::uniform_real_distribution<float> offset(-maxTranslation, maxTranslation);
    Matrix44 m;
    // Halving the second angle keeps B within -90 to 90, the range in which B is reported back.
    m.SetRotationABCDeg(angle(rng), angle(rng) / 2, angle(rng));
    m.SetTranslation(offset(rng), offset(rng), offset(rng));
    return m;
}

// Largest deviation of a·b (ordinary product, computed in double) from
// the identity.
double DeviationFromIdentity(const Matrix44& a, const Matrix44& b)
{
    double worst = 0;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            double sum = 0;
            // Summed in double, so the result shows the error in the entries and not rounding
            // added by the check itself.
            for (int k = 0; k < 4; ++k)
                sum += static_cast<double>(a(r, k)) * b(k, c);
            worst = std::max(worst, std::fabs(sum - (r == c ? 1.0 : 0.0)));
        }
    }
    return worst;
}

std::string Describe(double a, double b, double c)
{
    return "A " + std::to_string(a) + " B " + std::to_string(b) + " C " + std::to_string(c);
}
} // namespace

TEST(Matrix44, DefaultIsIdentityAndColumnsConstructorFillsColumns)
{
    const Matrix44 identity;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(identity(r, c), r == c ? 1.0f : 0.0f);

    // The four vectors become columns, the last one the translation, and the bottom row is filled
    // with 0 0 0 1.
    const Matrix44 m({1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12});
    EXPECT_EQ(m, FromRows({1, 4, 7, 10, 2, 5, 8, 11, 3, 6, 9, 12, 0, 0, 0, 1}));
    EXPECT_EQ(m.GetTranslation(), (Vector3{10, 11, 12}));
}

TEST(Matrix44, IndexOutsideZeroToThreeThrows)
{
    Matrix44 m;
    const Matrix44& cm = m;
    // One step outside at either end for row and column, then far outside. In the last pair the
    // column is valid, so the row has to be checked by itself.
    const int bad[][2] = {{-1, 0}, {4, 0}, {0, -1}, {0, 4}, {100, 100}, {INT_MIN, 2}};
    for (const auto& index : bad) {
        ExpectThrowText<std::out_of_range>([&] { m(index[0], index[1]) = 5; }, "matrix index out of range");
        ExpectThrowText<std::out_of_range>([&] { (void)cm(index[0], index[1]); }, "matrix index out of range");
    }
    // The refused writes of 5 must not have reached any element, so the matrix is still the
    // identity.
    EXPECT_EQ(m, Matrix44());
    m(3, 2) = 7;
    EXPECT_EQ(cm(3, 2), 7.0f);
}

TEST(Matrix44, ProductAppliesTheLeftOperandFirst)
{
    const Matrix44 translate = Translation(1, 0, 0);
    const Matrix44 rotate = Rotation(Matrix44::Z, 90);
    // Translate by (1, 0, 0), then rotate 90° about z.
    const Vector3 p = (translate * rotate) * Vector3{0, 0, 0};
    // The origin moves to (1, 0, 0) and the quarter turn then carries it to (0, 1, 0).
    EXPECT_NEAR(p.x, 0, 1e-6);
    EXPECT_NEAR(p.y, 1, 1e-6);
    EXPECT_NEAR(p.z, 0, 1e-6);
    // The other order rotates the origin in place and then translates it.
    const Vector3 q = (rotate * translate) * Vector3{0, 0, 0};
    // Exact comparison works here because turning the origin gives exact zeros, to which the
    // translation is added.
    EXPECT_EQ(q, (Vector3{1, 0, 0}));

    // a * b is the ordinary product b·a.
    std::mt19937 rng(7);
    for (int i = 0; i < 20; ++i) {
        const Matrix44 a = RandomRigid(rng, 100);
        const Matrix44 b = RandomRigid(rng, 100);
        // The operands are swapped for Eigen, which multiplies in the ordinary order. Combined
        // translations can reach about 270, where neighbouring floats are 3e-5 apart, hence the
        // tolerance of 1e-4.
        const Matrix44 expected(Eigen::Matrix4f(b.ToEigen() * a.ToEigen()));
        EXPECT_TRUE((a * b).Equals(expected, 1e-4f)) << (a * b).ToString() << expected.ToString();
    }
}

TEST(Matrix44, TransformsPointsAndFourVectors)
{
    Matrix44 m = Rotation(Matrix44::Z, 90);
    m.SetTranslation(10, 20, 30);
    // The turn takes (1, 2, 3) to (-2, 1, 3), and adding (10, 20, 30) gives (8, 21, 33).
    const Vector3 p = m * Vector3{1, 2, 3};
    EXPECT_NEAR(p.x, 8, 1e-5);
    EXPECT_NEAR(p.y, 21, 1e-5);
    EXPECT_NEAR(p.z, 33, 1e-5);

    Matrix44 full = FromRows({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // All four rows take part and nothing is divided by the fourth component: the first is 1 - 3 +
    // 2·4 = 6, the last 13 - 15 + 2·16 = 30.
    EXPECT_EQ((full * VectorN{1, 0, -1, 2}), (VectorN{6, 14, 22, 30}));
    // One element short, one too many, and a default vector; each must throw instead of reading
    // past the end or ignoring elements.
    for (const VectorN& v : {VectorN(3), VectorN(5), VectorN{}}) {
        ExpectThrowText<std::length_error>([&] { (void)(full * v); },
                                           "Matrix44: multiplication with VectorN of this length is not implemented");
    }
}

TEST(Matrix44, ExactComparisonAndToleranceComparison)
{
    Matrix44 a;
    Matrix44 b;
    EXPECT_TRUE(a == b);
    b(2, 3) = 1e-7f;
    EXPECT_TRUE(a != b);
    EXPECT_TRUE(a.Equals(b, 1e-6f));
    EXPECT_FALSE(a.Equals(b, 1e-8f));

    Matrix44 nan;
    nan(1, 1) = NAN;
    // NaN differs from everything, itself included, so even comparing an object with itself must
    // give false. For infinity the difference inf - inf is NaN, which no tolerance accepts.
    EXPECT_FALSE(nan == nan);
    EXPECT_FALSE(nan.Equals(nan, 1e6f));
    Matrix44 inf;
    inf(0, 3) = INFINITY;
    EXPECT_FALSE(inf.Equals(inf, 1e6f));
    Matrix44 negativeZero;
    negativeZero(0, 1) = -0.0f;
    // -0.0 equals 0.0 by value although the bits differ, so comparing the raw memory would fail
    // here.
    EXPECT_TRUE(negativeZero == a);
}

TEST(Matrix44, ElementaryRotationsUseShortPiAndKeepTranslation)
{
    Matrix44 m = Translation(1, 2, 3);
    m.SetRotationDeg(Matrix44::Z, 90);
    EXPECT_NEAR(m(0, 1), -1.0f, 1e-7);
    // The shortened pi makes 90 degrees fall short by about 3.27e-7 rad, and that remainder is the
    // cosine. With the full pi it would be below 1e-7, so the next check fails if the constant is
    // replaced by a more exact one.
    EXPECT_EQ(m(0, 0), static_cast<float>(std::cos(90.0 * 3.141592 / 180.0)));
    EXPECT_GT(m(0, 0), 3e-7f);
    EXPECT_EQ(m.GetTranslation(), (Vector3{1, 2, 3}));
    EXPECT_EQ(m(3, 3), 1.0f);

    // Each axis turns points the same way as the vector rotations do.
    const Vector3 point{0.3f, -1.2f, 2.0f};
    struct Row {
        Matrix44::Axis axis;
        void (Vector3::*rotate)(float);
    };
    const Row rows[] = {{Matrix44::X, &Vector3::RotateXRad},
                        {Matrix44::Y, &Vector3::RotateYRad},
                        {Matrix44::Z, &Vector3::RotateZRad}};
    // Compares with the rotation methods of Vector3, so a wrong sign on one axis shows up as a
    // point turned the other way.
    for (const Row& row : rows) {
        Matrix44 r;
        r.SetRotationRad(row.axis, 0.7);
        Vector3 expected = point;
        (expected.*row.rotate)(0.7f);
        const Vector3 actual = r * point;
        EXPECT_NEAR(actual.x, expected.x, 1e-6) << row.axis;
        EXPECT_NEAR(actual.y, expected.y, 1e-6) << row.axis;
        EXPECT_NEAR(actual.z, expected.z, 1e-6) << row.axis;
    }

    Matrix44 unchanged = Translation(4, 5, 6);
    // An axis value of 3 matches none of the three rotations and must change nothing, neither the
    // translation nor the 3x3 part.
    unchanged.SetRotationDeg(static_cast<Matrix44::Axis>(3), 45);
    EXPECT_EQ(unchanged, Translation(4, 5, 6));
}

TEST(Matrix44, SetRotationABCIsRzRyRx)
{
    const double angles[][3] = {{30, 20, 10}, {-170, 45, 95}, {0, -89, 180}, {123.4, 0.5, -77}};
    for (const auto& abc : angles) {
        Matrix44 m = Translation(7, 8, 9);
        m.SetRotationABCDeg(abc[0], abc[1], abc[2]);
        // A turns about z, B about y and C about x, and on a column vector the x turn acts first.
        // The tolerance of 1e-7 needs the full pi: at 170 degrees the short one is off by about
        // 6e-7 rad.
        const Eigen::Matrix3d expected = (Eigen::AngleAxisd(abc[0] * kDegToRad, Eigen::Vector3d::UnitZ()) *
                                          Eigen::AngleAxisd(abc[1] * kDegToRad, Eigen::Vector3d::UnitY()) *
                                          Eigen::AngleAxisd(abc[2] * kDegToRad, Eigen::Vector3d::UnitX()))
                                             .toRotationMatrix();
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR(m(r, c), expected(r, c), 1e-7) << Describe(abc[0], abc[1], abc[2]);
        EXPECT_EQ(m.GetTranslation(), (Vector3{7, 8, 9}));
    }
}

TEST(Matrix44, GetABCDegAtTheGimbalCases)
{
    struct Row {
        double a, b, c;
        float aOut, bOut, cOut;
    };
    // At B = ±90 the turns of A and C share one axis, so A is reported as 0 and C takes the whole
    // turn. For (30, 90, 10) that is 10 - 30 = -20, for (30, -90, 10) it is 10 + 30 = 40. The sum
    // 100 + 120 = 220 is wrapped to -140. 89.96 is 0.04 degrees or 0.0007 rad from the pole, so
    // inside the band.
    const Row rows[] = {
        {0, 0, 0, 0, 0, 0},          {30, 90, 10, 0, 90, -20}, // only C − A is defined
        {30, -90, 10, 0, -90, 40}, // only C + A is defined
        {-50, 90, 100, 0, 90, 150},  {120, -90, 100, 0, -90, -140},
        {0, 89.96, 0, 0, 89.96f, 0}, // inside the 0.001 rad band
    };
    for (const Row& row : rows) {
        Matrix44 m;
        m.SetRotationABCDeg(row.a, row.b, row.c);
        float a, b, c;
        m.GetABCDeg(&a, &b, &c);
        const std::string what = Describe(row.a, row.b, row.c);
        // Exact, because in this case A is set to zero and not computed.
        EXPECT_EQ(a, row.aOut) << what;
        EXPECT_NEAR(b, row.bOut, 1e-4) << what;
        EXPECT_NEAR(c, row.cOut, 1e-3) << what;
    }
}

TEST(Matrix44, ABCRoundTripsOutsideTheGimbalBand)
{
    // A and C over (−180, 180], B over (−90, 90) short of the gimbal band.
    const double bValues[] = {-89, -85, -60, -45, -30, -15, -5, -0.5, 0, 0.5, 5, 15, 30, 45, 60, 85, 89};
    Matrix44 m = Translation(1, 2, 3);
    // Starts at -175 and includes 180, since -180 is the same turn and must be reported as 180.
    for (double aIn = -175; aIn <= 180; aIn += 5) {
        for (double b : bValues) {
            for (double cIn = -175; cIn <= 180; cIn += 5) {
                // The same matrix is used throughout, so each call has to overwrite whatever the
                // previous angles left in the 3x3 part.
                m.SetRotationABCDeg(aIn, b, cIn);
                float a, bOut, c;
                m.GetABCDeg(&a, &bOut, &c);
                const std::string what = Describe(aIn, b, cIn);
                ASSERT_NEAR(a, aIn, 1e-3) << what;
                ASSERT_NEAR(bOut, b, 1e-3) << what;
                ASSERT_NEAR(c, cIn, 1e-3) << what;
                // Needed beside the tolerance checks, which would accept 180.0005 for an input of
                // 180.
                ASSERT_TRUE(a > -180 && a <= 180 && c > -180 && c <= 180) << what;
            }
        }
    }
}

TEST(Matrix44, InverseOfRigidAndScaledTransforms)
{
    std::mt19937 rng(42);
    std::uniform_real_distribution<float> scale(0.2f, 5.0f);
    for (int i = 0; i < 300; ++i) {
        Matrix44 m = RandomRigid(rng, 1.0f);
        // Every second matrix has its columns stretched by different factors, so transposing the
        // 3x3 part is not enough to invert it.
        if (i % 2 == 1) {
            const float s[3] = {scale(rng), scale(rng), scale(rng)};
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    m(r, c) *= s[c];
        }
        const Matrix44 inverse = m.Inverse();
        // Both orders are checked, because an inexact result can be close as a right inverse and
        // worse as a left one.
        ASSERT_LE(DeviationFromIdentity(m, inverse), 1e-5) << m.ToString();
        ASSERT_LE(DeviationFromIdentity(inverse, m), 1e-5) << m.ToString();
        // The product operator gives the same.
        ASSERT_TRUE((m * inverse).Equals(Matrix44(), 1e-5f)) << m.ToString();
    }
    // Robot-sized translations: the inverse's translation can only be as
    // exact as a float of that size, a couple of units in the last place.
    for (int i = 0; i < 100; ++i) {
        const Matrix44 m = RandomRigid(rng, 2000.0f);
        // For a translation of length 2000 this allows 2 · 1.19e-7 · 2001, about 4.8e-4; the fixed
        // 1e-5 from above would be finer than the floats themselves.
        const double ulps = 2 * FLT_EPSILON * (1 + m.GetTranslation().Length());
        ASSERT_LE(DeviationFromIdentity(m, m.Inverse()), ulps) << m.ToString();
    }
}

TEST(Matrix44, InverseNeedsPivotingWhereTheDiagonalIsZero)
{
    // The first three have a zero in the top left corner, so elimination without exchanging rows
    // would divide by zero at once. In the last one the diagonal entries are small but not zero,
    // which costs accuracy if they are used as pivots.
    const Matrix44 rows[] = {
        FromRows({0, 1, 0, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 1}),
        FromRows({0, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 1, 0, 0, 0}),
        FromRows({0, 2, 0, 5, -3, 0, 1, 0, 0, 0, 0, 4, 1, 1, 7, 0}),
        FromRows({1e-3f, 2, 3, 4, 5, 6e-3f, 7, 8, 9, 10, -1e-4f, 12, 13, 14, 15, 0}),
    };
    for (const Matrix44& m : rows) {
        const Matrix44 inverse = m.Inverse();
        // The tolerance below grows with the size of the expected entry, since a float holds a
        // relative precision.
        const Eigen::Matrix4d expected = m.ToEigen().cast<double>().inverse();
        for (int r = 0; r < 4; ++r)
            for (int c = 0; c < 4; ++c)
                EXPECT_NEAR(inverse(r, c), expected(r, c), 1e-5 * (1 + std::fabs(expected(r, c)))) << m.ToString();
    }
}

TEST(Matrix44, SingularMatricesAreRefused)
{
    Matrix44 zeroColumn = Translation(1, 2, 3);
    zeroColumn(0, 1) = zeroColumn(1, 1) = zeroColumn(2, 1) = 0;
    Matrix44 equalRows = FromRows({1, 2, 3, 4, 1, 2, 3, 4, 0, 0, 1, 0, 0, 0, 0, 1});
    // The limit is a small value and not exactly zero: 0.001 four times has determinant 1e-12 and
    // is refused, while the 1e-6 at the end of this test is accepted. The last matrix has an
    // intact 3x3 part, so the corner element must count as well.
    const Matrix44 rows[] = {zeroColumn, equalRows, Diagonal(0.001f, 0.001f, 0.001f, 0.001f), Diagonal(0, 0, 0, 0),
                             Diagonal(1, 1, 1, 0)};
    for (const Matrix44& m : rows)
        ExpectThrowText<std::runtime_error>([&] { (void)m.Inverse(); }, "Matrix inversion: determinant is zero");

    // Determinant 1e-6 is still invertible.
    EXPECT_TRUE(Diagonal(0.01f, 0.01f, 0.01f, 1).Inverse().Equals(Diagonal(100, 100, 100, 1), 1e-4f));
}

TEST(Matrix44, NormalizeScalesColumnsOrRefusesAZeroColumn)
{
    // The columns have lengths 2, 4 and 5: (0, 0, -4) becomes (0, 0, -1) and (0, 3, 4) becomes (0,
    // 0.6, 0.8). The translation (5, 6, 7) is not scaled.
    Matrix44 m = FromRows({2, 0, 0, 5, 0, 0, 3, 6, 0, -4, 4, 7, 0, 0, 0, 1});
    m.Normalize();
    EXPECT_TRUE(m.Equals(FromRows({1, 0, 0, 5, 0, 0, 0.6f, 6, 0, -1, 0.8f, 7, 0, 0, 0, 1}), 1e-6f)) << m.ToString();

    // The zero column comes second, after one that could be scaled, so all lengths have to be
    // tested before the first element is written.
    Matrix44 zero = FromRows({2, 0, 0, 5, 0, 0, 3, 6, 0, 0, 4, 7, 0, 0, 0, 1});
    const Matrix44 before = zero;
    ExpectThrowText<std::runtime_error>([&] { zero.Normalize(); }, "Tried to normalize matrix with zero column");
    EXPECT_EQ(zero, before) << "the first column stays unnormalised";
}

// A rotation that float rounding carried off (the tool's orientation after
// thousands of small turns, columns 1e-5 off unit length), one bent further
// and an exact one: each comes out a rotation to float rounding, moved by
// no more than its deviation from one, its translation kept.
TEST(Matrix44, OrthonormalizeMakesTheNearestRotation)
{
    Matrix44 bent = AxisAngle({1, 2, 3}, 40);
    // Stretches one entry and shifts another, so the columns lose both their unit length and their
    // right angles.
    bent(0, 0) *= 1.01f;
    bent(1, 0) += 0.01f;
    const struct {
        const char* name;
        Matrix44 m;
    } cases[] = {
        {"drifted",
         FromRows({-0.762758374f, -0.364675462f, 0.534085095f, 327.91629f, -0.298723489f, 0.931149364f, 0.209168419f, 0,
                   -0.57357645f, 2.39880535e-07f, -0.819152057f, 436.667297f, 0, 0, 0, 1})},
        {"bent", bent},
        {"exact", AxisAngle({0, 0, 1}, 60)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // ||RᵀR − I|| (Frobenius) bounds R's distance to the nearest rotation.
        double deviation = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                // Dot product of columns i and j, which for a rotation is 1 for a column with
                // itself and 0 for two different ones.
                double dot = 0;
                for (int k = 0; k < 3; ++k)
                    dot += double(c.m(k, i)) * c.m(k, j);
                deviation += std::pow(dot - (i == j ? 1.0 : 0.0), 2);
            }
        deviation = std::sqrt(deviation);
        Matrix44 m = c.m;
        m.Orthonormalize();
        Matrix44 transposed = m;
        transposed.Transpose();
        // Transposing moved the translation into the bottom row. It is cleared here, and below in
        // the other factor, so that the product tests the 3x3 part alone.
        transposed(3, 0) = transposed(3, 1) = transposed(3, 2) = 0;
        Matrix44 rotation = m;
        rotation.SetTranslation(0, 0, 0);
        EXPECT_LT(DeviationFromIdentity(transposed, rotation), 3e-7) << m.ToString();
        const Vector3 x{m(0, 0), m(1, 0), m(2, 0)}, y{m(0, 1), m(1, 1), m(2, 1)}, z{m(0, 2), m(1, 2), m(2, 2)};
        // This triple product is the determinant, +1 for a turn and -1 for a mirror image. The
        // check above cannot tell them apart, since a mirror's transpose is its inverse too.
        EXPECT_GT(Vector3::Cross(x, y) * z, 0.0f) << "a turn, not a mirror";
        double moved = 0;
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                moved += std::pow(double(m(i, j)) - c.m(i, j), 2);
        // For the exact case the deviation is almost zero, so a matrix that is already a rotation
        // may move by no more than rounding.
        EXPECT_LE(std::sqrt(moved), deviation + 3e-7);
        EXPECT_EQ(m.GetTranslation(), c.m.GetTranslation());
    }
}

TEST(Matrix44, RotateAxisAnglePremultipliesAndKeepsTranslation)
{
    Matrix44 m = Rotation(Matrix44::X, 30);
    m.SetTranslation(1, 2, 3);
    const Matrix44 before = m;
    // The axis has length 5 and must be normalised first; the angle does not grow with it.
    m.RotateAxisAngle({0, 0, 5}, 90);
    // Rz(90)·Rx(30): in product notation Rx(30) * Rz(90).
    Matrix44 expected = Rotation(Matrix44::X, 30) * AxisAngle({0, 0, 1}, 90);
    expected.SetTranslation(1, 2, 3);
    EXPECT_TRUE(m.Equals(expected, 1e-6f)) << m.ToString() << expected.ToString();

    std::mt19937 rng(3);
    std::uniform_real_distribution<float> component(-1, 1);
    for (int i = 0; i < 50; ++i) {
        const Vector3 axis{component(rng), component(rng), component(rng)};
        const float degrees = 180 * component(rng);
        Matrix44 r = before;
        r.RotateAxisAngle(axis, degrees);
        Matrix44 reference = before * AxisAngle(axis, degrees);
        // The product also turns the translation held in before, while RotateAxisAngle leaves it
        // alone, so the original value is put back for the comparison.
        reference.SetTranslation(1, 2, 3);
        ASSERT_TRUE(r.Equals(reference, 1e-5f)) << axis.ToString() << " " << degrees;
    }
}

TEST(Matrix44, RotateAxisAngleIgnoresTinyAnglesAndRefusesAZeroAxis)
{
    Matrix44 m = Rotation(Matrix44::Y, 20);
    const Matrix44 before = m;
    // Below 0.0001 degrees the call returns before it looks at the axis, so a zero axis does not
    // throw here. The next call shows that the size of the angle counts and not its sign.
    m.RotateAxisAngle({0, 0, 0}, 0.00005f);
    m.RotateAxisAngle({1, 0, 0}, -0.00009f);
    EXPECT_EQ(m, before);
    ExpectThrowText<std::invalid_argument>(
        [&] {
            m.RotateAxisAngle({0, 0, 0}, 1);
        },
        "rotation axis vector has 0 length");
    ExpectThrowText<std::invalid_argument>(
        [&] {
            // Both limits at once: 0.0001 degrees is no longer ignored, and an axis of length 1e-5
            // already counts as zero.
            m.RotateAxisAngle({0, 1e-5f, 0}, 0.0001f);
        },
        "rotation axis vector has 0 length");
    EXPECT_EQ(m, before);
}

TEST(Matrix44, GetAxisAngleOfKnownRotations)
{
    // Component of the unit vector along a diagonal such as (1, -1, 0), about 0.7071.
    const float h = std::sqrt(0.5f);
    struct Row {
        const char* name;
        Matrix44 m;
        Vector3 axis;
        float angle;
    };
    Matrix44 tiny;
    tiny.SetRotationABCDeg(1e-5, 0, 0);
    // At a half turn an axis and its opposite give the same matrix, so one has to be chosen: the
    // first component that is not zero comes out positive. That is why (1, -1, 0) and (-1, 1, 0)
    // share the result (h, -h, 0).
    const Row rows[] = {
        {"identity", Matrix44(), {0, 0, 0}, 0},
        // Too small to normalise the axis: it keeps the angle's length in radians.
        {"tiny", tiny, {0, 0, 0}, 1e-5f},
        {"quarter turn about z", AxisAngle({0, 0, 1}, 90), {0, 0, 1}, 90},
        {"about -y", AxisAngle({0, -1, 0}, 30), {0, -1, 0}, 30},
        {"half turn about x", AxisAngle({1, 0, 0}, 180), {1, 0, 0}, 180},
        {"half turn about y", Rotation(Matrix44::Y, 180), {0, 1, 0}, 180},
        {"half turn about (1, -1, 0)", AxisAngle({1, -1, 0}, 180), {h, -h, 0}, 180},
        {"half turn about (-1, 1, 0)", AxisAngle({-1, 1, 0}, 180), {h, -h, 0}, 180},
        {"half turn about (1, 1, 0)", AxisAngle({1, 1, 0}, 180), {h, h, 0}, 180},
        {"half turn about (0, 1, -1)", AxisAngle({0, 1, -1}, 180), {0, h, -h}, 180},
    };
    for (const Row& row : rows) {
        // Start values that no row expects, so an output left unwritten fails, also for the
        // identity, whose zeros must be stored.
        Vector3 axis{9, 9, 9};
        float angle = -1;
        row.m.GetAxisAngle(&axis, &angle);
        // Relative to the angle with a floor: 0.018 degrees is allowed at 180, but just 1e-7 for
        // the tiny turn of 1e-5.
        EXPECT_NEAR(angle, row.angle, 1e-4f * std::max(1e-3f, row.angle)) << row.name;
        EXPECT_NEAR(axis.x, row.axis.x, 1e-4) << row.name;
        EXPECT_NEAR(axis.y, row.axis.y, 1e-4) << row.name;
        EXPECT_NEAR(axis.z, row.axis.z, 1e-4) << row.name;
    }
}

TEST(Matrix44, GetAxisAngleReproducesTheRotation)
{
    // Axis and angle must turn the identity back into the rotation, the
    // half turns included (where only the diagonal gives the magnitudes).
    std::mt19937 rng(11);
    std::uniform_real_distribution<float> component(-1, 1);
    std::uniform_real_distribution<float> degrees(0.01f, 179.9f);
    for (int i = 0; i < 200; ++i) {
        const Vector3 axisIn{component(rng), component(rng), component(rng)};
        // Every fourth sample is a half turn, which random angles would practically never hit.
        const float angleIn = i % 4 == 0 ? 180.0f : degrees(rng);
        const Matrix44 m = AxisAngle(axisIn, angleIn);
        Vector3 axis;
        float angle;
        m.GetAxisAngle(&axis, &angle);
        ASSERT_GE(angle, 0);
        ASSERT_LE(angle, 180);
        ASSERT_NEAR(axis.Length(), 1, 1e-5);
        Matrix44 rebuilt;
        rebuilt.RotateAxisAngle(axis, angle);
        // Compares the rebuilt matrices and not the axes, because at a half turn the opposite axis
        // is an equally right answer.
        ASSERT_TRUE(rebuilt.Equals(m, 2e-3f)) << axisIn.ToString() << " " << angleIn << "\n"
                                              << m.ToString() << rebuilt.ToString();
    }
}

// Just short of a half turn the antisymmetric part is a difference of
// rounded float entries; axis and angle must still rebuild the rotation
// within a microradian, since the line path turns orientation through them.
TEST(Matrix44, GetAxisAngleIsExactJustShortOfAHalfTurn)
{
    std::mt19937 rng(180);
    std::normal_distribution<double> component(0.0, 1.0);
    // In degrees. At 1e-4 short the sine of the angle is about 1.7e-6, while a float entry just
    // below 1 is rounded by up to 3e-8, so the antisymmetric part keeps barely two digits.
    for (const double shortBy : {1e-4, 3e-4, 1e-3, 1e-2}) {
        double worst = 0.0;
        for (int i = 0; i < 5000; ++i) {
            // Normalising three normally distributed numbers gives directions spread evenly over
            // the sphere.
            const Eigen::Vector3d k = Eigen::Vector3d(component(rng), component(rng), component(rng)).normalized();
            const Matrix44 m =
                AxisAngle({static_cast<float>(k.x()), static_cast<float>(k.y()), static_cast<float>(k.z())},
                          180.0 - shortBy);
            Vector3 axis;
            float angle = 0;
            m.GetAxisAngle(&axis, &angle);
            Matrix44 rebuilt;
            rebuilt.RotateAxisAngle(axis, angle);
            // Angle of rebuiltᵀ·m, from the Frobenius distance (exact for small angles).
            double distance = 0.0;
            for (int r = 0; r < 3; ++r)
                for (int c = 0; c < 3; ++c)
                    distance += std::pow(static_cast<double>(rebuilt(r, c)) - m(r, c), 2);
            // Two rotations an angle t apart have the Frobenius distance 2·sqrt(2)·sin(t/2),
            // solved here for t. An error of 1e-6 rad is a distance of about 1.4e-6. The min keeps
            // rounding from pushing the argument of asin above 1.
            const double error = 2.0 * std::asin(std::min(1.0, std::sqrt(distance) / (2.0 * std::sqrt(2.0))));
            worst = std::max(worst, error);
            ASSERT_LE(error, 1e-6) << "axis (" << k.x() << ", " << k.y() << ", " << k.z() << ") at 180 - " << shortBy
                                   << " degrees: axis " << axis.ToString() << " angle " << angle;
        }
        EXPECT_LE(worst, 1e-6) << shortBy;
    }
}

TEST(Matrix44, TraceAndTranspose)
{
    Matrix44 m = FromRows({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16});
    // 1 + 6 + 11 = 18; the corner element 16 is not part of it.
    EXPECT_EQ(m.Trace3x3(), 18.0f);
    m.Transpose();
    EXPECT_EQ(m, FromRows({1, 5, 9, 13, 2, 6, 10, 14, 3, 7, 11, 15, 4, 8, 12, 16}));
}

TEST(Matrix44, SolveLinear2)
{
    struct Row {
        const char* name;
        float rows[3][3];
        bool solved;
        Vector3 result;
    };
    // Each row is an equation a·x + b·y = c. In the three consistent ones x = 2 and y = 3 fit all:
    // 2·2 + 3 = 7 and 3·2 + 3 = 9. An unknown that the equations leave open is set to 0, so x + y
    // = 3 given twice yields (3, 0). With no coefficients at all, or with equations that
    // contradict each other, the call returns false.
    const Row rows[] = {
        {"x absent", {{0, 2, 4}, {0, 1, 2}, {0, 0, 0}}, true, {0, 2, 0}},
        {"x absent, inconsistent", {{0, 2, 4}, {0, 1, 3}, {0, 0, 0}}, false, {0, 0, 0}},
        {"y absent", {{2, 0, 4}, {0, 0, 0}, {-1, 0, -2}}, true, {2, 0, 0}},
        {"y absent, inconsistent", {{2, 0, 4}, {1, 0, 3}, {0, 0, 0}}, false, {0, 0, 0}},
        {"two unknowns", {{1, 1, 3}, {1, -1, 1}, {0, 0, 0}}, true, {2, 1, 0}},
        {"three consistent equations", {{1, 0, 2}, {2, 1, 7}, {3, 1, 9}}, true, {2, 3, 0}},
        {"pivot in row 1", {{0, 1, 2}, {2, 2, 6}, {0, 0, 0}}, true, {1, 2, 0}},
        {"pivot in row 2", {{0, 1, 3}, {0, 0, 0}, {4, 2, 14}}, true, {2, 3, 0}},
        {"y undetermined", {{1, 1, 3}, {2, 2, 6}, {0, 0, 0}}, true, {3, 0, 0}},
        {"nothing to solve", {{0, 0, 1}, {0, 0, 0}, {0, 0, 0}}, false, {0, 0, 0}},
    };
    for (const Row& row : rows) {
        // The last column holds values that must neither influence the solution nor be changed by
        // it.
        Matrix44 m = Translation(5, 6, 7);
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c)
                m(r, c) = row.rows[r][c];
        const Matrix44 before = m;
        // Preset to 9 so that the expected zeros, also those after a failure, must have been
        // written by the call.
        Vector3 result{9, 9, 9};
        EXPECT_EQ(m.SolveLinear2(result), row.solved) << row.name;
        EXPECT_NEAR(result.x, row.result.x, 1e-5) << row.name;
        EXPECT_NEAR(result.y, row.result.y, 1e-5) << row.name;
        EXPECT_EQ(result.z, 0.0f) << row.name;
        EXPECT_EQ(m, before) << row.name;
    }
}

TEST(Matrix44, SolveLinear2FindsTheCoefficientsOfTwoSpatialVectors)
{
    // s·u + t·v = w with u, v, w in the first three columns.
    const Vector3 u{1, 2, 3};
    const Vector3 v{-2, 0.5f, 1};
    const Vector3 w = u * 2.5f + v * -1.5f;
    // w is (5.5, 4.25, 6) and lies in the plane of u and v, so the three equations for two
    // unknowns agree.
    const Matrix44 m(u, v, w, {0, 0, 0});
    Vector3 st;
    ASSERT_TRUE(m.SolveLinear2(st));
    EXPECT_NEAR(st.x, 2.5, 1e-5);
    EXPECT_NEAR(st.y, -1.5, 1e-5);
}

TEST(Matrix44, RotationalDistance)
{
    struct Row {
        const char* name;
        Matrix44 a, b;
        double radians;
    };
    Matrix44 abc;
    abc.SetRotationABCDeg(33, -47, 121);
    Matrix44 shifted = abc;
    shifted.SetTranslation(100, 200, 300);
    // The distance is the angle of the single turn between both orientations, whatever its axis:
    // adding 25 degrees about (1, 2, 3) to abc gives 25 degrees.
    const Row rows[] = {
        {"identical", abc, abc, 0},
        {"translation does not count", abc, shifted, 0},
        {"identity", Matrix44(), Matrix44(), 0},
        {"60 degrees", Rotation(Matrix44::Z, 30), Rotation(Matrix44::Z, 90), 60 * kDegToRad},
        {"half turn", Matrix44(), Rotation(Matrix44::X, 180), M_PI},
        {"composed", abc, abc * AxisAngle({1, 2, 3}, 25), 25 * kDegToRad},
    };
    for (const Row& row : rows) {
        const float d = row.a.RotationalDistance(row.b);
        // Rounding can lift a computed cosine just beyond ±1, where acos returns NaN; identical
        // matrices and the half turn sit right at these ends.
        EXPECT_FALSE(std::isnan(d)) << row.name;
        EXPECT_NEAR(d, row.radians, 1e-3) << row.name;
        EXPECT_NEAR(row.b.RotationalDistance(row.a), d, 1e-6) << row.name;
    }
}

TEST(Matrix44, EigenConversionsKeepRowsAndColumns)
{
    Matrix44 m;
    // Each entry spells its own position, 23 for row 2, column 3, so swapped rows and columns
    // would show as 32. Eigen stores its matrices by columns unless told otherwise.
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            m(r, c) = static_cast<float>(10 * r + c);
    const Eigen::Matrix4f e = m.ToEigen();
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            EXPECT_EQ(e(r, c), static_cast<float>(10 * r + c));
    EXPECT_EQ(Matrix44(e), m);
}

TEST(Matrix44, ComputeDifferenceGivesTheRelativeTransform)
{
    Matrix44 pose;
    pose.SetRotationABCDeg(40, -20, 75);
    pose.SetTranslation(300, -150, 420);
    Matrix44 delta;
    delta.SetRotationABCDeg(10, 20, 30);
    delta.SetTranslation(1, 2, 3);
    // The other pose is pose·delta: delta expressed in the pose's frame.
    const Matrix44 other = delta * pose;
    // The result holds x, y, z and then the angles A, B, C in radians, all seen from the pose's
    // own frame, so it must give back the values put into delta.
    const std::array<float, 6> d = pose.ComputeDifference(other);
    const double expected[6] = {1, 2, 3, 10 * kDegToRad, 20 * kDegToRad, 30 * kDegToRad};
    // The lengths get a wider tolerance because they come from translations of several hundred,
    // where floats are about 3e-5 apart.
    for (int i = 0; i < 6; ++i)
        EXPECT_NEAR(d[i], expected[i], i < 3 ? 1e-3 : 1e-5) << i;

    const std::array<float, 6> none = pose.ComputeDifference(pose);
    for (float value : none)
        EXPECT_NEAR(value, 0, 1e-4);
}

TEST(Matrix44, ToStringWritesFourRows)
{
    Matrix44 m = Translation(1.5f, -2, 1000);
    // Too small for three decimals, so it must print as 0.000 and not in exponent form.
    m(1, 0) = 0.0004f;
    EXPECT_EQ(m.ToString(),
              "( 1.000 0.000 0.000 1.500 )\n"
              "( 0.000 1.000 0.000 -2.000 )\n"
              "( 0.000 0.000 1.000 1000.000 )\n"
              "( 0.000 0.000 0.000 1.000 )\n");
    // The largest float has 39 digits before the point, so the text must not be cut to a width
    // that suits ordinary values.
    m(0, 0) = -FLT_MAX;
    char expected[128];
    std::snprintf(expected, sizeof expected, "( %.3f 0.000 0.000 1.500 )\n", static_cast<double>(-FLT_MAX));
    EXPECT_EQ(m.ToString().substr(0, std::string(expected).size()), expected);
}

TEST(Matrix44, HotOperationsAllocateNothing)
{
    Matrix44 a;
    a.SetRotationABCDeg(10, 20, 30);
    a.SetTranslation(100, 200, 300);
    Matrix44 b = Rotation(Matrix44::Y, 15);
    float sink = 0;
    {
        // Lives in its own block, after the inputs are built, so it covers little more than the
        // operations in the loop.
        ZorvanTest::AllocationCounter counter;
        for (int i = 0; i < 10; ++i) {
            Matrix44 c = a * b;
            c = c.Inverse() * a;
            c.SetRotationABCDeg(i, 2 * i, 3 * i);
            float x, y, z;
            c.GetABCDeg(&x, &y, &z);
            Vector3 axis;
            float angle;
            c.GetAxisAngle(&axis, &angle);
            c.RotateAxisAngle(Vector3{0, 1, 1}, 5);
            c.Normalize();
            c.Orthonormalize();
            Vector3 st;
            // The return value can be ignored, since st is written even when there is no solution.
            c.SolveLinear2(st);
            const Vector3 p = c * Vector3{1, 2, 3};
            const std::array<float, 6> d = a.ComputeDifference(c);
            // Collects a value from the results so that the calls cannot be optimised away; the
            // finite check at the end uses the sum.
            sink += x + y + z + angle + p.x + st.x + d[5] + c.RotationalDistance(a) + c(1, 2) + c.Trace3x3();
        }
        EXPECT_EQ(counter.Count(), 0u);
    }
    EXPECT_TRUE(std::isfinite(sink));
}
