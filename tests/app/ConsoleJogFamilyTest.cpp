// The console and the panel jogging a robot of every kinematic family of
// the test data through the main loop and the operator command table, as
// the process wires them: the console's input a pipe, the panel a
// pseudo-terminal. The console's input ends in the middle of a jog: the
// arm comes to rest along its jog ramp. A set-to-zero sent by the panel and
// the console in one pass while a jog is held is refused by each with its
// line and changes nothing; once the jog is let go it runs. Every set-point
// of the jogs is judged against the joints' limits, and the set-point
// monitor must not act.

#include "../robot/RobotMotionEdgeTestSupport.h"
#include "OperatorLoopSupport.h"

#include "app/ConsoleRobotBinding.h"
#include "app/Keyboard.h"
#include "cri/CRIServerManager.h"

#include <gmock/gmock.h>

#include <ext/stdio_filebuf.h>

#include <istream>
#include <sstream>

#include <fcntl.h>
#include <unistd.h>

namespace ZorvanTest {
namespace {

using Zorvan::Logging::LogLevel;
using C = Zorvan::OperatorCommand;

class ConsoleJogFamilyTest : public RobotMotionEdgeFixture,
                             public OperatorLoopRig,
                             public testing::WithParamInterface<KinematicFamily> {
protected:
    void SetUp() override
    {
        RobotMotionEdgeFixture::SetUp();
        BuildFamily(GetParam());
        if (HasFatalFailure())
            return;
        robot->SetMotionMode(Zorvan::MotionType::Joint);
        // The rig owns the robot master; the links only borrow it.
        m_Link = Zorvan::BindConsoleRobot(std::shared_ptr<Zorvan::RobotMaster>(robot.get(), [](auto*) {}));

        StartOperatorLoop(m_Link, nullptr);
    }

    void TearDown() override
    {
        // A reader still blocked on the pipe sees its end first.
        CloseInput();
        m_Keyboard.reset();
        m_Input.reset();
        m_InputBuffer.reset();
        StopOperatorLoop();
        Zorvan::CRIServerManager::ResetInstance();
        m_Link.reset();
        RobotMotionEdgeFixture::TearDown();
    }

    // The console keyboard on its own thread, reading a pipe.
    void StartKeyboard()
    {
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        m_Writer = ends[1];
        m_InputBuffer = std::make_unique<__gnu_cxx::stdio_filebuf<char>>(ends[0], std::ios::in);
        m_Input = std::make_unique<std::istream>(m_InputBuffer.get());
        m_Keyboard = std::make_unique<Zorvan::KeyboardInput>(m_Console, *m_Input, m_Echo);
        m_Keyboard->Start();
    }
    void Type(const std::string& line)
    {
        const std::string text = line + "\n";
        ASSERT_EQ(::write(m_Writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    void CloseInput()
    {
        if (m_Writer >= 0)
            ::close(m_Writer);
        m_Writer = -1;
    }

    // One cycle as the process runs it: a main-loop pass, then a tick;
    // A1's step in it.
    float Cycle()
    {
        m_Loop->Pass();
        Run();
        const Points& points = sim->setPoints;
        return points.size() < 2 ? 0.0f : points.back()[0] - points[points.size() - 2][0];
    }
    float CycleToSpeed()
    {
        return StepAtSteadySpeed([this] { return Cycle(); });
    }
    // Cycles until A1 has stood still for twenty cycles: the jog's ramp
    // down.
    void CycleToRest(float speed)
    {
        std::vector<float> steps;
        for (int still = 0; steps.size() < 5000 && still < 20;) {
            steps.push_back(Cycle());
            still = steps.back() == 0.0f ? still + 1 : 0;
        }
        ExpectControlledStop(steps, speed);
    }

    std::shared_ptr<Zorvan::ConsoleRobotLink> m_Link;
    int m_Writer = -1;
    std::unique_ptr<__gnu_cxx::stdio_filebuf<char>> m_InputBuffer;
    std::unique_ptr<std::istream> m_Input;
    std::ostringstream m_Echo;
    std::unique_ptr<Zorvan::KeyboardInput> m_Keyboard;
};

// Jog keys, then the console's input ends: the jog it held ends, and the
// arm comes to rest along its ramp within its limits.
TEST_P(ConsoleJogFamilyTest, AConsoleWhoseInputEndsMidJogStopsItsJog)
{
    StartKeyboard();
    Record();
    for (int i = 0; i < 3; ++i)
        Type("q");
    ASSERT_TRUE(WaitFor([&] { return m_Console.GetJogValue(0) == 30.0f; }));
    const float speed = CycleToSpeed();
    ASSERT_GT(speed, 0.0f);
    DrainRelay();

    CloseInput();
    ASSERT_TRUE(WaitFor([&] { return m_Console.GetJogValue(0) == 0.0f; }))
        << "the console still jogs after its input ended";
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                testing::Contains("Keyboard: The input has ended: the jog ends"));
    CycleToRest(speed);
    EXPECT_EQ(Violations(SetPoints(), Limits(), 1.0, 1.0), std::vector<std::string>{});
}

// The panel and the console each send a set-to-zero in the same pass while
// the console's jog is held: each is refused with its line, and nothing
// changes (the jog goes on). Let go, the arm comes to rest, and a
// set-to-zero then runs.
TEST_P(ConsoleJogFamilyTest, ASetToZeroRunsOnlyWithNoJogHeld)
{
    Record();
    m_Console.SetJogValue(0, 30.0f);
    const float speed = CycleToSpeed();
    ASSERT_GT(speed, 0.0f);

    DrainRelay();
    m_Panel->Send(CentredFrame(0, 40));
    m_Display->ReadCommands();
    m_Console.SetCommand(C::SetJointsToZero, 0, 0.0f);
    Cycle();
    EXPECT_THAT(TextsOf(DrainRelay(), LogLevel::WARN),
                testing::ElementsAre("RobotMaster: set joints to zero refused, a jog is held",
                                     "RobotMaster: set joints to zero refused, a jog is held"));
    EXPECT_EQ(m_Console.GetJogValue(0), 30.0f) << "a refused command changes nothing";
    EXPECT_NEAR(Cycle(), speed, 1e-4) << "the jog goes on";

    m_Console.SetJogValue(0, 0.0f);
    CycleToRest(speed);
    EXPECT_EQ(Violations(SetPoints(), Limits(), 1.0, 1.0), std::vector<std::string>{});

    m_Console.SetCommand(C::SetJointsToZero, 0, 0.0f);
    Cycle();
    for (std::size_t j = 0; j < Limits().joints; ++j)
        EXPECT_NEAR(Published().targetJointPos[j], 0.0f, 1e-4) << "joint " << j;
}

INSTANTIATE_TEST_SUITE_P(Families, ConsoleJogFamilyTest, testing::ValuesIn(KinematicFamilies()), FamilyName);

} // namespace
} // namespace ZorvanTest
