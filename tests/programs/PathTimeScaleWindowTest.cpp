// The time scale of a long path, planned a window of its grid at a time:
// the same scale, to the last bit, as planned from the whole grid at once,
// with a window that does not grow with the path.

#include "PathGenTestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;
using Zorvan::Programs::PathTimeScale;

// Blended lines on the arm through `rounds` times the offsets from the
// start, at vel mm/s, 100 % smoothing.
std::unique_ptr<PathGenerator_02Linear> ArmRounds(const std::vector<Vector3>& offsets, int rounds, float vel)
{
    // Elbow up, its wrist bent by 60 degrees.
    const RobotState start = SixAxisArmAt({0, -30, 60, 0, 60, 0});
    const Vector3 p0 = start.tcp.GetTranslation();
    const Vector3 abc{start.a, start.b, start.c};
    std::vector<std::shared_ptr<MotionCommand>> commands;
    for (int round = 0; round < rounds; ++round)
        for (const Vector3& d : offsets)
            commands.push_back(Linear(p0.x + d.x, p0.y + d.y, p0.z + d.z, vel, 100, 100, abc));
    auto generator = MakeGenerator(static_cast<int>(commands.size()) + 1, 20, 10, SixAxisArm());
    Queue(*generator, commands, start);
    return generator;
}

// A square of 100 mm at 250 mm/s: the arm's joints hold it round every corner.
std::unique_ptr<PathGenerator_02Linear> ArmSquare(int rounds)
{
    return ArmRounds({{100, 0, 0}, {100, 100, 0}, {0, 100, 0}, {0, 0, 0}}, rounds, 250);
}

// Fast legs up and down whose wrist turns hard at every corner.
std::unique_ptr<PathGenerator_02Linear> ArmFastTurns(int rounds)
{
    return ArmRounds({{150, 0, -100}, {150, 150, 50}, {-50, 150, -120}, {0, 0, 0}}, rounds, 1000);
}

// A raster in the square's plane: lines of 150 mm, each 10 mm beside the
// one before and back, every blend turning nearly back on itself.
std::unique_ptr<PathGenerator_02Linear> ArmRaster(int rounds)
{
    std::vector<Vector3> offsets;
    for (int row = 0; row < 8; ++row) {
        const float y = 10.0f * static_cast<float>(row);
        offsets.push_back({row % 2 == 0 ? 150.0f : 0.0f, y, 0});
        offsets.push_back({row % 2 == 0 ? 150.0f : 0.0f, y + 10.0f, 0});
    }
    offsets.push_back({0, 0, 0});
    return ArmRounds(offsets, rounds, 250);
}

// Teeth of 20 mm legs turning 120 degrees at every corner on a gantry
// whose joints are slow, six up along x and six back, `rounds` times: the
// grid keeps the limits, the cycles slow every corner.
std::unique_ptr<PathGenerator_02Linear> SlowTeeth(int rounds)
{
    ElementLimits limits;
    std::fill_n(limits.jointVel, 3, 30.0f);
    std::fill_n(limits.jointAcc, 3, 60.0f);
    limits.cartVel = 300;
    limits.cartAcc = 3000;
    limits.cartAccInc = 30000;
    auto generator = std::make_unique<PathGenerator_02Linear>(20.0f, 10.0f, 24 * rounds + 1);
    generator->Init(true, 50, true);
    generator->InitVelAcc(limits.Get());
    generator->SetKinematics(GantryAt());
    std::vector<std::shared_ptr<MotionCommand>> commands;
    const float rise = 20.0f * std::sin(static_cast<float>(M_PI) / 3.0f);
    for (int leg = 0; leg < 24 * rounds; ++leg) {
        const int along = leg % 24 < 12 ? leg % 24 + 1 : 23 - leg % 24;
        commands.push_back(Linear(10.0f * static_cast<float>(along), along % 2 == 1 ? rise : 0.0f, 0, 275, 100, 100));
    }
    Queue(*generator, commands, PoseState(0, 0, 0));
    return generator;
}

struct Planned {
    std::string refused; // "": planned
    bool windowed = false;
    std::size_t gridPoints = 0;
    std::size_t heldPoints = 0;
    std::vector<double> plannedMs; // at every 4 ms of path time, and the path's time last
};

Planned Plan(PathGenerator_02Linear& generator, bool windows)
{
    generator.m_TimeScaleInWindows = windows;
    Planned planned;
    try {
        generator.ComputePath();
    } catch (const std::exception& e) {
        planned.refused = e.what();
    }
    planned.windowed = generator.TimeScaleWindowed();
    planned.gridPoints = generator.TimeScaleGridPoints();
    planned.heldPoints = generator.TimeScaleHeldPoints();
    const Zorvan::Programs::PathTimeScale& scale = generator.m_TimeScale;
    for (double t = 0.0; t <= scale.PathDurationMs(); t += 4.0)
        planned.plannedMs.push_back(scale.PlannedMs(t));
    planned.plannedMs.push_back(scale.PathDurationMs());
    return planned;
}

// A straight move of 300 mm along x, 100 mm/s between ramps of 500 mm/s²
// over 10 mm, its first joint the same but limited to 60 units/s: the
// scale holds it from its first ramp to its last.
PathTimeScale::Sample StraightAt(double plannedMs)
{
    const double t = plannedMs / 1000.0;
    constexpr double Ramp = 0.2;
    constexpr double Seconds = 2 * Ramp + 2.8;
    const double along = t <= Ramp ? 250.0 * t * t
        : t >= Seconds - Ramp      ? 300.0 - 250.0 * (Seconds - t) * (Seconds - t)
                                   : 10.0 + 100.0 * (t - Ramp);
    PathTimeScale::Sample sample;
    sample.plannedMs = plannedMs;
    sample.tcp = {static_cast<float>(along), 0.0f, 0.0f};
    sample.joints[0] = static_cast<float>(along);
    sample.tcpAcc = 1e6;
    return sample;
}

// The path time and the planned time at every 4 ms of it.
std::vector<double> Times(const PathTimeScale& scale)
{
    std::vector<double> times{scale.PathDurationMs()};
    for (double t = 0.0; t <= scale.PathDurationMs(); t += 4.0)
        times.push_back(scale.PlannedMs(t));
    return times;
}

TEST(PathTimeScaleWindows, WindowsOfSamplesGiveTheScaleOfAllOfThem)
{
    std::vector<PathTimeScale::Sample> all;
    for (int k = 0; k <= 800; ++k)
        all.push_back(StraightAt(k * 4.0));
    PathTimeScale::JointLimits limits;
    limits.vel[0] = 60;
    limits.acc[0] = 400;
    // Both slowed once more where the windows have planned as far as the
    // place (and a little further).
    const auto slow = [](PathTimeScale& scale) {
        scale.Slow(1500.0, 1540.0, 0.5);
        return scale.Replan();
    };
    PathTimeScale whole;
    ASSERT_TRUE(whole.Plan(all, limits));
    const double wholeUnchanged = slow(whole);

    PathTimeScale scale;
    scale.BeginWindows(limits, all.size());
    std::vector<PathTimeScale::Sample> window;
    std::size_t dropped = 0;
    bool slowed = false;
    for (std::size_t next = 0; next < all.size();) {
        const std::size_t end = std::min(next + 50, all.size());
        window.insert(window.end(), all.begin() + static_cast<std::ptrdiff_t>(next),
                      all.begin() + static_cast<std::ptrdiff_t>(end));
        next = end;
        scale.Extend(window, next == all.size());
        ASSERT_FALSE(scale.Failed());
        ASSERT_TRUE(scale.Scaling());
        if (!slowed && scale.Exact() > 0 && window[scale.Exact() - 1].plannedMs > 1700.0) {
            EXPECT_EQ(slow(scale), wholeUnchanged);
            slowed = true;
        }
        // Only the last 60 exact samples are kept.
        const std::size_t drop = scale.Exact() > 60 ? scale.Exact() - 60 : 0;
        if (drop >= 20) {
            window.erase(window.begin(), window.begin() + static_cast<std::ptrdiff_t>(drop));
            scale.Drop(drop);
            dropped += drop;
        }
        EXPECT_LE(window.size(), 200u);
    }
    EXPECT_TRUE(slowed);
    EXPECT_GT(dropped, 500u);
    EXPECT_EQ(scale.KnotCount(), all.size());
    EXPECT_EQ(Times(scale), Times(whole));

    // What reaches back before the samples let go of cannot be planned as
    // the whole path would be: the windows say so, and change nothing.
    const std::vector<double> before = Times(scale);
    scale.Slow(100.0, 140.0, 0.5);
    EXPECT_TRUE(scale.Failed());
    EXPECT_EQ(scale.Replan(), std::numeric_limits<double>::infinity());
    EXPECT_EQ(Times(scale), before);
}

TEST(PathTimeScaleWindows, ALongPathIsScaledAsItsWholeGridScalesIt)
{
    struct Case {
        const char* name;
        std::function<std::unique_ptr<PathGenerator_02Linear>()> build;
        // The grid finds the path beyond a limit (else only the cycles do,
        // and the window holds the whole grid).
        bool windowsLetGo;
    };
    const std::vector<Case> cases = {
        {"arm_square", [] { return ArmSquare(10); }, true},
        {"arm_fast_turns", [] { return ArmFastTurns(6); }, true},
        {"arm_raster", [] { return ArmRaster(4); }, true},
        {"slow_teeth", [] { return SlowTeeth(2); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::unique_ptr<PathGenerator_02Linear> inWindows = c.build();
        std::unique_ptr<PathGenerator_02Linear> whole = c.build();
        const Planned a = Plan(*inWindows, true);
        const Planned b = Plan(*whole, false);
        // The windows were used (not given up for the whole grid), and held
        // fewer points than the whole grid has.
        EXPECT_TRUE(a.windowed);
        EXPECT_FALSE(b.windowed);
        if (c.windowsLetGo) {
            EXPECT_LT(a.heldPoints, b.heldPoints / 2);
        }
        EXPECT_EQ(a.refused, b.refused);
        EXPECT_EQ(a.gridPoints, b.gridPoints);
        ASSERT_EQ(a.plannedMs.size(), b.plannedMs.size());
        ASSERT_GT(a.plannedMs.size(), 2u) << "the path is not scaled";
        for (std::size_t k = 0; k < a.plannedMs.size(); ++k)
            if (a.plannedMs[k] != b.plannedMs[k]) {
                ADD_FAILURE() << "at " << k * 4 << " ms of path time: " << a.plannedMs[k] << " against "
                              << b.plannedMs[k];
                break;
            }
    }
}

TEST(PathTimeScaleWindows, TheWindowDoesNotGrowWithThePath)
{
    std::unique_ptr<PathGenerator_02Linear> shorter = ArmSquare(8);
    std::unique_ptr<PathGenerator_02Linear> longer = ArmSquare(80);
    const Planned a = Plan(*shorter, true);
    const Planned b = Plan(*longer, true);
    ASSERT_TRUE(a.refused.empty()) << a.refused;
    ASSERT_TRUE(b.refused.empty()) << b.refused;
    EXPECT_TRUE(a.windowed);
    EXPECT_TRUE(b.windowed);
    // Ten times the grid, the same window.
    EXPECT_GT(b.gridPoints, 9 * a.gridPoints);
    EXPECT_LE(b.heldPoints, a.heldPoints + a.heldPoints / 4);
    std::printf("grid points %zu and %zu, held at most %zu and %zu\n", a.gridPoints, b.gridPoints, a.heldPoints,
                b.heldPoints);
}

} // namespace
