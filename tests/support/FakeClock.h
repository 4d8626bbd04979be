#pragma once
// The tests' stand-in for the steady clock: starts at the real now and
// moves only when a test advances it. One kind for every component that
// takes a Zorvan::ClockFunction (state object, CAN interfaces, QTX protocol,
// pump gripper, and the watchdogs and time-outs to come).

#include "core/Clock.h"

#include <atomic>
#include <chrono>

namespace ZorvanTest {

class FakeClock {
public:
    using TimePoint = Zorvan::SteadyTime;

    FakeClock() : m_NowNs(Zorvan::SteadyClock::now().time_since_epoch().count()) {}
    explicit FakeClock(TimePoint start) : m_NowNs(start.time_since_epoch().count()) {}

    TimePoint Now() const { return TimePoint(TimePoint::duration(m_NowNs.load())); }
    void Advance(std::chrono::nanoseconds step) { m_NowNs += step.count(); }
    void Set(TimePoint now) { m_NowNs = now.time_since_epoch().count(); }
    // For the components' SetClock; the clock must outlive the component.
    Zorvan::ClockFunction Function() const
    {
        return [this] { return Now(); };
    }

private:
    std::atomic<TimePoint::rep> m_NowNs;
};

} // namespace ZorvanTest
