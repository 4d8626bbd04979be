// Velocity profiles: the worked examples, every planned profile of a grid
// checked by finite differences, the refusals and their log lines.

#include "programs/PathBasicCurve.h"

#include "PathTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;
using Zorvan::Programs::PathBasicCurve;

constexpr float kMs = 0.1f; // time tolerance
constexpr float kUnits = 0.01f; // distance and velocity tolerance

PathBasicCurve Profile(float length, float vel, float velStart, float velEnd, float acc = 100, float jerk = 300)
{
    PathBasicCurve p;
    p.m_Length = length;
    p.m_Vel = vel;
    p.m_VelStart = velStart;
    p.m_VelEnd = velEnd;
    p.m_Acc = acc;
    p.m_AccInc = jerk;
    return p;
}

struct Example {
    const char* name;
    float length, vel, velStart, velEnd;
    // Expected results: whole duration; front ramp duration, length and
    // phase-1 duration (s); reached velocity; middle length and duration;
    // back ramp duration.
    float duration, frontMs, frontLength, frontPhase1, velReached, middleLength, middleMs, backMs;
};

// Limits 100 units/s², 300 units/s³ throughout.
const Example kExamples[] = {
    {"no limit", 1000, 100, 0, 0, 11333.3f, 1333.3f, 66.67f, 0.6667f, 100, 866.67f, 8666.7f, 1333.3f},
    // T0 = sqrt(10/300) = 0.1826 s, acceleration 54.77, no hold.
    {"velocity limit", 1000, 10, 0, 0, 100365.15f, 365.15f, 1.826f, 0, 10, 996.35f, 99634.85f, 365.15f},
    // T0 = (0.5/300)^(1/3) = 0.1186 s, 300 × T0² = 4.22 units/s.
    {"ramp-length limit", 1, 100, 0, 0, 474.25f, 237.13f, 0.5f, 0, 4.22f, 0, 0, 237.13f},
    // Hold shortened from the estimate 0.2867 s fourteen times to 0.1467 s.
    {"length limit", 40, 100, 0, 0, 2 * 813.4f + 19.9f, 813.4f, 19.52f, 0.1467f, 48.0f, 0.95f, 19.9f, 813.4f},
    {"motion start", 1000, 100, 0, 100, 1333.3f + 9333.3f, 1333.3f, 66.67f, 0.6667f, 100, 933.33f, 9333.3f, 0},
    {"motion end", 1000, 100, 100, 0, 9333.3f + 1333.3f, 0, 0, 0, 100, 933.33f, 9333.3f, 1333.3f},
    {"middle motion", 1000, 100, 100, 100, 10000, 0, 0, 0, 100, 1000, 10000, 0},
};

TEST(PathBasicCurve, WorkedExamples)
{
    for (const Example& e : kExamples) {
        SCOPED_TRACE(e.name);
        PathBasicCurve p = Profile(e.length, e.vel, e.velStart, e.velEnd);
        EXPECT_EQ(p.PrepareAcceleration(), 0.0f);
        EXPECT_NEAR(p.GetDurationInMs(), e.duration, kMs);
        EXPECT_NEAR(p.m_CurveFront.GetDurationInMs(), e.frontMs, kMs);
        EXPECT_NEAR(p.m_CurveFront.m_LengthReached, e.frontLength, kUnits);
        EXPECT_NEAR(p.m_CurveFront.m_Duration1, e.frontPhase1, 1e-4f);
        EXPECT_NEAR(p.m_VelReached, e.velReached, 0.05f);
        EXPECT_NEAR(p.m_CurveMiddle.m_Length, e.middleLength, kUnits);
        EXPECT_NEAR(p.m_CurveMiddle.GetDurationInMs(), e.middleMs, kMs);
        EXPECT_NEAR(p.m_CurveBack.GetDurationInMs(), e.backMs, kMs);
        EXPECT_TRUE(p.m_CurveBack.GetDurationInMs() == 0 || p.m_CurveBack.m_Reverse);
        // The parts add up to the length; samples stay between 0 and it.
        EXPECT_NEAR(p.m_CurveFront.m_LengthReached * (e.frontMs > 0) + p.m_CurveMiddle.m_Length +
                        p.m_CurveBack.m_LengthReached * (e.backMs > 0),
                    e.length, kUnits);
        EXPECT_EQ(p.GetValue(-1.0f), 0.0f);
        EXPECT_EQ(p.GetValue(-1e6f), 0.0f);
        EXPECT_EQ(p.GetValue(p.GetDurationInMs()), e.length);
        EXPECT_EQ(p.GetValue(p.GetDurationInMs() + 1e6f), e.length);
    }
}

TEST(PathBasicCurve, ShapeAtTheEnds)
{
    // Starting at full speed the distance first grows linearly and ends in
    // the mirrored ramp; from rest it starts with the cubic jerk phase.
    PathBasicCurve end = Profile(1000, 100, 100, 0);
    end.PrepareAcceleration();
    EXPECT_NEAR(end.GetValue(10), 1.0f, 1e-4f);
    EXPECT_NEAR(end.GetValue(20), 2.0f, 1e-4f);
    const float d = end.GetDurationInMs();
    EXPECT_NEAR(end.GetValue(d - 10), 1000 - 300 * 1e-6f / 6, 1e-3f);

    PathBasicCurve start = Profile(1000, 100, 0, 100);
    start.PrepareAcceleration();
    EXPECT_NEAR(start.GetValue(100), 300 * 1e-3f / 6, 1e-5f);
    const float ds = start.GetDurationInMs();
    EXPECT_NEAR(start.GetValue(ds) - start.GetValue(ds - 10), 1.0f, 1e-3f);
}

// A line that a corner slows at both ends: up from the entry speed, a
// cruise, down to the exit speed, each ramp as long as its change needs;
// too short for the cruise, the top is what both ramps allow.
TEST(PathBasicCurve, StartAndEndBetweenRestAndCruise)
{
    // Ramps of 100 units/s² and 300 units/s³: a change of 50 takes
    // 0.5 + 1/3 s, of 80 0.8 + 1/3 s.
    PathBasicCurve p = Profile(1000, 100, 50, 20);
    p.PrepareAcceleration();
    EXPECT_NEAR(p.m_VelReached, 100, 1e-3f);
    EXPECT_NEAR(p.m_CurveFront.GetDurationInMs(), 833.33f, kMs);
    EXPECT_NEAR(p.m_CurveBack.GetDurationInMs(), 1133.33f, kMs);
    EXPECT_NEAR(p.m_CurveFront.m_LengthReached, 75 * 0.83333f, kUnits);
    EXPECT_NEAR(p.m_CurveBack.m_LengthReached, 60 * 1.13333f, kUnits);
    EXPECT_NEAR(PathBasicCurve::RampLength(50, 100, 100, 300), p.m_CurveFront.m_LengthReached, kUnits);
    EXPECT_NEAR(PathBasicCurve::RampLength(100, 20, 100, -300), p.m_CurveBack.m_LengthReached, kUnits);
    const float d = p.GetDurationInMs();
    EXPECT_NEAR(p.GetValue(1) / 1e-3f, 50, 0.1f) << "leaves at the start velocity";
    EXPECT_NEAR((p.GetValue(d) - p.GetValue(d - 1)) / 1e-3f, 20, 0.1f) << "arrives at the end velocity";
    EXPECT_EQ(p.GetValue(d), 1000.0f);

    PathBasicCurve shortLine = Profile(30, 100, 50, 20);
    shortLine.PrepareAcceleration();
    EXPECT_GT(shortLine.m_VelReached, 50.0f);
    EXPECT_LT(shortLine.m_VelReached, 100.0f);
    EXPECT_NEAR(shortLine.m_CurveMiddle.m_Length, 0.0f, kUnits);
    EXPECT_NEAR(shortLine.GetValue(shortLine.GetDurationInMs() - 0.001f), 30.0f, kUnits);

    // The highest end a length allows: exactly what the ramp needs.
    const float reach = PathBasicCurve::ReachableVelocity(20, 30, 100, 100, 300);
    EXPECT_NEAR(PathBasicCurve::RampLength(20, reach, 100, 300), 30.0f, 0.01f);
    EXPECT_EQ(PathBasicCurve::ReachableVelocity(20, 1e6f, 100, 100, 300), 100.0f);
    EXPECT_EQ(PathBasicCurve::RampLength(40, 40, 100, 300), 0.0f);
}

TEST(PathBasicCurve, LengthBelowAHundredthPlansNothing)
{
    for (float length : {0.0f, 0.0099f, -0.0099f}) {
        SCOPED_TRACE(length);
        PathBasicCurve p = Profile(length, 100, 0, 0);
        // Not even an invalid velocity is looked at.
        p.m_Vel = 0;
        EXPECT_EQ(p.PrepareAcceleration(), 0.0f);
        EXPECT_EQ(p.GetDurationInMs(), 0.0f);
        EXPECT_EQ(p.m_VelReached, 0.0f);
        EXPECT_EQ(p.GetValue(0), length);
        EXPECT_EQ(p.GetValue(5), length);
        EXPECT_EQ(p.GetValue(-1), 0.0f);
    }
}

// Every planned profile of a grid of lengths, velocities, accelerations and
// jerks, sampled every millisecond: monotonic, continuous, within its
// velocity, acceleration and jerk. Single motions are sampled from before
// the start to after the end (at rest on both sides); motion start and end
// within their duration (they leave or enter at full speed).
TEST(PathBasicCurve, EveryPlannedProfileStaysWithinItsLimits)
{
    int profiles = 0;
    for (float length : {0.05f, 0.7f, 5.0f, 40.0f, 200.0f})
        for (float vel : {10.0f, 100.0f, 400.0f})
            for (float acc : {100.0f, 1000.0f})
                for (float jerk : {300.0f, 3000.0f, 30000.0f})
                    for (int kind = 0; kind < 6; ++kind) {
                        // 3: equal start and end between rest and cruise; 4
                        // and 5: from a quarter of the cruise up to the
                        // highest end the length allows, and back down.
                        const float quarter = 0.25f * vel;
                        const float reach = PathBasicCurve::ReachableVelocity(quarter, length, vel, acc, jerk);
                        const float vs = kind == 2 ? vel
                            : kind == 3            ? 0.5f * vel
                            : kind == 4            ? quarter
                            : kind == 5            ? reach
                                                   : 0.0f;
                        const float ve = kind == 1 ? vel
                            : kind == 3            ? 0.5f * vel
                            : kind == 4            ? reach
                            : kind == 5            ? quarter
                                                   : 0.0f;
                        PathBasicCurve p = Profile(length, vel, vs, ve, acc, jerk);
                        p.PrepareAcceleration();
                        const float duration = p.GetDurationInMs();
                        const int from = kind == 0 ? -100 : 0;
                        const int to = static_cast<int>(duration) + (kind == 0 ? 100 : 0);
                        std::vector<double> x;
                        for (int t = from; t <= to; ++t)
                            x.push_back(p.GetValue(static_cast<float>(t)));
                        const std::string what = "length " + std::to_string(length) + " vel " + std::to_string(vel) +
                            " acc " + std::to_string(acc) + " jerk " + std::to_string(jerk) + " kind " +
                            std::to_string(kind);
                        ExpectWithinLimits(x, {vel, acc, jerk, 3e-7 * length}, what);
                        EXPECT_LE(p.m_VelReached, vel * 1.0001f) << what;
                        EXPECT_EQ(p.GetValue(duration), length) << what;
                        ++profiles;
                    }
    EXPECT_EQ(profiles, 5 * 3 * 2 * 3 * 6);
}

TEST(PathBasicCurve, PartErrorsAreLoggedWithCaseAndPart)
{
    struct Case {
        float acc, jerk, velStart, velEnd;
        const char* thrown;
        const char* logged;
    };
    const Case cases[] = {
        {0, 300, 0, 0, "PathBasicCurveAcc: acceleration must be greater than 0",
         "PathBasicCurve: Exception in single motion, curveFront: PathBasicCurveAcc: acceleration must be greater than "
         "0"},
        {100, 0, 0, 0, "PathBasicCurveAcc: accInc must not be 0!",
         "PathBasicCurve: Exception in single motion, curveFront: PathBasicCurveAcc: accInc must not be 0!"},
        {-5, 300, 0, 10, "PathBasicCurveAcc: acceleration must be greater than 0",
         "PathBasicCurve: Exception in motion start, curveFront: PathBasicCurveAcc: acceleration must be greater than "
         "0"},
        {100, 0, 10, 0, "PathBasicCurveAcc: accInc must not be 0!",
         "PathBasicCurve: Exception in motion end, curveBack: PathBasicCurveAcc: accInc must not be 0!"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.logged);
        PathBasicCurve p = Profile(100, 10, c.velStart, c.velEnd, c.acc, c.jerk);
        const Zorvan::Programs::PathBasicCurveAcc before = c.velStart == 0 ? p.m_CurveFront : p.m_CurveBack;
        ErrorLines();
        ExpectThrowText<std::invalid_argument>([&] { p.PrepareAcceleration(); }, c.thrown);
        EXPECT_EQ(ErrorLines(), std::vector<std::string>{c.logged});
        // The failing part is left as it was.
        const auto& after = c.velStart == 0 ? p.m_CurveFront : p.m_CurveBack;
        EXPECT_EQ(after.m_Duration, before.m_Duration);
        EXPECT_EQ(after.m_LengthReached, before.m_LengthReached);
    }
}

TEST(PathBasicCurve, MiddleMotionNeedsNoRamps)
{
    // Acceleration and jerk are not looked at when nothing accelerates.
    PathBasicCurve p = Profile(50, 10, 10, 10, 0, 0);
    p.PrepareAcceleration();
    EXPECT_FLOAT_EQ(p.GetDurationInMs(), 5000);
    EXPECT_FLOAT_EQ(p.GetValue(2500), 25);
}

TEST(PathBasicCurve, UnplannedStartAndEndVelocities)
{
    for (auto [vs, ve] : {std::pair{-5.0f, 0.0f}, {0.0f, NAN}, {10.0f, 10.5f}, {11.0f, 10.0f}}) {
        PathBasicCurve p = Profile(100, 10, vs, ve);
        ErrorLines();
        ExpectThrowText<std::runtime_error>([&] { p.PrepareAcceleration(); },
                                            "PathBasicCurve: not planned motion type!");
        EXPECT_EQ(ErrorLines(),
                  std::vector<std::string>{"PathBasicCurve::PrepareAcceleration: Not planned element sequence!"});
    }
}

// Outside the planned domain a profile refuses instead of returning NaN
// durations and distances.
TEST(PathBasicCurve, RefusesVelocityNotAboveZeroAndNegativeLength)
{
    for (float vel : {0.0f, -10.0f, NAN}) {
        PathBasicCurve p = Profile(100, vel, 0, 0);
        ExpectThrowText<std::invalid_argument>([&] { p.PrepareAcceleration(); },
                                               "PathBasicCurve: velocity must be greater than 0");
        EXPECT_EQ(p.GetDurationInMs(), 0.0f);
    }
    for (float length : {-0.01f, -100.0f}) {
        PathBasicCurve p = Profile(length, 10, 0, 0);
        ExpectThrowText<std::invalid_argument>([&] { p.PrepareAcceleration(); },
                                               "PathBasicCurve: length must not be negative");
    }
}

TEST(PathBasicCurve, Descriptions)
{
    PathBasicCurve p = Profile(1000, 100, 0, 0);
    p.PrepareAcceleration();
    EXPECT_EQ(p.ToString(), "PathBasicCurve from 0 to 1000.00 with 100.00 units/s in 11333.33 ms");
    EXPECT_EQ(p.m_CurveFront.ToString(), "From 0 to 66.67 with 100.00 units/s in 1333.33 ms");
    EXPECT_EQ(p.m_CurveMiddle.ToString(), "From 0 to 866.67 with 100.00 units/s in 8666.67 ms");
}

TEST(PathBasicCurve, SamplingAllocatesNothing)
{
    PathBasicCurve p = Profile(1000, 100, 0, 0);
    p.PrepareAcceleration();
    float sum = 0;
    AllocationCounter counter;
    for (int t = -10; t < 12000; ++t)
        sum += p.GetValue(static_cast<float>(t));
    EXPECT_EQ(counter.Count(), 0u);
    EXPECT_GT(sum, 0);
}

} // namespace
