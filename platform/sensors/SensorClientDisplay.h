#pragma once
// A client of the platform's display process: passes the controller's
// display messages on ("MSG <text>"), tells it the motion mode and error
// state with every request ("REQ <mode> <error>") and reads back the
// battery voltage ("DisplaySTART <mV> <n> DisplayEND"). Nothing in the
// system creates one.
//
// Threads: Init, Start, Stop [setup]; SetErrorState, SetMotionMode and
// GetVoltageMV [any]; the loop on its own thread.

#include "platform/sensors/SensorRequestLoop.h"

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace Zorvan::Sensors {

class SensorClientDisplay {
public:
    static constexpr std::size_t kBufferSize = 8192;

    SensorClientDisplay();
    ~SensorClientDisplay();
    SensorClientDisplay(const SensorClientDisplay&) = delete;
    SensorClientDisplay& operator=(const SensorClientDisplay&) = delete;

    // [setup] Always 0.
    int Init(const std::string& name, const std::string& host, int port);
    void SetErrorState(std::string text);
    void SetMotionMode(std::string text);
    // [any] Millivolts of the last reply; -1 from the loop's start until the
    // first reply.
    int GetVoltageMV() const;
    int GetSecondValue() const;
    // [setup] Starts the loop thread unless it runs (an ended one is joined).
    void Start();
    // [setup] Logs, ends the loop and waits for its thread.
    void Stop();
    // Applies a reply text. Always 0.
    int ParseMessage(const char* text, int length);

    void SetTiming(SensorTiming timing) { m_Timing = std::move(timing); }
    bool IsRunning() const { return m_Running.load(); }

    std::string m_Name = "DisplayClient";
    std::atomic<bool> m_Connected{false};

private:
    void Loop();
    std::string BuildRequest() const;

    std::atomic<bool> m_Running{false};
    std::string m_Host = "127.0.0.1";
    int m_Port = 50042;
    mutable std::mutex m_Mutex;
    mutable std::mutex m_StateMutex;
    std::string m_ErrorState = "na"; // guarded by m_StateMutex
    std::string m_MotionMode = "na"; // guarded by m_StateMutex
    int m_Voltage = -1; // guarded by m_Mutex
    int m_SecondValue = -1; // guarded by m_Mutex
    std::thread m_Thread;
    SensorTiming m_Timing;
};

} // namespace Zorvan::Sensors
