#pragma once
// The app manager's side of the App program command: prepares calls from
// program elements, answers whether an app runs, and applies the variable
// writes apps queued. Installed into the program subsystem's slot at
// start-up (programs sit below apps and reach them only through it).
//
// Threads: as Programs::AppCallLink. The link holds a plain pointer to the
// manager: remove it before the manager goes.

#include "apps/AppManager.h"

#include "programs/commands/AppCallLink.h"

namespace Zorvan::Apps {

// A prepared call: the message sent to the app with the command's texts.
class AppFunctionCall : public Programs::AppCall {
public:
    std::shared_ptr<const zorvanapp::AppFunction> m_Message;
};

class AppCommandLink : public Programs::AppCallLink {
public:
    explicit AppCommandLink(AppManager& manager) : m_Manager(manager) {}
    Prepared PrepareCall(const std::string& app, const std::shared_ptr<Configuration::Configuration>& element) override;
    AppState GetAppState(const std::string& app) const override;
    // Function calls travel on an app's action stream, which this build
    // does not serve yet: every start throws "app \"<app>\" is not
    // connected".
    void StartCall(const Programs::AppCall& call, Completion completion) override;
    bool ApplyQueuedWrites(Programs::ProgramMemory& memory) override;

private:
    AppManager& m_Manager;
};

// [setup] Installs a link to manager for the App command; RemoveAppCallLink
// clears it.
void InstallAppCallLink(AppManager& manager);
void RemoveAppCallLink();

} // namespace Zorvan::Apps
