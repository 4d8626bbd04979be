#include "apps/AppStreamLimits.h"

#include "core/Log.h"

#include <algorithm>

namespace Zorvan::Apps {

using Logging::LogLevel;

AppStreamLimits::~AppStreamLimits()
{
    std::thread watch;
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
        watch = std::move(m_Watch);
    }
    m_Changed.notify_all();
    if (watch.joinable())
        watch.join();
}

AppStreamLimits::Stream::Stream(AppStreamLimits& limits) : m_Limits(limits)
{
    m_Held = m_Limits.m_Streams.fetch_add(1) < m_Limits.m_Limits.maxStreams;
    if (!m_Held)
        m_Limits.m_Streams.fetch_sub(1);
}

AppStreamLimits::Stream::~Stream()
{
    if (m_Held)
        m_Limits.m_Streams.fetch_sub(1);
}

AppStreamLimits::Silent::Silent(AppStreamLimits& limits, grpc::ServerContext* context) : m_Limits(limits)
{
    std::lock_guard lock(m_Limits.m_Mutex);
    if (static_cast<int>(m_Limits.m_Waiting.size()) >= m_Limits.m_Limits.maxSilent || m_Limits.m_Stop)
        return;
    if (!m_Limits.m_Watch.joinable())
        m_Limits.m_Watch = std::thread([&watched = m_Limits] { watched.Watch(); });
    m_Id = m_Limits.m_NextId++;
    m_Limits.m_Waiting[m_Id] = {context, std::chrono::steady_clock::now() + m_Limits.m_Limits.firstMessageWait, false};
    m_Limits.m_Changed.notify_all();
}

bool AppStreamLimits::Silent::End()
{
    if (m_Id == 0)
        return false;
    bool ended = false;
    {
        std::lock_guard lock(m_Limits.m_Mutex);
        const auto found = m_Limits.m_Waiting.find(m_Id);
        if (found != m_Limits.m_Waiting.end()) {
            ended = found->second.ended;
            m_Limits.m_Waiting.erase(found);
        }
        m_Id = 0;
    }
    if (ended)
        m_Limits.Report(m_Limits.m_EndLines,
                        "AppManager: A stream named no app within " +
                            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(
                                               m_Limits.m_Limits.firstMessageWait)
                                               .count()) +
                            " ms: ended");
    return ended;
}

int AppStreamLimits::SilentStreams() const
{
    std::lock_guard lock(m_Mutex);
    return static_cast<int>(m_Waiting.size());
}

void AppStreamLimits::Watch()
{
    std::unique_lock lock(m_Mutex);
    while (!m_Stop) {
        auto next = std::chrono::steady_clock::time_point::max();
        const auto now = std::chrono::steady_clock::now();
        for (auto& [id, waiting] : m_Waiting) {
            if (waiting.ended)
                continue;
            if (waiting.deadline > now) {
                next = std::min(next, waiting.deadline);
                continue;
            }
            waiting.ended = true;
            m_Ended.fetch_add(1);
            // The handler's read returns at once; it takes the entry out
            // (under this lock) before its call ends, so the context lives.
            // A handler called without a server (the fuzz targets) has no
            // call to cancel.
            if (waiting.context != nullptr && waiting.context->c_call() != nullptr)
                waiting.context->TryCancel();
        }
        if (next == std::chrono::steady_clock::time_point::max())
            m_Changed.wait(lock);
        else
            m_Changed.wait_until(lock, next);
    }
}

void AppStreamLimits::Report(LogRateLimit& budget, const std::string& text)
{
    unsigned held = 0;
    {
        std::lock_guard lock(m_Mutex);
        if (!budget.Allow(std::chrono::steady_clock::now(), held))
            return;
    }
    if (held > 0)
        Log::instance()->addInternal(LogLevel::WARN, "%s (and %u more such lines held back)", text.c_str(), held);
    else
        Log::instance()->addInternal(LogLevel::WARN, "%s", text.c_str());
}

grpc::Status AppStreamLimits::RefuseStream(const char* what)
{
    m_Refused.fetch_add(1);
    Report(m_RefusalLines,
           std::string("AppManager: ") + what + " refused: " + std::to_string(m_Limits.maxStreams) +
               " streams are open already");
    return {grpc::StatusCode::RESOURCE_EXHAUSTED, "too many streams open"};
}

grpc::Status AppStreamLimits::RefuseSilent(const char* what)
{
    m_Refused.fetch_add(1);
    Report(m_RefusalLines,
           std::string("AppManager: ") + what + " refused: " + std::to_string(m_Limits.maxSilent) +
               " streams wait for their first message already");
    return {grpc::StatusCode::RESOURCE_EXHAUSTED, "too many streams waiting for their first message"};
}

grpc::Status AppStreamLimits::SilentEnded()
{
    return {grpc::StatusCode::DEADLINE_EXCEEDED, "no app named within the time"};
}

} // namespace Zorvan::Apps
