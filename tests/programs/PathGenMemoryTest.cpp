// What a long blended path holds per move while it is planned and once it
// stands: short lines round a circle on the six-axis arm, each blend of a
// shape of its own (the run's blends cannot share what they plan), as a
// program of thousands of such moves plans them all at once. Counted on
// the planning thread (tests/support's counter), not timed.

#include "PathGenTestSupport.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace {

using namespace ZorvanTest;

constexpr int Moves = 400;

// Moves blended lines of 2 mm (chords of a circle of radius 20 mm through
// the start, in its plane and orientation), 200 mm/s, 50 % smoothing, the
// last stopping.
std::vector<std::shared_ptr<MotionCommand>> CircleMoves(const RobotState& start)
{
    const Vector3 p = start.tcp.GetTranslation();
    constexpr double Radius = 20.0;
    const double step = 2.0 * std::asin(1.0 / Radius);
    std::vector<std::shared_ptr<MotionCommand>> commands;
    for (int i = 0; i < Moves; ++i) {
        const double angle = (i + 1) * step;
        commands.push_back(Linear(static_cast<float>(p.x - Radius + Radius * std::cos(angle)),
                                  static_cast<float>(p.y + Radius * std::sin(angle)), p.z, 200,
                                  i + 1 < Moves ? 50.0f : 0.0f, 100, Vector3{start.a, start.b, start.c}));
    }
    return commands;
}

// The arm's generator with its own limits, the blend distance of 100 mm
// (the moves' thirds bound it) and room for every move.
std::unique_ptr<PathGenerator_02Linear> ArmGenerator(const Zorvan::Kinematic::RobotKinematic& arm)
{
    auto generator = std::make_unique<PathGenerator_02Linear>(100.0f, 10.0f, Moves);
    generator->Init(true, 50, true);
    generator->InitVelAcc(arm.m_Limits);
    generator->SetKinematics(arm.clone());
    return generator;
}

TEST(PathGenMemory, ABlendedMoveRoundACurveHoldsLittleWhileItsRunIsPlanned)
{
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> arm = SixAxisArm();
    const RobotState start = SixAxisArmAt({0, -20, 30, 0, 45, 0});
    const std::vector<std::shared_ptr<MotionCommand>> commands = CircleMoves(start);
    // Planned once before: what the planning thread keeps for its next
    // path is there already, as on a controller that has planned before.
    {
        auto first = ArmGenerator(*arm);
        Queue(*first, commands, start);
        first->ComputePath();
        ASSERT_TRUE(first->m_PathAvailable.load());
    }
    auto generator = ArmGenerator(*arm);
    Queue(*generator, commands, start);
    AllocationCounter counter;
    generator->ComputePath();
    const double peak = static_cast<double>(counter.PeakBytes()) / Moves;
    const double held = static_cast<double>(counter.HeldBytes()) / Moves;
    ASSERT_TRUE(generator->m_PathAvailable.load());
    ASSERT_EQ(generator->m_Elements.size(), 2u * Moves - 1);
    // A blend's run holds its stretches (6 KB) while the run is planned;
    // nothing else of that size per move, and the path keeps a few
    // kilobytes a move once it stands.
    EXPECT_LE(peak, 10000.0) << "bytes a move at the peak";
    EXPECT_LE(held, 2500.0) << "bytes a move held";
}

} // namespace
