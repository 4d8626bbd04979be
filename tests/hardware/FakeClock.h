#pragma once
// A steady-clock stand-in for the CAN interfaces' time source: starts at
// the real now and moves only when a test advances it.

#include <atomic>
#include <chrono>
#include <functional>

namespace ZorvanTest {

class FakeClock {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    FakeClock() : m_NowNs(std::chrono::steady_clock::now().time_since_epoch().count()) {}

    TimePoint Now() const { return TimePoint(TimePoint::duration(m_NowNs.load())); }
    void Advance(std::chrono::nanoseconds step) { m_NowNs += step.count(); }
    // For CANInterface::SetClock; the clock must outlive the interface.
    std::function<TimePoint()> Function() const
    {
        return [this] { return Now(); };
    }

private:
    std::atomic<TimePoint::rep> m_NowNs;
};

} // namespace ZorvanTest
