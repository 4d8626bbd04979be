// The time scale the path generator plans, against the figures recorded
// for the same paths before the scale's working data was made lean: the
// path time the scale gives and the planned times it maps every 4 ms of
// path time to, to the last bit. A change in how the scale keeps its data
// while it plans must not change a single planned set-point.

#include "PathGenTestSupport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace ZorvanTest;

struct Recorded {
    std::string name;
    // Builds the generator and queues the path.
    std::function<std::unique_ptr<PathGenerator_02Linear>()> build;
    double pathMs; // the scale's path time; 0: the path runs unscaled
    double plannedSum; // the planned times at every 4 ms of path time, summed
    std::string refused = {}; // why the path is refused ("": it is planned)
};

RobotState ArmStart()
{
    // Elbow up, wrist bent by 60 degrees: the TCP at about (194, 0, 261).
    const std::array<float, 9> joints{0, -30, 60, 0, 60, 0};
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> model = SixAxisArm();
    model->SetJoints(joints, false);
    RobotState start;
    model->GetPosition(start);
    start.UpdateABC();
    start.targetJointPos = joints;
    return start;
}

// Blended lines through the offsets from the start, at vel mm/s.
std::unique_ptr<PathGenerator_02Linear> ArmPath(const std::vector<Vector3>& offsets, float vel, float smooth)
{
    const RobotState start = ArmStart();
    const Vector3 p0 = start.tcp.GetTranslation();
    const Vector3 abc{start.a, start.b, start.c};
    auto generator = MakeGenerator(static_cast<int>(offsets.size()) + 1, 20, 10, SixAxisArm());
    std::vector<std::shared_ptr<MotionCommand>> commands;
    for (const Vector3& d : offsets)
        commands.push_back(Linear(p0.x + d.x, p0.y + d.y, p0.z + d.z, vel, smooth, 100, abc));
    Queue(*generator, commands, start);
    return generator;
}

std::unique_ptr<PathGenerator_02Linear> ArmSquare()
{
    std::vector<Vector3> offsets;
    for (int round = 0; round < 3; ++round)
        for (const Vector3& corner : {Vector3{100, 0, 0}, Vector3{100, 100, 0}, Vector3{0, 100, 0}, Vector3{0, 0, 0}})
            offsets.push_back(corner);
    return ArmPath(offsets, 250, 100);
}

// A zigzag of legs of 20 mm turning 120 degrees at every corner, on a
// gantry whose joints are slow: braking into a corner spans many grid
// points.
std::unique_ptr<PathGenerator_02Linear> SlowZigzag()
{
    auto generator = std::make_unique<PathGenerator_02Linear>(20.0f, 10.0f, 13);
    generator->Init(true, 50, true);
    ElementLimits limits;
    for (int j = 0; j < 3; ++j) {
        limits.jointVel[j] = 30;
        limits.jointAcc[j] = 60;
    }
    limits.cartVel = 300;
    limits.cartAcc = 3000;
    limits.cartAccInc = 30000;
    generator->InitVelAcc(limits.Get());
    generator->SetKinematics(GantryAt());
    std::vector<std::shared_ptr<MotionCommand>> commands;
    double x = 0;
    double y = 0;
    for (int leg = 0; leg < 12; ++leg) {
        const double heading = (leg % 2 == 0 ? 60.0 : -60.0) * M_PI / 180.0;
        x += 20 * std::cos(heading);
        y += 20 * std::sin(heading);
        commands.push_back(Linear(static_cast<float>(x), static_cast<float>(y), 0, 275, 100, 100));
    }
    Queue(*generator, commands, PoseState(0, 0, 0));
    return generator;
}

// Short blended lines of 2 mm, back and forth, on the arm.
std::unique_ptr<PathGenerator_02Linear> ArmShortLines()
{
    std::vector<Vector3> offsets;
    for (int k = 1; k <= 30; ++k) {
        const float along = static_cast<float>(k <= 15 ? 2 * k : 2 * (30 - k));
        offsets.push_back({along, 0.3f * static_cast<float>(k % 2), 0});
    }
    return ArmPath(offsets, 200, 100);
}

// A gantry whose A2 creeps at 0.05 mm/s: the path would have to crawl
// there (a joint that cannot follow it, as beside a singularity) and is
// refused.
std::unique_ptr<PathGenerator_02Linear> CrawlingJoint()
{
    auto generator = std::make_unique<PathGenerator_02Linear>(20.0f, 10.0f, 3);
    generator->Init(true, 50, true);
    ElementLimits limits;
    limits.jointVel[1] = 0.05f;
    generator->InitVelAcc(limits.Get());
    generator->SetKinematics(GantryAt());
    Queue(*generator, {Linear(50, 0.5f, 0, 100, 100, 100), Linear(50, 50, 0, 100, 100, 100)}, PoseState(0, 0, 0));
    return generator;
}

// Fast lines on the arm whose wrist turns hard round the corners.
std::unique_ptr<PathGenerator_02Linear> ArmFastTurns()
{
    return ArmPath({{150, 0, -100}, {150, 150, 50}, {-50, 150, -120}, {0, 0, 0}}, 1000, 100);
}

std::vector<double> Figures(PathGenerator_02Linear& generator, std::string& refused)
{
    try {
        generator.ComputePath();
    } catch (const std::exception& e) {
        refused = e.what();
    }
    EXPECT_EQ(generator.m_PathAvailable.load(), refused.empty());
    const Zorvan::Programs::PathTimeScale& scale = generator.m_TimeScale;
    if (scale.Empty())
        return {0.0, 0.0};
    double sum = 0.0;
    for (double t = 0.0; t <= scale.PathDurationMs(); t += 4.0)
        sum += scale.PlannedMs(t);
    return {scale.PathDurationMs(), sum};
}

TEST(PathTimeScaleRecorded, EveryPathIsScaledAsRecorded)
{
    const std::vector<Recorded> paths = {
        {"arm_square", ArmSquare, 8108.7453798350207, 8078278.4629821246},
        {"slow_zigzag", SlowZigzag, 11624.24100042196, 2957291.2838108637},
        {"arm_short_lines", ArmShortLines, 0, 0},
        {"arm_fast_turns", ArmFastTurns, 5126.7408047599338, 2975670.2390181557},
        {"crawling_joint", CrawlingJoint, 614309.49985209177, 133607923.29418926,
         "command 2 (CommandLinear): a joint cannot follow the path there within its limits (it would have to "
         "stand still)"},
    };
    for (const Recorded& path : paths) {
        SCOPED_TRACE(path.name);
        std::unique_ptr<PathGenerator_02Linear> generator = path.build();
        std::string refused;
        const std::vector<double> figures = Figures(*generator, refused);
        EXPECT_EQ(refused, path.refused);
        char text[128];
        std::snprintf(text, sizeof text, "%.17g, %.17g", figures[0], figures[1]);
        EXPECT_EQ(figures[0], path.pathMs) << text;
        EXPECT_EQ(figures[1], path.plannedSum) << text;
    }
}

} // namespace
