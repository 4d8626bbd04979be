#pragma once
// What the network sensor clients (generic, display, contour, point cloud)
// share: the sensor process's address, the client's own thread with its
// start and stop, the request loop run with the client's flags and timing,
// and the motion mode and error state that some send with each request.
//
// Threads: Start, the stop steps and the destructor [setup]; IsRunning and
// m_Connected [any]; Run and RunRequestLoop on the client's own thread.
// A client stops its thread in its own destructor, while the members its
// loop uses still exist.

#include "platform/sensors/SensorRequestLoop.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Zorvan::Sensors {

class SensorClientBase {
public:
    SensorClientBase(const SensorClientBase&) = delete;
    SensorClientBase& operator=(const SensorClientBase&) = delete;

    // [setup] Starts the client's thread unless it runs; an ended thread
    // (after Stop) is joined first.
    void Start();
    // [setup] Clock and back-off wait of the loop (tests).
    void SetTiming(SensorTiming timing) { m_Timing = std::move(timing); }
    bool IsRunning() const { return m_Running.load(); }

    std::string m_Name;
    std::atomic<bool> m_Connected{false};

protected:
    // prefix: the class in the log lines; name, host and port: the defaults
    // until the client is configured.
    SensorClientBase(const char* prefix, std::string name, std::string host, int port);
    // Joins a thread that is still there.
    virtual ~SensorClientBase();

    // [setup] Name (log lines), address and port of the sensor process.
    void SetEndpoint(const std::string& name, const std::string& host, int port);
    // "<prefix> <name> stopping" (INFO).
    void LogStopping() const;
    // Logs the stop while the loop runs, then clears the running flag: the
    // loop ends at its next check. Does not wait.
    void EndLoop();
    // Waits for the client's thread, if there is one.
    void JoinLoop();

    // The body of the client's thread.
    virtual void Run() = 0;
    // The shared request loop with the client's address, flags and timing;
    // returns once the running flag was cleared.
    void RunRequestLoop(const RequestLoopSettings& settings, RequestLoopHooks hooks);
    // The same for the clients that ask with a plain "REQUEST" (contour,
    // point cloud): parse takes each whole reply, then newData is set.
    void RunPlainRequestLoop(const RequestLoopSettings& settings, std::function<void(std::string_view)> parse,
                             std::atomic<bool>& newData);

    std::atomic<bool> m_Running{false};
    std::string m_Host;
    int m_Port;
    SensorTiming m_Timing;

private:
    const char* m_Prefix;
    std::thread m_Thread;
};

// The motion mode and error state that the generic and display clients
// send with every request ("REQ <mode> <error>", both "na" until set).
// Threads: [any], under its own mutex.
class SensorRequestState {
public:
    void SetErrorState(std::string text);
    void SetMotionMode(std::string text);
    std::string Request() const;

private:
    mutable std::mutex m_Mutex;
    std::string m_ErrorState = "na"; // m_Mutex
    std::string m_MotionMode = "na"; // m_Mutex
};

} // namespace Zorvan::Sensors
