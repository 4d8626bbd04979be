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

SensorClientDisplay::SensorClientDisplay() = default;

SensorClientDisplay::~SensorClientDisplay() { Stop(); }

int SensorClientDisplay::Init(const std::string& name, const std::string& host, int port)
{
    m_Name = name;
    m_Host = host;
    m_Port = port;
    return 0;
}

void SensorClientDisplay::SetErrorState(std::string text)
{
    std::lock_guard lock(m_StateMutex);
    m_ErrorState = std::move(text);
}

void SensorClientDisplay::SetMotionMode(std::string text)
{
    std::lock_guard lock(m_StateMutex);
    m_MotionMode = std::move(text);
}

std::string SensorClientDisplay::BuildRequest() const
{
    std::lock_guard lock(m_StateMutex);
    return "REQ " + m_MotionMode + " " + m_ErrorState;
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

void SensorClientDisplay::Start()
{
    if (m_Running.load())
        return;
    if (m_Thread.joinable())
        m_Thread.join();
    m_Running.store(true);
    m_Thread = std::thread([this] { Loop(); });
}

void SensorClientDisplay::Stop()
{
    m_Running.store(false);
    Log::instance()->addInternal(Logging::LogLevel::INFO, "SensorClientDisplay %s stopping", m_Name.c_str());
    if (m_Thread.joinable())
        m_Thread.join();
}

int SensorClientDisplay::ParseMessage(const char* text, int length)
{
    const DisplayReply reply = ParseDisplayReply(std::string_view(text, length > 0 ? length : 0));
    std::lock_guard lock(m_Mutex);
    m_Voltage = reply.voltage;
    m_SecondValue = reply.second;
    return 0;
}

void SensorClientDisplay::Loop()
{
    {
        std::lock_guard lock(m_Mutex);
        m_Voltage = -1;
        m_SecondValue = -1;
    }
    auto messages = [](ITcpClient& tcp) {
        std::string message;
        if (StateSingleton::Instance().DisplayGetMessage(&message)) {
            tcp.Send("MSG " + message);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    };
    SensorRequestLoop loop(kLoop,
                           {[this] { return BuildRequest(); },
                            messages,
                            [this](std::string_view reply) {
                                ParseMessage(reply.data(), static_cast<int>(reply.size()));
                            },
                            {}});
    loop.Run(m_Running, m_Connected, m_Name, m_Host, m_Port, m_Timing);
}

} // namespace Zorvan::Sensors
