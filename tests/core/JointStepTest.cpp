// One joint's step per cycle held to its velocity, its acceleration and
// its software range: what a joint may do next, and that a joint slowed by
// BrakeableStep really comes to rest inside its range.

#include "core/JointStep.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using Zorvan::Motion::BrakeableStep;
using Zorvan::Motion::JointStepLimit;
using Zorvan::Motion::LimitJointStep;

struct StepCase {
    const char* name;
    double wanted, previous, at;
    JointStepLimit limit;
    double expected;
};

TEST(JointStep, StepsWithinEveryLimit)
{
    const double inf = std::numeric_limits<double>::infinity();
    const StepCase cases[] = {
        {"free", 0.1, 0.1, 0.0, {0.2, 0.01, true, -10, 10}, 0.1},
        {"velocity", 0.5, 0.2, 0.0, {0.2, 1.0, true, -10, 10}, 0.2},
        {"speeding up", 0.1, 0.0, 0.0, {0.2, 0.01, true, -10, 10}, 0.01},
        {"stopping dead", 0.0, 0.1, 0.0, {0.2, 0.01, true, -10, 10}, 0.09},
        {"reversing", -0.1, 0.05, 0.0, {0.2, 0.01, true, -10, 10}, 0.04},
        {"at the maximum", 0.1, 0.0, 10.0, {0.2, 0.01, true, -10, 10}, 0.0},
        {"at the minimum, leaving it", 0.01, 0.0, -10.0, {0.2, 0.01, true, -10, 10}, 0.01},
        {"no acceleration limit", 5.0, 0.0, 9.9, {0.2, 0.0, true, -10, 10}, 0.2},
        {"no range", 0.1, 0.1, 1e6, {0.2, 0.01, false, -10, 10}, 0.1},
        {"endless range", 0.1, 0.1, 0.0, {0.2, 0.01, true, -inf, inf}, 0.1},
        {"no velocity limit given: no motion", 0.1, 0.0, 0.0, {0.0, 0.01, false, 0, 0}, 0.0},
    };
    for (const StepCase& c : cases)
        EXPECT_NEAR(LimitJointStep(c.wanted, c.previous, c.at, c.limit), c.expected, 1e-12) << c.name;
}

// A joint pushed towards its maximum every cycle comes to rest on it
// without passing it, and never changes its step by more than allowed.
TEST(JointStep, AJointPushedIntoItsRangeEndStopsOnIt)
{
    for (const double change : {0.01, 0.0013, 0.3}) {
        const JointStepLimit limit{0.5, change, true, -1.0, 7.25};
        double at = 0.0;
        double previous = 0.0;
        for (int cycle = 0; cycle < 2000; ++cycle) {
            const double step = LimitJointStep(0.5, previous, at, limit);
            ASSERT_LE(std::fabs(step - previous), change * (1 + 1e-9)) << "change " << change << " cycle " << cycle;
            at += step;
            previous = step;
            ASSERT_LE(at, 7.25 + 1e-9) << "change " << change;
        }
        EXPECT_NEAR(at, 7.25, 1e-6) << "change " << change;
        EXPECT_NEAR(previous, 0.0, 1e-9);
    }
}

TEST(JointStep, BrakeableStepAtTheEdges)
{
    EXPECT_EQ(BrakeableStep(0.0, 0.1), 0.0);
    EXPECT_EQ(BrakeableStep(-1.0, 0.1), 0.0);
    EXPECT_EQ(BrakeableStep(std::nan(""), 0.1), 0.0);
    EXPECT_EQ(BrakeableStep(2.0, 0.0), 2.0) << "no acceleration limit: any step stops at once";
    EXPECT_TRUE(std::isinf(BrakeableStep(std::numeric_limits<double>::infinity(), 0.1)));
    EXPECT_NEAR(Zorvan::Motion::BrakingStep(-0.25, 0.1), -0.15, 1e-12);
    EXPECT_EQ(Zorvan::Motion::BrakingStep(0.05, 0.1), 0.0) << "the last step of braking ends at rest";
    EXPECT_EQ(Zorvan::Motion::BrakingStep(0.3, 0.0), 0.0) << "no acceleration limit: it stops at once";
    // Steps 0.3, 0.2, 0.1 add up to 0.6.
    EXPECT_NEAR(BrakeableStep(0.6, 0.1), 0.3, 1e-12);
}

} // namespace

// How far a joint braking cycle by cycle still travels: the sum of its
// BrakingStep steps until it stands, in both directions.
TEST(JointStep, BrakingDistanceIsWhatTheBrakingStepsTravel)
{
    using Zorvan::Motion::BrakingDistance;
    using Zorvan::Motion::BrakingStep;
    const double cases[][2] = {
        {0.18, 0.0048}, {-0.18, 0.0048}, {0.0048 * 7, 0.0048}, {0.003, 0.0048}, {1.0, 0.3}, {0.0, 0.01},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c[0]);
        double travelled = 0.0;
        for (double step = BrakingStep(c[0], c[1]); step != 0.0; step = BrakingStep(step, c[1]))
            travelled += step;
        EXPECT_NEAR(BrakingDistance(c[0], c[1]), travelled, 1e-12);
    }
    EXPECT_EQ(BrakingDistance(0.5, 0.0), 0.0) << "without an acceleration limit it stops at once";
}
