/*
 * Polls the display process and keeps the two numbers of its last parsed reply. Run gives the loop
 * callbacks that build the request from m_State, forward a waiting message from StateSingleton and
 * pass the reply to ParseMessage. m_Mutex guards both numbers between the loop and the getters.
 */
#include "platform/sensors/SensorClientDisplay.h"

#include "config/StateSingleton.h"
#include "core/Log.h"
#include "core/TcpClient.h"

#include <thread>

namespace Zorvan::Sensors {

namespace {

const RequestLoopSettings kLoop{
    "SensorClientDisplay",
    ReplyCollector::Kind::Display,
    SensorClientDisplay::kBufferSize,
    true,
    "%s %s connecting on IP %s port %d...",
    "%s %s Connection successful!",
    nullptr,
    nullptr,
};

} // namespace

SensorClientDisplay::SensorClientDisplay()
    : SensorClientBase("SensorClientDisplay", "DisplayClient", "127.0.0.1", 50042)
{
}

// Joins the loop's thread before the members its callbacks use are destroyed.
SensorClientDisplay::~SensorClientDisplay() { Stop(); }

int SensorClientDisplay::Init(const std::string& name, const std::string& host, int port)
{
    SetEndpoint(name, host, port);
    return 0;
}

int SensorClientDisplay::GetVoltageMV() const
{
    std::lock_guard lock(m_Mutex);
    return m_Voltage;
}

int SensorClientDisplay::GetSecondValue() const
{
    std::lock_guard lock(m_Mutex);
    return m_SecondValue;
}

void SensorClientDisplay::Stop()
{
    // Logged also when the loop does not run.
    m_Running.store(false);
    LogStopping();
    JoinLoop();
}

int SensorClientDisplay::ParseMessage(const char* text, int length)
{
    // A negative length counts as an empty text; converted to an unsigned size it would reach far
    // past the buffer. Parsing before the lock keeps the getters' wait short.
    const DisplayReply reply = ParseDisplayReply(std::string_view(text, length > 0 ? length : 0));
    std::lock_guard lock(m_Mutex);
    m_Voltage = reply.voltage;
    m_SecondValue = reply.second;
    return 0;
}

void SensorClientDisplay::Run()
{
    {
        // A restarted loop must not show the voltage of an earlier run.
        std::lock_guard lock(m_Mutex);
        m_Voltage = -1;
        m_SecondValue = -1;
    }
    auto messages = [](ITcpClient& tcp) {
        std::string message;
        // At most one message goes out per call.
        if (StateSingleton::Instance().DisplayGetMessage(&message)) {
            tcp.Send("MSG " + message);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    RunRequestLoop(kLoop,
                   {[this] { return m_State.Request(); },
                    messages,
                    [this](std::string_view reply) { ParseMessage(reply.data(), static_cast<int>(reply.size())); },
                    {}});
}

} // namespace Zorvan::Sensors
