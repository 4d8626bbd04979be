// The position interface steering the simulated arm through the robot
// master's own control cycle, run at 4 ms in real time against a python3
// client on loopback: a streamed joint sine is played about 20 ms late, a
// jump is refused with kinematic state 51 while the arm stays, and a
// client that leaves hands the motion back.

#include "RobotProgramTestSupport.h"

#include "core/Process.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace ZorvanTest {
namespace {

// A1 streams a sine around the home pose every 10 ms (2 degrees, 0.5 Hz);
// the lag that best maps the published A1 onto the
// stream, the remaining RMS error, the number of publications and of bad
// frames. Then the file "jumping", a jump of A1 to 90 and the largest A1
// published after it.
const char* kScenario = R"(
import bisect, math, os
c = Client(PORT)
while not os.path.exists('go'):
    time.sleep(0.002)
AMP, FREQ, PERIOD, LENGTH = 2.0, 0.5, 0.010, 1.6
REST = ' -20 30 0 45 0'
sent = []
t0 = time.monotonic()
k = 0
while k * PERIOD <= LENGTH:
    due = t0 + k * PERIOD
    now = time.monotonic()
    if now < due:
        c.pump(due - now)
        continue
    value = AMP * math.sin(2 * math.pi * FREQ * k * PERIOD)
    c.send(frame('Pos J %.6f' % value + REST))
    sent.append((time.monotonic(), value))
    k = max(k + 1, int((time.monotonic() - t0) / PERIOD))
c.pump(0.05)
times = [t for t, v in sent]
def stream(t):
    i = bisect.bisect_right(times, t)
    if i == 0:
        return 0.0
    if i == len(times):
        return sent[-1][1]
    (ta, va), (tb, vb) = sent[i - 1], sent[i]
    return va + (vb - va) * (t - ta) / (tb - ta)
pubs = [(t, publication_values(b)[0]) for t, b in c.publications_received if t > t0 + 0.3 and t < times[-1]]
def rms(lag):
    return math.sqrt(sum((p - stream(t - lag)) ** 2 for t, p in pubs) / len(pubs))
best = min((rms(l * 0.0005), l * 0.0005) for l in range(0, 121))
print('%.1f %.3f %d %d' % (best[1] * 1000, best[0], len(pubs), len(c.bad)))
last = c.publications_received[-1][1]
c.publications_received = []
open('jumping', 'w').close()
c.send(frame('Pos J 90' + REST))
end = time.monotonic() + 0.3
while time.monotonic() < end:
    c.pump(end - time.monotonic())
print('%.3f %.3f' % (publication_values(last)[0], max(abs(publication_values(b)[0]) for t, b in c.publications_received)))
c.close()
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
    // A1 fast, so that a cycle delayed on a loaded machine never trips the
    // velocity check during the stream; the 90 degree jump still does.
    std::string text = ReadWholeFile(RobotFile("Arm6.xml"));
    const std::string velocities = "<JointVelocities A1=\"45\"";
    ASSERT_NE(text.find(velocities), std::string::npos);
    text.replace(text.find(velocities), velocities.size(), "<JointVelocities A1=\"1000\"");
    WriteRobotFile("Arm6.xml", text);
    BuildArm();
    const unsigned port = FreeLoopbackPort();
    robot->SetPositionInterfacePort(port);
    robot->StartPositionInterface();
    ASSERT_TRUE(WaitUntil([&] { return robot->IsPositionInterfaceStarted(); }));
    StartCycle();

    const std::string prelude = "import os, sys, time, socket\n"
                                "sys.path.insert(0, '" ZORVAN_SOURCE_DIR "/tests/position')\n"
                                "from position_client import *\n"
                                "PORT = " + std::to_string(port) + "\n";
    System::ProcessOptions options;
    options.pipeStderr = true;
    System::Process client;
    client.Start("/usr/bin/python3", {"python3", "-c", prelude + kScenario}, options);
    ASSERT_TRUE(WaitUntil([&] { return robot->m_PositionInterface.IsAvailable(); }, std::chrono::seconds(10)));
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
