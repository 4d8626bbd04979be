// The time scale of a planned path: none where the plan keeps every limit;
// slower where a joint would pass its velocity or acceleration or the TCP
// its acceleration in a turn, and only there; continuous speed; the ends.
// Each case is a planned motion given as functions of planned time,
// sampled on the grid as the path generator samples its elements, and
// checked through the scale every 4 ms of path time as the cycle runs it.

#include "programs/PathTimeScale.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <limits>
#include <list>
#include <string>
#include <utility>
#include <vector>

namespace {

using Zorvan::Programs::PathTimeScale;

constexpr double StepMs = 4.0;

// A planned motion: TCP and joints at planned time t (s).
struct Motion {
    std::string name;
    double seconds;
    std::function<std::array<double, 3>(double)> tcp;
    std::function<std::array<double, 9>(double)> joints;
    double tcpAcc; // the TCP's limit, mm/s²
};

PathTimeScale::JointLimits Limits(double vel, double acc)
{
    PathTimeScale::JointLimits limits;
    limits.vel.fill(vel);
    limits.acc.fill(acc);
    return limits;
}

// The motion's point at planned time plannedMs, as floats as the path
// generator's elements and kinematic give them.
PathTimeScale::Sample SampleOf(const Motion& motion, double plannedMs)
{
    PathTimeScale::Sample sample;
    sample.plannedMs = plannedMs;
    const std::array<double, 3> tcp = motion.tcp(plannedMs / 1000.0);
    const std::array<double, 9> joints = motion.joints(plannedMs / 1000.0);
    std::copy(tcp.begin(), tcp.end(), sample.tcp.begin());
    std::copy(joints.begin(), joints.end(), sample.joints.begin());
    sample.tcpAcc = motion.tcpAcc;
    return sample;
}

bool Plan(PathTimeScale& scale, const Motion& motion, const PathTimeScale::JointLimits& limits)
{
    const int steps = static_cast<int>(std::ceil(motion.seconds * 1000.0 / StepMs));
    const double stepMs = motion.seconds * 1000.0 / steps;
    // The scale looks at its samples until it is released: they are kept
    // for the whole run of the tests.
    static std::list<std::vector<PathTimeScale::Sample>> kept;
    std::vector<PathTimeScale::Sample>& samples = kept.emplace_back();
    for (int k = 0; k <= steps; ++k)
        samples.push_back(SampleOf(motion, k * stepMs));
    return scale.Plan(samples, limits);
}

// The worst velocity and acceleration of every joint and of the TCP over
// the scaled motion, sampled every 4 ms of path time, as shares of the
// limits; and the path time it takes.
struct Worst {
    double jointVel = 0.0;
    double jointAcc = 0.0;
    double tcpAcc = 0.0;
    double seconds = 0.0;
};

Worst RunScaled(const PathTimeScale& scale, const Motion& motion, const PathTimeScale::JointLimits& limits)
{
    Worst worst;
    const double h = 0.004;
    std::vector<double> planned;
    for (double tau = 0.0;; tau += h) {
        planned.push_back(scale.PlannedMs(tau * 1000.0) / 1000.0);
        if (planned.back() >= motion.seconds)
            break;
    }
    worst.seconds = static_cast<double>(planned.size() - 1) * h;
    for (std::size_t i = 2; i < planned.size(); ++i) {
        const auto q0 = motion.joints(planned[i - 2]), q1 = motion.joints(planned[i - 1]),
                   q2 = motion.joints(planned[i]);
        for (std::size_t j = 0; j < 9; ++j) {
            worst.jointVel = std::max(worst.jointVel, std::fabs(q2[j] - q1[j]) / h / limits.vel[j]);
            worst.jointAcc = std::max(worst.jointAcc, std::fabs(q2[j] - 2 * q1[j] + q0[j]) / (h * h) / limits.acc[j]);
        }
        const auto p0 = motion.tcp(planned[i - 2]), p1 = motion.tcp(planned[i - 1]), p2 = motion.tcp(planned[i]);
        double sum = 0.0;
        for (std::size_t k = 0; k < 3; ++k) {
            const double second = (p2[k] - 2 * p1[k] + p0[k]) / (h * h);
            sum += second * second;
        }
        worst.tcpAcc = std::max(worst.tcpAcc, std::sqrt(sum) / motion.tcpAcc);
    }
    return worst;
}

// A straight move of 300 mm at 100 mm/s with smooth ends (constant
// acceleration 500 mm/s² over the first and last 10 mm).
double Along(double t)
{
    const double a = 500.0;
    const double ramp = 0.2; // s
    const double cruise = 300.0 - 20.0; // mm
    const double total = 2 * ramp + cruise / 100.0;
    if (t <= ramp)
        return 0.5 * a * t * t;
    if (t >= total - ramp)
        return 300.0 - 0.5 * a * (total - t) * (total - t);
    return 10.0 + 100.0 * (t - ramp);
}
constexpr double AlongSeconds = 2 * 0.2 + 2.8;

std::array<double, 9> Still(double) { return {}; }

TEST(PathTimeScale, APlanWithinEveryLimitRunsAsPlanned)
{
    const Motion motion{"line", AlongSeconds,
                        [](double t) {
                            return std::array<double, 3>{Along(t), 0, 0};
                        },
                        [](double t) {
                            std::array<double, 9> q{};
                            q[0] = Along(t) * 0.4; // 40 units/s, 200 units/s²
                            return q;
                        },
                        800.0};
    PathTimeScale scale;
    EXPECT_FALSE(Plan(scale, motion, Limits(45, 300)));
    EXPECT_TRUE(scale.Empty());
    for (double t : {-3.0, 0.0, 1.25, 4000.0})
        EXPECT_EQ(scale.PlannedMs(t), t);
    EXPECT_EQ(scale.PathDurationMs(), 0.0);
}

// A joint that turns fast where the line passes close to it (as a wrist
// near its stretched pose): its velocity on the plan peaks at 3 times its
// limit and its acceleration at many times.
TEST(PathTimeScale, TheJointsAndTheTcpStayWithinTheirLimits)
{
    const auto wrist = [](double t) {
        std::array<double, 9> q{};
        const double x = Along(t) - 150.0; // mm from the closest point
        q[3] = 90.0 * std::atan(x / 10.0) / (M_PI / 2); // 180 degrees within a few cm
        q[0] = Along(t) * 0.1;
        return q;
    };
    const Motion motions[] = {
        {"a wrist turning near its stretched pose", AlongSeconds,
         [](double t) {
             return std::array<double, 3>{Along(t), 0, 0};
         },
         wrist, 800.0},
        // A circle of radius 40 mm at 250 mm/s: 1562 mm/s² of turn against
        // 800 allowed.
        {"a tight circle", 2.0,
         [](double t) {
             const double angle = 250.0 / 40.0 * t;
             return std::array<double, 3>{40.0 * std::cos(angle), 40.0 * std::sin(angle), 0};
         },
         Still, 800.0},
    };
    const PathTimeScale::JointLimits limits = Limits(60, 400);
    for (const Motion& motion : motions) {
        SCOPED_TRACE(motion.name);
        PathTimeScale scale;
        ASSERT_TRUE(Plan(scale, motion, limits));
        const Worst worst = RunScaled(scale, motion, limits);
        EXPECT_LE(worst.jointVel, 1.0);
        EXPECT_LE(worst.jointAcc, 1.0);
        EXPECT_LE(worst.tcpAcc, 1.01);
        EXPECT_GT(worst.seconds, motion.seconds * 1.05);
        EXPECT_NEAR(scale.PathDurationMs() / 1000.0, worst.seconds, 0.005);
    }
}

// The last joints (as external axes) at zero but for one of them, which
// moves at 100 units/s from zero or back to it: held to its velocity as
// any joint is, though it stands at zero at one end of the path.
TEST(PathTimeScale, AJointAtZeroAtAnEndIsHeldWhereItMoves)
{
    const PathTimeScale::JointLimits limits = Limits(60, 400);
    for (const auto& [joint, back] : {std::pair{std::size_t{8}, false}, std::pair{std::size_t{7}, true}}) {
        SCOPED_TRACE(back ? "back to zero" : "off zero");
        const auto tcp = [](double t) { return std::array<double, 3>{Along(t), 0, 0}; };
        const auto joints = [joint, back](double t) {
            std::array<double, 9> q{};
            q[joint] = Along(back ? AlongSeconds - t : t);
            return q;
        };
        const Motion motion{"an external axis", AlongSeconds, tcp, joints, 800.0};
        PathTimeScale scale;
        ASSERT_TRUE(Plan(scale, motion, limits));
        const double fastest = RunScaled(scale, motion, limits).jointVel;
        EXPECT_LE(fastest, 1.0);
        EXPECT_GT(fastest, 0.9);
    }
}

// The circle runs at the speed its turn allows, with the scale's margin of
// 4 %: sqrt(0.96 × 800 × 40) = 175 mm/s of the planned 250, a rate of
// 0.701 all round but at the ends of the grid, where the rate has no
// derivative on one side to hold it.
TEST(PathTimeScale, ATurnRunsAtTheSpeedItsCurvatureAllows)
{
    const Motion circle{"circle", 2.0,
                        [](double t) {
                            const double angle = 250.0 / 40.0 * t;
                            return std::array<double, 3>{40.0 * std::cos(angle), 40.0 * std::sin(angle), 0};
                        },
                        Still, 800.0};
    PathTimeScale scale;
    ASSERT_TRUE(Plan(scale, circle, Limits(60, 400)));
    const double expected = std::sqrt(0.96 * 800.0 * 40.0) / 250.0;
    for (std::size_t k = 5; k < 495; ++k)
        ASSERT_NEAR(scale.RateAt(k), expected, 0.002) << k;
}

// The straight move passing 10 mm from a wrist at x = 150, where one joint
// turns through nearly 180 degrees within a few mm.
Motion PastAWrist()
{
    return Motion{"wrist", AlongSeconds,
                  [](double t) {
                      return std::array<double, 3>{Along(t), 0, 0};
                  },
                  [](double t) {
                      std::array<double, 9> q{};
                      q[3] = 90.0 * std::atan((Along(t) - 150.0) / 10.0) / (M_PI / 2);
                      return q;
                  },
                  800.0};
}

// Only where the joint needs it: far from the wrist the line runs at its
// planned speed, and the rate changes smoothly in between.
TEST(PathTimeScale, OnlyWhereALimitAsksForIt)
{
    const Motion motion = PastAWrist();
    PathTimeScale scale;
    ASSERT_TRUE(Plan(scale, motion, Limits(60, 400)));
    const std::size_t n = static_cast<std::size_t>(AlongSeconds * 1000.0 / StepMs) + 1;
    EXPECT_DOUBLE_EQ(scale.RateAt(0), 1.0);
    EXPECT_DOUBLE_EQ(scale.RateAt(n - 1), 1.0);
    EXPECT_LT(scale.RateAt(n / 2), 0.5);
    double largestChange = 0.0;
    for (std::size_t k = 1; k < n; ++k)
        largestChange = std::max(largestChange, std::fabs(scale.RateAt(k) - scale.RateAt(k - 1)));
    EXPECT_LT(largestChange, 0.05);
    // The planned time grows with the path time, continuously, also before
    // the start and past the end.
    double previous = scale.PlannedMs(-10.0);
    for (double tau = -9.5; tau < scale.PathDurationMs() + 50.0; tau += 0.5) {
        const double planned = scale.PlannedMs(tau);
        ASSERT_GT(planned, previous) << tau;
        ASSERT_LT(planned - previous, 0.5 + 1e-9) << tau;
        previous = planned;
    }
    EXPECT_NEAR(scale.PlannedMs(scale.PathDurationMs()), AlongSeconds * 1000.0, 1e-6);
}

// What the grid cannot see (a step of the cycle that breaks a limit
// between its points) is slowed where it was found: a path that ran as
// planned gets a scale slower there, continuous, as planned elsewhere,
// and still within every limit, also while it slows into the place and
// speeds up out of it.
TEST(PathTimeScale, APlaceFoundTooFastIsSlowedThereOnly)
{
    const Motion motion{"line", AlongSeconds,
                        [](double t) {
                            return std::array<double, 3>{Along(t), 0, 0};
                        },
                        [](double t) {
                            std::array<double, 9> q{};
                            q[0] = Along(t) * 0.4;
                            return q;
                        },
                        800.0};
    const PathTimeScale::JointLimits limits = Limits(45, 300);
    PathTimeScale scale;
    ASSERT_FALSE(Plan(scale, motion, limits));
    scale.Slow(1500.0, 1600.0, 0.25);
    scale.Replan();
    ASSERT_FALSE(scale.Empty());
    const std::size_t n = static_cast<std::size_t>(AlongSeconds * 1000.0 / StepMs) + 1;
    EXPECT_DOUBLE_EQ(scale.RateAt(0), 1.0);
    EXPECT_DOUBLE_EQ(scale.RateAt(n - 1), 1.0);
    EXPECT_LE(scale.RateAt(static_cast<std::size_t>(1550.0 / StepMs)), 0.5 + 1e-9);
    const Worst worst = RunScaled(scale, motion, limits);
    EXPECT_LE(worst.jointVel, 1.0);
    EXPECT_LE(worst.jointAcc, 1.0);
    EXPECT_LE(worst.tcpAcc, 1.0);
    EXPECT_GT(worst.seconds, AlongSeconds + 0.05);
    double previous = scale.PlannedMs(0.0);
    for (double tau = 0.5; tau < scale.PathDurationMs(); tau += 0.5) {
        const double planned = scale.PlannedMs(tau);
        ASSERT_GT(planned, previous) << tau;
        previous = planned;
    }
    EXPECT_NEAR(scale.PlannedMs(scale.PathDurationMs()), AlongSeconds * 1000.0, 1e-6);
}

// Requests to slow one place that overlap (the cycle check asks for each
// cycle round it that runs too fast) slow it as the strongest of them,
// not as their product: ten requests for 0.9 round the same place give
// the scale of one, where they used to hold the path to a third of its
// speed there.
TEST(PathTimeScale, OverlappingRequestsToSlowAPlaceSlowItAsTheStrongestOfThem)
{
    const Motion motion{"line", AlongSeconds,
                        [](double t) {
                            return std::array<double, 3>{Along(t), 0, 0};
                        },
                        [](double t) {
                            std::array<double, 9> q{};
                            q[0] = Along(t) * 0.4;
                            return q;
                        },
                        800.0};
    const PathTimeScale::JointLimits limits = Limits(45, 300);
    PathTimeScale once;
    ASSERT_FALSE(Plan(once, motion, limits));
    once.Slow(1500.0, 1600.0, 0.9);
    once.Replan();
    PathTimeScale often;
    ASSERT_FALSE(Plan(often, motion, limits));
    for (int k = 0; k < 10; ++k)
        often.Slow(1480.0 + 4.0 * k, 1580.0 + 4.0 * k, 0.9);
    often.Replan();
    const std::size_t place = static_cast<std::size_t>(1550.0 / StepMs);
    EXPECT_LT(once.RateAt(place), 1.0);
    EXPECT_NEAR(often.RateAt(place), once.RateAt(place), 1e-9);
    EXPECT_LT(often.PathDurationMs(), once.PathDurationMs() + 20.0);
}

// The straight move with a joint that follows it at 0.4 degrees per mm.
Motion AlongWithAJoint()
{
    return Motion{"line", AlongSeconds,
                  [](double t) {
                      return std::array<double, 3>{Along(t), 0, 0};
                  },
                  [](double t) {
                      std::array<double, 9> q{};
                      q[0] = Along(t) * 0.4;
                      return q;
                  },
                  800.0};
}

// Planned anew for a second place, the scale keeps its passes before and
// after what the place can reach, and comes out as the scale planned for
// both places at once: every rate the same. What lies before the path
// time Replan names maps as it did.
TEST(PathTimeScale, PlannedAnewForASecondPlaceAsForBothAtOnce)
{
    const Motion motion = AlongWithAJoint();
    const PathTimeScale::JointLimits limits = Limits(45, 300);
    PathTimeScale both;
    ASSERT_FALSE(Plan(both, motion, limits));
    both.Slow(800.0, 900.0, 0.5);
    both.Slow(2200.0, 2300.0, 0.5);
    both.Replan();
    PathTimeScale stepwise;
    ASSERT_FALSE(Plan(stepwise, motion, limits));
    stepwise.Slow(2200.0, 2300.0, 0.5);
    EXPECT_EQ(stepwise.Replan(), 0.0) << "a first plan changes it all";
    std::vector<double> before;
    for (double tau = 0.0; tau < stepwise.PathDurationMs(); tau += 1.0)
        before.push_back(stepwise.PlannedMs(tau));
    stepwise.Slow(800.0, 900.0, 0.5);
    const double unchanged = stepwise.Replan();
    ASSERT_GT(unchanged, 100.0);
    ASSERT_LT(unchanged, 900.0);
    for (std::size_t k = 0; static_cast<double>(k) < unchanged && k < before.size(); ++k)
        ASSERT_EQ(stepwise.PlannedMs(static_cast<double>(k)), before[k]) << k;
    const std::size_t n = static_cast<std::size_t>(AlongSeconds * 1000.0 / StepMs) + 1;
    ASSERT_LT(both.RateAt(static_cast<std::size_t>(850.0 / StepMs)), 0.8);
    for (std::size_t k = 0; k < n; ++k)
        ASSERT_EQ(stepwise.RateAt(k), both.RateAt(k)) << k;
    EXPECT_EQ(stepwise.PathDurationMs(), both.PathDurationMs());
    // Asked for nothing, or for what it has, it stays as it is.
    EXPECT_EQ(stepwise.Replan(), std::numeric_limits<double>::infinity());
}

// A caller that keeps the knot it looked at last (cycle after cycle) gets
// the very times a fresh look gives, whatever it asks next: rising in
// small and large steps, falling, jumping about, before the start, past
// the end and with a knot kept from a larger scale.
TEST(PathTimeScale, AKeptKnotGivesTheTimesOfAFreshLook)
{
    const Motion motion = PastAWrist();
    PathTimeScale scale;
    ASSERT_TRUE(Plan(scale, motion, Limits(60, 400)));
    const double end = scale.PathDurationMs();
    std::vector<double> asks;
    for (double tau = -8.0; tau < end + 40.0; tau += 0.7)
        asks.push_back(tau);
    for (double tau = end + 40.0; tau > -8.0; tau -= 23.0)
        asks.push_back(tau);
    for (int k = 0; k < 200; ++k)
        asks.push_back(std::fmod(k * 7919.0, end + 60.0) - 10.0);
    asks.push_back(0.0);
    asks.push_back(end);
    std::size_t near = std::numeric_limits<std::size_t>::max();
    for (const double tau : asks)
        ASSERT_EQ(scale.PlannedMs(tau, near), scale.PlannedMs(tau)) << tau;
}

// Planned, the scale lets go of what only planning needs: it samples as
// before, and asks to slow it change nothing.
TEST(PathTimeScale, ReleasedItSamplesAsPlannedAndPlansNoMore)
{
    const Motion motion = AlongWithAJoint();
    PathTimeScale scale;
    ASSERT_FALSE(Plan(scale, motion, Limits(45, 300)));
    scale.Slow(1500.0, 1600.0, 0.25);
    scale.Replan();
    std::vector<double> planned;
    for (double tau = 0.0; tau < scale.PathDurationMs(); tau += 1.0)
        planned.push_back(scale.PlannedMs(tau));
    const double duration = scale.PathDurationMs();
    scale.Release();
    scale.Slow(500.0, 600.0, 0.25);
    EXPECT_EQ(scale.Replan(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(scale.PathDurationMs(), duration);
    for (std::size_t k = 0; k < planned.size(); ++k)
        ASSERT_EQ(scale.PlannedMs(static_cast<double>(k)), planned[k]) << k;
}

// The coarse look sees a TCP beyond its acceleration even where no joint
// comes near its limits (a tight circle of a robot whose joints follow
// easily): it asks for a plan, which slows the turn.
TEST(PathTimeScale, TheSurveyDoesNotTakeTheTcpForGranted)
{
    const auto circle = [](double radius, double speed) {
        return Motion{"circle", 2.0,
                      [=](double t) {
                          const double angle = speed / radius * t;
                          return std::array<double, 3>{radius * std::cos(angle), radius * std::sin(angle), 0};
                      },
                      Still, 800.0};
    };
    const auto coarse = [](const Motion& motion) {
        std::vector<PathTimeScale::Sample> samples;
        for (int k = 0; k <= 31; ++k) {
            samples.push_back(SampleOf(motion, k * 64.0));
        }
        return samples;
    };
    std::vector<char> fine;
    // 1562 mm/s² of turn against 800.
    EXPECT_TRUE(PathTimeScale::Survey(coarse(circle(40.0, 250.0)), Limits(60, 400), fine));
    // 400 mm/s² of turn.
    EXPECT_FALSE(PathTimeScale::Survey(coarse(circle(40.0, 126.5)), Limits(60, 400), fine));
}

// Where a joint would have to turn a thousand times faster than its limit
// allows (as on a line straight through a wrist's singular pose), the
// scale holds the path to its least rate there, and says where.
TEST(PathTimeScale, ACrawlIsFound)
{
    // A joint that moves `gain` degrees per millimetre over the middle 10 mm
    // of the line (at 100 mm/s, 100 × gain degrees per second).
    const auto through = [](double gain) {
        return Motion{"through the wrist", AlongSeconds,
                      [](double t) {
                          return std::array<double, 3>{Along(t), 0, 0};
                      },
                      [gain](double t) {
                          std::array<double, 9> q{};
                          q[3] = gain * std::clamp(Along(t) - 150.0, -5.0, 5.0);
                          return q;
                      },
                      800.0};
    };
    const std::size_t n = static_cast<std::size_t>(std::lround(AlongSeconds * 1000.0 / StepMs)) + 1;
    PathTimeScale scale;
    ASSERT_TRUE(Plan(scale, through(1000.0), Limits(60, 400)));
    const std::size_t stall = scale.Stall();
    ASSERT_LT(stall, n);
    EXPECT_NEAR(Along(stall * StepMs / 1000.0), 145.0, 1.0) << "where the joint starts to turn";

    // Ten times faster than its limit: slow, but no crawl.
    ASSERT_TRUE(Plan(scale, through(6.0), Limits(60, 400)));
    EXPECT_EQ(scale.Stall(), n);
}

} // namespace
