// The position interface steering the simulated arm through the robot
// master's own control cycle, run at 4 ms in real time against a python3
// client on loopback: a streamed joint sine is played about 20 ms late, a
// jump is refused with kinematic state 51 while the arm stays, and a
// client that leaves hands the motion back.

#include "RobotProgramTestSupport.h"
#include "SourcePaths.h"

#include "core/Process.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace ZorvanTest {
namespace {

// A1 streams a sine around the home pose every 10 ms (2 degrees, 0.5 Hz),
// then jumps to 90 after creating the file "jumping" (position_client.py).
const char* kScenario = R"(
sine_then_jump(Client(PORT), 2.0, ' -20 30 0 45 0', announce_jump='jumping')
)";

std::vector<std::string> Words(const std::string& line)
{
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;)
        words.push_back(w);
    return words;
}

class RobotPositionStream : public RobotProgramTest {
protected:
    // The cycle at 4 ms in real time; the robot's own clock moves with it.
    void StartCycle()
    {
        m_Cycle = std::thread([this] {
            auto next = std::chrono::steady_clock::now();
            while (!m_Stop.load()) {
                Tick();
                const int state = Published().kinematicState;
                // The client announces the jump before sending it; the jump
                // is played 20 ms later at the earliest.
                if (!m_Jumping.load())
                    m_Jumping.store(std::filesystem::exists("jumping"));
                std::atomic<int>& worst = m_Jumping.load() ? m_WorstAfterJump : m_WorstBeforeJump;
                worst.store(std::max(worst.load(), state));
                next += Cycle;
                std::this_thread::sleep_until(next);
            }
        });
    }
    void StopCycle()
    {
        m_Stop.store(true);
        if (m_Cycle.joinable())
            m_Cycle.join();
    }
    void TearDown() override
    {
        StopCycle();
        if (robot)
            robot->StopPositionInterface();
        RobotProgramTest::TearDown();
    }

    std::thread m_Cycle;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Jumping{false};
    std::atomic<int> m_WorstBeforeJump{0};
    std::atomic<int> m_WorstAfterJump{0};
};

TEST_F(RobotPositionStream, TheArmsCycleFollowsAStreamedSineRefusesAJumpAndHandsBackWhenTheClientLeaves)
{
    // A1 at its 45 degrees per second: the sine needs 6.3, and a cycle
    // delayed on a loaded machine is judged over the time it took; the jump
    // of 88 degrees right after the stream would need about 2 s.
    BuildArm();
    const unsigned port = FreeLoopbackPort();
    robot->SetPositionInterfacePort(port);
    robot->StartPositionInterface();
    ASSERT_TRUE(WaitUntil([&] { return robot->IsPositionInterfaceStarted(); }));
    StartCycle();

    const std::string prelude = "import os, sys, time, socket\n"
                                "sys.path.insert(0, '" ZORVAN_SOURCE_DIR "/tests/position')\n"
                                "from position_client import *\n"
                                "PORT = " +
        std::to_string(port) + "\n";
    System::ProcessOptions options;
    options.pipeStderr = true;
    System::Process client;
    client.Start("/usr/bin/python3", {"python3", "-c", prelude + kScenario}, options);
    ASSERT_TRUE(WaitUntil([&] { return robot->GetPositionInterface().IsAvailable(); }, std::chrono::seconds(10)));
    // A CRI client or an app switches position-interface control on.
    robot->UsePositionInterface(true);
    std::ofstream("go").put('\n');

    std::string out, err;
    const bool ended = client.Wait(std::chrono::seconds(30), &out, &err);
    if (!ended)
        client.Terminate();
    ASSERT_TRUE(ended) << err;
    ASSERT_EQ(client.ExitCode(), 0) << err;
    std::vector<std::string> lines;
    for (std::istringstream in(out); std::getline(in, out);)
        lines.push_back(out);
    ASSERT_EQ(lines.size(), 2u) << err;

    const std::vector<std::string> sine = Words(lines[0]);
    ASSERT_EQ(sine.size(), 4u) << lines[0];
    // About 20 ms; a loaded machine (this cycle thread is not real-time)
    // adds a few cycles. The exact delay is checked on an injected clock
    // in the interpolator's own tests.
    EXPECT_GE(std::stod(sine[0]), 12.0) << lines[0];
    EXPECT_LE(std::stod(sine[0]), 60.0) << lines[0];
    EXPECT_LT(std::stod(sine[1]), 0.15) << lines[0];
    EXPECT_GT(std::stoi(sine[2]), 100) << lines[0];
    EXPECT_EQ(sine[3], "0") << "bad frames";
    EXPECT_EQ(m_WorstBeforeJump.load(), 0) << "the stream itself was accepted";

    // The jump: state 51, and the arm stayed where the stream left it.
    EXPECT_EQ(m_WorstAfterJump.load(), 51);
    const std::vector<std::string> jump = Words(lines[1]);
    ASSERT_EQ(jump.size(), 2u) << lines[1];
    EXPECT_LT(std::stod(jump[1]), std::fabs(std::stod(jump[0])) + 0.5) << lines[1];

    // The client has closed: the cycle hands the motion back to jogging.
    EXPECT_TRUE(WaitUntil([&] { return !robot->IsPositionInterfaceInUse(); }, std::chrono::seconds(10)));
    StopCycle();
    EXPECT_LT(std::fabs(Published().targetJointPos[0]), 2.5f);
    EXPECT_NEAR(Published().targetJointPos[1], -20.0f, 1e-3f);
}

} // namespace
} // namespace ZorvanTest
