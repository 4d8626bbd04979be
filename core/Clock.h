#pragma once
// The one time source of time-outs, watchdogs, debounces and rate limits:
// the steady clock, behind a function that tests replace with a fake clock
// (tests/support/FakeClock.h), so that nothing has to sleep for seconds;
// and the one wall clock, for the times that are printed.
//
// Threads: a ClockFunction is installed at set-up and then only called, on
// any thread (the tick included); calling it must be bounded and must not
// allocate.

#include <chrono>
#include <ctime>
#include <functional>

namespace Zorvan {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
// Returns "now"; empty means the steady clock.
using ClockFunction = std::function<SteadyTime()>;

// [any] the installed clock's now, or the steady clock's without one.
inline SteadyTime ClockNow(const ClockFunction& clock) { return clock ? clock() : SteadyClock::now(); }

// The wall clock, only where a wall time is printed or compared with file
// times: durations always come from the steady clock above.
using WallClock = std::chrono::system_clock;
using WallTime = WallClock::time_point;
// Returns the wall-clock "now"; empty means the system clock.
using WallClockFunction = std::function<WallTime()>;

// [any] the installed wall clock's now, or the system clock's without one.
inline WallTime WallClockNow(const WallClockFunction& clock) { return clock ? clock() : WallClock::now(); }

// [any] The wall clock's now in whole seconds, for the creation times kept
// as time_t (pictures).
inline std::time_t WallSecondsNow() { return WallClock::to_time_t(WallClock::now()); }

} // namespace Zorvan
