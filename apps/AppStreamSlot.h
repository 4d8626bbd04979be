#pragma once
// One of an app's server-stream slots, held for the life of a stream call
// (robot states, action streams); beyond AppManager::MaxStreamsPerApp a
// stream is refused with TooManyStreams.

#include "apps/AppManager.h"

#include "core/Log.h"

namespace Zorvan::Apps {

// Holds one of an app's stream slots for the life of a call.
class StreamSlot {
public:
    explicit StreamSlot(App& app) : m_App(app)
    {
        m_Held = m_App.m_StreamCount.fetch_add(1) < AppManager::MaxStreamsPerApp;
        if (!m_Held)
            m_App.m_StreamCount.fetch_sub(1);
    }
    ~StreamSlot()
    {
        if (m_Held)
            m_App.m_StreamCount.fetch_sub(1);
    }
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;
    explicit operator bool() const { return m_Held; }

private:
    App& m_App;
    bool m_Held = false;
};

inline grpc::Status TooManyStreams(const App& app)
{
    Log::instance()->addInternal(Logging::LogLevel::ERROR, "AppManager: App '%s' has %d streams open already",
                                 app.GetName().c_str(), AppManager::MaxStreamsPerApp);
    return {grpc::StatusCode::RESOURCE_EXHAUSTED, "too many streams open"};
}

} // namespace Zorvan::Apps
