// The path generator shared as in the running system: the control cycle
// queues, starts computations and samples while the robot master swaps the
// kinematic copy from its own thread; and generators destroyed or replaced
// while their path thread computes. Built with -DZORVAN_TSAN=ON this runs
// for seconds and shows races; in the normal suite it runs briefly and
// shows deadlocks and use of freed memory.

#include "PathGenTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <random>
#include <thread>
#include <vector>

namespace {

using namespace ZorvanTest;
using Clock = std::chrono::steady_clock;

#if defined(__SANITIZE_THREAD__)
constexpr std::chrono::milliseconds kRunTime{4000};
#else
constexpr std::chrono::milliseconds kRunTime{400};
#endif
// However slow the machine, at least this many rounds.
constexpr int kMinRounds = 3;

// Waits for a thread's end; a thread that does not end in time is a
// deadlock, and the process cannot end cleanly any more.
void JoinOrAbort(std::future<void>& done, const char* what)
{
    if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
        std::fprintf(stderr, "deadlock: %s did not finish\n", what);
        std::abort();
    }
    done.get();
}

std::vector<std::shared_ptr<MotionCommand>> Route(int round)
{
    const float y = static_cast<float>(round % 7) * 10.0f;
    return {Linear(60, y, 0, 200, 50), Linear(60, y + 40, -20, 200, 50), Linear(0, y + 40, 0, 200, 50)};
}

TEST(PathGenStress, TheCycleComputesAndSamplesWhileTheKinematicIsSwapped)
{
    auto generator = MakeGenerator(3, 20);
    const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> model = GantryAt();
    std::atomic<bool> stop{false};
    std::atomic<int> swaps{0};
    int paths = 0;
    int samples = 0;

    std::future<void> swapper = std::async(std::launch::async, [&] {
        while (!stop) {
            generator->SetKinematics(model->clone());
            EXPECT_EQ(generator->GetNrRobotJoints(), 3);
            ++swaps;
            std::this_thread::yield();
        }
    });
    std::future<void> cycle = std::async(std::launch::async, [&] {
        const Clock::time_point end = Clock::now() + kRunTime;
        RobotState current = PoseState(0, 0, 0);
        current.targetJointPos = {195, 250, 130};
        for (int round = 0; round < kMinRounds || Clock::now() < end; ++round) {
            Queue(*generator, Route(round), current);
            generator->ComputePathStartThread();
            // Poll as the interpreter does every tick, then sample the path
            // in 20 ms steps to its end.
            while (generator->m_Running)
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            ASSERT_FALSE(generator->m_PathError) << generator->GetErrorText();
            ASSERT_TRUE(generator->m_PathAvailable);
            long pathTimeUs = 0;
            int commandIdx = 0;
            long advanceUs = 0;
            int result = -1;
            while (result == -1) {
                result = generator->GetJointPosition(pathTimeUs, pathTimeUs + 20000, 4, current, -1,
                                                     current.targetJointPos.data(), commandIdx, advanceUs);
                pathTimeUs += advanceUs;
                ++samples;
            }
            EXPECT_EQ(result, 3);
            current = PoseState(0, 0, 0);
            current.targetJointPos = {195, 250, 130};
            ++paths;
        }
    });
    JoinOrAbort(cycle, "the control cycle");
    stop = true;
    JoinOrAbort(swapper, "the kinematic swaps");
    EXPECT_GE(paths, kMinRounds);
    EXPECT_GT(samples, 10 * paths);
    EXPECT_GT(swaps.load(), 0);
}

TEST(PathGenStress, GeneratorsGoWhileTheirPathThreadComputes)
{
    std::mt19937 random(23);
    std::uniform_int_distribution<int> delayUs(0, 3000);
    const Clock::time_point end = Clock::now() + kRunTime;
    int rounds = 0;
    int whileRunning = 0;
    const std::unique_ptr<Zorvan::Kinematic::RobotKinematic> model = GantryAt();
    std::unique_ptr<PathGenerator_02Linear> generator;
    for (; rounds < 10 * kMinRounds || Clock::now() < end; ++rounds) {
        const std::vector<std::shared_ptr<MotionCommand>> route = Route(rounds);
        generator = MakeGenerator(3, 20, 10, model->clone());
        Queue(*generator, route, PoseState(0, 0, 0));
        generator->ComputePathStartThread();
        std::this_thread::sleep_for(std::chrono::microseconds(delayUs(random)));
        whileRunning += generator->m_Running ? 1 : 0;
        if (rounds % 2 == 0)
            generator.reset();
        else
            generator = MakeGenerator(3, 20, 10, model->clone());
        // Nothing of the old generator holds the commands any more.
        for (const auto& command : route)
            EXPECT_EQ(command.use_count(), 1);
    }
    RecordProperty("destroyed_while_running", whileRunning);
}

} // namespace
