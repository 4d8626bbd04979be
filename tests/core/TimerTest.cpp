#include "core/Timer.h"

#include "support/LogCapture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <linux/capability.h>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>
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
        int64_t now, previous, period, deadline;
    };
    const Row rows[] = {
        // The next multiple of the period in microseconds, keeping the nanoseconds below.
        {Precision::BusyWaitTimeSlot, 12'345'678'901, 0, 10'000'000, 12'350'000'901},
        {Precision::BusyWaitTimeSlot, 12'340'000'000, 0, 10'000'000, 12'350'000'000},
        {Precision::BusyWaitTimeSlot, 12'349'999'999, 0, 10'000'000, 12'350'000'999},
        {Precision::BusyWaitTimeSlot, 5'000'500, 0, 1'500, 5'002'000},
        {Precision::Normal, 12'345'678'901, 12'340'000'000, 10'000'000, 12'350'000'000},
        {Precision::Simulation, 7, 3, 10, 13},
        {static_cast<Precision>(7), 100, 95, 10, 105},
        // On the grid of the previous deadline, never from now: a late
        // wake-up does not move the next deadline.
        {Precision::Normal, 59, 50, 10, 60},
        {Precision::Normal, 60, 50, 10, 60},
        // Overruns skip the grid points already passed.
        {Precision::BusyWait, 100, 50, 10, 110},
        {Precision::Normal, 61, 50, 10, 70},
        {Precision::Simulation, 12'355'000'000, 12'340'000'000, 10'000'000, 12'360'000'000},
    };
    for (const Row& row : rows)
        EXPECT_EQ(Timer::NextDeadline(row.precision, row.now, row.previous, row.period), row.deadline)
            << row.now << " " << row.previous << " " << row.period;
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
    // The interval after a late wake-up is shorter (the next start is on the
    // grid again), so the shortest one only has to be there.
    EXPECT_GT(timer->cycleTimeMin.load(), 0);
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

namespace {

// A timer on a fake clock that moves 1 us at every reading (so spins end)
// and a fake absolute sleep that wakes lateNs(n) after its target; every
// callback's clock reading and every sleep target are recorded.
struct FakeTimeRun {
    static constexpr int64_t kPeriodNs = 4'000'000;
    static constexpr int Capacity = 400;

    explicit FakeTimeRun(
        Precision precision, std::function<int64_t(int)> lateNs = [](int) { return 0; },
        std::function<void(int)> duringCallback = {})
        : late(std::move(lateNs)), during(std::move(duringCallback))
    {
        timer = Timer::Create([this] {
            const int n = calls.load();
            if (n < Capacity)
                callNs[n] = Read();
            if (during)
                during(n);
            calls.store(n + 1);
        });
        timer->SetPeriod(std::chrono::nanoseconds(kPeriodNs));
        timer->precision = precision;
        timer->SetClock([this] { return Zorvan::SteadyTime(std::chrono::nanoseconds(Read())); },
                        [this](Zorvan::SteadyTime target) {
                            const int64_t targetNs = target.time_since_epoch().count();
                            const int n = sleeps++;
                            if (n < Capacity)
                                sleepTargetNs[n] = targetNs;
                            nowNs.store(std::max(nowNs.load(), targetNs + late(n)));
                        });
    }
    void Run(int callbacks)
    {
        timer->Start();
        while (calls.load() < callbacks)
            std::this_thread::sleep_for(1ms);
        timer->Stop();
    }
    int64_t Read() { return nowNs.fetch_add(1000) + 1000; }

    std::function<int64_t(int)> late;
    std::function<void(int)> during;
    std::atomic<int64_t> nowNs{1'000'000'000'000};
    std::atomic<int> calls{0};
    int sleeps = 0; // timer thread only
    std::array<int64_t, Capacity> callNs{};
    std::array<int64_t, Capacity> sleepTargetNs{};
    std::shared_ptr<Timer> timer;
};

} // namespace

// Wake-ups late by up to 90 % of the period never move later deadlines:
// the sleeps aim at one grid, and every callback starts within its own
// period of that grid.
TEST(Timer, LateWakeUpsNeverShiftLaterDeadlines)
{
    for (Precision precision : {Precision::Simulation, Precision::Normal, Precision::Default}) {
        SCOPED_TRACE(std::string(Timer::TimerPrecisionToString(precision)));
        constexpr int64_t period = FakeTimeRun::kPeriodNs;
        FakeTimeRun run(precision, [](int n) { return (n % 10 * 7 % 10) * period / 11; });
        run.Run(100);
        const int64_t spin = precision == Precision::Simulation ? 0 : Timer::DefaultSpinAheadNs;
        const int64_t first = run.sleepTargetNs[0] + spin;
        for (int k = 0; k < 99; ++k) {
            ASSERT_EQ(run.sleepTargetNs[k], first - spin + k * period) << "sleep " << k;
            EXPECT_GE(run.callNs[k], first + k * period) << "callback " << k;
            EXPECT_LT(run.callNs[k], first + (k + 1) * period) << "callback " << k;
        }
        EXPECT_EQ(run.timer->overruns.load(), 0);
    }
}

// Normal mode sleeps until the spin-ahead before the deadline and spins
// only the rest; without a spin-ahead it sleeps to the deadline itself.
TEST(Timer, NormalModeSleepsUntilShortlyBeforeTheDeadline)
{
    FakeTimeRun run(Precision::Normal);
    run.timer->spinAheadNs = 250'000;
    run.Run(3);
    EXPECT_EQ(run.sleepTargetNs[1] - run.sleepTargetNs[0], FakeTimeRun::kPeriodNs);
    EXPECT_GE(run.callNs[1], run.sleepTargetNs[1] + 250'000);
    EXPECT_LT(run.callNs[1], run.sleepTargetNs[1] + 260'000);

    FakeTimeRun noSpin(Precision::Normal);
    noSpin.timer->spinAheadNs = 0;
    noSpin.Run(3);
    EXPECT_GE(noSpin.callNs[1], noSpin.sleepTargetNs[1]);
    EXPECT_LT(noSpin.callNs[1], noSpin.sleepTargetNs[1] + 10'000);
}

// A callback that runs 2.5 periods skips the two grid points it passed:
// the next one starts on the grid, nothing is made up, and the overrun is
// counted. Overruns are logged at once, then at most once per second.
TEST(Timer, AnOverrunSkipsWholePeriodsAndIsLoggedOncePerSecond)
{
    constexpr int64_t period = FakeTimeRun::kPeriodNs;
    FakeTimeRun* self = nullptr;
    FakeTimeRun run(
        Precision::Simulation, [](int) { return 0; },
        [&self](int n) {
            if (n == 3 || n == 10 || n == 20)
                self->nowNs += period * 5 / 2;
        });
    self = &run;
    ZorvanTest::DrainRelay();
    run.Run(300); // 1.2 s of cycles
    // Only the overrun reports (without real-time rights the start warns too).
    std::vector<std::string> warnings;
    for (const std::string& text : ZorvanTest::TextsOf(ZorvanTest::DrainRelay(), LogLevel::WARN))
        if (text.rfind("Timer: ", 0) == 0)
            warnings.push_back(text);

    const int64_t first = run.callNs[0];
    // Callbacks 0..3 on grid points 0..3, callback 4 on grid point 6.
    EXPECT_LT(run.callNs[3] - first, 4 * period);
    EXPECT_GE(run.callNs[4] - first, 6 * period);
    EXPECT_LT(run.callNs[4] - first, 7 * period);
    EXPECT_EQ(run.timer->overruns.load(), 3);
    EXPECT_EQ(run.timer->skippedPeriods.load(), 6);
    EXPECT_THAT(warnings,
                testing::ElementsAre("Timer: 1 cycles overran the period of 4000 us, 2 periods skipped",
                                     "Timer: 2 cycles overran the period of 4000 us, 4 periods skipped"));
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
    std::atomic<int> sleeps{0};
    std::atomic<int64_t> lastSleepEnd{0};
    auto timer = Timer::Create([&] { ++calls; });
    timer->SetPeriod(150ms);
    timer->precision = Precision::Simulation;
    // The real clock and sleep, each sleep counted as it begins: the stop
    // comes once the second sleep has begun, not between the first callback
    // and that sleep.
    timer->SetClock({}, [&](Zorvan::SteadyTime until) {
        lastSleepEnd.store(until.time_since_epoch().count());
        ++sleeps;
        std::this_thread::sleep_until(until);
    });
    timer->Start();
    while (sleeps.load() < 2)
        std::this_thread::sleep_for(1ms);
    timer->Stop();
    // The sleep running at the stop was not cut short and its callback ran:
    // every sleep has its callback (a test thread held off past the whole
    // sleep may let the loop begin one more, which then ends the same way).
    EXPECT_GE(sleeps.load(), 2);
    EXPECT_EQ(calls.load(), sleeps.load());
    EXPECT_GE(std::chrono::steady_clock::now().time_since_epoch().count(), lastSleepEnd.load());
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
    // A zero wait returns at once; the bound only has to tell that from a
    // wait that spins (a wrapped count would spin for hours), and a busy
    // machine may hold the thread off for several milliseconds.
    EXPECT_LT(t1 - t0, 1s);
    EXPECT_GE(t2 - t1, 500us);
    EXPECT_GE(t3 - t2, 2ms);
}
