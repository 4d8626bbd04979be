// Blend elements: their look-up tables (equal, rising and zero speeds),
// sampling at the ends, the table search against the plain scan, the
// orientation of the Cartesian blend and the joint velocity vectors of the
// joint blend.

#include "programs/PathElementSpline.h"
#include "programs/PathElementSpline6.h"

#include "PathTestSupport.h"
#include "support/AllocationCounter.h"
#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace ZorvanTest;
using Zorvan::Programs::PathElement;
using Zorvan::Programs::PathElementSpline;
using Zorvan::Programs::PathElementSpline6;

RobotState JointState(std::array<float, 9> joints)
{
    RobotState state;
    state.targetJointPos = joints;
    return state;
}

// A Cartesian blend round the corner (10, 0, 0) from (0, 0, 0) to (10, 10, 0).
struct CartesianBlend {
    explicit CartesianBlend(float velStart, float velEnd, float scale = 1)
    {
        ElementLimits{}.ApplyTo(blend);
        blend.InitSpline(PoseState(0, 0, 0, 0, 0, 0, 0), PoseState(10 * scale, 0, 0, 0, 0, 0, 5),
                         PoseState(10 * scale, 10 * scale, 0, 0, 0, 0, 10), std::max(velStart, velEnd), velStart,
                         velEnd, 1, 0, 0);
        blend.PrepareAcceleration();
    }
    PathElementSpline blend{3, 4};
};

// A joint blend from p0 over the corner p1 to p2.
struct JointBlend {
    JointBlend(std::array<float, 9> p0, std::array<float, 9> p1, std::array<float, 9> p2, float velStart, float velEnd)
    {
        ElementLimits{}.ApplyTo(blend);
        blend.InitSpline(JointState(p0), JointState(p1), JointState(p2), 0.5f, velStart, velEnd, 1, 0, 0);
        blend.PrepareAcceleration();
    }
    PathElementSpline6 blend{5, 6};
};

TEST(SplineElement, Identity)
{
    CartesianBlend cartesian(40, 70);
    EXPECT_EQ(cartesian.blend.GetType(), "Spline");
    EXPECT_EQ(cartesian.blend.ToString(), "PathElementSpline from (0.0, 0.0, 0.0) to (10.0, 10.0, 0.0)");
    EXPECT_EQ(cartesian.blend.GetVel(), 70.0f);
    EXPECT_EQ(cartesian.blend.m_CommandIndex, 3);
    EXPECT_EQ(cartesian.blend.m_Successor, 4);
    // The three-state form leaves control point 2 at zero.
    EXPECT_EQ(cartesian.blend.m_Points[1], (Vector3{10, 0, 0}));
    EXPECT_EQ(cartesian.blend.m_Points[2], (Vector3{}));
    EXPECT_EQ(cartesian.blend.m_CurvePosition.GetPointCount(), 3);

    JointBlend joint({1, 2}, {3, 4}, {5, 6.126f}, 0.25f, 0.5f);
    EXPECT_EQ(joint.blend.GetType(), "Spline");
    EXPECT_EQ(joint.blend.ToString(),
              "PathElementSpline6 from (1.00, 2.00, 0.00, 0.00, 0.00, 0.00, 0.00, 0.00, 0.00) to "
              "(5.00, 6.13, 0.00, 0.00, 0.00, 0.00, 0.00, 0.00, 0.00)");
    EXPECT_EQ(joint.blend.GetVel(), 0.5f);
}

// Equal start and end speed: every full step of the table covers the
// distance of 1 ms (2 ms for the joint blend) and the duration is the
// curve length over the speed.
TEST(SplineElement, EqualSpeedsGiveEqualSteps)
{
    CartesianBlend cartesian(100, 100);
    const std::vector<PathElement::TableElem>& table = cartesian.blend.m_Table;
    ASSERT_GT(table.size(), 100u);
    EXPECT_NEAR(cartesian.blend.m_Length, cartesian.blend.m_CurvePosition.GetLength3D(20000), 1e-3);
    EXPECT_NEAR(cartesian.blend.m_Duration, cartesian.blend.m_Length / 100.0 * 1000.0, 1e-6);
    // All but the last step, which ends at the curve's end.
    for (std::size_t k = 1; k + 2 < table.size(); ++k) {
        ASSERT_NEAR(table[k].dur - table[k - 1].dur, 1.0f, 1e-3f) << k;
        ASSERT_NEAR(table[k].dist - table[k - 1].dist, 0.1f, 1e-4f) << k;
        ASSERT_GT(table[k].t, table[k - 1].t) << k;
    }
}

// A joint blend turns every joint from the incoming leg's velocity to the
// outgoing one's at constant acceleration: legs of 10 along A1 and then A2,
// both at half of 45 units/s, take 2 × 20 / 45 s; the path is the Bezier
// curve over the cut points with the corner in the middle.
TEST(SplineElement, AJointBlendTurnsAtConstantAcceleration)
{
    JointBlend joint({0}, {10}, {10, 10}, 0.5f, 0.5f);
    EXPECT_DOUBLE_EQ(joint.blend.m_VelIn, 22.5);
    EXPECT_DOUBLE_EQ(joint.blend.m_VelOut, 22.5);
    const double seconds = 40.0 / 45.0;
    ASSERT_NEAR(joint.blend.m_Duration, seconds * 1000.0, 1e-6);
    const auto at = [&](double ms) {
        RobotState out;
        joint.blend.GetPosition(static_cast<float>(ms), out);
        return std::array<double, 2>{out.targetJointPos[0], out.targetJointPos[1]};
    };
    const double h = 10.0; // ms, wide enough for the float rounding of the joints
    for (double t = h; t + h < seconds * 1000.0; t += 37.0) {
        const std::array<double, 2> before = at(t - h), here = at(t), after = at(t + h);
        const double u = t / (seconds * 1000.0);
        // Velocity: linear from (22.5, 0) to (0, 22.5); acceleration constant.
        EXPECT_NEAR((after[0] - before[0]) / (2 * h) * 1000.0, 22.5 * (1 - u), 1e-3) << t;
        EXPECT_NEAR((after[1] - before[1]) / (2 * h) * 1000.0, 22.5 * u, 1e-2) << t;
        EXPECT_NEAR((after[0] - 2 * here[0] + before[0]) / (h * h) * 1e6, -22.5 / seconds, 0.5) << t;
        EXPECT_NEAR((after[1] - 2 * here[1] + before[1]) / (h * h) * 1e6, 22.5 / seconds, 0.5) << t;
        // The quadratic Bezier curve over (0, 0), (10, 0), (10, 10) at u.
        EXPECT_NEAR(here[0], 2 * u * (1 - u) * 10 + u * u * 10, 1e-3) << t;
        EXPECT_NEAR(here[1], u * u * 10, 1e-3) << t;
    }
}

// From standstill the first step asks for no length: the parameter stays
// and is then pushed on by 1e-4. The Cartesian table records it before the
// push, the joint table (after half an increment back) after it.
TEST(SplineElement, AZeroStartSpeedIsPushedPast)
{
    CartesianBlend cartesian(0, 100);
    const std::vector<PathElement::TableElem>& table = cartesian.blend.m_Table;
    ASSERT_GE(table.size(), 3u);
    EXPECT_EQ(table[0].t, 0.0f);
    EXPECT_EQ(table[1].t, 0.0f);
    EXPECT_EQ(table[1].dist, 0.0f);
    EXPECT_EQ(table[1].dur, 0.0f);
    EXPECT_GT(table[2].t, 0.0f);
    EXPECT_GT(table[2].dist, 0.0f);
    EXPECT_NEAR(table[2].dur, 1.0f, 1e-6f);
    // Slow at first, then the speed rises towards 100 mm/s.
    EXPECT_GT(cartesian.blend.m_Duration, cartesian.blend.m_Length / 100.0 * 1000.0);

    // The incoming leg does not move: no start velocity at all; the joint
    // accelerates from rest to 22.5 units/s over the 10 units.
    JointBlend joint({7, 7}, {7, 7}, {17, 7}, 0.5f, 0.5f);
    EXPECT_EQ(joint.blend.m_VelIn, 0.0);
    EXPECT_DOUBLE_EQ(joint.blend.m_VelOut, 22.5);
    EXPECT_NEAR(joint.blend.m_Duration, 2 * 10 / 22.5 * 1000.0, 1e-6);
}

// Both speeds 0: no duration, no time is inside, and every sample is the
// end. The blend of every corner that stops is such a one: its table holds
// its two ends (it used to hold ten thousand points, 200 KB a stop).
TEST(SplineElement, BothSpeedsZeroGiveNoDuration)
{
    CartesianBlend cartesian(0, 0);
    EXPECT_EQ(cartesian.blend.GetDuration(), 0.0f);
    EXPECT_EQ(cartesian.blend.m_Length, 0.0);
    EXPECT_LE(cartesian.blend.m_Table.size(), 2u);
    for (float t : {-1.0f, 0.0f, 5.0f}) {
        EXPECT_FALSE(cartesian.blend.IsTimeInRange(t)) << t;
        RobotState out;
        EXPECT_TRUE(cartesian.blend.GetPosition(t, out)) << t;
        EXPECT_LT(Distance(out.tcp.GetTranslation(), {10, 10, 0}), 1e-5f) << t;
    }

    JointBlend joint({0}, {10}, {10, 10}, 0, 0);
    EXPECT_EQ(joint.blend.GetDuration(), 0.0f);
    EXPECT_FALSE(joint.blend.IsTimeInRange(0));
    RobotState out;
    EXPECT_TRUE(joint.blend.GetPosition(0, out));
    EXPECT_FLOAT_EQ(out.targetJointPos[0], 10);
    EXPECT_FLOAT_EQ(out.targetJointPos[1], 10);
}

// Sampled every 4 ms like the control cycle, a Cartesian blend at a
// constant speed, or changing it, accelerates only as its curve and its
// speed change ask (PeakAcceleration, the planned bound): the table moves
// the curve parameter by exactly the distance of each millisecond, so the
// sampled speed does not jitter.
TEST(SplineElement, SampledEveryCycleTheBlendAcceleratesAsPlanned)
{
    for (const auto& [velStart, velEnd] : {std::pair{100.0f, 100.0f}, std::pair{60.0f, 150.0f}}) {
        SCOPED_TRACE(velEnd);
        CartesianBlend cartesian(velStart, velEnd, 5); // 50 mm legs
        const double bound = cartesian.blend.PeakAcceleration(velStart, velEnd);
        ASSERT_GT(bound, 100.0);
        const auto at = [&](double ms) {
            RobotState out;
            cartesian.blend.GetPosition(static_cast<float>(ms), out);
            const Vector3 p = out.tcp.GetTranslation();
            return std::array<double, 3>{p.x, p.y, p.z};
        };
        double peak = 0.0;
        for (double t = 4.0; t + 4.0 < cartesian.blend.GetDuration(); t += 1.0) {
            const std::array<double, 3> before = at(t - 4.0), here = at(t), after = at(t + 4.0);
            double sum = 0.0;
            for (std::size_t k = 0; k < 3; ++k) {
                const double second = (after[k] - 2.0 * here[k] + before[k]) / (0.004 * 0.004);
                sum += second * second;
            }
            peak = std::max(peak, std::sqrt(sum));
        }
        // Float positions near 50 mm: a few millionths of a millimetre.
        EXPECT_LE(peak, bound * 1.01 + 1e-5 / (0.004 * 0.004));
        EXPECT_GE(peak, bound * 0.9);
    }
}

// At and beyond the duration the end of the curve (u = 1) is written and
// the result is true; just before it the sample is inside.
TEST(SplineElement, SamplingAtOrBeyondTheDurationGivesTheEnd)
{
    CartesianBlend cartesian(60, 90);
    const float duration = cartesian.blend.GetDuration();
    ASSERT_GT(duration, 10.0f);
    for (float t : {duration, duration + 0.001f, duration + 500.0f}) {
        RobotState out;
        EXPECT_TRUE(cartesian.blend.GetPosition(t, out)) << t;
        EXPECT_EQ(out.tcp.GetTranslation(), (Vector3{10, 10, 0})) << t;
        EXPECT_FLOAT_EQ(out.targetJointPos[6], 10) << t;
    }
    RobotState inside;
    EXPECT_FALSE(cartesian.blend.GetPosition(duration - 0.5f, inside));
    EXPECT_LT(Distance(inside.tcp.GetTranslation(), {10, 10, 0}), 0.1f);
    EXPECT_GT(Distance(inside.tcp.GetTranslation(), {10, 10, 0}), 0.0f);

    JointBlend joint({0}, {10}, {10, 10}, 0.5f, 0.25f);
    RobotState end;
    EXPECT_TRUE(joint.blend.GetPosition(joint.blend.GetDuration(), end));
    EXPECT_EQ(end.targetJointPos[0], 10.0f);
    EXPECT_EQ(end.targetJointPos[1], 10.0f);
    RobotState start;
    EXPECT_FALSE(joint.blend.GetPosition(0, start));
    EXPECT_EQ(start.targetJointPos[0], 0.0f);
}

// The curve parameter of the plain scan over the table: the first entry
// whose time exceeds tMs, interpolated from the one before.
float ScannedParameter(const std::vector<PathElement::TableElem>& table, float tMs, bool inside)
{
    if (!inside)
        return 1.0f;
    for (std::size_t k = 0; k < table.size(); ++k) {
        if (!(table[k].dur > tMs))
            continue;
        if (k == 0)
            return 0.0f;
        const PathElement::TableElem& p = table[k - 1];
        const float span = table[k].dur - p.dur;
        return span > 0.0f ? p.t + (table[k].t - p.t) * (tMs - p.dur) / span : table[k].t;
    }
    return 1.0f;
}

// The table search gives exactly the samples of the plain scan, on a long
// blend that starts from standstill and never allocates.
TEST(SplineElement, TheTableSearchMatchesThePlainScan)
{
    CartesianBlend cartesian(0, 25, 20); // 200 mm legs: a table of thousands of entries
    ASSERT_GT(cartesian.blend.m_Table.size(), 5000u);
    const float duration = cartesian.blend.GetDuration();
    std::vector<float> times;
    for (int i = -5; i <= 4005; ++i)
        times.push_back(duration * static_cast<float>(i) / 4000.0f);
    times.push_back(0.0f);
    times.push_back(cartesian.blend.m_Table[2].dur);
    std::vector<RobotState> samples(times.size());
    {
        AllocationCounter counter;
        for (std::size_t i = 0; i < times.size(); ++i)
            cartesian.blend.GetPosition(times[i], samples[i]);
        EXPECT_EQ(counter.Count(), 0u);
    }
    for (std::size_t i = 0; i < times.size(); ++i) {
        const float u = ScannedParameter(cartesian.blend.m_Table, times[i], cartesian.blend.IsTimeInRange(times[i]));
        float expected[3];
        cartesian.blend.m_CurvePosition.Interpolate(u, expected);
        const Vector3 p = samples[i].tcp.GetTranslation();
        ASSERT_EQ(p, (Vector3{expected[0], expected[1], expected[2]})) << "t = " << times[i];
    }
}

// A Cartesian blend from p0 over the corner p1 to p2, planned within the
// TCP's acceleration: the lines on either side run at lineVel, and the
// blend starts and ends as fast as it can.
struct LimitedBlend {
    LimitedBlend(Vector3 p0, Vector3 p1, Vector3 p2, double acc, double lineVel = 250)
    {
        ElementLimits{}.ApplyTo(blend);
        blend.InitSpline(PoseState(p0.x, p0.y, p0.z), PoseState(p1.x, p1.y, p1.z), PoseState(p2.x, p2.y, p2.z),
                         static_cast<float>(lineVel), 0, 0, 1, 0, 0);
        blend.LimitAcceleration(acc, 3 * acc, lineVel, lineVel, 100);
        blend.m_ElementVelStart = static_cast<float>(blend.MaxEntrySpeed(lineVel));
        blend.m_ElementVelEnd = static_cast<float>(blend.MaxExitSpeed(blend.m_ElementVelStart));
        blend.PrepareAcceleration();
    }
    Vector3 At(double ms)
    {
        RobotState out;
        blend.GetPosition(static_cast<float>(ms), out);
        return out.tcp.GetTranslation();
    }
    PathElementSpline blend{7, 8};
};

// Sampled in any order (the control cycle forward, a replan going back, the
// time scale jumping about), a blend planned within the acceleration gives
// each instant the same pose to the bit: where the last look into its
// table ended only speeds the next one up.
TEST(SplineElement, AnyOrderOfSamplesGivesTheSamePoses)
{
    LimitedBlend limited({-50, 0, 0}, {0, 0, 0}, {0, 50, 0}, 800);
    const std::vector<PathElement::TableElem>& table = limited.blend.m_Table;
    ASSERT_GT(table.size(), 4u);
    std::vector<float> times;
    for (float t = -4.0f; t < limited.blend.GetDuration() + 8.0f; t += 4.0f)
        times.push_back(t);
    for (const auto& entry : table) // on the entries and a hair either side
        for (const float t : {entry.dur, std::nextafter(entry.dur, -1e9f), std::nextafter(entry.dur, 1e9f)})
            times.push_back(t);
    const auto sample = [&](const std::vector<std::size_t>& order) {
        std::vector<Vector3> at(times.size());
        for (const std::size_t i : order)
            at[i] = limited.At(times[i]);
        return at;
    };
    std::vector<std::size_t> forward(times.size());
    for (std::size_t i = 0; i < times.size(); ++i)
        forward[i] = i;
    const std::vector<std::size_t> backward(forward.rbegin(), forward.rend());
    std::vector<std::size_t> jumping;
    for (std::size_t i = 0; i < times.size(); ++i)
        jumping.push_back((i * 7919) % times.size());
    const std::vector<Vector3> expected = sample(forward);
    EXPECT_EQ(sample(backward), expected);
    EXPECT_EQ(sample(jumping), expected);
    // And each alone, from a blend that has looked nowhere else.
    for (std::size_t i = 0; i < times.size(); i += 5) {
        LimitedBlend fresh({-50, 0, 0}, {0, 0, 0}, {0, 50, 0}, 800);
        EXPECT_EQ(fresh.At(times[i]), expected[i]) << "t = " << times[i];
    }
    // At an entry's time the blend stands at that entry's parameter.
    for (const auto& entry : table) {
        float point[3];
        limited.blend.m_CurvePosition.Interpolate(entry.t, point);
        EXPECT_EQ(limited.At(entry.dur), (Vector3{point[0], point[1], point[2]})) << "t = " << entry.dur;
    }
}

// Planned within the TCP's acceleration, a blend's speed follows its curve:
// it slows before the sharpest point of the turn and rises after it, and
// sampled every 4 ms like the control cycle the TCP's acceleration (the
// turn and the change of speed together) stays within the limit. The
// blend takes a small part of the time it would at the speed of its
// sharpest point throughout, and its table holds at most a fixed number of
// points whatever the speeds.
TEST(SplineElement, WithinTheAccelerationTheSpeedFollowsTheCurve)
{
    struct Case {
        const char* name;
        Vector3 p0, p1, p2;
        double share; // of the time at the slowest speed throughout, at most
    };
    const Case cases[] = {
        {"right angle", {-50, 0, 0}, {0, 0, 0}, {0, 50, 0}, 1.0},
        {"170 degrees", {-60, 0, 0}, {0, 0, 0}, {-60 * std::cos(0.1745f), 60 * std::sin(0.1745f), 0}, 0.3},
        {"179 degrees", {-60, 0, 0}, {0, 0, 0}, {-60 * std::cos(0.01745f), 60 * std::sin(0.01745f), 0}, 0.3},
        {"a long leg into a very short one", {-50, 0, 0}, {0, 0, 0}, {0, 0.0333f, 0}, 0.3},
    };
    constexpr double Acc = 800;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LimitedBlend limited(c.p0, c.p1, c.p2, Acc);
        PathElementSpline& blend = limited.blend;
        ASSERT_TRUE(blend.AccelerationLimited());
        EXPECT_LE(blend.m_Table.size(), 257u);
        EXPECT_FLOAT_EQ(static_cast<float>(blend.StartSpeed()), blend.m_ElementVelStart);
        EXPECT_NEAR(blend.EndSpeed(), blend.m_ElementVelEnd, 1e-3);
        const double duration = blend.GetDuration();
        ASSERT_GT(duration, 0.0);
        ASSERT_TRUE(std::isfinite(duration));
        // Every 4 ms from 1 ms on: the second difference over two cycles;
        // sampling allocates nothing.
        double peak = 0.0;
        double slowest = std::numeric_limits<double>::infinity();
        AllocationCounter counter;
        for (double t = 4.0; t + 4.0 < duration; t += 1.0) {
            const Vector3 before = limited.At(t - 4.0), here = limited.At(t), after = limited.At(t + 4.0);
            const Vector3 second = after - here * 2.0f + before;
            peak = std::max(peak, static_cast<double>(second.Length()) / (0.004 * 0.004));
            slowest = std::min(slowest, static_cast<double>(Distance(after, before)) / 0.008);
        }
        EXPECT_EQ(counter.Count(), 0u);
        // Float positions near the corner: a millionth of a millimetre.
        EXPECT_LE(peak, Acc * 1.01 + 4e-6 / (0.004 * 0.004));
        // The sharpest point at the whole blend's speed: its length at the
        // slowest speed sampled.
        EXPECT_LT(duration, c.share * blend.m_Length / slowest * 1000.0) << "slowest " << slowest << " mm/s";
    }
}

// A path of many short blended moves holds every blend at once: a blend's
// table keeps only the points that the ones beside it do not stand for.
// Along a straight line at one speed (a line split into blended moves)
// that is every sixteenth point, and it is sampled where the full profile
// puts it.
TEST(SplineElement, AStraightBlendAtOneSpeedKeepsFewPoints)
{
    LimitedBlend limited({-10, 0, 0}, {0, 0, 0}, {10, 0, 0}, 800, 200);
    PathElementSpline& blend = limited.blend;
    ASSERT_FLOAT_EQ(blend.m_ElementVelStart, 200.0f);
    ASSERT_FLOAT_EQ(blend.m_ElementVelEnd, 200.0f);
    EXPECT_LE(blend.m_Table.size(), 17u);
    EXPECT_NEAR(blend.GetDuration(), 100.0, 1e-3);
    for (double t = 0.0; t < blend.GetDuration(); t += 1.0)
        ASSERT_NEAR(limited.At(t).x, -10.0 + 0.2 * t, 1e-4) << "t = " << t;
    // Its speeds once more (the profile's points made again): as a blend
    // not yet planned gives them.
    PathElementSpline fresh(7, 8);
    ElementLimits{}.ApplyTo(fresh);
    fresh.InitSpline(PoseState(-10, 0, 0), PoseState(0, 0, 0), PoseState(10, 0, 0), 200, 0, 0, 1, 0, 0);
    fresh.LimitAcceleration(800, 2400, 200, 200, 100);
    EXPECT_DOUBLE_EQ(blend.MaxEntrySpeed(100), fresh.MaxEntrySpeed(100));
    EXPECT_DOUBLE_EQ(blend.MaxExitSpeed(100), fresh.MaxExitSpeed(100));
}

// A line split into short blended moves changes its speed across them
// (it runs over the moves' boundaries): a straight blend whose speed
// changes keeps few points too, and is sampled where its whole profile
// puts it: as the same blend keeping every point within a ten-thousandth.
TEST(SplineElement, AStraightBlendChangingItsSpeedKeepsFewPoints)
{
    struct Blend {
        explicit Blend(double tolerance)
        {
            ElementLimits{}.ApplyTo(blend);
            blend.m_TableTolerance = tolerance;
            blend.InitSpline(PoseState(-10, 0, 0), PoseState(0, 0, 0), PoseState(10, 0, 0), 200, 0, 0, 1, 0, 0);
            blend.LimitAcceleration(800, 2400, 100, 200, 100);
            blend.m_ElementVelStart = 100;
            blend.m_ElementVelEnd = 200;
            blend.PrepareAcceleration();
        }
        PathElementSpline blend{7, 8};
    };
    Blend straight(1e-5);
    Blend whole(0.0);
    EXPECT_LE(straight.blend.m_Table.size(), 64u);
    ASSERT_GT(whole.blend.m_Table.size(), 200u);
    ASSERT_NEAR(straight.blend.GetDuration(), whole.blend.GetDuration(), 1e-3);
    for (double t = 0.0; t < straight.blend.GetDuration(); t += 0.25) {
        RobotState a;
        RobotState b;
        straight.blend.GetPosition(static_cast<float>(t), a);
        whole.blend.GetPosition(static_cast<float>(t), b);
        ASSERT_NEAR(a.tcp.GetTranslation().x, b.tcp.GetTranslation().x, 1e-4) << "t = " << t;
    }
}

// A curved blend keeps few points as well (a blended square on an arm
// held five kilobytes of table a corner): sampled every quarter of a
// millisecond, its pose (position, the tool's orientation, the external
// axes) lies where the same blend keeping every point of its profile puts
// it, within a hundred-thousandth and the floats' rounding there, over
// the same time; the slowest point, where the time scale looks closely,
// stays.
TEST(SplineElement, ACurvedBlendKeepsFewPointsAndItsPath)
{
    struct Case {
        const char* name;
        RobotState s0, s1, s2;
    };
    const Case cases[] = {
        {"right angle", PoseState(-50, 0, 0), PoseState(0, 0, 0), PoseState(0, 50, 0)},
        {"179 degrees", PoseState(-60, 0, 0), PoseState(0, 0, 0),
         PoseState(-60 * std::cos(0.01745f), 60 * std::sin(0.01745f), 0)},
        {"a long leg into a very short one", PoseState(-50, 0, 0), PoseState(0, 0, 0), PoseState(0, 0.0333f, 0)},
        {"turning the tool and an external axis", PoseState(-50, 0, 0, 0, 0, 0, 0), PoseState(0, 0, 0, 40, 10, -20, 30),
         PoseState(0, 50, 0, 80, 20, -40, 60)},
        {"far out, in space", PoseState(600, -100, 400, 10, 90, 0), PoseState(600, 0, 400, 10, 90, 0),
         PoseState(650, 50, 300, 10, 90, 0)},
    };
    constexpr double Acc = 800;
    constexpr double LineVel = 250;
    const auto plan = [&](const Case& c, double tolerance, PathElementSpline& blend) {
        ElementLimits{}.ApplyTo(blend);
        blend.m_TableTolerance = tolerance;
        blend.InitSpline(c.s0, c.s1, c.s2, static_cast<float>(LineVel), 0, 0, 1, 0, 0);
        blend.LimitAcceleration(Acc, 3 * Acc, LineVel, LineVel, 100);
        blend.m_ElementVelStart = static_cast<float>(blend.MaxEntrySpeed(LineVel));
        blend.m_ElementVelEnd = static_cast<float>(blend.MaxExitSpeed(blend.m_ElementVelStart));
        blend.PrepareAcceleration();
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PathElementSpline thinned(7, 8);
        PathElementSpline whole(7, 8);
        plan(c, 1e-5, thinned);
        plan(c, 0.0, whole);
        ASSERT_GT(whole.m_Table.size(), 200u);
        // Sharp turns keep more of their points round the tip.
        EXPECT_LE(thinned.m_Table.size(), whole.m_Table.size() / 2);
        ASSERT_EQ(thinned.GetDuration(), whole.GetDuration());
        EXPECT_EQ(thinned.SharpestMs(), whole.SharpestMs());
        // A float's rounding of the largest coordinate, on top.
        const float largest = std::max({std::fabs(c.s0.tcp.GetTranslation().x), std::fabs(c.s0.tcp.GetTranslation().y),
                                        std::fabs(c.s0.tcp.GetTranslation().z), 100.0f});
        const double mm = 1e-5 + 2.0 * (std::nextafter(largest, 2 * largest) - largest);
        for (double t = 0.0; t <= whole.GetDuration() + 1.0; t += 0.25) {
            RobotState a;
            RobotState b;
            ASSERT_EQ(thinned.GetPosition(static_cast<float>(t), a), whole.GetPosition(static_cast<float>(t), b))
                << "t = " << t;
            ASSERT_LE(Distance(a.tcp.GetTranslation(), b.tcp.GetTranslation()), mm) << "t = " << t;
            // Each of the two axes the orientation follows, and floats.
            ASSERT_LE(RotationBetweenDeg(a.tcp, b.tcp), 3e-5) << "t = " << t;
            for (int j = 6; j < 9; ++j)
                ASSERT_NEAR(a.targetJointPos[j], b.targetJointPos[j], 2e-5) << "t = " << t << ", E" << j - 5;
        }
    }
}

// The entry and exit speeds agree: a blend entered at MaxEntrySpeed(exit)
// ends at exit, and one that must end slower than it starts slows within
// the acceleration; both ends at rest leave a blend that stops nowhere
// else.
TEST(SplineElement, WithinTheAccelerationTheBoundarySpeedsAreKept)
{
    LimitedBlend limited({-50, 0, 0}, {0, 0, 0}, {0, 50, 0}, 800);
    PathElementSpline& blend = limited.blend;
    for (const double exit : {0.0, 20.0, 60.0, blend.MaxExitSpeed(1e9)}) {
        SCOPED_TRACE(exit);
        const double entry = blend.MaxEntrySpeed(exit);
        EXPECT_GE(blend.MaxExitSpeed(entry), exit * (1 - 1e-9));
        blend.m_ElementVelStart = static_cast<float>(entry);
        blend.m_ElementVelEnd = static_cast<float>(exit);
        blend.PrepareAcceleration();
        EXPECT_NEAR(blend.StartSpeed(), entry, 1e-3);
        EXPECT_NEAR(blend.EndSpeed(), exit, 1e-3);
        for (std::size_t k = 1; k + 1 < blend.m_Table.size(); ++k)
            ASSERT_GT(blend.m_Table[k].vel, 0.0f) << k;
    }
    // The Part's table, on the other hand, grows with the blend's time: a
    // crawl that would pass its bound is refused, naming the command.
    PathElementSpline crawl(7, 8);
    ElementLimits{}.ApplyTo(crawl);
    crawl.InitSpline(PoseState(-50, 0, 0), PoseState(0, 0, 0), PoseState(0, 50, 0), 0.01f, 0.01f, 0.01f, 1, 0, 0);
    const std::string text = "PathElementSpline: the blend of command 8 would take longer than its table holds (" +
        std::to_string(crawl.MaxTableEntries()) + " ms)";
    ExpectThrowText<std::runtime_error>([&] { crawl.PrepareAcceleration(); }, text.c_str());
}

// A leg without length has no direction, so the cubic blend beside it has
// an inner control point on its own end, where the curve stands still.
// Planned within the acceleration from rest to rest (such a corner stops),
// it is taken in a finite time and ends where it should; it used to be
// refused ("its curve stands still"). One between points that meet within
// the path's resolution (an arc's start where its circle's rounding puts
// it) is passed over as a blend without length is.
TEST(SplineElement, ABlendWhoseCurveStandsStillAtAnEndIsTakenFromRestToRest)
{
    struct Case {
        const char* name;
        Vector3 p0, p1, p2, p3;
        bool passedOver;
    };
    const Vector3 a{0, 0, 0}, b{0.004f, 0.003f, 0}, c{0.006f, 0, 0};
    const Case cases[] = {
        {"standing at its start", a, a, b, c, false},
        {"standing at its end", c, b, a, a, false},
        {"a bridge within the resolution", a, a, b * 0.1f, c * 0.1f, true},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        PathElementSpline blend(2, 3);
        ElementLimits{}.ApplyTo(blend);
        const auto pose = [](const Vector3& p) { return PoseState(p.x, p.y, p.z); };
        blend.InitSpline(pose(k.p0), pose(k.p1), pose(k.p2), pose(k.p3), 100, 0, 0, 1, 0, 0);
        blend.LimitAcceleration(800, 2400, 100, 100, 100);
        blend.m_ElementVelStart = 0;
        blend.m_ElementVelEnd = 0;
        ASSERT_NO_THROW(blend.PrepareAcceleration());
        const double duration = blend.GetDuration();
        EXPECT_TRUE(std::isfinite(duration));
        EXPECT_EQ(duration > 0.0, !k.passedOver) << duration;
        RobotState out;
        EXPECT_TRUE(blend.GetPosition(static_cast<float>(duration), out));
        EXPECT_EQ(out.tcp.GetTranslation(), k.p3);
    }
}

// The tool axis z is followed and x made orthogonal to it; axis values
// too short to normalise are used as they are.
TEST(SplineElement, OrientationFollowsTheToolAxis)
{
    // The tool turns by 90 degrees about x over the blend.
    PathElementSpline blend(0, 1);
    blend.InitSpline(PoseState(0, 0, 0, 0, 0, 0), PoseState(10, 0, 0, 0, 0, 45), PoseState(10, 10, 0, 0, 0, 90), 50, 50,
                     50, 1, 0, 0);
    blend.PrepareAcceleration();
    for (float t = 0; t < blend.GetDuration(); t += 17.0f) {
        RobotState out;
        blend.GetPosition(t, out);
        const Vector3 x{out.tcp(0, 0), out.tcp(1, 0), out.tcp(2, 0)};
        const Vector3 y{out.tcp(0, 1), out.tcp(1, 1), out.tcp(2, 1)};
        const Vector3 z{out.tcp(0, 2), out.tcp(1, 2), out.tcp(2, 2)};
        EXPECT_NEAR(x.Length(), 1, 1e-5f);
        EXPECT_NEAR(z.Length(), 1, 1e-5f);
        EXPECT_NEAR(x * z, 0, 1e-5f);
        EXPECT_NEAR(Distance(Vector3::Cross(x, y), z), 0, 1e-5f);
        // A, B, C agree with the matrix.
        RobotState check;
        check.SetABC(out.a, out.b, out.c);
        EXPECT_LT(RotationBetweenDeg(check.tcp, out.tcp), 1e-2) << t;
    }

    // Axis values of length 5e-5 stay as they are: no NaN, no unit vectors.
    RobotState tiny = PoseState(0, 0, 0);
    tiny.tcp(0, 0) = 5e-5f;
    tiny.tcp(1, 0) = 0;
    tiny.tcp(2, 0) = 0;
    PathElementSpline small(0, 1);
    RobotState a = tiny, b = tiny, c = tiny;
    b.tcp.SetTranslation(Vector3{10, 0, 0});
    c.tcp.SetTranslation(Vector3{10, 10, 0});
    small.InitSpline(a, b, c, 50, 50, 50, 1, 0, 0);
    small.PrepareAcceleration();
    RobotState out;
    small.GetPosition(small.GetDuration() / 2, out);
    EXPECT_FLOAT_EQ(out.tcp(0, 0), 5e-5f);
    EXPECT_FLOAT_EQ(out.tcp(1, 1), 5e-5f);
    EXPECT_FLOAT_EQ(out.tcp(2, 2), 1.0f);
    EXPECT_EQ(out.tcp(1, 0), 0.0f);
    EXPECT_FALSE(std::isnan(out.a) || std::isnan(out.b) || std::isnan(out.c));
}

// The joint with the largest travel of a leg runs at the element velocity
// times its maximum, the others in proportion, in the leg's direction.
TEST(SplineElement, JointVelocityVectorsFollowTheLegs)
{
    JointBlend joint({0}, {10, -5, 0, 0, 0, 0, 2}, {10, -5, 20, 0, 0, 0, 2}, 0.5f, 0.8f);
    const float* start = joint.blend.m_JointVelStart;
    EXPECT_FLOAT_EQ(start[0], 22.5f);
    EXPECT_FLOAT_EQ(start[1], -11.25f);
    EXPECT_FLOAT_EQ(start[2], 0.0f);
    EXPECT_FLOAT_EQ(start[6], 10.0f); // E1: 100 units/s at the fraction 0.2
    const float* end = joint.blend.m_JointVelEnd;
    EXPECT_FLOAT_EQ(end[2], 36.0f);
    for (int k : {0, 1, 3, 4, 5, 6, 7, 8})
        EXPECT_EQ(end[k], 0.0f) << k;
    EXPECT_NEAR(joint.blend.m_VelIn, std::sqrt(22.5 * 22.5 + 11.25 * 11.25 + 10.0 * 10.0), 1e-5);
    EXPECT_NEAR(joint.blend.m_VelOut, 36.0, 1e-5);

    // Equal travel in two joints: the lower one leads, both at full fraction.
    JointBlend tie({0}, {5, -5}, {5, -5, 1}, 1.0f, 1.0f);
    EXPECT_FLOAT_EQ(tie.blend.m_JointVelStart[0], 45.0f);
    EXPECT_FLOAT_EQ(tie.blend.m_JointVelStart[1], -45.0f);

    // Preparing a blend that has no control points is refused.
    PathElementSpline6 empty(0, 1);
    ExpectThrowText<std::out_of_range>([&] { empty.PrepareAcceleration(); }, "vector component out of range");
}

} // namespace

// A blend of a run with the shape and limits of one earlier in the run
// takes that one's stretches and timing points: they are the very ones it
// would work out itself (every bit), and a blend of another shape or at
// other limits works out its own.
TEST(SplineElement, ABlendShapedAsAnEarlierOneOfItsRunPlansAsItWouldAlone)
{
    using Zorvan::Programs::PathRunProfile;
    struct Blend {
        RobotState s0, s1, s2, s3;
        bool cubic = false;
        double velCap = 250;
    };
    const Blend corner{PoseState(-50, 0, 0), PoseState(0, 0, 0), PoseState(0, 50, 0), RobotState{}};
    const Blend turning{PoseState(-50, 0, 0, 0, 0, 0, 0), PoseState(0, 0, 0, 40, 10, -20, 30),
                        PoseState(0, 50, 0, 80, 20, -40, 60), RobotState{}};
    const Blend arc{PoseState(600, -100, 400, 10, 90, 0), PoseState(600, -40, 400, 10, 90, 0),
                    PoseState(640, 0, 380, 10, 90, 0), PoseState(650, 50, 300, 10, 90, 0), true};
    Blend slower = corner;
    slower.velCap = 120;
    constexpr double Acc = 800;
    const auto init = [](PathElementSpline& element, const Blend& b) {
        ElementLimits{}.ApplyTo(element);
        if (b.cubic)
            element.InitSpline(b.s0, b.s1, b.s2, b.s3, 250, 0, 0, 1, 0, 0);
        else
            element.InitSpline(b.s0, b.s1, b.s2, 250, 0, 0, 1, 0, 0);
    };
    // The run in order: the shape comes back after others, and once at
    // another speed.
    const std::vector<Blend> run = {corner, turning, arc, corner, slower, arc, turning};
    // The memory names the earlier blends: they stay where they are.
    std::vector<std::unique_ptr<PathElementSpline>> shared;
    std::vector<PathRunProfile::Stretch> all;
    PathElementSpline::SameShapes same;
    for (std::size_t i = 0; i < run.size(); ++i) {
        SCOPED_TRACE(i);
        shared.push_back(std::make_unique<PathElementSpline>(static_cast<int>(i), static_cast<int>(i) + 1));
        PathElementSpline& blend = *shared.back();
        init(blend, run[i]);
        const std::size_t first = all.size();
        blend.RunStretches(Acc, 3 * Acc, run[i].velCap, 100, all, &same);
        PathElementSpline alone(static_cast<int>(i), static_cast<int>(i) + 1);
        init(alone, run[i]);
        std::vector<PathRunProfile::Stretch> own;
        alone.RunStretches(Acc, 3 * Acc, run[i].velCap, 100, own);
        ASSERT_EQ(all.size() - first, own.size());
        for (std::size_t k = 0; k < own.size(); ++k) {
            ASSERT_TRUE(SameStretch(all[first + k], own[k], k));
        }
        // Timed by the same run, the two keep the same table.
        PathRunProfile profile;
        profile.Plan(own);
        blend.TimeFromRun(profile, 0.0);
        alone.TimeFromRun(profile, 0.0);
        ASSERT_EQ(blend.m_Table.size(), alone.m_Table.size());
        for (std::size_t k = 0; k < alone.m_Table.size(); ++k) {
            ASSERT_EQ(blend.m_Table[k].t, alone.m_Table[k].t) << k;
            ASSERT_EQ(blend.m_Table[k].dist, alone.m_Table[k].dist) << k;
            ASSERT_EQ(blend.m_Table[k].dur, alone.m_Table[k].dur) << k;
            ASSERT_EQ(blend.m_Table[k].vel, alone.m_Table[k].vel) << k;
            ASSERT_EQ(blend.m_Table[k].perUnit, alone.m_Table[k].perUnit) << k;
        }
        ASSERT_EQ(blend.GetDuration(), alone.GetDuration());
    }
}
