#pragma once
// A client of the platform's display process: passes the controller's
// display messages on ("MSG <text>"), tells it the motion mode and error
// state with every request ("REQ <mode> <error>") and reads back the
// battery voltage ("DisplaySTART <mV> <n> DisplayEND"). Nothing in the
// system creates one.
//
// Threads: Init, Start, Stop [setup]; SetErrorState, SetMotionMode and
// GetVoltageMV [any]; the loop on its own thread.

#include "platform/sensors/SensorClientBase.h"

#include <mutex>
#include <string>

namespace Zorvan::Sensors {

class SensorClientDisplay final : public SensorClientBase {
public:
    static constexpr std::size_t kBufferSize = 8192;

    SensorClientDisplay();
    ~SensorClientDisplay() override;

    // [setup] Always 0.
    int Init(const std::string& name, const std::string& host, int port);
    void SetErrorState(std::string text) { m_State.SetErrorState(std::move(text)); }
    void SetMotionMode(std::string text) { m_State.SetMotionMode(std::move(text)); }
    // [any] Millivolts of the last reply; -1 from the loop's start until the
    // first reply.
    int GetVoltageMV() const;
    int GetSecondValue() const;
    // [setup] Logs, ends the loop and waits for its thread.
    void Stop();
    // Applies a reply text. Always 0.
    int ParseMessage(const char* text, int length);

private:
    void Run() override;

    mutable std::mutex m_Mutex;
    SensorRequestState m_State;
    int m_Voltage = -1; // guarded by m_Mutex
    int m_SecondValue = -1; // guarded by m_Mutex
};

} // namespace Zorvan::Sensors
