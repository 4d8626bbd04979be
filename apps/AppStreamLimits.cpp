/*
 * Bounds open streams with an atomic count, and keeps those still without a first message in a map
 * guarded by m_Mutex. Silent's constructor enters a stream, starts the watch thread if needed and
 * may end the oldest live entry; Watch ends those past their deadline. Both only mark the entry
 * and cancel its call. The handler's own Silent::End removes the entry and turns the marks into
 * the status to return. Report locks m_Mutex itself, so it must be called with the mutex released.
 */
#include "apps/AppStreamLimits.h"

#include "core/Log.h"

#include <grpc/grpc.h>

#include <algorithm>

namespace Zorvan::Apps {

using Logging::LogLevel;

AppStreamLimits::~AppStreamLimits()
{
    std::thread watch;
    {
        std::lock_guard lock(m_Mutex);
        m_Stop = true;
        // Moved out under the lock but joined after it, because Watch needs m_Mutex to wake and
        // see m_Stop. Joining with the mutex held would deadlock.
        watch = std::move(m_Watch);
    }
    m_Changed.notify_all();
    if (watch.joinable())
        watch.join();
}

AppStreamLimits::Stream::Stream(AppStreamLimits& limits) : m_Limits(limits)
{
    // fetch_add returns the count before this stream: with a limit of 40, the 40th sees 39 and is
    // held, the 41st sees 40 and steps back. Adding first keeps two callers from both taking the
    // last place.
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
    bool gaveWay = false;
    {
        std::lock_guard lock(m_Limits.m_Mutex);
        if (m_Limits.m_Stop || m_Limits.m_Limits.maxSilent <= 0)
            return;
        // Ended entries stay in the map until their handlers remove them, so the live count is
        // compared, not the map's size. At 16 of 16, ending one leaves 15 and the newcomer makes
        // it 16 again.
        if (m_Limits.m_WaitingLive >= m_Limits.m_Limits.maxSilent) {
            // The longest waiting one goes: an app's stream, whose first
            // message comes with it, is never the one that has waited
            // longest among silent ones for long.
            for (auto& [id, waiting] : m_Limits.m_Waiting)
                if (!waiting.ended) {
                    waiting.gaveWay = true;
                    m_Limits.EndCall(waiting, SilentGaveWay());
                    m_Limits.m_Refused.fetch_add(1);
                    gaveWay = true;
                    break;
                }
        }
        // The new thread blocks on m_Mutex until this block ends, so its first pass already finds
        // the entry made below.
        if (!m_Limits.m_Watch.joinable())
            m_Limits.m_Watch = std::thread([&watched = m_Limits] { watched.Watch(); });
        // Ids start at 1, which leaves 0 to mean nothing held, and they rise, which keeps the map
        // in order of arrival.
        m_Id = m_Limits.m_NextId++;
        m_Limits.m_Waiting[m_Id] = {context, std::chrono::steady_clock::now() + m_Limits.m_Limits.firstMessageWait,
                                    false, false};
        ++m_Limits.m_WaitingLive;
        // The watch may be sleeping without a time limit; it has to wake to take in the new
        // deadline.
        m_Limits.m_Changed.notify_all();
    }
    if (gaveWay)
        m_Limits.Report(m_Limits.m_RefusalLines,
                        "AppManager: A stream waiting for its first message was ended: " +
                            std::to_string(m_Limits.m_Limits.maxSilent) + " newer ones wait for theirs");
}

// Clears m_Id, so the destructor's call after an explicit one does nothing.
std::optional<grpc::Status> AppStreamLimits::Silent::End()
{
    if (m_Id == 0)
        return std::nullopt;
    bool ended = false, gaveWay = false;
    {
        std::lock_guard lock(m_Limits.m_Mutex);
        const auto found = m_Limits.m_Waiting.find(m_Id);
        if (found != m_Limits.m_Waiting.end()) {
            ended = found->second.ended;
            gaveWay = found->second.gaveWay;
            // EndCall has already lowered the count for an ended entry; lowering it again would
            // let too many streams wait.
            if (!ended)
                --m_Limits.m_WaitingLive;
            m_Limits.m_Waiting.erase(found);
        }
        m_Id = 0;
    }
    // Tested before ended, since an entry that gave way carries both marks. The newer stream has
    // logged it already.
    if (gaveWay)
        return SilentGaveWay();
    if (!ended)
        return std::nullopt;
    m_Limits.Report(m_Limits.m_EndLines,
                    "AppManager: A stream named no app within " +
                        std::to_string(
                            std::chrono::duration_cast<std::chrono::milliseconds>(m_Limits.m_Limits.firstMessageWait)
                                .count()) +
                        " ms: ended");
    return m_Limits.SilentEnded();
}

int AppStreamLimits::SilentStreams() const
{
    std::lock_guard lock(m_Mutex);
    return m_WaitingLive;
}

void AppStreamLimits::EndCall(Waiting& waiting, const grpc::Status& status)
{
    waiting.ended = true;
    --m_WaitingLive;
    // The handler takes the entry out (under m_Mutex, held here) before its
    // call ends, so the context lives. A handler called without a server
    // (the fuzz targets) has no call to end. Cancelled with a status, the
    // call ends with that status rather than as cancelled.
    if (waiting.context != nullptr && waiting.context->c_call() != nullptr)
        grpc_call_cancel_with_status(waiting.context->c_call(), static_cast<grpc_status_code>(status.error_code()),
                                     status.error_message().c_str(), nullptr);
}

void AppStreamLimits::Watch()
{
    std::unique_lock lock(m_Mutex);
    while (!m_Stop) {
        // The maximum stands for no deadline ahead. With deadlines in 2 s and 5 s the thread
        // sleeps 2 s, ends the first and then waits for the second. Each pass works this out
        // afresh, so an early wake does no harm.
        auto next = std::chrono::steady_clock::time_point::max();
        const auto now = std::chrono::steady_clock::now();
        for (auto& [id, waiting] : m_Waiting) {
            if (waiting.ended)
                continue;
            if (waiting.deadline > now) {
                next = std::min(next, waiting.deadline);
                continue;
            }
            // Counts expired deadlines only; streams that gave way are counted in m_Refused.
            m_Ended.fetch_add(1);
            EndCall(waiting, SilentEnded());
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
        // The budget needs the mutex, the log line does not: it is written after the lock is
        // released, so logging does not hold up other streams.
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
    // Counted even when the budget holds the line back.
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

grpc::Status AppStreamLimits::SilentEnded() const
{
    // The wait is cut to whole milliseconds for the text: 5 s reads as 5000 ms.
    return {grpc::StatusCode::DEADLINE_EXCEEDED,
            "no app named within " +
                std::to_string(
                    std::chrono::duration_cast<std::chrono::milliseconds>(m_Limits.firstMessageWait).count()) +
                " ms"};
}

grpc::Status AppStreamLimits::SilentGaveWay()
{
    return {grpc::StatusCode::RESOURCE_EXHAUSTED, "too many streams waiting for their first message"};
}

} // namespace Zorvan::Apps
