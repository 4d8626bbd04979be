// The ordered shutdown on every kinematic family of the robot rig
// (tests/robot/KinematicFamilyRig.h: the real robot master on the recording
// simulated protocol), the sequence on a thread of its own as a CRI request
// or the console runs it, the cycles driven here meanwhile. Whatever moves
// the arm when it begins (a joint or a Cartesian jog, a program, a move-to,
// a stream that goes on sending), with a jog key held through it all, comes
// to rest along the controlled stop before the drives are switched off, and
// nothing moves the arm afterwards; every set-point within the robot's
// limits and the set-point monitor quiet.

#include "../robot/RobotMotionEdgeTestSupport.h"
#include "ShutdownWhileCycling.h"

#include <gmock/gmock.h>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using Zorvan::Shutdown;

// A1 of every family's home has room for this (degrees, or mm on the gantry
// and on the SCARA's linear A1).
constexpr double RestOut = 40;
// The jog key the operator keeps holding: A1 at full speed.
constexpr std::array<float, 9> HeldKey{100};

enum class Mover { Jog, CartesianJog, Program, MoveTo, Stream };

struct MoverCase {
    const char* name;
    Mover mover;
};

constexpr MoverCase Movers[] = {
    {"a joint jog", Mover::Jog},   {"a Cartesian jog", Mover::CartesianJog},
    {"a program", Mover::Program}, {"a move-to", Mover::MoveTo},
    {"a stream", Mover::Stream},
};

class ShutdownRestFamilyTest : public RobotMotionEdgeFixture, public testing::WithParamInterface<KinematicFamily> {
protected:
    void SetUp() override
    {
        RobotMotionEdgeFixture::SetUp();
        PrepareShutdown();
    }
    void TearDown() override
    {
        Shutdown::Reset();
        RobotMotionEdgeFixture::TearDown();
    }

    // The family's robot with mover moving it at speed, set-points recorded
    // from the start of the motion; the sequence reaches it through the
    // weak reference it keeps, as in the process.
    void StartMoving(const KinematicFamily& family, Mover mover)
    {
        BuildFamily(family);
        m_Shared = std::shared_ptr<Zorvan::RobotMaster>(robot.get(), [](Zorvan::RobotMaster*) {});
        Shutdown::Init({}, m_Shared);
        m_Client.reset();
        if (mover == Mover::Stream) {
            m_Client = StartStream();
            robot->UsePositionInterface(true);
        }
        Record();
        switch (mover) {
        case Mover::Jog: RunUntilA1Past(RestOut / 3, HeldKey); break;
        case Mover::CartesianJog:
            robot->SetMotionMode(Zorvan::MotionType::CartBase);
            Jog(HeldKey, 150);
            break;
        case Mover::Program: {
            std::array<double, 6> out = HomeJoints();
            out[0] += RestOut;
            Load(robot->GetIPO(), "out.xml", Joint(out, 1, 100, 100, 0));
            ASSERT_TRUE(robot->StartProgram(nullptr));
            RunUntilA1Past(RestOut / 3, HeldKey);
            break;
        }
        case Mover::MoveTo:
            robot->GetMoveToIPO().MoveJoint(HomeWithA1(RestOut), 100, -1);
            ASSERT_TRUE(robot->StartMoveTo(nullptr));
            RunUntilA1Past(RestOut / 3, HeldKey);
            break;
        case Mover::Stream: m_Target = StreamJoint(*m_Client, 0, StreamPerFrame, 40); break;
        }
        ASSERT_TRUE(ArmAtSpeed()) << "the arm moves when the shutdown begins";
    }

    // The ordered shutdown while the cycles run here, the jog key held
    // before each and a stream frame every other cycle, on the way the
    // stream was heading. False when it had not ended within 20000 cycles.
    bool ShutdownWhileHeld()
    {
        return ShutdownWhileCycling([this](int cycle) { HeldCycle(cycle); });
    }
    void HeldCycle(int cycle)
    {
        if (m_Client && cycle % 2 == 0) {
            m_Target[0] += StreamPerFrame;
            m_Client->SendJoints(m_Target);
        }
        Jog(HeldKey, 1);
    }

    // Cycles with the jog values before each until A1's set-point has gone
    // past home + a1 (at most 2000).
    void RunUntilA1Past(double a1, const std::array<float, 9>& jog)
    {
        const double mark = m_Family.home[0] + a1;
        for (int c = 0; c < 2000 && (Published().targetJointPos[0] - mark) * a1 < 0; ++c)
            Jog(jog, 1);
    }
    // Some joint moved in the last cycle, faster than a hundredth of its
    // velocity (a Cartesian jog moves a delta's joints slowly).
    bool ArmAtSpeed() const
    {
        const Points points = SetPoints();
        const SetPointLimits limits = Limits();
        if (points.size() < 2)
            return false;
        for (std::size_t j = 0; j < limits.joints; ++j)
            if (std::fabs(points.back()[j] - points[points.size() - 2][j]) > 0.01 * limits.vel[j] * limits.cycleSeconds)
                return true;
        return false;
    }
    // Where the drives were switched off among the recorded set-points (the
    // first one handed over while they were off), or the end.
    std::size_t SwitchedOffAt() const
    {
        const std::vector<bool>& enabled = sim->setPointsEnabled;
        return static_cast<std::size_t>(std::find(enabled.begin(), enabled.end(), false) - enabled.begin());
    }

    static constexpr double StreamPerFrame = 0.32; // every 8 ms: 40 units/s
    std::shared_ptr<Zorvan::RobotMaster> m_Shared;
    std::unique_ptr<StreamClient> m_Client;
    std::array<double, 6> m_Target{};
};

TEST_P(ShutdownRestFamilyTest, WhateverMovesTheArmComesToRestBeforeTheDrivesAreSwitchedOffAndStays)
{
    for (const MoverCase& c : Movers) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(StartMoving(GetParam(), c.mover));
        DrainRelay();
        ASSERT_TRUE(ShutdownWhileHeld()) << "the sequence ends";
        EXPECT_THAT(TextsOf(DrainRelay(), Zorvan::Logging::LogLevel::INFO),
                    testing::Contains("Shutdown: the arm stands"));

        // The key still held, the stream still sending: nothing moves.
        for (int cycle = 0; cycle < 100; ++cycle)
            HeldCycle(cycle);
        const Points points = SetPoints();
        const std::size_t off = SwitchedOffAt();
        ASSERT_LT(off, points.size()) << "the drives are switched off";
        ASSERT_GE(off, 2u);
        EXPECT_EQ(points[off - 2], points[off - 1]) << "the arm stood before the drives were switched off";
        EXPECT_TRUE(std::all_of(points.begin() + static_cast<std::ptrdiff_t>(off - 1), points.end(),
                                [&](const auto& p) { return p == points[off - 1]; }))
            << "the arm stays where it came to rest";
        const SetPointVerdict verdict = Judge(points, Limits());
        EXPECT_EQ(verdict.violations, std::vector<std::string>{}) << Figures(verdict);

        PrepareShutdown();
        m_Client.reset();
        robot->StopPositionInterface();
        m_Shared.reset();
        robot.reset();
    }
}

INSTANTIATE_TEST_SUITE_P(Families, ShutdownRestFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
