// The sine and cosine of degrees the arm kinematics build their rotations
// from, and the atan2 their inverse solutions take angles with: within an
// ulp or two of the exact value (measured against long double), the quarter
// turns exact, and sound for signed zeros, values far out and values that
// are no number; and the test for a tool that changes nothing.

#include "kinematics/ArmMath.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"

#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace {

using Zorvan::Kinematic::ArmMath::Atan2;
using Zorvan::Kinematic::ArmMath::IsIdentity;
using Zorvan::Kinematic::ArmMath::NearestBranchesInLimits;
using Zorvan::Kinematic::ArmMath::SinCos;
using Zorvan::Kinematic::ArmMath::SinCosDeg;
using Zorvan::Kinematic::ArmMath::SinCosDeg3;

// The exact sine and cosine in long double, the angle first reduced to
// within 45 degrees of a quarter turn (exact), so that the reference keeps
// its precision where the values come near zero.
struct Exact {
    long double s;
    long double c;
};

Exact ExactSinCos(double degrees)
{
    const long double quarter = std::nearbyint(static_cast<long double>(degrees) / 90.0L);
    const long double radians =
        (static_cast<long double>(degrees) - 90.0L * quarter) * (3.141592653589793238462643383279502884L / 180.0L);
    const long double s = std::sin(radians), c = std::cos(radians);
    switch (static_cast<long long>(quarter) & 3) {
    case 0: return {s, c};
    case 1: return {c, -s};
    case 2: return {-s, -c};
    default: return {-c, s};
    }
}

// Relative error of value, 0 where both are zero.
double Relative(double value, long double exact)
{
    if (exact == 0.0L)
        return value == 0.0 ? 0.0 : std::numeric_limits<double>::infinity();
    return static_cast<double>(std::fabs((static_cast<long double>(value) - exact) / exact));
}

TEST(ArmMath, SinCosDegIsExactAtTheQuarterTurns)
{
    for (int quarter = -12; quarter <= 12; ++quarter) {
        const auto [s, c] = SinCosDeg(90.0 * quarter);
        const int q = ((quarter % 4) + 4) % 4;
        EXPECT_EQ(s, q == 1 ? 1.0 : q == 3 ? -1.0 : 0.0) << quarter;
        EXPECT_EQ(c, q == 0 ? 1.0 : q == 2 ? -1.0 : 0.0) << quarter;
    }
}

TEST(ArmMath, SinCosDegLiesWithinTwoUlpsOfTheExactValue)
{
    // Two ulps: twice the unit round-off, relative.
    const double twoUlps = std::ldexp(1.0, -51);
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> wide(-1080.0, 1080.0);
    std::uniform_real_distribution<float> joint(-400.0f, 400.0f);
    std::uniform_real_distribution<double> tiny(-1e-6, 1e-6);
    for (int i = 0; i < 200000; ++i) {
        const double degrees = i % 3 == 0 ? wide(random)
            : i % 3 == 1                  ? static_cast<double>(joint(random))
                                          : tiny(random);
        const auto [s, c] = SinCosDeg(degrees);
        const Exact exact = ExactSinCos(degrees);
        ASSERT_LE(Relative(s, exact.s), twoUlps) << degrees;
        ASSERT_LE(Relative(c, exact.c), twoUlps) << degrees;
    }
    for (const double far : {123456.789, -9.87654321e8, 3.0e12}) {
        const auto [s, c] = SinCosDeg(far);
        const Exact exact = ExactSinCos(far);
        EXPECT_NEAR(s, static_cast<double>(exact.s), 1e-6) << far;
        EXPECT_NEAR(c, static_cast<double>(exact.c), 1e-6) << far;
    }
}

TEST(ArmMath, SinCosDegKeepsTheSignOfZeroAndPassesNoNumberOn)
{
    EXPECT_TRUE(std::signbit(SinCosDeg(-0.0).s));
    EXPECT_FALSE(std::signbit(SinCosDeg(0.0).s));
    EXPECT_EQ(SinCosDeg(-0.0).c, 1.0);
    for (const double bad : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_TRUE(std::isnan(SinCosDeg(bad).s));
        EXPECT_TRUE(std::isnan(SinCosDeg(bad).c));
    }
}

#if defined(__x86_64__) || defined(__i386__)
// SinCosDeg3 in the AVX encoding, as the six-axis arm's AVX solve runs it.
[[gnu::target("avx")]] std::array<SinCos, 3> SinCosDeg3Avx(double a, double b, double c) { return SinCosDeg3(a, b, c); }
#endif

// Three angles at once give SinCosDeg's bits in every lane, in this
// encoding and (where the processor has it) in AVX: the quarter turns and
// their halves, signed zeros, the reduction's bound, values far out and no
// number, each in each lane beside ordinary angles.
TEST(ArmMath, SinCosDegOfThreeAnglesGivesEachAnglesBits)
{
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    std::vector<double> angles = {0.0,    -0.0,    45.0,   -45.0, 44.999999, 45.000001, 90.0,  -90.0, 135.0,
                                  -135.0, 180.0,   -180.0, 225.0, 270.0,     -270.0,    315.0, 360.0, -360.0,
                                  1e-300, -1e-310, 1e-9,   999.5, -999.5,    999999999, 1e9,   -1e9,  1e15,
                                  nan,    -nan,    inf,    -inf,  12.5,      -170.25};
    std::mt19937_64 random(3);
    std::uniform_real_distribution<double> anyAngle(-720.0, 720.0);
    for (int i = 0; i < 2000; ++i)
        angles.push_back(anyAngle(random));
    const auto bitsOf = [](const SinCos& v) {
        return std::array<std::uint64_t, 2>{std::bit_cast<std::uint64_t>(v.s), std::bit_cast<std::uint64_t>(v.c)};
    };
    const auto expectAlike = [&bitsOf](const std::array<SinCos, 3>& three, const std::array<double, 3>& in) {
        for (std::size_t lane = 0; lane < 3; ++lane) {
            const SinCos one = SinCosDeg(in[lane]);
            // No number stays no number (which of them is the arithmetic's choice).
            if (std::isnan(one.s) && std::isnan(one.c)) {
                EXPECT_TRUE(std::isnan(three[lane].s) && std::isnan(three[lane].c)) << in[lane];
                continue;
            }
            EXPECT_EQ(bitsOf(three[lane]), bitsOf(one)) << in[lane] << " in lane " << lane;
        }
    };
#if defined(__x86_64__) || defined(__i386__)
    const bool avx = __builtin_cpu_supports("avx");
#endif
    for (std::size_t i = 0; i < angles.size(); ++i) {
        const double a = angles[i], b = angles[(i + 7) % angles.size()], c = angles[(i + 13) % angles.size()];
        for (const std::array<double, 3>& in : {std::array{a, b, c}, std::array{b, c, a}, std::array{c, a, b}}) {
            expectAlike(SinCosDeg3(in[0], in[1], in[2]), in);
#if defined(__x86_64__) || defined(__i386__)
            if (avx)
                expectAlike(SinCosDeg3Avx(in[0], in[1], in[2]), in);
#endif
        }
    }
}

#if defined(__x86_64__) || defined(__i386__)
[[gnu::target("avx")]] std::array<double, 3> NearestBranchesInLimitsAvx(const Zorvan::Kinematic::RobotKinematic& k,
                                                                        int first, double a, double b, double c)
{
    return NearestBranchesInLimits(k, first, a, b, c);
}
#endif

// Three slots at once take each slot's own branch to the bit, in this
// encoding and in AVX: angles in the committed joint's turn and a turn
// away, at the limits and beyond them, at the edge of the quick case
// (179 degrees apart), signed zeros, no number, slots without limits, and
// the slot after the three limited so that it decides nothing.
TEST(ArmMath, NearestBranchesOfThreeSlotsAreEachSlotsOwn)
{
    Zorvan::Kinematic::RobotKinematicArticulatedArm6Axis k;
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    const std::vector<double> angles = {0.0,   -0.0,   10.0,   -170.0, 179.0, -179.0, 181.0, 190.0,
                                        350.0, -350.0, 719.0,  1e6,    -1e7,  119.9,  120.0, 120.1,
                                        -120,  240.0,  1e-300, 44.5,   nan,   -nan,   inf,   -inf};
    const std::vector<std::array<float, 2>> limits = {{-120.0f, 120.0f}, {-180.0f, 180.0f}, {0.0f, 0.0f},
                                                      {-400.0f, 400.0f}, {10.0f, 10.5f},    {-1.0f, 0.0f}};
    const std::vector<float> committed = {0.0f, -0.0f, 11.0f, 170.0f, -175.0f, 300.0f, -119.0f, 1e7f};
    const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v); };
    std::mt19937_64 random(11);
    const auto any = [&random](std::size_t n) { return static_cast<std::size_t>(random() % n); };
#if defined(__x86_64__) || defined(__i386__)
    const bool avx = __builtin_cpu_supports("avx");
#endif
    for (int i = 0; i < 3000; ++i) {
        const int first = i % 2 == 0 ? 0 : 3;
        for (std::size_t slot = 0; slot < 9; ++slot) {
            k.m_MinMax[slot] = limits[any(limits.size())];
            k.m_Joints[slot] = committed[any(committed.size())];
        }
        std::array<double, 3> in{};
        for (double& angle : in)
            angle = any(4) == 0 ? angles[any(angles.size())]
                                : k.m_Joints[static_cast<std::size_t>(first + (&angle - in.data()))] +
                    std::uniform_real_distribution<double>(-200.0, 200.0)(random);
        std::array<double, 3> expected{};
        for (int lane = 0; lane < 3; ++lane)
            expected[static_cast<std::size_t>(lane)] =
                k.NearestBranchInLimits(first + lane, in[static_cast<std::size_t>(lane)]);
        std::vector<std::array<double, 3>> results = {NearestBranchesInLimits(k, first, in[0], in[1], in[2])};
#if defined(__x86_64__) || defined(__i386__)
        if (avx)
            results.push_back(NearestBranchesInLimitsAvx(k, first, in[0], in[1], in[2]));
#endif
        for (const std::array<double, 3>& result : results)
            for (std::size_t lane = 0; lane < 3; ++lane) {
                if (std::isnan(expected[lane])) {
                    EXPECT_TRUE(std::isnan(result[lane])) << in[lane];
                    continue;
                }
                EXPECT_EQ(bits(result[lane]), bits(expected[lane]))
                    << in[lane] << " from " << k.m_Joints[static_cast<std::size_t>(first) + lane] << " in slot "
                    << first + static_cast<int>(lane);
            }
    }
}

TEST(ArmMath, Atan2LiesWithinTwoUlpsOfTheExactValue)
{
    const double twoUlps = std::ldexp(1.0, -51);
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> unit(-1.0, 1.0);
    for (int i = 0; i < 200000; ++i) {
        // Every octant, quotients from 1e-6 to 1e6 and the breakpoints of the
        // reduction in between.
        const double y = unit(random) * (i % 5 == 0 ? 1e-6 : 1.0);
        const double x = unit(random) * (i % 7 == 0 ? 1e-6 : 1.0);
        ASSERT_LE(Relative(Atan2(y, x), std::atan2(static_cast<long double>(y), static_cast<long double>(x))), twoUlps)
            << y << " " << x;
    }
    for (const double q : {0.4375, 0.6875, 1.1875, 2.4375, 1.0, 0.5, 1.5}) {
        for (const double sx : {1.0, -1.0}) {
            const double angle = Atan2(q, sx);
            EXPECT_LE(Relative(angle, std::atan2(static_cast<long double>(q), static_cast<long double>(sx))), twoUlps)
                << q << " " << sx;
        }
    }
}

TEST(ArmMath, Atan2TakesZerosInfinitiesAndNoNumberAsTheLibraryDoes)
{
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const double y : {0.0, -0.0, 1.0, -1.0, inf, -inf, 1e-300, 1e300}) {
        for (const double x : {0.0, -0.0, 2.0, -2.0, inf, -inf, 1e-300, 1e300}) {
            const double mine = Atan2(y, x), library = std::atan2(y, x);
            if (std::fabs(y / x) > 1e-18 && std::fabs(y / x) < 1e18)
                continue; // an ordinary quotient: the test above
            EXPECT_EQ(std::signbit(mine), std::signbit(library)) << y << " " << x;
            EXPECT_EQ(mine, library) << y << " " << x;
        }
    }
    EXPECT_TRUE(std::isnan(Atan2(nan, 1.0)));
    EXPECT_TRUE(std::isnan(Atan2(1.0, nan)));
}

// The tool's identity as Matrix44's own comparison sees it, element by
// element: a zero of either sign counts, a hair off or no number in any one
// of the sixteen places does not.
TEST(ArmMath, IsIdentityComparesEveryElementAsFloatsDo)
{
    const DataTypes::Matrix44 identity;
    EXPECT_TRUE(IsIdentity(identity));
    DataTypes::Matrix44 negativeZeros;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            if (r != c)
                negativeZeros(r, c) = -0.0f;
    EXPECT_TRUE(IsIdentity(negativeZeros));
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            DataTypes::Matrix44 off = identity;
            off(r, c) = std::nextafter(off(r, c), 2.0f);
            EXPECT_FALSE(IsIdentity(off)) << r << " " << c;
            EXPECT_EQ(IsIdentity(off), off == identity) << r << " " << c;
            off(r, c) = std::numeric_limits<float>::quiet_NaN();
            EXPECT_FALSE(IsIdentity(off)) << r << " " << c;
        }
    }
}

} // namespace
