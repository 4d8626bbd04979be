#include "core/Timer.h"

#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <future>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace std::chrono_literals;
using testing::Contains;
using Zorvan::Timer;
using Zorvan::Logging::LogLevel;
using Precision = Zorvan::Timer::TimerPrecision;

namespace {

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Timer::Clock::now().time_since_epoch()).count();
}

// What a callback saw, recorded without allocating on the timer thread.
struct Recorder {
    static constexpr int Capacity = 400;
    std::array<int64_t, Capacity> startNs{};
    std::array<int64_t, Capacity> averageSeen{};
    std::atomic<int> count{0};

    void Record(const Timer& timer)
    {
        int n = count.load();
        if (n < Capacity) {
            startNs[n] = NowNs();
            averageSeen[n] = timer.cycleTimeAverage.load();
        }
        count.store(n + 1);
    }
    void WaitFor(int callbacks, std::chrono::milliseconds limit = 20s) const
    {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (count.load() < callbacks && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(1ms);
    }
};

// Whether this system grants SCHED_FIFO priority 1 to a new thread of ours.
bool RealTimePriorityAllowed()
{
    // The probe thread lives until its policy was set: the policy of a
    // thread that has already ended cannot be set, whatever is allowed.
    std::promise<void> probed;
    std::thread probe([done = probed.get_future()] { done.wait(); });
    sched_param fifo{};
    fifo.sched_priority = 1;
    const bool allowed = pthread_setschedparam(probe.native_handle(), SCHED_FIFO, &fifo) == 0;
    probed.set_value();
    probe.join();
    return allowed;
}

// Takes real-time scheduling away from the calling thread for its lifetime:
// no CAP_SYS_NICE in the effective set, real-time priority limit 0.
class RealTimeRefused {
public:
    RealTimeRefused()
    {
        getrlimit(RLIMIT_RTPRIO, &m_Limit);
        rlimit none = m_Limit;
        none.rlim_cur = 0;
        setrlimit(RLIMIT_RTPRIO, &none);
        if (syscall(SYS_capget, &m_Header, m_Caps) == 0) {
            __user_cap_data_struct lowered[2] = {m_Caps[0], m_Caps[1]};
            lowered[CAP_SYS_NICE / 32].effective &= ~(1u << (CAP_SYS_NICE % 32));
            m_Lowered = syscall(SYS_capset, &m_Header, lowered) == 0;
        }
    }
    ~RealTimeRefused()
    {
        if (m_Lowered)
            syscall(SYS_capset, &m_Header, m_Caps);
        setrlimit(RLIMIT_RTPRIO, &m_Limit);
    }

private:
    rlimit m_Limit{};
    __user_cap_header_struct m_Header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_Caps[2]{};
    bool m_Lowered = false;
};

// Feeds the statistics 50 intervals of the given lengths (ms).
void FeedWindow(Timer& timer, Timer::Clock::time_point& now, const std::vector<double>& intervalsMs)
{
    for (double ms : intervalsMs) {
        now += std::chrono::nanoseconds(static_cast<int64_t>(ms * 1e6));
        timer.CalculateCycleStatistics(now);
    }
}

} // namespace

TEST(Timer, PrecisionNames)
{
    const std::pair<int, const char*> rows[] = {{0, "Default"},  {1, "Simulation"},       {2, "Normal"},
                                                {3, "BusyWait"}, {4, "BusyWaitTimeSlot"}, {7, "unknown"},
                                                {-1, "unknown"}};
    for (const auto& [value, name] : rows)
        EXPECT_EQ(Timer::TimerPrecisionToString(static_cast<Precision>(value)), name) << value;
}

TEST(Timer, RefusesPeriodsBelowOneMicrosecond)
{
    auto timer = Timer::Create([] {});
    EXPECT_EQ(timer->GetPeriod(), 200ms);
    EXPECT_EQ(timer->precision.load(), Precision::Normal);
    for (std::chrono::nanoseconds period : std::initializer_list<std::chrono::nanoseconds>{0ns, -1ns, -10ms, 999ns}) {
        EXPECT_THROW(timer->SetPeriod(period), std::invalid_argument) << period.count();
        EXPECT_EQ(timer->GetPeriod(), 200ms);
    }
    timer->SetPeriod(1us);
    EXPECT_EQ(timer->GetPeriod(), 1us);
    timer->SetPeriod(4ms);
    EXPECT_EQ(timer->GetPeriod(), 4ms);
    EXPECT_THROW(Timer::Create(nullptr), std::invalid_argument);
}

TEST(Timer, NextDeadline)
{
    struct Row {
        Precision precision;
        int64_t start, previous, period, deadline;
    };
    const Row rows[] = {
        // The next multiple of the period in microseconds, keeping the nanoseconds below.
        {Precision::BusyWaitTimeSlot, 12'345'678'901, 0, 10'000'000, 12'350'000'901},
        {Precision::BusyWaitTimeSlot, 12'340'000'000, 0, 10'000'000, 12'350'000'000},
        {Precision::BusyWaitTimeSlot, 12'349'999'999, 0, 10'000'000, 12'350'000'999},
        {Precision::BusyWaitTimeSlot, 5'000'500, 0, 1'500, 5'002'000},
        {Precision::Normal, 12'345'678'901, 12'340'000'000, 10'000'000, 12'350'000'000},
        {Precision::Simulation, 7, 3, 10, 13},
        {Precision::BusyWait, 100, 50, 10, 60},
        {static_cast<Precision>(7), 100, 95, 10, 105},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Timer::NextDeadline(row.precision, row.start, row.previous, row.period), row.deadline)
            << row.start << " " << row.period;
}

TEST(Timer, StatisticsPublishEvery50Intervals)
{
    auto timer = Timer::Create([] {});
    Timer::Clock::time_point now{1000s};
    timer->CalculateCycleStatistics(now); // opens the first window
    FeedWindow(*timer, now, std::vector<double>(49, 10.0));
    EXPECT_EQ(timer->cycleTimeAverage.load(), 0);
    EXPECT_EQ(timer->frequency.load(), 0.0f);

    FeedWindow(*timer, now, {10.0});
    EXPECT_EQ(timer->cycleTimeAverage.load(), 10'000'000);
    EXPECT_EQ(timer->cycleTimeMin.load(), 10'000'000);
    EXPECT_EQ(timer->cycleTimeMax.load(), 10'000'000);
    EXPECT_FLOAT_EQ(timer->frequency.load(), 100.0f);

    // Longest and shortest of the window; the mean covers all 50 intervals.
    std::vector<double> mixed(48, 10.0);
    mixed.insert(mixed.begin() + 10, 15.0);
    mixed.push_back(5.0);
    FeedWindow(*timer, now, mixed);
    EXPECT_EQ(timer->cycleTimeAverage.load(), 10'000'000);
    EXPECT_EQ(timer->cycleTimeMax.load(), 15'000'000);
    EXPECT_EQ(timer->cycleTimeMin.load(), 5'000'000);

    // One cycle that overran by half a period lengthens the mean.
    std::vector<double> overrun(49, 10.0);
    overrun.push_back(25.0);
    FeedWindow(*timer, now, overrun);
    EXPECT_EQ(timer->cycleTimeAverage.load(), 10'300'000);
    EXPECT_EQ(timer->cycleTimeMax.load(), 25'000'000);
    EXPECT_FLOAT_EQ(timer->frequency.load(), static_cast<float>(1e6 / 10300.0));

    // An unfinished window publishes nothing; the last values stay.
    FeedWindow(*timer, now, std::vector<double>(49, 1.0));
    EXPECT_EQ(timer->cycleTimeAverage.load(), 10'300'000);
}

TEST(Timer, NormalModeStatisticsFollowTheRealCycle)
{
    Recorder recorder;
    std::shared_ptr<Timer> timer;
    timer = Timer::Create([&] { recorder.Record(*timer); });
    timer->SetPeriod(10ms);
    timer->Start();
    // Up to five windows: the mean must come within 5 % of the period in one
    // of them (the machine running the tests may be busy for a while).
    constexpr int kWindows = 5;
    bool withinFivePercent = false;
    for (int window = 1; window <= kWindows && !withinFivePercent; ++window) {
        const int published = window * 50 + 1;
        recorder.WaitFor(published + 1);
        const int64_t average = recorder.averageSeen[published];
        withinFivePercent = average >= 9'500'000 && average <= 10'500'000;
    }
    timer->Stop();

    ASSERT_GE(recorder.count.load(), 52);
    // Nothing before the 51st callback, a window right after it.
    EXPECT_EQ(recorder.averageSeen[50], 0);
    const int64_t firstAverage = recorder.averageSeen[51];
    EXPECT_GT(firstAverage, 0);
    // The published mean is the mean of what really happened (the statistics
    // are taken right after each callback), and cycles never come early.
    const int64_t measured = (recorder.startNs[50] - recorder.startNs[0]) / 50;
    EXPECT_NEAR(static_cast<double>(firstAverage), static_cast<double>(measured), 0.05 * measured);
    EXPECT_GE(firstAverage, 9'900'000);
    EXPECT_GE(timer->cycleTimeMin.load(), 9'000'000);
    EXPECT_GE(timer->cycleTimeMax.load(), timer->cycleTimeAverage.load());
    EXPECT_GT(timer->frequency.load(), 0.0f);
    EXPECT_TRUE(withinFivePercent) << "last mean " << timer->cycleTimeAverage.load() << " ns";
}

TEST(Timer, TimeSlotModeKeepsToThePeriodGrid)
{
    constexpr int64_t kPeriodUs = 10'000;
    constexpr int kOverrun = 5;
    Recorder recorder;
    std::shared_ptr<Timer> timer;
    timer = Timer::Create([&] {
        recorder.Record(*timer);
        if (recorder.count.load() == kOverrun + 1)
            std::this_thread::sleep_for(15ms);
    });
    timer->SetPeriod(10ms);
    timer->precision = Precision::BusyWaitTimeSlot;
    timer->Start();
    recorder.WaitFor(30);
    timer->Stop();

    const int count = std::min(recorder.count.load(), Recorder::Capacity);
    ASSERT_GE(count, 30);
    std::vector<int64_t> offsetsUs;
    for (int i = 0; i < count; ++i) {
        const int64_t us = recorder.startNs[i] / 1000;
        offsetsUs.push_back(us % kPeriodUs);
        if (i > 0) {
            EXPECT_GT(us / kPeriodUs, recorder.startNs[i - 1] / 1000 / kPeriodUs) << "two callbacks in one slot";
        }
    }
    // The callback that overran into the next slot is followed in the slot after.
    EXPECT_GE(recorder.startNs[kOverrun + 1] / 1000 / kPeriodUs, recorder.startNs[kOverrun] / 1000 / kPeriodUs + 2);
    // Starts lie just after the slot boundary (loosely: the test machine may be busy).
    std::sort(offsetsUs.begin(), offsetsUs.end());
    EXPECT_LT(offsetsUs[offsetsUs.size() / 2], 1000) << "median offset into the slot";
}

TEST(Timer, NormalModeDoesNotCatchUpAfterAnOverrun)
{
    Recorder recorder;
    std::shared_ptr<Timer> timer;
    std::array<int64_t, 8> endNs{};
    timer = Timer::Create([&] {
        const int n = recorder.count.load();
        recorder.Record(*timer);
        if (n == 2)
            std::this_thread::sleep_for(30ms); // 1.5 periods
        if (n < 8)
            endNs[n] = NowNs();
    });
    timer->SetPeriod(20ms);
    timer->Start();
    recorder.WaitFor(6);
    timer->Stop();
    ASSERT_GE(recorder.count.load(), 6);
    // Right after the long callback comes the next one, then the period again.
    EXPECT_LT(recorder.startNs[3] - endNs[2], 10'000'000);
    EXPECT_GE(recorder.startNs[4] - recorder.startNs[3], 19'000'000);
}

TEST(Timer, StopReturnsAfterTheRunningCallback)
{
    std::atomic<int> started{0}, finished{0};
    auto timer = Timer::Create([&] {
        ++started;
        std::this_thread::sleep_for(100ms);
        ++finished;
    });
    timer->SetPeriod(1ms);
    timer->Start();
    while (started.load() == 0)
        std::this_thread::sleep_for(1ms);
    timer->Stop();
    EXPECT_EQ(finished.load(), started.load());
    const int after = started.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(started.load(), after);

    // An idle timer starts again.
    timer->Start();
    while (started.load() == after)
        std::this_thread::sleep_for(1ms);
    timer->Stop();
    EXPECT_EQ(finished.load(), started.load());
}

TEST(Timer, StopDuringASimulationSleepEndsAfterOneMoreCallback)
{
    std::atomic<int> calls{0};
    auto timer = Timer::Create([&] { ++calls; });
    timer->SetPeriod(150ms);
    timer->precision = Precision::Simulation;
    timer->Start();
    while (calls.load() == 0)
        std::this_thread::sleep_for(1ms);
    const auto stopAt = std::chrono::steady_clock::now();
    timer->Stop();
    EXPECT_EQ(calls.load(), 2);
    EXPECT_GE(std::chrono::steady_clock::now() - stopAt, 100ms);
}

namespace {

// Runs a default timer for two callbacks; returns the relayed log and the
// scheduling the second callback ran with.
struct PriorityRun {
    std::vector<ZorvanTest::RelayedEntry> entries;
    int policy = -1;
    int priority = -1;
    std::chrono::nanoseconds untilSecondCallback{};
};

PriorityRun RunDefaultTimer()
{
    PriorityRun run;
    std::atomic<int> calls{0};
    auto timer = Timer::Create([&] {
        // The priority is set right after the thread starts; look once it surely has been.
        if (calls.load() == 1) {
            sched_param parameters{};
            pthread_getschedparam(pthread_self(), &run.policy, &parameters);
            run.priority = parameters.sched_priority;
        }
        ++calls;
    });
    ZorvanTest::DrainRelay();
    const auto start = std::chrono::steady_clock::now();
    timer->Start();
    while (calls.load() < 2)
        std::this_thread::sleep_for(1ms);
    run.untilSecondCallback = std::chrono::steady_clock::now() - start;
    timer->Stop();
    run.entries = ZorvanTest::DrainRelay();
    return run;
}

} // namespace

TEST(Timer, DefaultTimerLogsItsModeAndThePriorityOutcome)
{
    const bool allowed = RealTimePriorityAllowed();
    PriorityRun run = RunDefaultTimer();

    // Two callbacks at the default 200 ms, the first one period after Start.
    EXPECT_GE(run.untilSecondCallback, 390ms);
    EXPECT_THAT(ZorvanTest::TextsOf(run.entries, LogLevel::INFO),
                Contains("Starting timer with precision mode \"Normal\""));
    EXPECT_THAT(ZorvanTest::TextsOf(run.entries, LogLevel::DEBUG), Contains("Stopping the timing loop..."));
    if (allowed) {
        EXPECT_THAT(ZorvanTest::TextsOf(run.entries, LogLevel::INFO), Contains("Real time priority set"));
        EXPECT_EQ(run.policy, SCHED_FIFO);
        EXPECT_EQ(run.priority, 1);
    } else {
        EXPECT_THAT(ZorvanTest::TextsOf(run.entries, LogLevel::WARN), Contains("Could not set real time priority"));
        EXPECT_EQ(run.policy, SCHED_OTHER);
    }
}

TEST(Timer, RefusedRealTimePriorityIsAWarningAndTheTimerRuns)
{
    RealTimeRefused refused;
    if (RealTimePriorityAllowed())
        GTEST_SKIP() << "real-time scheduling cannot be taken away here";
    PriorityRun run = RunDefaultTimer();
    EXPECT_THAT(ZorvanTest::TextsOf(run.entries, LogLevel::WARN), Contains("Could not set real time priority"));
    EXPECT_THAT(ZorvanTest::TextsOf(run.entries, LogLevel::INFO), testing::Not(Contains("Real time priority set")));
    EXPECT_EQ(run.policy, SCHED_OTHER);
}

TEST(Timer, BusyWaits)
{
    const auto t0 = std::chrono::steady_clock::now();
    Zorvan::waitMicrosBusy(0);
    const auto t1 = std::chrono::steady_clock::now();
    Zorvan::waitMicrosBusy(500);
    const auto t2 = std::chrono::steady_clock::now();
    Zorvan::waitMillisBusy(2);
    const auto t3 = std::chrono::steady_clock::now();
    EXPECT_LT(t1 - t0, 5ms);
    EXPECT_GE(t2 - t1, 500us);
    EXPECT_GE(t3 - t2, 2ms);
}
