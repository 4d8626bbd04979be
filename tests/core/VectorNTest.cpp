/*
 * Checks VectorN arithmetic, magnitude, normalization and text output against values worked out by
 * hand. The tests share no state, so they can run in any order. The sums, differences and halvings
 * use numbers that float holds exactly, which is why plain equality works there, while magnitudes
 * and normalized elements are compared with a tolerance. Refused operations go through
 * ExpectThrowText, which gets the exception type, the call and the expected message.
 */
#include "core/VectorN.h"

#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <string>

using DataTypes::VectorN;

using ZorvanTest::ExpectThrowText;

namespace {
// A float has at most 39 digits before the point, so sign, point and 40 decimals make at most 81
// characters, well inside the buffer.
std::string Printf40(float value)
{
    char text[512];
    std::snprintf(text, sizeof text, "%.40f", static_cast<double>(value));
    return text;
}
} // namespace

TEST(VectorN, ElementWiseSumAndDifference)
{
    const VectorN a{1, 2, 3};
    const VectorN b{0.5f, -2, 10};
    EXPECT_EQ(a + b, (VectorN{1.5f, 0, 13}));
    EXPECT_EQ(a - b, (VectorN{0.5f, 4, -7}));
    VectorN c = a;
    c += b;
    EXPECT_EQ(c, (VectorN{1.5f, 0, 13}));
    c -= b;
    EXPECT_EQ(c, a);
    EXPECT_EQ(VectorN{} + VectorN{}, VectorN{});
}

TEST(VectorN, DifferentLengthsAreRefusedAndLeaveTheTargetAlone)
{
    const char* add = "tried to add VectorN with different sizes";
    const char* subtract = "tried to subtract VectorN with different sizes";
    struct Row {
        VectorN a, b;
    };
    // Parentheses give a length and braces list elements, so the pairs are 3 against 4, 1 against
    // 0 and 9 against 6 elements.
    const Row rows[] = {{VectorN(3), VectorN(4)}, {VectorN{1}, VectorN{}}, {VectorN(9), VectorN(6)}};
    for (const Row& row : rows) {
        ExpectThrowText<std::invalid_argument>([&] { (void)(row.a + row.b); }, add);
        ExpectThrowText<std::invalid_argument>([&] { (void)(row.a - row.b); }, subtract);
        VectorN target = row.a;
        ExpectThrowText<std::invalid_argument>([&] { target += row.b; }, add);
        ExpectThrowText<std::invalid_argument>([&] { target -= row.b; }, subtract);
        EXPECT_EQ(target, row.a);
    }
}

TEST(VectorN, NegationAndScaling)
{
    const VectorN v{0, 1, -2.5f};
    const VectorN n = -v;
    EXPECT_EQ(n, (VectorN{0, -1, 2.5f}));
    // Since -0 equals 0, the comparison above passes with either sign; only signbit tells them
    // apart.
    EXPECT_TRUE(std::signbit(n[0])) << "the sign of zero flips too";
    EXPECT_EQ(v * 2.0f, (VectorN{0, 2, -5}));
    EXPECT_EQ(v / 2.0f, (VectorN{0, 0.5f, -1.25f}));
    EXPECT_EQ(v * 2.0, (VectorN{0, 2, -5}));
    EXPECT_EQ((VectorN{1}) / 3.0, (VectorN{static_cast<float>(1.0 / 3.0)}));
    EXPECT_EQ((VectorN{1}) * (1.0 / 3.0), (VectorN{static_cast<float>(1.0 / 3.0)}));
}

TEST(VectorN, MagnitudeSumsInDouble)
{
    struct Row {
        VectorN v;
        double magnitude;
    };
    const Row rows[] = {
        {VectorN{}, 0.0},
        {VectorN{3, 4}, 5.0},
        {VectorN{1, 1, 1, 1}, 2.0},
        // Each square overflows float, not double.
        {VectorN{3e20f, 4e20f}, 5e20},
    };
    for (const Row& row : rows) {
        // The tolerance is relative, so it grows with the value: 5e-7 for 5, but 0 for the empty
        // vector, which must match exactly.
        EXPECT_NEAR(row.v.Magnitude(), row.magnitude, row.magnitude * 1e-7) << row.v.ToString(2);
        EXPECT_NEAR(row.v.MagnitudeQ(), row.magnitude * row.magnitude, row.magnitude * row.magnitude * 1e-7);
    }
}

TEST(VectorN, NormalizeScalesToUnitLengthAndKeepsZeroVectors)
{
    VectorN v{3, 0, -4};
    v.Normalize();
    EXPECT_FLOAT_EQ(v[0], 0.6f);
    EXPECT_FLOAT_EQ(v[2], -0.8f);
    EXPECT_NEAR(v.Magnitude(), 1.0, 1e-7);
    // Dividing by a magnitude of zero would turn the elements into NaN, so both the three-element
    // and the empty vector must come back as they were.
    for (VectorN zero : {VectorN(3), VectorN{}}) {
        const VectorN before = zero;
        zero.Normalize();
        EXPECT_EQ(zero, before);
    }
}

TEST(VectorN, ToStringUsesFixedDecimals)
{
    struct Row {
        VectorN v;
        int precision;
        const char* text;
    };
    const Row rows[] = {
        {VectorN{1, 2.5f}, 2, "(1.00, 2.50)"},
        {VectorN{}, 3, "()"},
        {VectorN{-0.125f}, 1, "(-0.1)"},
        {VectorN{1.5f, -2, 1e6f}, 0, "(2, -2, 1000000)"},
    };
    for (const Row& row : rows)
        EXPECT_EQ(row.v.ToString(row.precision), row.text);

    // Large values and many decimals are written in full.
    const float big = 3e38f;
    const float small = -1e30f;
    EXPECT_EQ((VectorN{big, small}).ToString(40), "(" + Printf40(big) + ", " + Printf40(small) + ")");
}
