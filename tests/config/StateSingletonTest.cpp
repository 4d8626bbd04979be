#include "config/StateSingleton.h"

#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Zorvan::operationMode;
using Zorvan::StateSingleton;
using Zorvan::SystemVar;
using namespace std::chrono_literals;

namespace {

// Collects what the state object relays to the CRI clients.
class Recorder {
public:
    void Install(StateSingleton& state)
    {
        state.m_ServerMessageCallback = [this](const std::string& text) {
            std::lock_guard lock(m_Mutex);
            m_Texts.push_back(text);
        };
    }
    std::vector<std::string> Texts() const
    {
        std::lock_guard lock(m_Mutex);
        return m_Texts;
    }

private:
    mutable std::mutex m_Mutex;
    std::vector<std::string> m_Texts;
};

// The state object on the tests' fake clock, which the test moves by hand.
class ManualClock : public ZorvanTest::FakeClock {
public:
    explicit ManualClock(StateSingleton& state, std::chrono::nanoseconds start = 1000s) : FakeClock(TimePoint(start))
    {
        state.SetClock(Function());
    }
    void Set(std::chrono::nanoseconds sinceEpoch) { FakeClock::Set(TimePoint(sinceEpoch)); }
};

// Each test runs in a process of its own, but leave the global object as
// found for tests that share one.
class StateSingletonTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        State().m_ServerMessageCallback = nullptr;
        State().SetClock(nullptr);
        State().m_OperationMode.store(operationMode::Normal);
    }
    static StateSingleton& State() { return StateSingleton::Instance(); }
};

} // namespace

TEST_F(StateSingletonTest, ElevenTextsKeepTheNewestTen)
{
    ManualClock clock(State());
    for (int i = 1; i <= 11; ++i)
        StateSingleton::DisplayAndServerSetMessage(std::to_string(i));
    // Drain: each fetch 501 ms after the previous removes the front.
    std::vector<std::string> seen;
    std::string text;
    ASSERT_TRUE(State().DisplayGetMessage(&text)); // first fetch starts the timer
    for (int i = 0; i < 20 && State().DisplayGetMessage(&text); ++i) {
        seen.push_back(text);
        clock.Advance(501ms);
    }
    std::vector<std::string> expected;
    for (int i = 2; i <= 11; ++i)
        expected.push_back(std::to_string(i));
    // Right after the first fetch the front has not aged: it is fetched once
    // more without removal, then every fetch removes one.
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), "2");
    seen.erase(seen.begin());
    EXPECT_EQ(seen, expected);
}

TEST_F(StateSingletonTest, FrontAdvancesEvery501Ms)
{
    ManualClock clock(State());
    for (const char* t : {"one", "two", "three"})
        StateSingleton::DisplayAndServerSetMessage(t);
    std::string text = "untouched";

    // Fetches 100 ms apart from start-up: "one" until 501 ms have passed
    // since the first fetch; the removing fetch still returns it.
    for (int i = 0; i <= 5; ++i) {
        ASSERT_TRUE(State().DisplayGetMessage(&text));
        EXPECT_EQ(text, "one") << i;
        clock.Advance(100ms);
    }
    clock.Set(1000s + 500ms + 999999ns); // exactly 500.999999 ms: not yet
    ASSERT_TRUE(State().DisplayGetMessage(&text));
    EXPECT_EQ(text, "one");
    clock.Set(1000s + 501ms);
    ASSERT_TRUE(State().DisplayGetMessage(&text));
    EXPECT_EQ(text, "one"); // removed by this fetch
    ASSERT_TRUE(State().DisplayGetMessage(&text));
    EXPECT_EQ(text, "two");
    clock.Set(1000s + 1002ms); // 501 ms after the previous removal
    ASSERT_TRUE(State().DisplayGetMessage(&text));
    EXPECT_EQ(text, "two");
    ASSERT_TRUE(State().DisplayGetMessage(&text));
    EXPECT_EQ(text, "three");
    clock.Set(1000s + 1503ms);
    ASSERT_TRUE(State().DisplayGetMessage(&text));
    EXPECT_EQ(text, "three");

    text = "untouched";
    EXPECT_FALSE(State().DisplayGetMessage(&text));
    EXPECT_EQ(text, "untouched");

    // After a long empty spell a new text is returned once and removed by
    // that same fetch.
    clock.Advance(10s);
    StateSingleton::DisplayAndServerSetMessage("late");
    ASSERT_TRUE(State().DisplayGetMessage(&text));
    EXPECT_EQ(text, "late");
    EXPECT_FALSE(State().DisplayGetMessage(&text));
}

TEST_F(StateSingletonTest, HookRelaysMessagesAndSeriousFailures)
{
    // Without a hook nothing is relayed and nothing fails.
    StateSingleton::ServerSetMessage("dropped");
    StateSingleton::SetSeriousFailReason("4 project file not found");
    EXPECT_EQ(State().GetSeriousFailReason(), "4 project file not found");
    EXPECT_EQ(State().m_OperationMode.load(), operationMode::Normal);

    Recorder recorder;
    recorder.Install(State());
    StateSingleton::ServerSetMessage("server only");
    StateSingleton::DisplayAndServerSetMessage("both");
    StateSingleton::SetOpModeSeriousFail("51 Robot Ini not found");
    EXPECT_EQ(State().m_OperationMode.load(), operationMode::SeriousFail);
    EXPECT_EQ(State().GetSeriousFailReason(), "51 Robot Ini not found");

    // An empty reason clears the text, relays nothing and keeps the mode.
    StateSingleton::SetSeriousFailReason("");
    EXPECT_EQ(State().GetSeriousFailReason(), "");
    EXPECT_EQ(State().m_OperationMode.load(), operationMode::SeriousFail);

    EXPECT_EQ(recorder.Texts(),
              (std::vector<std::string>{"server only", "both", "Serious Failure 51 Robot Ini not found"}));
    std::string text;
    ASSERT_TRUE(State().DisplayGetMessage(&text));
    EXPECT_EQ(text, "both"); // only the display variant queues
}

TEST_F(StateSingletonTest, StatisticsCarryMinutes)
{
    StateSingleton state;
    state.IncreaseSystemVariables(SystemVar::UpTimeComplete, 130000);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeComplete), 1);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeLast), 1);
    state.IncreaseSystemVariables(SystemVar::UpTimeComplete, 0); // 70 000 ms left: one more minute
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeComplete), 2);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeLast), 2);
    state.IncreaseSystemVariables(SystemVar::UpTimeComplete, 0); // 10 000 ms left: none
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeComplete), 2);

    state.IncreaseSystemVariables(SystemVar::UpTimeEnabled, 59999);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeEnabled), 0);
    state.IncreaseSystemVariables(SystemVar::UpTimeEnabled, 1);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeEnabled), 1);
    state.IncreaseSystemVariables(SystemVar::UpTimeMotion, 60000);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeMotion), 1);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeComplete), 2); // untouched by the others

    state.IncreaseSystemVariables(SystemVar::ProgramStarts, 2);
    EXPECT_EQ(state.GetSystemVar(SystemVar::ProgramStarts), 2);
    EXPECT_EQ(state.GetSystemVar(SystemVar::ProgramStartsLast), 2);

    state.IncreaseSystemVariables(SystemVar::JointDirChangesJ1, 5); // counts one event
    EXPECT_EQ(state.GetSystemVar(SystemVar::JointDirChangesJ1), 1);
    state.IncreaseSystemVariables(SystemVar::PlatformDist, 3);
    EXPECT_EQ(state.GetSystemVar(SystemVar::PlatformDist), 1);

    // Indices without a counter: ignored, and read as -1.
    for (int index : {1, 5, 6, 9, 20, -1})
        state.IncreaseSystemVariables(static_cast<SystemVar>(index), 100000);
    EXPECT_EQ(state.GetSystemVar(SystemVar::UpTimeLast), 2);
    EXPECT_EQ(state.GetSystemVar(SystemVar::ProgramStartsLast), 2);
    for (int index : {6, 7, 9, 20, -1})
        EXPECT_EQ(state.GetSystemVar(static_cast<SystemVar>(index)), -1) << index;
}

TEST_F(StateSingletonTest, HourString)
{
    EXPECT_EQ(Zorvan::GetHourString(1500), "  1 days   01 h   00 min");
    EXPECT_EQ(Zorvan::GetHourString(59), "  0 days   00 h   59 min");
    EXPECT_EQ(Zorvan::GetHourString(3 * 1440 + 5 * 60 + 7), "  3 days   05 h   07 min");
}

TEST_F(StateSingletonTest, PartsRequestWritesOnlyOnChange)
{
    StateSingleton state;
    state.SetPartsGood(0);
    state.SetPartsBad(0);
    EXPECT_FALSE(state.IsWriteQueued());
    state.SetPartsGood(3);
    EXPECT_TRUE(state.IsWriteQueued());
    EXPECT_EQ(state.GetPartsGood(), 3);

    StateSingleton other;
    other.SetPartsBad(1.5);
    EXPECT_TRUE(other.IsWriteQueued());
    EXPECT_EQ(other.GetPartsBad(), 1.5);

    StateSingleton queued;
    EXPECT_FALSE(queued.IsWriteQueued());
    queued.QueueWriteVariables();
    EXPECT_TRUE(queued.IsWriteQueued());
}

TEST_F(StateSingletonTest, WriteTimerCountsFromClockEpoch)
{
    StateSingleton state;
    ManualClock clock(state, 59s);
    EXPECT_FALSE(state.IsWriteTimerExceeded());
    clock.Set(60s);
    EXPECT_TRUE(state.IsWriteTimerExceeded());
}

TEST_F(StateSingletonTest, NonTemporaryNames)
{
    struct Row {
        const char* stored;
        const char* shown;
    };
    const Row rows[] = {
        {"MyRobots/tmp123/Pavik5.xml", "Pavik5.xml"},
        {"MyRobots\\tmp123\\Pavik5.xml", "Pavik5.xml"},
        {"MyRobots/tmp/sub/Pavik5.xml", "sub/Pavik5.xml"},
        {"Robots/tmp123/Pavik5.xml", "Robots/tmp123/Pavik5.xml"},
        {"MyRobots", "MyRobots"},
        {"", ""},
    };
    for (const Row& row : rows) {
        State().m_RobotType = row.stored;
        State().SetRobotGripper(row.stored);
        EXPECT_EQ(StateSingleton::GetRobotTypeNonTemporary(), row.shown) << row.stored;
        EXPECT_EQ(StateSingleton::GetRobotGripperNonTemporary(), row.shown) << row.stored;
        EXPECT_EQ(StateSingleton::GetRobotGripper(), row.stored);
    }
}

TEST_F(StateSingletonTest, Defaults)
{
    StateSingleton state;
    EXPECT_EQ(state.m_VariableStorageFileName, "variableStorage.xml");
    EXPECT_EQ(state.m_OperationMode.load(), operationMode::Normal);
    EXPECT_EQ(state.m_ManualMaxVelMMPerSec, 250.0f);
    EXPECT_EQ(state.m_DInEnableMotionInManualMode, -1);
    EXPECT_EQ(state.m_DInOpModeAuto, -1);
    EXPECT_FALSE(state.m_PathOptimize);
    EXPECT_EQ(state.GetSeriousFailReason(), "");
    EXPECT_EQ(&StateSingleton::Instance(), &StateSingleton::Instance());
}

// A tick-like thread counts statistics while front ends queue, fetch and
// relay messages and interpreters count program starts. Run it under
// ThreadSanitizer (ZORVAN_TSAN) to check the locking; here the counts must
// come out exact.
TEST_F(StateSingletonTest, ConcurrentTickAndMessages)
{
    Recorder recorder;
    recorder.Install(State());
    constexpr int kMinTicks = 20000;
    constexpr int kTickMs = 1000;
    constexpr int kStarters = 2;
    constexpr int kStartsEach = 5000;
    constexpr int kFrontEnds = 4;
    std::atomic<bool> ticking{true};
    std::atomic<int> frontEndsRunning{kFrontEnds};
    int ticks = 0;

    // The tick runs until every front end has finished, so they overlap.
    std::thread tick([&] {
        while (ticks < kMinTicks || frontEndsRunning.load() > 0) {
            State().IncreaseSystemVariables(SystemVar::UpTimeComplete, kTickMs);
            State().IncreaseSystemVariables(SystemVar::UpTimeEnabled, kTickMs);
            State().IncreaseSystemVariables(SystemVar::JointDirChangesJ3, 1);
            ++ticks;
        }
        ticking.store(false);
    });
    std::vector<std::thread> others;
    for (int s = 0; s < kStarters; ++s)
        others.emplace_back([&] {
            for (int i = 0; i < kStartsEach; ++i) {
                State().IncreaseSystemVariables(SystemVar::ProgramStarts, 1);
                // A second writer of the up-time: no minute may be lost or doubled.
                State().IncreaseSystemVariables(SystemVar::UpTimeComplete, kTickMs);
            }
            frontEndsRunning.fetch_sub(1);
        });
    constexpr int kMessages = 2000;
    constexpr int kStatusTexts = 200;
    others.emplace_back([&] {
        for (int i = 0; i < kMessages; ++i)
            StateSingleton::DisplayAndServerSetMessage("msg " + std::to_string(i));
        frontEndsRunning.fetch_sub(1);
    });
    others.emplace_back([&] {
        std::string text;
        while (ticking.load()) {
            State().DisplayGetMessage(&text);
            State().GetSystemVar(SystemVar::UpTimeComplete);
            State().GetSeriousFailReason();
        }
    });
    others.emplace_back([&] {
        for (int i = 0; i < kStatusTexts; ++i) {
            StateSingleton::ServerSetMessage("status");
            State().SetPartsGood(i);
        }
        frontEndsRunning.fetch_sub(1);
    });
    tick.join();
    for (std::thread& t : others)
        t.join();

    const int totalMinutes =
        static_cast<int>((static_cast<long long>(ticks) + kStarters * kStartsEach) * kTickMs / 60000);
    EXPECT_EQ(State().GetSystemVar(SystemVar::UpTimeComplete), totalMinutes);
    EXPECT_EQ(State().GetSystemVar(SystemVar::UpTimeLast), totalMinutes);
    EXPECT_EQ(State().GetSystemVar(SystemVar::UpTimeEnabled),
              static_cast<int>(static_cast<long long>(ticks) * kTickMs / 60000));
    EXPECT_EQ(State().GetSystemVar(SystemVar::JointDirChangesJ3), ticks);
    EXPECT_EQ(State().GetSystemVar(SystemVar::ProgramStarts), kStarters * kStartsEach);
    EXPECT_EQ(State().GetSystemVar(SystemVar::ProgramStartsLast), kStarters * kStartsEach);
    EXPECT_EQ(recorder.Texts().size(), static_cast<std::size_t>(kMessages + kStatusTexts));
}
