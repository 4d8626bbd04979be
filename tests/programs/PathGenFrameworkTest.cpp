// The path thread and its flags: the state table, refused starts, failures
// with the error hook, the lock poll, interrupted computations, the
// kinematic copy, and destroying or replacing a generator while it
// computes.

#include "PathGenTestSupport.h"

#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace ZorvanTest;

struct Flags {
    bool running;
    bool available;
    bool error;
    bool operator==(const Flags&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Flags& f)
{
    return out << "{running " << f.running << ", available " << f.available << ", error " << f.error << "}";
}

Flags FlagsOf(const PathGenerator_02Linear& generator)
{
    return {generator.m_Running.load(), generator.m_PathAvailable.load(), generator.m_PathError.load()};
}

constexpr Flags kIdle{false, false, false};
constexpr Flags kComputing{true, false, false};
constexpr Flags kReady{false, true, false};
constexpr Flags kFailed{false, false, true};

class PathGenFrameworkTest : public ::testing::Test {
protected:
    PathGenFrameworkTest()
    {
        DrainRelay();
        m_Generator->SetErrorCallback([this](const std::string& text) { m_Reported.push_back(text); });
    }
    std::shared_ptr<ScriptedMotion> Cartesian(float x)
    {
        return std::make_shared<ScriptedMotion>(MotionCommand::CARTESIAN, PoseState(x, 0, 0));
    }

    std::unique_ptr<PathGenerator_02Linear> m_Generator = MakeGenerator();
    std::vector<std::string> m_Reported; // written on the path thread, read after WaitIdle
    RobotState m_Start = PoseState(0, 0, 0);
};

// idle -> computing -> path ready -> (SetFirstCmd) idle; a second start
// while computing is refused and disturbs nothing.
TEST_F(PathGenFrameworkTest, StatesOfAComputation)
{
    EXPECT_EQ(FlagsOf(*m_Generator), kIdle);
    Gate gate;
    auto first = Cartesian(30);
    first->onPlan = [&] { gate.Enter(); };
    auto second = Cartesian(60);
    Queue(*m_Generator, {first, second}, m_Start);
    EXPECT_EQ(FlagsOf(*m_Generator), kIdle);

    m_Generator->ComputePathStartThread();
    ASSERT_TRUE(gate.WaitEntered());
    EXPECT_EQ(FlagsOf(*m_Generator), kComputing);

    m_Generator->ComputePathStartThread();
    EXPECT_EQ(ErrorLines(),
              std::vector<std::string>{
                  "PathGen: Could not start compute thread, already running. This should never happen."});
    gate.Release();
    ASSERT_TRUE(WaitIdle(*m_Generator));
    EXPECT_EQ(FlagsOf(*m_Generator), kReady);
    EXPECT_EQ(first->planned, 1);
    EXPECT_EQ(second->planned, 1);
    EXPECT_TRUE(m_Reported.empty());
    EXPECT_TRUE(ErrorLines().empty());

    m_Generator->SetFirstCmd(Cartesian(10), &m_Start, 0, 1);
    EXPECT_EQ(FlagsOf(*m_Generator), kIdle);

    // The same path thread serves the next request.
    m_Generator->ComputePathStartThread();
    ASSERT_TRUE(WaitIdle(*m_Generator));
    EXPECT_EQ(FlagsOf(*m_Generator), kReady);
    EXPECT_EQ(m_Generator->m_Elements.size(), 1u);
}

// A failing computation: the error flag, its text naming the commands it
// was computed for (exactly when it was one), one ERROR line and one hook
// call; SetPathUnavailable clears flag and text.
TEST_F(PathGenFrameworkTest, AFailureIsRecordedAndReportedOnce)
{
    struct Case {
        const char* name;
        std::function<void()> fail;
        const char* text;
        const char* line; // up to the text
    };
    const Case cases[] = {
        {"runtime error", [] { throw std::runtime_error("variable must be a position variable"); },
         "variable must be a position variable", "Exception during path generation: "},
        {"invalid argument", [] { throw std::invalid_argument("Command: no target state"); },
         "Command: no target state", "Invalid argument during path generation: "},
        {"not a std::exception", [] { throw 42; }, "unknown exception", "Exception during path generation: "},
    };
    for (const Case& c : cases) {
        for (const bool alone : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (alone ? ", one command" : ", a block of two"));
            m_Reported.clear();
            auto failing = Cartesian(40);
            failing->onPlan = c.fail;
            if (alone)
                Queue(*m_Generator, {failing}, m_Start);
            else
                Queue(*m_Generator, {Cartesian(20), failing}, m_Start);
            m_Generator->ComputePathStartThread();
            ASSERT_TRUE(WaitIdle(*m_Generator));
            EXPECT_EQ(FlagsOf(*m_Generator), kFailed);
            const std::string text = std::string(alone ? "command 1: " : "commands 1 to 2: ") + c.text;
            EXPECT_EQ(m_Generator->GetErrorText(), text);
            EXPECT_EQ(m_Reported, std::vector<std::string>{"PathGen ERROR: " + text});
            EXPECT_EQ(ErrorLines(), std::vector<std::string>{c.line + text});

            m_Generator->SetPathUnavailable();
            EXPECT_EQ(FlagsOf(*m_Generator), kIdle);
            EXPECT_EQ(m_Generator->GetErrorText(), "");
        }
    }
    // A later computation succeeds and clears nothing it should keep.
    Queue(*m_Generator, {Cartesian(20)}, m_Start);
    m_Generator->ComputePathStartThread();
    ASSERT_TRUE(WaitIdle(*m_Generator));
    EXPECT_EQ(FlagsOf(*m_Generator), kReady);
}

// The moment the flag says a computation has ended, the cycle may queue
// the next path: the path thread has let the path lock go by then. (A cycle
// that came in between found the lock still held, and its program stopped
// with "still running".) The test thread spins on the flag as a cycle on
// another core would meet it.
TEST_F(PathGenFrameworkTest, TheNextPathCanBeQueuedTheMomentAComputationEnds)
{
    int refused = 0;
    for (int round = 0; round < 300; ++round) {
        try {
            Queue(*m_Generator, {Cartesian(20), Cartesian(40)}, m_Start);
        } catch (const std::logic_error&) {
            ++refused;
            ASSERT_TRUE(WaitIdle(*m_Generator));
            continue;
        }
        m_Generator->ComputePathStartThread();
        while (m_Generator->m_Running.load()) {
        }
    }
    EXPECT_EQ(refused, 0);
}

// The path thread polls for the path lock, and says so, while another
// thread holds it; it computes once the lock is free.
TEST_F(PathGenFrameworkTest, ThePathThreadWaitsForThePathLock)
{
    Queue(*m_Generator, {Cartesian(20), Cartesian(40)}, m_Start);
    std::unique_lock held(m_Generator->m_PathMutex);
    m_Generator->ComputePathStartThread(); // the recursive lock lets this thread start it
    for (int i = 0; i < 2000 && !m_Generator->m_LockRequested; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_TRUE(m_Generator->m_LockRequested);
    EXPECT_EQ(FlagsOf(*m_Generator), kComputing);
    held.unlock();
    ASSERT_TRUE(WaitIdle(*m_Generator));
    EXPECT_FALSE(m_Generator->m_LockRequested);
    EXPECT_EQ(FlagsOf(*m_Generator), kReady);
    EXPECT_EQ(m_Generator->m_Elements.size(), 3u);
}

// A computation interrupted by a lock request never publishes its partial
// path (its last element was planned to end at speed for a blend that does
// not exist); the next preparation computes the whole path anew.
TEST_F(PathGenFrameworkTest, AnInterruptedComputationPublishesNothing)
{
    auto second = Cartesian(40);
    auto third = Cartesian(60);
    second->onPlan = [&] { m_Generator->m_LockRequested = true; };
    Queue(*m_Generator, {Cartesian(20), second, third}, m_Start);
    m_Generator->ComputePath();
    EXPECT_EQ(third->planned, 0);
    EXPECT_TRUE(m_Generator->m_Elements.empty()); // the targets are taken before any element is built
    EXPECT_FALSE(m_Generator->m_PathAvailable);
    EXPECT_FALSE(m_Generator->m_PathError);
    ExpectThrowText<std::runtime_error>(
        [&] {
            RobotState current;
            int idx;
            long advance;
            m_Generator->GetJointPosition(0, 4000, 4, current, -1, current.targetJointPos.data(), idx, advance);
        },
        "PGLinear: Tried to get position but path is not available");

    // Interrupted before the first command: no element, nothing to sample.
    m_Generator->m_LockRequested = true;
    Queue(*m_Generator, {Cartesian(20)}, m_Start);
    m_Generator->ComputePath();
    EXPECT_TRUE(m_Generator->m_Elements.empty());
    EXPECT_FALSE(m_Generator->m_PathAvailable);

    // The path thread clears the request and computes the whole queue.
    second->onPlan = nullptr;
    Queue(*m_Generator, {Cartesian(20), second, third}, m_Start);
    m_Generator->ComputePathStartThread();
    ASSERT_TRUE(WaitIdle(*m_Generator));
    EXPECT_EQ(FlagsOf(*m_Generator), kReady);
    EXPECT_EQ(m_Generator->m_Elements.size(), 5u);
}

// A new kinematic copy starts at the joints of the one it replaces; the
// first one is only stored.
TEST_F(PathGenFrameworkTest, SetKinematicsKeepsTheJoints)
{
    PathGenerator_02Linear generator(20, 10, 3);
    EXPECT_EQ(generator.GetNrRobotJoints(), 0);
    generator.SetKinematics(GantryAt({100, 200, 50}));
    std::array<float, 9> joints{};
    generator.m_Kinematic->GetJoints(joints);
    EXPECT_EQ(joints, (std::array<float, 9>{100, 200, 50}));
    EXPECT_EQ(generator.GetNrRobotJoints(), 3);
    EXPECT_EQ(generator.GetNrExternalJoints(), 0);

    generator.SetKinematics(GantryAt({1, 2, 3}));
    generator.m_Kinematic->GetJoints(joints);
    EXPECT_EQ(joints, (std::array<float, 9>{100, 200, 50}));
    RobotState pose;
    generator.m_Kinematic->GetPosition(pose);
    EXPECT_LT(Distance(pose.tcp.GetTranslation(), {-95, -50, 80}), 1e-3f);

    // The six-axis arm keeps the gantry's joints as far as it can take them.
    generator.SetKinematics(SixAxisArm());
    EXPECT_EQ(generator.GetNrRobotJoints(), 6);
    generator.m_Kinematic->GetJoints(joints);
    EXPECT_EQ(joints[0], 100.0f);
}

// Destroying or replacing a generator while it computes waits for the path
// thread (which used the freed generator before). The same under the
// sanitizers and with random timing: PathGenStressTest.
TEST_F(PathGenFrameworkTest, DestructionWaitsForThePathThread)
{
    for (bool replace : {false, true}) {
        SCOPED_TRACE(replace ? "replaced" : "destroyed");
        auto generator = MakeGenerator();
        Gate gate;
        auto held = Cartesian(20);
        held->onPlan = [&] { gate.Enter(); };
        auto later = Cartesian(40);
        Queue(*generator, {held, later}, m_Start);
        generator->ComputePathStartThread();
        ASSERT_TRUE(gate.WaitEntered());

        std::unique_ptr<PathGenerator_02Linear> replacement = replace ? MakeGenerator() : nullptr;
        std::atomic<bool> started{false};
        std::atomic<bool> done{false};
        std::thread destroyer([&] {
            started = true;
            generator = std::move(replacement);
            done = true;
        });
        while (!started)
            std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        EXPECT_FALSE(done) << "the generator went while its path thread was computing";
        gate.Release();
        destroyer.join();
        EXPECT_TRUE(done);
        EXPECT_EQ(replace, generator != nullptr);
        // Nothing of the old generator holds the commands any more.
        EXPECT_EQ(held.use_count(), 1);
        EXPECT_EQ(later.use_count(), 1);
    }
}

} // namespace
