/*
 * Runs a client's request loop on a thread of its own. Start sets m_Running and launches Run; the
 * loop ends once EndLoop clears the flag, and JoinLoop then waits for the thread.
 * SensorRequestState builds the request text from two strings that other threads may replace
 * meanwhile.
 */
#include "platform/sensors/SensorClientBase.h"

#include "core/Log.h"

namespace Zorvan::Sensors {

SensorClientBase::SensorClientBase(const char* prefix, std::string name, std::string host, int port)
    : m_Name(std::move(name)), m_Host(std::move(host)), m_Port(port), m_Prefix(prefix)
{
}

SensorClientBase::~SensorClientBase() { JoinLoop(); }

void SensorClientBase::Start()
{
    if (m_Running.load())
        return;
    // A thread that has finished stays joinable until joined, and assigning to a joinable
    // std::thread terminates the process.
    if (m_Thread.joinable())
        m_Thread.join();
    // Set before the thread exists, otherwise its loop could see false and end at once.
    m_Running.store(true);
    m_Thread = std::thread([this] { Run(); });
}

void SensorClientBase::SetEndpoint(const std::string& name, const std::string& host, int port)
{
    m_Name = name;
    m_Host = host;
    m_Port = port;
}

void SensorClientBase::LogStopping() const
{
    Log::instance()->addInternal(Logging::LogLevel::INFO, "%s %s stopping", m_Prefix, m_Name.c_str());
}

void SensorClientBase::EndLoop()
{
    if (m_Running.load())
        LogStopping();
    m_Running.store(false);
}

void SensorClientBase::JoinLoop()
{
    // False after a join, so the derived and the base destructor can both call this.
    if (m_Thread.joinable())
        m_Thread.join();
}

void SensorClientBase::RunRequestLoop(const RequestLoopSettings& settings, RequestLoopHooks hooks)
{
    SensorRequestLoop loop(settings, std::move(hooks));
    loop.Run(m_Running, m_Connected, m_Name, m_Host, m_Port, m_Timing);
}

void SensorClientBase::RunPlainRequestLoop(const RequestLoopSettings& settings,
                                           std::function<void(std::string_view)> parse, std::atomic<bool>& newData)
{
    // Capturing by reference works because the call returns only when the loop has ended, so parse
    // outlives its uses. The flag follows the parse, so whoever sees it set finds the points
    // already stored.
    RunRequestLoop(settings,
                   {[] { return std::string("REQUEST"); },
                    {},
                    [&parse, &newData](std::string_view reply) {
                        parse(reply);
                        newData.store(true);
                    },
                    {}});
}

void SensorRequestState::SetErrorState(std::string text)
{
    std::lock_guard lock(m_Mutex);
    m_ErrorState = std::move(text);
}

void SensorRequestState::SetMotionMode(std::string text)
{
    std::lock_guard lock(m_Mutex);
    m_MotionMode = std::move(text);
}

std::string SensorRequestState::Request() const
{
    std::lock_guard lock(m_Mutex);
    return "REQ " + m_MotionMode + " " + m_ErrorState;
}

} // namespace Zorvan::Sensors
