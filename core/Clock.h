#pragma once
// The one time source of time-outs, watchdogs, debounces and rate limits:
// the steady clock, behind a function that tests replace with a fake clock
// (tests/support/FakeClock.h), so that nothing has to sleep for seconds.
//
// Threads: a ClockFunction is installed at set-up and then only called, on
// any thread (the tick included); calling it must be bounded and must not
// allocate.

#include <chrono>
#include <functional>

namespace Zorvan {

using SteadyClock = std::chrono::steady_clock;
using SteadyTime = SteadyClock::time_point;
// Returns "now"; empty means the steady clock.
using ClockFunction = std::function<SteadyTime()>;

// [any thread] the installed clock's now, or the steady clock's without one.
inline SteadyTime ClockNow(const ClockFunction& clock) { return clock ? clock() : SteadyClock::now(); }

} // namespace Zorvan
