// The registry's lifecycle: enabling and disabling apps (with their hooks
// and workers), starting and stopping their supervision, and the look-ups
// the front ends make.

#include "apps/AppManager.h"

#include "core/Log.h"

#include <thread>
#include <vector>

namespace Zorvan::Apps {

using Logging::LogLevel;

// The mutex covers the running check and the start together, so two simultaneous requests cannot
// both start the app. An unknown or already running app returns early and triggers no callbacks.
// The callbacks run after the lock is released, which leaves them free to enable or disable apps
// themselves.
void AppManager::EnableApp(const std::string& name)
{
    std::string key;
    {
        std::lock_guard lock(m_EnableMutex);
        const std::shared_ptr<App> app = GetApp(name);
        if (!app || app->m_Running.load())
            return;
        Log::instance()->addInternal(LogLevel::INFO, "AppManager: Enabling app \"%s\", version \"%s\"...", name.c_str(),
                                     app->GetVersion().c_str());
        app->m_Enabled.store(true);
        app->Start();
        key = app->GetName();
    }
    if (m_RegisterAppCallback)
        m_RegisterAppCallback(key);
    if (m_ProjectChangedCallback)
        m_ProjectChangedCallback();
}

void AppManager::DisableApp(const std::string& name)
{
    // A unique_lock because it is released by hand before the hooks, while the disabling count
    // goes on until the method returns.
    std::unique_lock lock(m_EnableMutex);
    const std::shared_ptr<App> app = GetApp(name);
    if (!app || !app->m_Running.load())
        return;
    // Counted before m_Running clears: an update waits for the whole
    // disable, hooks included.
    app->m_Disabling.fetch_add(1);
    // Lowers the count on leaving the scope, also when a hook throws. It is declared after the
    // shared pointer and therefore destroyed before it, so the reference is still valid.
    struct Done {
        App& app;
        ~Done() { app.m_Disabling.fetch_sub(1); }
    } done{*app};
    Log::instance()->addInternal(LogLevel::INFO, "AppManager: Disabling app \"%s\"...", name.c_str());
    // Must be cleared before the senders are woken, or they would wake and still find the app
    // enabled.
    app->m_Enabled.store(false);
    // The app hears "app disabled" on its streams before it is stopped.
    app->WakeSenders();
    // A bounded courtesy: the wait ends as soon as the connection count reaches zero, and once
    // DisconnectGrace has passed the app is stopped even with connections open.
    const SteadyTime deadline = ClockNow(m_DeadlineClock) + DisconnectGrace;
    while (app->m_ConnectionCount.load() > 0 && ClockNow(m_DeadlineClock) < deadline)
        DeadlinePause(std::chrono::milliseconds(2));
    app->Stop();
    lock.unlock();
    const std::string key = app->GetName();
    if (m_UnregisterAppCallback)
        m_UnregisterAppCallback(key);
    if (m_ProjectChangedCallback)
        m_ProjectChangedCallback();
}

// Each new worker first clears away the finished ones, which keeps the list from growing. That
// call must come before the lock, as JoinWorkers takes the same mutex. The work must not throw,
// because an exception leaving a std::thread ends the process.
void AppManager::RunWorker(std::function<void()> work)
{
    JoinWorkers(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::lock_guard lock(m_WorkersMutex);
    m_Workers.emplace_back(std::thread([work = std::move(work), done] {
                               work();
                               done->store(true);
                           }),
                           done);
}

// With all false only workers that have set their done flag are joined, so the caller hardly
// waits; with all true it waits for the running ones too. Threads are moved out under the lock but
// joined outside it, since a worker still running may need the mutex for a RunWorker of its own.
void AppManager::JoinWorkers(bool all)
{
    std::vector<std::thread> finished;
    {
        std::lock_guard lock(m_WorkersMutex);
        for (auto it = m_Workers.begin(); it != m_Workers.end();) {
            // A worker never waits for itself (a hook it runs may stop the apps).
            if (it->first.get_id() != std::this_thread::get_id() && (all || it->second->load())) {
                finished.push_back(std::move(it->first));
                it = m_Workers.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (std::thread& worker : finished)
        worker.join();
}

void AppManager::EnableAppAsync(const std::string& name)
{
    RunWorker([this, name] { EnableApp(name); });
}

// The count overlaps with the one in DisableApp: from 0 it goes to 1 here, to 2 while DisableApp
// runs, back to 1 when that returns and to 0 when pending is dropped. It never touches zero in
// between.
void AppManager::DisableAppAsync(const std::string& name)
{
    // Counted from the request on: an update asked for at once waits for
    // this disable rather than find the app still enabled.
    const std::shared_ptr<App> app = GetApp(name);
    // Ties the count to an object's lifetime, so it is lowered even if the worker thread cannot be
    // started. Copying is forbidden because each copy would lower the count once more than it was
    // raised.
    struct Pending {
        std::shared_ptr<App> app;
        explicit Pending(std::shared_ptr<App> counted) : app(std::move(counted))
        {
            if (app)
                app->m_Disabling.fetch_add(1);
        }
        Pending(const Pending&) = delete;
        Pending& operator=(const Pending&) = delete;
        ~Pending()
        {
            if (app)
                app->m_Disabling.fetch_sub(1);
        }
    };
    // Held by a shared pointer because std::function needs a callable that can be copied, which
    // Pending itself cannot be.
    auto pending = std::make_shared<Pending>(app);
    RunWorker([this, name, pending = std::move(pending)]() mutable {
        DisableApp(name);
        pending.reset();
    });
}

// Runs one app after another in the set's sorted order and returns when the last is done. Names
// that are unknown or already running are skipped by EnableApp.
void AppManager::EnableApps(const std::set<std::string>& names)
{
    for (const std::string& name : names)
        EnableApp(name);
}

// Acts only when the app is marked as running but IsRunning() says it is not, so a repeated call
// leaves a live app alone. No hooks are called.
void AppManager::StartApp(const std::string& name)
{
    std::shared_lock lock(m_AppsMutex);
    const auto found = m_Apps.find(name);
    if (found == m_Apps.end())
        return;
    App& app = *found->second;
    if (app.m_Running.load() && !app.IsRunning()) {
        Log::instance()->addInternal(LogLevel::INFO, "Starting App \"%s\", version \"%s\".", name.c_str(),
                                     app.GetVersion().c_str());
        app.Start();
    }
}

void AppManager::StartAllApps()
{
    std::shared_lock lock(m_AppsMutex);
    for (const auto& [name, app] : m_Apps)
        if (app->m_Running.load() && !app->IsRunning()) {
            Log::instance()->addInternal(LogLevel::INFO, "Starting App \"%s\", version \"%s\".", name.c_str(),
                                         app->GetVersion().c_str());
            app->Start();
        }
}

// Stops the app without the steps of DisableApp: no wait for connections and no callbacks, and the
// enabled mark is not cleared here.
void AppManager::StopApp(const std::string& name)
{
    std::shared_lock lock(m_AppsMutex);
    const auto found = m_Apps.find(name);
    if (found == m_Apps.end())
        return;
    Log::instance()->addInternal(LogLevel::INFO, "Stopping App \"%s\".", name.c_str());
    found->second->Stop();
}

void AppManager::StopAllApps()
{
    m_StopAllCount.fetch_add(1);
    // An enable still under way would start its app after the others
    // stopped, and the process ends without destructors: nothing may be
    // left unjoined.
    JoinWorkers(true);
    // Taken only after the workers are joined. A worker that needs this mutex exclusively, as
    // AddApp does, could otherwise never finish.
    std::shared_lock lock(m_AppsMutex);
    // Every app's children get SIGTERM before any app waits out its grace.
    for (const auto& [name, app] : m_Apps) {
        Log::instance()->addInternal(LogLevel::INFO, "Stopping App \"%s\".", name.c_str());
        app->RequestStop();
    }
    for (const auto& [name, app] : m_Apps)
        app->Stop();
}

bool AppManager::IsAppEnabled(const std::string& name) const
{
    const std::shared_ptr<App> app = GetApp(name);
    return app && app->m_Running.load();
}

// The returned pointer shares ownership, so the app stays alive for the caller after the lock is
// gone. An unknown name gives null.
std::shared_ptr<App> AppManager::GetApp(const std::string& name) const
{
    std::shared_lock lock(m_AppsMutex);
    const auto found = m_Apps.find(name);
    return found == m_Apps.end() ? nullptr : found->second;
}

// For callers that must not block. Null alone is ambiguous: with busy true the registry was locked
// and the name was not looked up, with busy false the app does not exist.
std::shared_ptr<App> AppManager::TryGetApp(const std::string& name, bool& busy) const
{
    std::shared_lock lock(m_AppsMutex, std::try_to_lock);
    busy = !lock.owns_lock();
    if (busy)
        return nullptr;
    const auto found = m_Apps.find(name);
    return found == m_Apps.end() ? nullptr : found->second;
}

// Visits a copy of the list with no lock held, so the visitor may call methods that lock the
// registry. Apps added meanwhile are not visited.
void AppManager::ForEachApp(const std::function<void(const std::shared_ptr<App>& app)>& visit) const
{
    std::vector<std::shared_ptr<App>> apps;
    {
        std::shared_lock lock(m_AppsMutex);
        for (const auto& [name, app] : m_Apps)
            apps.push_back(app);
    }
    for (const auto& app : apps)
        visit(app);
}

void AppManager::ForEachEnabledApp(const std::function<void(const App& app)>& visit) const
{
    ForEachApp([&visit](const std::shared_ptr<App>& app) {
        // The mark, not the running flag: the shutdown stops every app
        // before its last project save.
        if (app->m_Enabled.load())
            visit(*app);
    });
}

std::unordered_set<std::shared_ptr<App>> AppManager::GetEnabledApps(bool flag) const
{
    std::unordered_set<std::shared_ptr<App>> apps;
    std::shared_lock lock(m_AppsMutex);
    for (const auto& [name, app] : m_Apps)
        if (app->m_Running.load() == !flag)
            apps.insert(app);
    return apps;
}

// Switching on marks the named app and clears the others; an unknown name thus clears them all.
// Switching off touches only the named app. A shared lock is enough, as the map itself does not
// change.
void AppManager::SetSplitScreen(const std::string& name, bool on)
{
    std::shared_lock lock(m_AppsMutex);
    for (const auto& [key, app] : m_Apps) {
        if (on)
            app->m_SplitScreen.store(key == name);
        else if (key == name)
            app->m_SplitScreen.store(false);
    }
}

std::shared_ptr<App> AppManager::AddApp(const std::string& name)
{
    std::unique_lock lock(m_AppsMutex);
    // For a new name the lookup inserts an empty entry, which is filled in place through this
    // reference. PrepareApp runs under the exclusive lock, so no look-up sees an unprepared app;
    // it must not lock m_AppsMutex itself.
    std::shared_ptr<App>& app = m_Apps[name];
    if (!app) {
        app = std::make_shared<App>(name, m_AppsDirectory / name);
        PrepareApp(*app);
    }
    return app;
}

} // namespace Zorvan::Apps
