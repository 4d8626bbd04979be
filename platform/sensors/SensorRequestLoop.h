#pragma once
// The request and reply loop that the network sensor clients share: connect
// to the sensor process (a new attempt 5 s after a failed one), send a
// request, poll up to 10 times 100 ms for the reply, gather it across reads
// up to its end keyword, hand it over whole, pause 100 ms, and reconnect
// when more than 4 s passed without a reply. A reply that does not end
// within the receive buffer is dropped with its connection (memory stays
// bounded by the buffer).
//
// The time-out reads a steady clock and the back-off an interruptible wait,
// both injectable (tests use a fake clock); the 100 ms polls and pauses are
// real.
//
// Threads: Run is the body of a client's own thread; the flags are shared
// with the client's other threads.

#include "core/Clock.h"
#include "platform/sensors/SensorReplies.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace Zorvan {
class ITcpClient;
}

namespace Zorvan::Sensors {

// The back-off between connect attempts: waits the duration or until
// running is cleared.
using StopWait = std::function<void(std::chrono::nanoseconds duration, const std::atomic<bool>& running)>;

// Time source and back-off; empty members mean the steady clock and a
// sleep in 100 ms steps that ends early when the client is stopped.
struct SensorTiming {
    ClockFunction clock;
    StopWait wait;
};

// The default wait: sleeps the duration in steps of at most 100 ms and ends
// early once running is cleared.
void WaitWhileRunning(std::chrono::nanoseconds duration, const std::atomic<bool>& running);
// The timing's wait, or the default one.
void Pause(const SensorTiming& timing, std::chrono::nanoseconds duration, const std::atomic<bool>& running);

struct RequestLoopSettings {
    // The client's name in the log lines ("SensorClientContour").
    const char* prefix;
    ReplyCollector::Kind kind;
    std::size_t bufferSize;
    // One request outstanding at a time (contour, cloud), or one at the
    // start of every pass (generic, display).
    bool requestEveryPass;
    // Log lines; null for none. connecting: "%s" the prefix, then name,
    // host, port; connected, timeout (WARN), noData: the prefix and name.
    const char* connecting;
    const char* connected;
    const char* timeout;
    const char* noData;
};

struct RequestLoopHooks {
    // The request of this pass.
    std::function<std::string()> request;
    // Called before the request of each pass, with the connection (the
    // display's messages); may be empty.
    std::function<void(ITcpClient&)> beforeRequest;
    // One whole reply.
    std::function<void(std::string_view reply)> reply;
    // Each new connection (per-connection warnings start afresh); may be empty.
    std::function<void()> connected;
};

class SensorRequestLoop {
public:
    SensorRequestLoop(const RequestLoopSettings& settings, RequestLoopHooks hooks);

    // Runs until running is cleared; clears it (and connected) on leaving.
    void Run(std::atomic<bool>& running, std::atomic<bool>& connected, const std::string& name, const std::string& host,
             int port, const SensorTiming& timing);

    static constexpr std::chrono::seconds kReplyTimeout{4};
    static constexpr std::chrono::seconds kReconnectPause{5};
    static constexpr std::chrono::milliseconds kPoll{100};
    static constexpr int kPolls = 10;

private:
    // One connection's passes; returns when it ended.
    void Serve(ITcpClient& tcp, ReplyCollector& collector, std::atomic<bool>& running, const std::string& name,
               const SensorTiming& timing);

    RequestLoopSettings m_Settings;
    RequestLoopHooks m_Hooks;
};

} // namespace Zorvan::Sensors
