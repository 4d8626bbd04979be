// The action stream of an app: the handler reads the app's actions, a
// sender thread writes the queued calls, the UI updates and at last the
// disconnect request.
//
// No lock the control cycle takes (the app's function mutex, the registry
// lock) is held across a write: the sender takes the queued calls under
// the function mutex and writes them after releasing it, so an app that
// stopped reading blocks only its own stream. One write lock per stream
// keeps the handler's answers, the sender and the disconnect request from
// overlapping (gRPC allows one write at a time).

#include "apps/AppManager.h"
#include "apps/AppStreamSlot.h"

#include "core/Log.h"

#include <thread>
#include <vector>

namespace Zorvan::Apps {

using Logging::LogLevel;

namespace {

using ActionReaderWriter = AppManager::ActionStreamInterface;

// What one stream's two threads share; its address names the stream in
// the app's call queue.
class ActionStream {
public:
    explicit ActionStream(ActionReaderWriter& stream) : m_Stream(stream) {}

    bool Write(const zorvanapp::Event& event)
    {
        std::lock_guard lock(m_WriteMutex);
        return m_Stream.Write(event);
    }

    // Writes the one disconnect request a disabled app's stream gets.
    void SendDisconnect()
    {
        if (m_DisconnectSent.exchange(true))
            return;
        zorvanapp::Event bye;
        bye.mutable_disconnect_request()->set_reason("app disabled");
        Write(bye);
    }

    std::atomic<bool> m_Running{false};
    std::atomic<bool> m_DisconnectSent{false};
    // Guards m_SentTimes between the handler and the sender.
    std::mutex m_Mutex;
    App::SentTimes m_SentTimes;

private:
    ActionReaderWriter& m_Stream;
    std::mutex m_WriteMutex;
};

} // namespace

grpc::Status AppManager::RecieveActions(grpc::ServerContext* context,
                                        grpc::ServerReaderWriter<zorvanapp::Event, zorvanapp::AppAction>* stream)
{
    return ServeActions(context, stream);
}

grpc::Status AppManager::ServeActions(grpc::ServerContext* context, ActionReaderWriter* stream)
{
    const AppStreamLimits::Stream thread(m_StreamLimits);
    if (!thread)
        return m_StreamLimits.RefuseStream("Action stream");
    // Only the first message names the app; it must come in time.
    zorvanapp::AppAction action;
    {
        AppStreamLimits::Silent silent(m_StreamLimits, context);
        if (!silent)
            return m_StreamLimits.RefuseSilent("Action stream");
        const bool read = stream->Read(&action);
        if (const std::optional<grpc::Status> ended = silent.End())
            return *ended;
        if (!read) {
            // The app left before naming itself: no fault of ours.
            Log::instance()->addInternal(LogLevel::INFO, "AppManager: Read failed (connection closed?)");
            return grpc::Status::OK;
        }
    }
    const std::shared_ptr<App> app = IsAppRequestValid(action.app_name());
    if (!app)
        return STATUS_CANCELLED_APP_NOT_ENABLED;
    const StreamSlot slot(*app);
    if (!slot)
        return TooManyStreams(*app);
    const char* const name = app->GetName().c_str();

    ActionStream self(*stream);
    // Changes made before the connection are sent only when the element
    // changes again or the app asks for it.
    app->ForEachSavedUIElement([&self](const std::string& element, const UIElement& state) {
        self.m_SentTimes[element] = state.m_LastUpdateTime;
    });
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: App '%s' connected to actions api", name);
    app->RegisterActionStream(&self);

    self.m_Running.store(true);
    std::thread sender([this, &self, &app, context] {
        std::vector<zorvanapp::Event> calls;
        zorvanapp::Event updates;
        while (self.m_Running.load()) {
            const std::uint64_t seen = app->GetEventGeneration();
            calls.clear();
            app->TakeNewEvents(&self, calls);
            for (const zorvanapp::Event& call : calls)
                self.Write(call);
            updates.Clear();
            {
                std::lock_guard lock(self.m_Mutex);
                app->AddUpdatedUIElements(updates, self.m_SentTimes);
            }
            if (updates.ui_updates_size() > 0)
                self.Write(updates);
            if (!app->m_Enabled.load()) {
                self.SendDisconnect();
                return;
            }
            if (!m_Running.load()) {
                // The server goes: the handler's read ends now rather than
                // at the shutdown deadline.
                context->TryCancel();
                return;
            }
            if (m_SenderWakes.load())
                app->WaitForEvents(seen, SenderPoll);
            else
                std::this_thread::sleep_for(SenderPoll);
        }
    });

    try {
        while (m_Running.load() && app->m_Enabled.load()) {
            for (const auto& variable : action.set_variables()) {
                if (!m_Running.load())
                    break;
                SetVariable(variable);
            }
            for (const auto& change : action.ui_changes()) {
                if (!m_Running.load())
                    break;
                if (change.element_name().empty())
                    continue;
                // Saved and marked seen under the stream's lock, so the
                // sender never sends this stream its own change.
                std::lock_guard lock(self.m_Mutex);
                app->SaveUIChange(change);
                app->MarkUIChangeSeen(change.element_name(), self.m_SentTimes);
            }
            for (const auto& failed : action.failed_functions())
                app->FunctionIsFailed(failed.call_id(), failed.reason());
            for (const std::int64_t done : action.done_functions()) {
                if (!m_Running.load())
                    break;
                app->FunctionIsDone(done);
            }
            if (action.request_ui_state_size() > 0) {
                zorvanapp::Event answer;
                {
                    std::lock_guard lock(self.m_Mutex);
                    app->AddRequestedUIElements(answer, self.m_SentTimes, action);
                }
                if (answer.ui_updates_size() > 0)
                    self.Write(answer);
            }
            if (!m_Running.load() || !app->m_Enabled.load())
                break;
            if (!stream->Read(&action))
                break;
        }
    } catch (const std::exception& e) {
        Log::instance()->addInternal(LogLevel::ERROR, "AppManager: Exception ocurred: %s", e.what());
    }

    self.m_Running.store(false);
    sender.join();
    // A disable that came before the sender's first pass still gets its
    // disconnect request.
    if (!app->m_Enabled.load())
        self.SendDisconnect();
    app->UnregisterActionStream(&self);
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: App '%s' disconnected from actions api", name);
    if (app->m_Enabled.load())
        return grpc::Status::OK;
    return {grpc::StatusCode::CANCELLED, "app is not enabled"};
}

} // namespace Zorvan::Apps
