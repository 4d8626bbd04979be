#include "core/Timer.h"

#include "core/Log.h"

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <utility>

namespace Zorvan {

namespace {

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Timer::Clock::now().time_since_epoch()).count();
}

// Sleeps until deadlineNs; a signal does not cut the sleep short.
void SleepUntil(int64_t deadlineNs)
{
    const int64_t remainingNs = deadlineNs - NowNs();
    if (remainingNs <= 0)
        return;
    timespec request{static_cast<time_t>(remainingNs / 1'000'000'000), static_cast<long>(remainingNs % 1'000'000'000)};
    timespec remaining{};
    while (nanosleep(&request, &remaining) != 0) {
        if (errno != EINTR)
            return;
        request = remaining;
    }
}

void SpinFor(int64_t durationNs)
{
    const int64_t start = NowNs();
    while (NowNs() - start < durationNs) {
    }
}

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

void Timer::SetPeriod(std::chrono::nanoseconds newPeriod)
{
    // Below 1 us the time-slot arithmetic divides by zero and the loop would
    // spin a real-time core without ever waiting.
    if (newPeriod.count() < MinPeriodNs)
        throw std::invalid_argument("Timer: period of " + std::to_string(newPeriod.count()) +
                                    " ns refused, it must be at least 1 us");
    period.store(newPeriod.count());
}

int64_t Timer::NextDeadline(TimerPrecision precision, int64_t startNs, int64_t previousNs, int64_t periodNs)
{
    if (precision == TimerPrecision::BusyWaitTimeSlot)
        return startNs - ((startNs / 1000) % (periodNs / 1000)) * 1000 + periodNs;
    return previousNs + periodNs;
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
    if (++windowCount < WindowLength)
        return;

    const int64_t window = std::chrono::duration_cast<std::chrono::nanoseconds>(now - windowStartTime).count();
    cycleTimeAverage.store(window / WindowLength);
    cycleTimeMax.store(windowMax);
    cycleTimeMin.store(windowMin);
    const int64_t meanUs = window / (WindowLength * 1000);
    frequency.store(meanUs > 0 ? static_cast<float>(1'000'000.0 / static_cast<double>(meanUs)) : 0.0f);

    windowStartTime = now;
    windowMax = 0;
    windowMin = std::numeric_limits<int64_t>::max();
    windowCount = 0;
}

TimerLinux::TimerLinux(std::function<void()> callback) : Timer(std::move(callback)) {}

TimerLinux::~TimerLinux()
{
    Stop();
    callback = nullptr;
}

void TimerLinux::Start()
{
    if (thread.joinable()) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR, "Timer: Start refused, the timer is already running");
        return;
    }
    const std::string_view name = TimerPrecisionToString(precision.load());
    Log::instance()->addInternal(Logging::LogLevel::INFO, "Starting timer with precision mode \"%.*s\"",
                                 static_cast<int>(name.size()), name.data());
    stopRequested.store(false);
    thread = std::thread(&TimerLinux::TimerLoop, this);

    sched_param parameters{};
    parameters.sched_priority = 1;
    if (pthread_setschedparam(thread.native_handle(), SCHED_FIFO, &parameters) != 0)
        Log::instance()->addInternal(Logging::LogLevel::WARN, "Could not set real time priority");
    else
        Log::instance()->addInternal(Logging::LogLevel::INFO, "Real time priority set");
}

void TimerLinux::Stop()
{
    stopRequested.store(true);
    if (thread.joinable())
        thread.join();
}

void TimerLinux::TimerLoop()
{
    int64_t previous = NowNs();
    while (!stopRequested.load()) {
        const int64_t start = NowNs();
        TimerPrecision mode = precision.load();
        const int64_t deadline = NextDeadline(mode, start, previous, period.load());

        if (mode == TimerPrecision::Simulation) {
            SleepUntil(deadline);
            previous = NowNs();
        } else if (start >= deadline) {
            previous = start;
        } else {
            for (;;) {
                if (mode != TimerPrecision::BusyWait && mode != TimerPrecision::BusyWaitTimeSlot)
                    sched_yield();
                const int64_t now = NowNs();
                if (now >= deadline) {
                    previous = now;
                    break;
                }
                mode = precision.load();
            }
        }

        callback();
        CalculateCycleStatistics();
    }
    Log::instance()->addInternal(Logging::LogLevel::DEBUG, "Stopping the timing loop...");
}

void waitMillisBusy(uint32_t milliseconds) { SpinFor(static_cast<int64_t>(milliseconds) * 1'000'000); }

void waitMicrosBusy(uint32_t microseconds) { SpinFor(static_cast<int64_t>(microseconds) * 1'000); }

} // namespace Zorvan
