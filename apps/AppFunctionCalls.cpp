// Function calls into a running app: starting them, the events the action
// streams take, and the answers that end them.

#include "apps/App.h"

#include "core/Log.h"

#include <string>
#include <vector>

namespace Zorvan::Apps {

using Logging::LogLevel;

// ---- Function calls --------------------------------------------------------------

std::int64_t App::StartAppFunction(const std::shared_ptr<const zorvanapp::AppFunction>& call, FunctionCallback callback)
{
    if (m_ConnectionCount.load() <= 0)
        throw std::runtime_error("app \"" + m_Name + "\" is not connected");
    if (!call || !callback)
        throw std::invalid_argument("app function call without call object or callback");
    auto counter = std::make_unique<EventCounter>();
    *counter->event.mutable_function() = *call;
    std::int64_t id = 0;
    {
        std::lock_guard lock(m_FunctionMutex);
        if (m_Events.size() >= MaxQueuedCalls)
            throw std::runtime_error("app \"" + m_Name + "\" event queue full");
        id = m_NextCallId++;
        counter->event.mutable_function()->set_call_id(id);
        counter->owedTo = m_ActionStreams;
        counter->counted = m_ActionStreams.empty();
        m_RunningFunctions.emplace(id, RunningAppFunction{call, std::move(callback)});
        m_Events.push_back(std::move(counter));
    }
    NotifyEvents();
    return id;
}

void App::NotifyEvents()
{
    m_EventGeneration.fetch_add(1, std::memory_order_acq_rel);
    m_EventsQueued.notify_all();
}

void App::WaitForEvents(std::uint64_t seen, std::chrono::nanoseconds timeout)
{
    std::unique_lock lock(m_WakeMutex);
    m_EventsQueued.wait_for(lock, timeout, [&] { return GetEventGeneration() != seen; });
}

std::size_t App::GetQueuedEventCount()
{
    std::lock_guard lock(m_FunctionMutex);
    return m_Events.size();
}

void App::RegisterActionStream(const void* stream)
{
    std::lock_guard lock(m_FunctionMutex);
    if (m_ActionStreams.insert(stream).second)
        m_ConnectionCount.fetch_add(1);
}

void App::UnregisterActionStream(const void* stream)
{
    std::lock_guard lock(m_FunctionMutex);
    if (m_ActionStreams.erase(stream) == 0)
        return;
    m_ConnectionCount.fetch_sub(1);
    // Calls only this stream still owed leave with it; a stream that
    // joins later gets them no more. One that no stream has received can
    // never be answered: it is aborted, so its caller does not wait for
    // ever.
    std::vector<std::int64_t> unreceived;
    std::erase_if(m_Events, [stream, &unreceived](const std::unique_ptr<EventCounter>& counter) {
        if (counter->counted || counter->owedTo.erase(stream) == 0 || !counter->owedTo.empty())
            return false;
        if (counter->deliveredTo.empty() && counter->event.has_function())
            unreceived.push_back(counter->event.function().call_id());
        return true;
    });
    for (const std::int64_t id : unreceived) {
        const auto found = m_RunningFunctions.find(id);
        if (found == m_RunningFunctions.end())
            continue;
        const RunningAppFunction entry = std::move(found->second);
        m_RunningFunctions.erase(found);
        if (!entry.function.expired())
            entry.callback(ABORTED, "");
    }
}

bool App::IsAppFunctionRunning_Implementation(std::int64_t id)
{
    const auto found = m_RunningFunctions.find(id);
    if (found == m_RunningFunctions.end())
        return false;
    if (!found->second.function.expired())
        return true;
    m_RunningFunctions.erase(found);
    return false;
}

bool App::IsAppFunctionRunning(std::int64_t id)
{
    std::lock_guard lock(m_FunctionMutex);
    return IsAppFunctionRunning_Implementation(id);
}

void App::AnswerFunction(std::int64_t id, AppFunctionResult result, const std::string& reason)
{
    std::lock_guard lock(m_FunctionMutex);
    const auto found = m_RunningFunctions.find(id);
    if (found == m_RunningFunctions.end())
        return;
    // Erased before the callback, so that a throwing callback leaves no
    // entry behind.
    const RunningAppFunction entry = std::move(found->second);
    m_RunningFunctions.erase(found);
    if (!entry.function.expired())
        entry.callback(result, reason);
}

void App::FunctionIsDone(std::int64_t id) { AnswerFunction(id, DONE, ""); }

void App::FunctionIsFailed(std::int64_t id, const std::string& reason) { AnswerFunction(id, FAILED, reason); }

void App::AbortRunningFunctions()
{
    std::lock_guard lock(m_FunctionMutex);
    if (m_RunningFunctions.empty())
        return;
    // A restarted app must not run a call the caller has seen aborted.
    std::erase_if(m_Events, [this](const std::unique_ptr<EventCounter>& counter) {
        return counter->event.has_function() && m_RunningFunctions.count(counter->event.function().call_id()) != 0;
    });
    std::map<std::int64_t, RunningAppFunction> aborted;
    aborted.swap(m_RunningFunctions);
    for (auto& [id, entry] : aborted)
        entry.callback(ABORTED, "");
}

void App::TakeNewEvents(const void* stream, std::vector<zorvanapp::Event>& events)
{
    std::lock_guard lock(m_FunctionMutex);
    const std::size_t streams = static_cast<std::size_t>(std::max(m_ConnectionCount.load(), 1));
    // Every item this stream has not had yet, in queue order: an item other
    // streams still owe stays without holding this stream back.
    for (auto it = m_Events.begin(); it != m_Events.end();) {
        EventCounter& counter = **it;
        if (counter.deliveredTo.insert(stream).second)
            events.push_back(counter.event);
        counter.owedTo.erase(stream);
        const bool complete = counter.counted ? counter.deliveredTo.size() >= streams : counter.owedTo.empty();
        if (complete)
            it = m_Events.erase(it);
        else
            ++it;
    }
}

} // namespace Zorvan::Apps
