/*
 * Calls a function on a thread of its own at the points of a time grid and measures how evenly the
 * calls come. Each pass of TimerLoop gets its deadline from NextDeadline, counts skipped grid
 * points, waits, runs the callback and hands the time to the statistics. The mode, period and stop
 * flag are atomics read anew in each pass, which is how other threads steer a running loop. Time
 * is read and slept through NowNs and SleepUntilNs, so SetClock can replace both together.
 */
#include "core/Timer.h"

#include "core/Log.h"
#include "core/TickLog.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <utility>

namespace Zorvan {

namespace {

int64_t SteadyNs(SteadyTime t)
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

int64_t SteadyNowNs() { return SteadyNs(SteadyClock::now()); }

// The steady clock is CLOCK_MONOTONIC; an absolute sleep on it cannot drift
// by the time between reading the clock and going to sleep. A signal does
// not cut the sleep short.
void SleepUntilMonotonic(int64_t deadlineNs)
{
    if (deadlineNs <= 0)
        return;
    const timespec target{static_cast<time_t>(deadlineNs / 1'000'000'000),
                          static_cast<long>(deadlineNs % 1'000'000'000)};
    // clock_nanosleep returns the error itself and does not set errno. The target is absolute, so
    // repeating the call with it does not lengthen the wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &target, nullptr) == EINTR) {
    }
}

void SpinFor(int64_t durationNs)
{
    const int64_t start = SteadyNowNs();
    while (SteadyNowNs() - start < durationNs) {
    }
}

constexpr int64_t kOverrunReportNs = 1'000'000'000;

} // namespace

Timer::Timer(std::function<void()> callback) : callback(std::move(callback)) {}

Timer::~Timer() = default;

std::shared_ptr<Timer> Timer::Create(std::function<void()> callback)
{
    if (!callback)
        throw std::invalid_argument("Timer: empty callback");
    return std::make_shared<TimerLinux>(std::move(callback));
}

std::string_view Timer::TimerPrecisionToString(TimerPrecision precision)
{
    switch (precision) {
    case TimerPrecision::Default: return "Default";
    case TimerPrecision::Simulation: return "Simulation";
    case TimerPrecision::Normal: return "Normal";
    case TimerPrecision::BusyWait: return "BusyWait";
    case TimerPrecision::BusyWaitTimeSlot: return "BusyWaitTimeSlot";
    }
    return "unknown";
}

// 999 ns is refused and 1000 ns accepted; zero and negative periods fail the same test. The old
// period stays in force after a refusal.
void Timer::SetPeriod(std::chrono::nanoseconds newPeriod)
{
    // Below 1 us the time-slot arithmetic divides by zero and the loop would
    // spin a real-time core without ever waiting.
    if (newPeriod.count() < MinPeriodNs)
        throw std::invalid_argument("Timer: period of " + std::to_string(newPeriod.count()) +
                                    " ns refused, it must be at least 1 us");
    period.store(newPeriod.count());
}

int64_t Timer::NextDeadline(TimerPrecision precision, int64_t nowNs, int64_t previousDeadlineNs, int64_t periodNs)
{
    // With now at 10,500,250 ns and a period of 4 ms, 10500 % 4000 leaves 2500 us. Taking these
    // off gives 8,000,250, and one period more gives 12,000,250. The previous deadline plays no
    // part.
    if (precision == TimerPrecision::BusyWaitTimeSlot)
        return nowNs - ((nowNs / 1000) % (periodNs / 1000)) * 1000 + periodNs;
    int64_t deadline = previousDeadlineNs + periodNs;
    // Jumps over missed points in one step and stays on the grid. With a period of 10 ms, a
    // previous deadline of 100 and now at 125, 110 has passed; (125 - 110) / 10 + 1 = 2 periods
    // more give 130. A deadline equal to now is kept and needs no wait.
    if (deadline < nowNs)
        deadline += ((nowNs - deadline) / periodNs + 1) * periodNs;
    return deadline;
}

// The two functions are plain objects that the loop calls without a lock, so replacing them under
// a running loop would be a data race.
void Timer::SetClock(ClockFunction newClock, SleepUntilFunction newSleepUntil)
{
    clock = std::move(newClock);
    sleepUntil = std::move(newSleepUntil);
}

void Timer::CalculateCycleStatistics() { CalculateCycleStatistics(Clock::now()); }

void Timer::CalculateCycleStatistics(Clock::time_point now)
{
    if (!statisticsStarted) {
        // The first cycle only opens the first window.
        statisticsStarted = true;
        lastCycleTime = windowStartTime = now;
        windowMax = 0;
        windowMin = std::numeric_limits<int64_t>::max();
        windowCount = 0;
        return;
    }
    const int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(now - lastCycleTime).count();
    lastCycleTime = now;
    if (interval > windowMax)
        windowMax = interval;
    if (interval < windowMin)
        windowMin = interval;
    // The call that opened the first window had no interval to count, so the first results appear
    // with call 51 and further ones after every 50 calls.
    if (++windowCount < WindowLength)
        return;

    const int64_t window = std::chrono::duration_cast<std::chrono::nanoseconds>(now - windowStartTime).count();
    cycleTimeAverage.store(window / WindowLength);
    cycleTimeMax.store(windowMax);
    cycleTimeMin.store(windowMin);
    // 50 cycles in 500,000,000 ns give a mean of 10,000 us and so 100 cycles per second. The mean
    // is cut to whole microseconds; below 1 us it is 0, and the frequency is then set to 0 to
    // avoid a division by zero.
    const int64_t meanUs = window / (WindowLength * 1000);
    frequency.store(meanUs > 0 ? static_cast<float>(1'000'000.0 / static_cast<double>(meanUs)) : 0.0f);

    // The cycle that closes a window also opens the next, so no interval is lost between them.
    windowStartTime = now;
    windowMax = 0;
    windowMin = std::numeric_limits<int64_t>::max();
    windowCount = 0;
}

TimerLinux::TimerLinux(std::function<void()> callback) : Timer(std::move(callback)) {}

// The thread must end here, while the members of this class still exist: the loop uses them, and
// destroying a joinable std::thread terminates the process. The callback is cleared only once
// nothing can call it.
TimerLinux::~TimerLinux()
{
    Stop();
    callback = nullptr;
}

void TimerLinux::Start()
{
    // The thread stays joinable until Stop has joined it. Assigning a new thread over a joinable
    // one would terminate the process.
    if (thread.joinable()) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR, "Timer: Start refused, the timer is already running");
        return;
    }
    const std::string_view name = TimerPrecisionToString(precision.load());
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Starting timer with precision mode \"%.*s\"",
                                 static_cast<int>(name.size()), name.data());
    // Has to precede the new thread: after an earlier Stop the flag is still true, and the loop
    // would end before its first cycle.
    stopRequested.store(false);
    TickLog::Instance().Start();
    thread = std::thread(&TimerLinux::TimerLoop, this);

    sched_param parameters{};
    parameters.sched_priority = 1;
    // The loop may already be running when its priority changes. If the system refuses, the timer
    // goes on with the scheduling it has.
    if (pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &parameters) != 0)
        Log::instance()->addInternal(Logging::LogLevel::WARN, "Could not set real time priority");
    else
        Log::instance()->addInternal(Logging::LogLevel::INFO, "Real time priority set");
}

void TimerLinux::Stop()
{
    // The loop looks at the flag only between cycles, so a stop during a wait still lets that wait
    // end and its callback run.
    stopRequested.store(true);
    if (thread.joinable())
        thread.join();
}

int64_t TimerLinux::NowNs() const { return clock ? SteadyNs(clock()) : SteadyNowNs(); }

void TimerLinux::SleepUntilNs(int64_t deadlineNs) const
{
    if (sleepUntil)
        sleepUntil(SteadyTime(std::chrono::nanoseconds(deadlineNs)));
    else
        SleepUntilMonotonic(deadlineNs);
}

void TimerLinux::Wait(TimerPrecision mode, int64_t deadlineNs)
{
    // Simulation accepts the moment at which the sleep returns, with no spin to sharpen it.
    if (mode == TimerPrecision::Simulation) {
        if (NowNs() < deadlineNs)
            SleepUntilNs(deadlineNs);
        return;
    }
    if (mode != TimerPrecision::BusyWait && mode != TimerPrecision::BusyWaitTimeSlot) {
        // Sleep through most of the wait: a thread at SCHED_FIFO that spins
        // a whole core runs into the kernel's real-time throttling, which
        // then stops the cycle for tens of milliseconds every second.
        const int64_t sleepEnd = deadlineNs - std::max<int64_t>(spinAheadNs.load(), 0);
        if (NowNs() < sleepEnd)
            SleepUntilNs(sleepEnd);
    }
    while (NowNs() < deadlineNs) {
        // Read again in each turn, so a change of mode starts or stops the yielding within the
        // running wait. The sleep above is not made up for until the next cycle.
        mode = precision.load();
        if (mode != TimerPrecision::BusyWait && mode != TimerPrecision::BusyWaitTimeSlot)
            sched_yield();
    }
}

void TimerLinux::TimerLoop()
{
    // The callback is the control cycle: what this thread logs is queued.
    const TickLog::Scope onCycle;
    // The grid starts at this moment; outside BusyWaitTimeSlot the first callback comes one period
    // later.
    int64_t deadline = NowNs();
    // The first overrun is reported at once, later ones once per second.
    int64_t reportedNs = deadline - kOverrunReportNs;
    int64_t pendingOverruns = 0;
    int64_t pendingSkipped = 0;
    while (!stopRequested.load()) {
        const int64_t now = NowNs();
        const TimerPrecision mode = precision.load();
        const int64_t periodNs = period.load();
        const int64_t next = NextDeadline(mode, now, deadline, periodNs);
        // With a period of 10, a deadline of 100 and the next at 130, (130 - 110) / 10 = 2 points
        // were skipped. In BusyWaitTimeSlot the next deadline can lie less than a period on, which
        // gives 0 or less and counts as no overrun.
        const int64_t skipped = (next - (deadline + periodNs)) / periodNs;
        if (skipped > 0) {
            ++pendingOverruns;
            pendingSkipped += skipped;
            overruns.fetch_add(1);
            skippedPeriods.fetch_add(skipped);
        }
        // Tested in every pass, not just after an overrun, so overruns held back by the one-second
        // limit are still reported from a later punctual cycle.
        if (pendingOverruns > 0 && now - reportedNs >= kOverrunReportNs) {
            Log::instance()->addInternal(Logging::LogLevel::WARN,
                                         "Timer: %lld cycles overran the period of %lld us, %lld periods skipped",
                                         static_cast<long long>(pendingOverruns),
                                         static_cast<long long>(periodNs / 1000),
                                         static_cast<long long>(pendingSkipped));
            reportedNs = now;
            pendingOverruns = 0;
            pendingSkipped = 0;
        }
        deadline = next;
        Wait(mode, deadline);

        // An exception leaving the callback would also leave the thread's function and end the
        // process through std::terminate.
        callback();
        // Taken after the callback, so an interval runs from the end of one callback to the end of
        // the next and includes changes in its run time.
        CalculateCycleStatistics(SteadyTime(std::chrono::nanoseconds(NowNs())));
    }
    Log::instance()->addInternal(Logging::LogLevel::DEBUG, "Stopping the timing loop...");
}

// Widened to 64 bits before multiplying: 5000 ms are 5,000,000,000 ns, more than 32 bits can hold.
void waitMillisBusy(uint32_t milliseconds) { SpinFor(static_cast<int64_t>(milliseconds) * 1'000'000); }

void waitMicrosBusy(uint32_t microseconds) { SpinFor(static_cast<int64_t>(microseconds) * 1'000); }

} // namespace Zorvan
