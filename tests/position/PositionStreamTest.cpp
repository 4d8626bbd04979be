// The position interface under a 4 ms control cycle of the tests' own that
// calls SetCurrentPosition and GetJoints as the robot master's cycle does
// (position-interface control on while a client is connected), with python3
// clients streaming on loopback: playback delay, the velocity check, a
// client that stops reading, the cycle's allocations, and a stress run of
// every thread at once (meant for the ThreadSanitizer build as well).

#include "PositionTestSupport.h"

#include "kinematics/KinematicsTestSupport.h"
#include "kinematics/RobotKinematicArticulatedArm6Axis.h"
#include "support/FakeClock.h"
#include "support/SteppedSineStream.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <ostream>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using namespace ZorvanTest;
using Zorvan::Kinematic::KinematicException;
using Zorvan::Kinematic::RobotKinematicArticulatedArm6Axis;

namespace {

#if defined(__SANITIZE_THREAD__)
constexpr auto kStressTime = 4s;
#else
constexpr auto kStressTime = 1500ms;
#endif

std::unique_ptr<Zorvan::Kinematic::RobotKinematic> Arm(float jointVelocity = 0.0f)
{
    auto arm = MakeArm<RobotKinematicArticulatedArm6Axis>(KinematicsFixture("arm6.xml"));
    if (jointVelocity > 0.0f)
        arm->m_Limits.jointVel.fill(jointVelocity);
    return arm;
}

// The robot master's part in a 4 ms cycle: position-interface control is
// switched on from outside and off when no client is connected; the cycle's
// joints come from GetJoints while it is on, a kinematic error becomes the
// cycle's kinematic state and leaves the joints; forward kinematics fill
// the TCP; every state goes to SetCurrentPosition.
class ControlCycle {
public:
    // ownThread: every 4 ms on a thread of its own; else the test runs each
    // cycle with Step.
    ControlCycle(PositionInterface& pi, std::unique_ptr<Zorvan::Kinematic::RobotKinematic> live, JointArray start,
                 bool ownThread = true)
        : m_Pi(pi), m_Live(std::move(live))
    {
        m_State.targetJointPos = start;
        Forward();
        if (ownThread)
            m_Thread = std::thread([this] { Run(); });
    }
    ~ControlCycle() { Stop(); }

    void Stop()
    {
        m_Stop = true;
        if (m_Thread.joinable())
            m_Thread.join();
    }
    void UsePositionInterface(bool on) { m_Control = on; }
    bool InUse() const { return m_Control; }
    int Cycles() const { return m_Cycles; }
    // Highest kinematic state seen since the last call.
    int TakeWorstKinematicState() { return m_WorstState.exchange(0); }
    DataTypes::RobotState State()
    {
        std::lock_guard<std::mutex> lock(m_StateMutex);
        return m_State;
    }
    // Longest SetCurrentPosition call and the calls over 1 ms.
    std::chrono::nanoseconds LongestPublish() const { return std::chrono::nanoseconds(m_LongestPublishNs.load()); }
    int SlowPublishes() const { return m_SlowPublishes; }
    // One cycle (a cycle without a thread of its own).
    void Step()
    {
        DataTypes::RobotState state = State();
        state.kinematicState = 0;
        if (m_Control && !m_Pi.IsAvailable())
            m_Control = false;
        if (m_Control) {
            try {
                state.targetJointPos = m_Pi.GetJoints(state);
                // A frame refused on arrival shows in the cycle's state.
                state.kinematicState = m_Pi.TakeRefusal();
            } catch (const KinematicException& e) {
                state.kinematicState = e.GetErrorCode();
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_StateMutex);
            m_State = state;
            Forward();
            state = m_State;
        }
        int worst = m_WorstState.load();
        while (state.kinematicState > worst && !m_WorstState.compare_exchange_weak(worst, state.kinematicState)) {
        }
        const auto before = std::chrono::steady_clock::now();
        m_Pi.SetCurrentPosition(state);
        const auto took = std::chrono::steady_clock::now() - before;
        if (took > 1ms)
            ++m_SlowPublishes;
        if (took.count() > m_LongestPublishNs)
            m_LongestPublishNs = took.count();
        ++m_Cycles;
    }

private:
    void Forward()
    {
        m_Live->SetJoints(m_State.targetJointPos, false);
        m_State.tcp = m_Live->m_Tcp;
        m_State.UpdateABC();
    }
    void Run()
    {
        auto next = std::chrono::steady_clock::now();
        while (!m_Stop) {
            Step();
            next += 4ms;
            std::this_thread::sleep_until(next);
        }
    }

    PositionInterface& m_Pi;
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> m_Live;
    std::mutex m_StateMutex;
    DataTypes::RobotState m_State;
    std::atomic<bool> m_Stop{false};
    std::atomic<bool> m_Control{false};
    std::atomic<int> m_Cycles{0};
    std::atomic<int> m_WorstState{0};
    std::atomic<long long> m_LongestPublishNs{0};
    std::atomic<int> m_SlowPublishes{0};
    std::thread m_Thread;
};

// A joint sine (A1, 10 degrees, 0.5 Hz, a frame every 10 ms) streamed in
// step with the cycle, which runs on the interface's clock
// (support/SteppedSineStream.h); then a 90 degree jump.
TEST(PositionStream, JointSineIsFollowedAbout20MsLateAndAJumpIsRefused)
{
    FakeClock clock;
    RunningInterface server;
    // The arm's own limits (A1 45 degrees per second): the sine needs 31,
    // and the jump of about 80 degrees right after the stream would need
    // almost 2 s.
    server.pi.SetKinematics(Arm());
    server.pi.SetClock(clock.Function());
    server.Start();
    ControlCycle cycle(server.pi, Arm(), {}, false);
    SteppedSineClient client(server.port, 10.0, " 0 0 0 0 0");
    ASSERT_TRUE(WaitFor([&] { return server.pi.IsAvailable(); })) << client.Errors();
    // A CRI client switches position-interface control on; one cycle
    // publishes the pose the stream starts from.
    cycle.UsePositionInterface(true);
    auto step = [&] {
        clock.Advance(4ms);
        cycle.Step();
    };
    step();

    const SteppedSineRun run = RunSteppedSineThenJump(client, clock, step, [&] {
        const DataTypes::RobotState state = cycle.State();
        return std::pair{state.targetJointPos[0], state.kinematicState};
    });
    // The exact playback is checked in the interpolator tests.
    ExpectSineFollowedAndJumpRefused(run, 0.1);

    // Closing the client ends position-interface control.
    EXPECT_TRUE(WaitFor([&] {
        step();
        return !cycle.InUse();
    }));
    EXPECT_LT(std::fabs(cycle.State().targetJointPos[0]), 11.0f);
}

TEST(PositionStream, AJumpGivesKinematicState51AndTheRobotStays)
{
    RunningInterface server;
    server.pi.SetKinematics(Arm());
    server.Start();
    ControlCycle cycle(server.pi, Arm(), {});
    PythonClient client("c = Client(PORT)\n"
                        "while not os.path.exists('go'): time.sleep(0.002)\n"
                        "c.send(frame('Pos J 0 0 30 0 0 0'))\n"
                        "print(c.replies(1))\n"
                        "time.sleep(0.3)\n",
                        server.port);
    ASSERT_TRUE(WaitFor([&] { return server.pi.IsAvailable(); }));
    cycle.UsePositionInterface(true);
    cycle.TakeWorstKinematicState();
    std::ofstream("go").put('\n');
    EXPECT_TRUE(WaitFor([&] { return cycle.TakeWorstKinematicState() == 51; }));
    // Refused on arrival, and the answer says so.
    EXPECT_EQ(client.Finish(), std::vector<std::string>{"['ERROR VELOCITY A3']"});
    EXPECT_EQ(cycle.State().targetJointPos, JointArray{});
}

// Limits the send buffer of the server's end of every connection to the
// port (the connected sockets among this process's descriptors), as a slow
// link would: on loopback the kernel grows it to megabytes, so a stalled
// client would otherwise fill it only after minutes.
int LimitServerSendBuffers(unsigned port, int bytes)
{
    int limited = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        const int fd = std::stoi(entry.path().filename().string());
        sockaddr_in own{}, peer{};
        socklen_t length = sizeof own;
        if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &length) != 0 || own.sin_family != AF_INET ||
            ntohs(own.sin_port) != port)
            continue;
        length = sizeof peer;
        if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0)
            continue;
        if (::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == 0)
            ++limited;
    }
    return limited;
}

// A client with a 1 KiB receive buffer stops reading for 5 s: the cycle is
// never held up by the publisher, and every frame it reads afterwards is
// whole (a frame that could not be finished ends the connection instead).
TEST(PositionStream, AClientThatStopsReadingNeverHoldsTheCycle)
{
    RunningInterface server;
    server.pi.SetKinematics(Arm());
    server.Start();
    ControlCycle cycle(server.pi, Arm(), {});
    DrainRelay();
    PythonClient client("c = Client(PORT, rcvbuf=1024)\n"
                        "c.send(frame('Pos J 0'))\n"
                        "print(c.replies(1))\n"
                        "time.sleep(5)\n"
                        "end = time.monotonic() + 1.5\n"
                        "while time.monotonic() < end and not c.eof:\n"
                        "    c.pump(end - time.monotonic())\n"
                        "print(len(c.bad), len(c.publications_received) > 0)\n",
                        server.port);
    ASSERT_TRUE(WaitFor([&] { return server.pi.IsAvailable(); }));
    EXPECT_EQ(LimitServerSendBuffers(server.port, 4096), 1);
    const std::vector<std::string> out = client.Finish();
    cycle.Stop();
    EXPECT_EQ(out, (std::vector<std::string>{"['OK']", "0 True"}));
    const std::vector<std::string> errors = Logged(Zorvan::Logging::LogLevel::ERROR);
    EXPECT_TRUE(HasPrefix(errors, "Position Interface: Send failed")) << "the client never filled the connection";
    // The publisher was blocked for seconds and never held the cycle: a
    // publish that waited for it would take the whole 1 s send time-out.
    // How long the others take is the machine's load (bench/ measures it).
    EXPECT_LT(cycle.LongestPublish(), 1s);
    std::printf("%d cycles, %d SetCurrentPosition calls over 1 ms, longest %.3f ms\n", cycle.Cycles(),
                cycle.SlowPublishes(), static_cast<double>(cycle.LongestPublish().count()) / 1e6);
    for (const std::string& line : errors)
        std::printf("  %s\n", line.c_str());
}

// ---- Allocations of the cycle -----------------------------------------------

struct AllocationCase {
    const char* name;
    bool cartesian;
};

// Test names and failure messages show the case by its name.
void PrintTo(const AllocationCase& c, std::ostream* out) { *out << c.name; }

class CycleAllocations : public ::testing::TestWithParam<AllocationCase> {};

INSTANTIATE_TEST_SUITE_P(PositionStream, CycleAllocations,
                         ::testing::Values(AllocationCase{"JointTargets", false},
                                           AllocationCase{"CartesianTargets", true}),
                         [](const ::testing::TestParamInfo<AllocationCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_P(CycleAllocations, GetJointsAndSetCurrentPositionAllocateNothing)
{
    FakeClock clock;
    PositionInterface pi(Arm());
    pi.SetClock(clock.Function());
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> live = Arm();
    DataTypes::RobotState state;
    state.targetJointPos = {10, 20, -30, 40, 50, 60};
    live->SetJoints(state.targetJointPos, false);
    state.tcp = live->m_Tcp;
    state.UpdateABC();
    const DataTypes::Vector3 origin = state.tcp.GetTranslation();
    const DataTypes::Vector3 abc{state.a, state.b, state.c};

    std::size_t allocations = 0;
    int cycles = 0;
    for (int t = 0; t < 400; t += 2) {
        clock.Advance(2ms);
        if (t % 10 == 0) {
            const float step = 0.01f * static_cast<float>(t / 10);
            std::string body = GetParam().cartesian ? "Pos C " + std::to_string(origin.x + step) + " " +
                    std::to_string(origin.y) + " " + std::to_string(origin.z) + " " + std::to_string(abc.x) + " " +
                    std::to_string(abc.y) + " " + std::to_string(abc.z)
                                                    : "Pos J " + std::to_string(10 + step) + " 20 -30 40 50 60";
            pi.ParsePosition(body);
        }
        if (t % 4 != 0)
            continue;
        std::size_t counted = 0;
        {
            AllocationCounter counter;
            state.targetJointPos = pi.GetJoints(state);
            counted = counter.Count();
        }
        live->SetJoints(state.targetJointPos, false);
        state.tcp = live->m_Tcp;
        state.UpdateABC();
        {
            AllocationCounter counter;
            pi.SetCurrentPosition(state);
            counted += counter.Count();
        }
        if (t >= 40) {
            allocations += counted;
            ++cycles;
        }
    }
    EXPECT_GT(cycles, 80);
    EXPECT_EQ(allocations, 0u);
    // The targets moved the robot.
    EXPECT_NE(state.targetJointPos, (JointArray{10, 20, -30, 40, 50, 60}));
}

// ---- Everything at once -------------------------------------------------------

// Listener, publisher, a 4 ms cycle with Cartesian targets, a thread handing
// over a new kinematic every 10 ms, one client streaming and another
// connecting and quitting: no race (ThreadSanitizer), no freed kinematic
// used (AddressSanitizer), and the robot follows the stream.
TEST(PositionStream, AllThreadsAtOnce)
{
    RunningInterface server;
    std::unique_ptr<Zorvan::Kinematic::RobotKinematic> arm = Arm();
    server.pi.SetKinematics(arm->clone());
    server.Start();
    const JointArray start{10, 20, -30, 40, 50, 60};
    ControlCycle cycle(server.pi, arm->clone(), start);
    const DataTypes::RobotState first = cycle.State();
    const DataTypes::Vector3 p = first.tcp.GetTranslation();

    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    std::thread kinematics([&] {
        while (!stop) {
            server.pi.SetKinematics(arm->clone());
            ++swaps;
            std::this_thread::sleep_for(10ms);
        }
    });

    const double seconds = std::chrono::duration<double>(kStressTime).count();
    char pose[200];
    std::snprintf(pose, sizeof pose, "X, Y, Z, A, B, C = %f, %f, %f, %f, %f, %f\nSECONDS = %f\n", p.x, p.y, p.z,
                  first.a, first.b, first.c, seconds);
    const std::string prefix = pose;
    PythonClient streamer(prefix +
                              "import math\n"
                              "c = Client(PORT)\n"
                              "while not os.path.exists('go'): time.sleep(0.002)\n"
                              "t0 = time.monotonic()\n"
                              "n = 0\n"
                              "while time.monotonic() - t0 < SECONDS:\n"
                              "    s = time.monotonic() - t0\n"
                              "    c.send(frame('Pos C %f %f %f %f %f %f' % (X + 2 * math.sin(3 * s), "
                              "Y + 2 * math.cos(3 * s) - 2, Z, A, B, C)))\n"
                              "    n += 1\n"
                              "    c.pump(0.005)\n"
                              "print(n > 50, len(c.bad), len(c.publications_received) > 10)\n",
                          server.port);
    ASSERT_TRUE(WaitFor([&] { return server.pi.IsAvailable(); }));
    cycle.UsePositionInterface(true);
    PythonClient quitter(prefix +
                             "while not os.path.exists('go'): time.sleep(0.002)\n"
                             "t0 = time.monotonic()\n"
                             "n = 0\n"
                             "while time.monotonic() - t0 < SECONDS:\n"
                             "    c = Client(PORT)\n"
                             "    c.send(frame('QUIT'))\n"
                             "    n += c.closed(1.0)\n"
                             "    c.close()\n"
                             "    time.sleep(0.01)\n"
                             "print(n > 5)\n",
                         server.port);
    std::ofstream("go").put('\n');
    EXPECT_EQ(streamer.Finish(), std::vector<std::string>{"True 0 True"});
    EXPECT_EQ(quitter.Finish(), std::vector<std::string>{"True"});
    stop = true;
    kinematics.join();
    cycle.Stop();
    EXPECT_GT(swaps.load(), 20);
    EXPECT_GT(cycle.Cycles(), 100);
    // The stream moved the robot away from its start.
    EXPECT_NE(cycle.State().targetJointPos, start);
}

} // namespace
