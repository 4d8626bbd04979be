// The Path command's speed against the joints' response: a run from rest
// steps off slowly until the joints tell how far they move per mm, and a
// joint whose response per mm changes along the path (the SCARA's elbow on
// an arc) holds the speed to what its acceleration allows on that bend; out
// of a point where a joint's response changes at once (a sharp corner) the
// speed rises again as the limits allow. Along the path the change of
// speed itself changes within AccLinInc.

#include "programs/commands/CommandPathSpeed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

using Zorvan::Programs::PathSpeed;

constexpr double kCycle = 0.004;
constexpr double kNoLimit = std::numeric_limits<double>::infinity();

// A jerk that never binds: the tests of the joints' response see the
// change of speed alone.
constexpr double kFreeJerk = 1e12;

// One joint that follows the TCP's x: q(x) = x + bend / 2 * x² (degrees).
class PathSpeedTest : public testing::Test {
protected:
    void SetUp() override
    {
        DataTypes::MotionLimits limits;
        limits.cartAcc = 3000.0;
        limits.cartAccInc = kFreeJerk;
        limits.jointVel[0] = 1000.0;
        limits.jointAcc[0] = 750.0;
        speed.SetLimits(limits);
        speed.Begin(250.0, kCycle);
        speed.Rest();
    }

    // One cycle at wanted mm/s: the joint's set-point (degrees).
    double Cycle(double bend, double wanted = 250.0)
    {
        DataTypes::RobotState state;
        const double q = x + bend / 2.0 * x * x;
        state.targetJointPos[0] = static_cast<float>(q);
        speed.Start({static_cast<float>(x), 0.0f, 0.0f}, state, kCycle);
        const double v = speed.Next(wanted, kNoLimit);
        x += v * kCycle;
        speed.Moved({static_cast<float>(x), 0.0f, 0.0f}, v * kCycle);
        return q;
    }

    PathSpeed speed;
    double x = 0.0;
};

TEST_F(PathSpeedTest, TheFirstStepFromRestCrawlsUntilTheJointsTellTheirResponse)
{
    Cycle(0.0);
    // Half of AccLin at once would take the joint (1 degree per mm) to 1500
    // degrees/s², twice its acceleration.
    const double first = x / kCycle;
    EXPECT_GT(first, 0.0);
    EXPECT_LE(first * 1.0 / kCycle, 750.0);
    Cycle(0.0);
    // From then on within the joint's share of its acceleration.
    const double second = x / kCycle - first;
    EXPECT_NEAR(second - first, PathSpeed::kJointAccelerationShare * 750.0 * kCycle, 1e-3);
}

TEST_F(PathSpeedTest, AJointThatBendsAlongThePathKeepsItsAcceleration)
{
    struct Case {
        double bend; // degrees per mm²
    };
    for (const Case c : {Case{0.02}, Case{0.05}, Case{0.2}}) {
        SCOPED_TRACE(c.bend);
        SetUp();
        x = 0.0;
        double q0 = Cycle(c.bend), q1 = Cycle(c.bend), worst = 0.0;
        for (int i = 0; i < 400; ++i) {
            const double q2 = Cycle(c.bend);
            worst = std::max(worst, std::fabs(q2 - 2.0 * q1 + q0) / (kCycle * kCycle));
            q0 = q1;
            q1 = q2;
        }
        // Without the bend the path would run at 250 mm/s: bend * v² is
        // 1250 to 12500 degrees/s² there.
        EXPECT_LE(worst, 750.0);
        EXPECT_LT(speed.Current(), 250.0);
    }
}

// A joint whose response per mm jumps from 1 to 3 at a point of the path
// 10 mm on (the next point 20 mm beyond): the corner's bend is its one
// step's. Out of it the speed used to grow by a fixed 2.6 % a cycle (the
// bend held, fading by 5 % a cycle), about 29 mm/s 20 cycles on instead of
// the 100 mm/s and more the joint's acceleration allows; now it ramps at the
// joint's share of its acceleration and passes no later cycle beyond it.
TEST_F(PathSpeedTest, OutOfACornerTheSpeedRisesAsTheJointsAccelerationAllows)
{
    DataTypes::MotionLimits limits;
    limits.cartAcc = 3000.0;
    limits.cartAccInc = kFreeJerk;
    limits.jointVel[0] = 3000.0;
    limits.jointAcc[0] = 7500.0;
    speed.SetLimits(limits);
    const double corner = 10.0;
    const auto joint = [&](double at) { return at < corner ? at : corner + 3.0 * (at - corner); };
    std::vector<double> q;
    double atCorner = -1.0;
    int after = 0;
    for (int i = 0; i < 400 && after < 20; ++i) {
        DataTypes::RobotState state;
        state.targetJointPos[0] = static_cast<float>(joint(x));
        q.push_back(joint(x));
        speed.Start({static_cast<float>(x), 0.0f, 0.0f}, state, kCycle);
        // The point's cap: the speed at which the corner keeps the joint
        // within its acceleration.
        const double capAt = x < corner ? std::sqrt(50.0 * 50.0 + 2.0 * 1500.0 * (corner - x)) : kNoLimit;
        const double v = speed.Next(250.0, capAt);
        const bool passes = x < corner && x + v * kCycle >= corner;
        x += v * kCycle;
        speed.Moved({static_cast<float>(x), 0.0f, 0.0f}, v * kCycle, passes ? 20.0 : 0.0, passes ? 1.0 : 0.0);
        if (passes)
            atCorner = v;
        else if (atCorner >= 0.0)
            ++after;
    }
    ASSERT_GE(atCorner, 0.0);
    // The joint's share of its acceleration at 3 degrees per mm: 5 mm/s a cycle.
    const double ramp = PathSpeed::kJointAccelerationShare * 7500.0 * kCycle / 3.0;
    EXPECT_GE(speed.Current(), atCorner + 0.8 * 20 * ramp) << "at the corner " << atCorner << " mm/s";
    // Every cycle from the second after the corner on within the joint's
    // acceleration.
    for (std::size_t i = q.size() - 18; i + 1 < q.size(); ++i)
        EXPECT_LE(std::fabs(q[i + 1] - 2.0 * q[i] + q[i - 1]) / (kCycle * kCycle), 7500.0) << "cycle " << i;
}

// The same corner passed at the crawl (1.5 mm/s), the next point 0.5 mm on
// turning the path a hundredth as much (an arc's point after a sharp
// corner): the cap it sets is what the joint's change of response there
// (a hundredth of the corner's) allows. Taken from the corner's bend per mm
// over the crawl's short steps, it was 33 mm/s, and an arc after every
// corner of a path file crawled through its first points.
TEST_F(PathSpeedTest, ACornerPassedAtACrawlDoesNotHoldTheNextPointToACrawl)
{
    DataTypes::MotionLimits limits;
    limits.cartAcc = 3000.0;
    limits.cartAccInc = kFreeJerk;
    limits.jointVel[0] = 3000.0;
    limits.jointAcc[0] = 7500.0;
    speed.SetLimits(limits);
    const double corner = 10.0, spacing = 0.5, turn = 0.01;
    const auto joint = [&](double at) { return at < corner ? at : corner + 3.0 * (at - corner); };
    int after = -1;
    for (int i = 0; i < 4000 && after < 2; ++i) {
        DataTypes::RobotState state;
        state.targetJointPos[0] = static_cast<float>(joint(x));
        speed.Start({static_cast<float>(x), 0.0f, 0.0f}, state, kCycle);
        // Braking onto the corner, each step at most half the way left.
        const double capAt = x < corner
            ? std::min(std::sqrt(2.25 + 2.0 * 1000.0 * (corner - x)), std::max(1.5, 0.5 * (corner - x) / kCycle))
            : 1.5;
        const double v = speed.Next(250.0, capAt);
        const bool passes = x < corner && x + v * kCycle >= corner;
        x += v * kCycle;
        speed.Moved({static_cast<float>(x), 0.0f, 0.0f}, v * kCycle, passes ? spacing : 0.0, passes ? 1.0 : 0.0);
        if (passes)
            EXPECT_LE(v, 1.51);
        after += passes || after >= 0 ? 1 : 0;
    }
    ASSERT_EQ(after, 2);
    // The joint's response changes by 2 degrees per mm at the corner, by
    // 0.02 at the next point: within the joint's bend share in one step
    // (0.02 v / cycle), and over the way between the points (0.02 / 0.5 v²).
    // The two steps about the corner each see a part of its change, the
    // larger at least half.
    const double delta = turn * 2.0;
    const double most = PathSpeed::kJointBendShare * limits.jointAcc[0];
    const double expected = std::min(most * kCycle / delta, std::sqrt(most * spacing / delta));
    const double cap = speed.NextPointCap(turn);
    EXPECT_GE(cap, 0.99 * expected);
    EXPECT_LE(cap, std::sqrt(2.0) * expected);
}

// Along a straight from rest towards a stop 40 mm on (and, in the second
// case, a point 15 mm on that the path passes at 20 mm/s): the speed's
// change changes by at most AccLinInc per second, stays within the share of
// AccLin, and the speed keeps each point's cap when it passes it.
// Without the jerk the change of speed stepped from 0 to its full share of
// AccLin in one cycle out of rest and out of every corner.
TEST(PathSpeedJerkTest, TheSpeedChangesItsAccelerationWithinAccLinIncAndKeepsTheCapsAhead)
{
    struct Case {
        const char* name;
        double capAt; // mm, a point passed at capSpeed (0: none)
        double capSpeed;
    };
    for (const Case c : {Case{"to a stop", 0.0, 0.0}, Case{"through a slow point to a stop", 15.0, 20.0}}) {
        SCOPED_TRACE(c.name);
        DataTypes::MotionLimits limits;
        limits.cartAcc = 2000.0;
        limits.cartAccInc = 6000.0;
        PathSpeed speed;
        speed.SetLimits(limits);
        speed.Begin(250.0, kCycle);
        speed.Rest();
        const double end = 40.0;
        double x = 0.0, before = 0.0, accBefore = 0.0, worstJerk = 0.0, worstAcc = 0.0, atCap = 0.0;
        int cycles = 0;
        for (; cycles < 2000 && x < end - 1e-3; ++cycles) {
            DataTypes::RobotState state;
            speed.Start({static_cast<float>(x), 0.0f, 0.0f}, state, kCycle);
            speed.ClearBrakes();
            if (x < c.capAt)
                speed.AddBrake(c.capAt - x, c.capSpeed, speed.PlannedRate());
            speed.AddBrake(end - x, 0.0, speed.PlannedRate());
            const double v = std::min(speed.Next(250.0, kNoLimit), (end - x) / kCycle);
            if (x < c.capAt && x + v * kCycle >= c.capAt)
                atCap = v;
            x += v * kCycle;
            speed.Moved({static_cast<float>(x), 0.0f, 0.0f}, v * kCycle);
            const double acc = (v - before) / kCycle;
            worstAcc = std::max(worstAcc, std::fabs(acc));
            // The last cycle's step onto the stop at the crawl aside.
            if (x < end - 1e-3)
                worstJerk = std::max(worstJerk, std::fabs(acc - accBefore) / kCycle);
            before = v;
            accBefore = acc;
        }
        EXPECT_GE(x, end - 1e-3) << "after " << cycles << " cycles";
        EXPECT_LE(worstJerk, 1.001 * limits.cartAccInc);
        EXPECT_LE(worstAcc, 1.001 * PathSpeed::kAlongShare * limits.cartAcc);
        if (c.capAt > 0.0) {
            EXPECT_LE(atCap, c.capSpeed * 1.001);
        }
    }
}

} // namespace
