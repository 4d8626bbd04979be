#pragma once
// The periodic timer that drives the control cycle: one function object,
// called at a fixed period on a thread of its own (SCHED_FIFO priority 1
// where the system allows it), with cycle statistics over windows of 50
// cycles for the status print and the CRI server.
//
// The cycles keep to an absolute grid: each deadline is the previous one
// plus the period, never the moment a wait ended plus the period, so late
// wake-ups do not add up (programmed speeds and drive interpolation assume
// the nominal period). A cycle that overruns skips the grid points that
// have passed; those are counted and logged at most once per second.
//
// Threads (the tags of hardware/HardwareProtocol.h): the callback is the
// [tick]. Create, Start, Stop, SetPeriod and precision: [setup] and [main
// loop] (never from the callback: Stop waits for it). The statistics are
// written on the timer's thread and read as atomics on any thread.

#include "core/Clock.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string_view>
#include <thread>

namespace Zorvan {

class Timer {
public:
    using Clock = std::chrono::steady_clock;

    enum class TimerPrecision : int32_t {
        Default = 0, // previous deadline + period, sleep then yielding spin
        Simulation = 1, // previous deadline + period, one sleep
        Normal = 2, // previous deadline + period, sleep then yielding spin
        BusyWait = 3, // previous deadline + period, spin without yielding
        BusyWaitTimeSlot = 4, // next multiple of the period, spin without yielding
    };
    // Sleeps until the given time on the steady clock (absolute).
    using SleepUntilFunction = std::function<void(SteadyTime)>;

    static constexpr int64_t DefaultPeriodNs = 200'000'000;
    static constexpr int64_t MinPeriodNs = 1'000;
    static constexpr int32_t WindowLength = 50;
    // Normal and Default: the spin that ends the wait after the sleep. Long
    // enough to cover the wake-up latency of a loaded board, short enough
    // that the kernel's real-time throttling never stops the cycle.
    static constexpr int64_t DefaultSpinAheadNs = 300'000;

    // A new, idle timer (TimerLinux). The callback must not be empty
    // (std::invalid_argument) and must not let exceptions escape.
    static std::shared_ptr<Timer> Create(std::function<void()> callback);

    virtual ~Timer();
    // [setup, main loop] Only on an idle timer (after Create or Stop).
    virtual void Start() = 0;
    // [setup, main loop] Returns after the running wait and callback have ended; never from
    // the callback itself.
    virtual void Stop() = 0;

    // "Default", "Simulation", "Normal", "BusyWait", "BusyWaitTimeSlot";
    // "unknown" for other values.
    static std::string_view TimerPrecisionToString(TimerPrecision precision);

    // Takes effect from the next cycle. Throws std::invalid_argument for a
    // period below 1 us; the owner turns that into its own error.
    void SetPeriod(std::chrono::nanoseconds period);
    std::chrono::nanoseconds GetPeriod() const { return std::chrono::nanoseconds(period.load()); }

    // The end of the next wait, steady-clock nanoseconds: the previous
    // deadline + period, further whole periods on while that is already
    // before now; or in BusyWaitTimeSlot the next whole multiple of the
    // period after now (counted in microseconds, keeping the part of now
    // below one microsecond).
    static int64_t NextDeadline(TimerPrecision precision, int64_t nowNs, int64_t previousDeadlineNs, int64_t periodNs);

    // [setup] Replaces the clock and the absolute sleep of the loop and its
    // statistics (tests); empty functions restore the steady clock and
    // clock_nanosleep. Only while the timer is idle.
    void SetClock(ClockFunction clock, SleepUntilFunction sleepUntil);

    // Called by the loop after every callback; publishes a window every 50
    // intervals. The overload with a time is the same step at that time.
    void CalculateCycleStatistics();
    void CalculateCycleStatistics(Clock::time_point now);

    // Read by the loop at every cycle and during every wait.
    std::atomic<TimerPrecision> precision{TimerPrecision::Normal};
    // Normal and Default: how long before the deadline the sleep ends (ns);
    // read at every cycle.
    std::atomic<int64_t> spinAheadNs{DefaultSpinAheadNs};

    // Cycles that ended after the next deadline, and the grid points they
    // skipped, since creation.
    std::atomic<int64_t> overruns{0};
    std::atomic<int64_t> skippedPeriods{0};

    // The last published window; 0 until the first one. A reader may see
    // values of two different windows.
    std::atomic<float> frequency{0.0f}; // cycles per second
    std::atomic<int64_t> cycleTimeAverage{0}; // ns
    std::atomic<int64_t> cycleTimeMax{0}; // ns
    std::atomic<int64_t> cycleTimeMin{0}; // ns

protected:
    explicit Timer(std::function<void()> callback);

    std::function<void()> callback;
    std::atomic<int64_t> period{DefaultPeriodNs}; // ns
    ClockFunction clock;
    SleepUntilFunction sleepUntil;

private:
    // Window state, touched only by the thread that runs the statistics.
    bool statisticsStarted = false;
    Clock::time_point lastCycleTime;
    Clock::time_point windowStartTime;
    int64_t windowMax = 0;
    int64_t windowMin = std::numeric_limits<int64_t>::max();
    int32_t windowCount = 0;
};

class TimerLinux : public Timer {
public:
    explicit TimerLinux(std::function<void()> callback);
    ~TimerLinux() override;
    void Start() override;
    void Stop() override;

private:
    void TimerLoop();
    int64_t NowNs() const;
    void SleepUntilNs(int64_t deadlineNs) const;
    // Waits for the deadline in the given mode's way.
    void Wait(TimerPrecision mode, int64_t deadlineNs);

    std::atomic<bool> stopRequested{false};
    std::thread thread;
};

// Spin on the steady clock, without yielding or sleeping, until at least
// the given time has passed.
void waitMillisBusy(uint32_t milliseconds);
void waitMicrosBusy(uint32_t microseconds);

} // namespace Zorvan
