// The status panel jogging the demo's simulated arm through the main loop,
// as the process wires it: the panel falls silent or its line fails in the
// middle of a jog, and the arm comes to rest along its jog ramp instead of
// going on with the last values.

#include "OperatorCommandsTestSupport.h"

#include <gmock/gmock.h>

#include <cmath>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;

class PanelJogTest : public OperatorCommandsTest {
protected:
    void SetUp() override
    {
        OperatorCommandsTest::SetUp();
        StartDemo();
        if (HasFatalFailure())
            return;
        m_Robot->SetMotionMode(Zorvan::MotionType::Joint);
        m_CycleMs = m_Robot->GetCycleTimeMs();
        ASSERT_GT(m_CycleMs, 0);
    }

    // One cycle as the process runs it: a panel frame when given (the panel
    // sends one every cycle), the reader's pass, a loop pass, a robot tick.
    // Returns A1's step of this cycle in degrees.
    float Cycle(const Bytes* frame)
    {
        if (frame != nullptr)
            m_Panel->Send(*frame);
        m_Display->ReadCommands();
        m_Loop->Pass();
        // The next pass relays the log to the clients: taken here.
        for (const std::string& line : TextsOf(DrainRelay(), Zorvan::Logging::LogLevel::WARN))
            m_Warnings.push_back(line);
        m_Robot->tick();
        m_PanelClock.Advance(std::chrono::milliseconds(m_CycleMs));
        DataTypes::RobotState state;
        m_Robot->UpdateRobotState(state);
        const float step = state.targetJointPos[0] - m_LastA1;
        m_LastA1 = state.targetJointPos[0];
        return step;
    }

    // Jogs A1 at the panel's full stick until it moves at a steady speed;
    // returns that step per cycle.
    float JogAtSpeed()
    {
        DataTypes::RobotState state;
        m_Robot->UpdateRobotState(state);
        m_LastA1 = state.targetJointPos[0];
        return StepAtSteadySpeed([this] { return Cycle(&m_Jog); }, 2000);
    }

    // Cycles without a frame until A1 rests; the steps on the way.
    std::vector<float> RunUntilRest(int limit)
    {
        std::vector<float> steps;
        for (int i = 0; i < limit; ++i) {
            steps.push_back(Cycle(nullptr));
            if (steps.size() > 2 && steps.back() == 0.0f && steps[steps.size() - 2] == 0.0f)
                break;
        }
        return steps;
    }

    // Jog mode 0, first stick at its end: jog value 1 = -48 (bias 0: -50).
    const Bytes m_Jog = InputFrame(0, 0, {255, 128, 128, 128, 128, 128, 128, 128, 128}, 0);
    int m_CycleMs = 0;
    float m_LastA1 = 0.0f;
    std::vector<std::string> m_Warnings;
};

TEST_F(PanelJogTest, APanelFallingSilentMidJogStopsTheArmAlongItsRamp)
{
    const float speed = JogAtSpeed();
    ASSERT_LT(speed, 0.0f);
    DrainRelay();

    const int fresh = static_cast<int>(Zorvan::Display4DS::JogFrameMaxAge.count()) / m_CycleMs;
    const std::vector<float> steps = RunUntilRest(fresh + 2000);
    // Full speed while the last frame is young, then the ramp down.
    ASSERT_GT(steps.size(), static_cast<std::size_t>(fresh));
    for (int i = 0; i < fresh; ++i)
        EXPECT_NEAR(steps[i], speed, 1e-4) << "cycle " << i;
    ExpectControlledStop(steps, speed);
    EXPECT_LT(steps.size(), static_cast<std::size_t>(fresh + 1000));
    EXPECT_THAT(m_Warnings, testing::Contains("Display4DS: No frame from the panel for 250 ms: the jog ends"));

    // The panel speaks again: it jogs again.
    EXPECT_LT(JogAtSpeed(), 0.0f);
}

TEST_F(PanelJogTest, APanelLineFailingMidJogStopsTheArmAtOnceAlongItsRamp)
{
    const float speed = JogAtSpeed();
    ASSERT_LT(speed, 0.0f);
    DrainRelay();

    m_Panel->CloseMaster();
    const std::vector<float> steps = RunUntilRest(2000);
    ASSERT_GE(steps.size(), 2u);
    // The loop pass after the failed read already hands the arm zeros.
    EXPECT_LT(std::fabs(steps[1]), std::fabs(speed));
    ExpectControlledStop(steps, speed);
    EXPECT_THAT(m_Warnings, testing::Contains("Display4DS: The panel's line hung up: the jog ends"));
}

} // namespace
} // namespace ZorvanTest
