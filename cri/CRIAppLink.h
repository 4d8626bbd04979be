#pragma once
// What the APP messages need of the app manager, which lies above the CRI
// server: the installed apps as the client sees them, their UI elements,
// operator UI events, enabling and the package jobs. The application
// installs the binding to the real manager at start-up; without one the
// list is empty and every app name is unknown.
//
// Threads: Install at [setup] (or by tests); Get and every operation from
// CRI reader threads and the main loop [front end]; the job callbacks run
// later on the manager's job threads.

#include "core/Clock.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace Zorvan {

class CRIAppLink {
public:
    // One executable of an app: 0 found, 1 running, 2 missing.
    struct Executable {
        std::string path;
        int state = 0;
    };
    struct ListEntry {
        std::string name;
        bool enabled = false;
        bool running = false;
        bool splitScreen = false;
        std::vector<Executable> executables;
        int apiMajor = 0, apiMinor = 0, apiPatch = 0;
        bool apiCompatible = true;
    };
    // What a client is told when an app registers: its description and UI
    // document as stored ("" without one).
    struct Announcement {
        std::string name;
        std::string description;
        std::string ui;
    };
    // A saved UI element as the client sees it.
    struct UIElementView {
        std::string name;
        SteadyTime stateChanged{};
        SteadyTime visibilityChanged{};
        // The state as "<name> <type> <value>" text; "" when the element
        // has none worth sending (a button, an image without data).
        std::string stateText;
        bool hasState = false;
        bool hasVisibility = false;
        bool visible = false;
    };
    // An operator's UI event.
    struct UIEvent {
        enum class Kind { Click, Toggle, Number, Text, ClickAt };
        std::string element;
        Kind kind = Kind::Click;
        bool on = false;
        double number = 0, x = 0, y = 0;
        std::string text;
    };
    using Done = std::function<void(const std::string& text)>;

    virtual ~CRIAppLink() = default;
    // Every installed app in name order.
    virtual std::vector<ListEntry> ListApps() const = 0;
    virtual bool Exists(const std::string& app) const = 0;
    // The enabled apps in name order; one app when enabled (empty list
    // else).
    virtual std::vector<Announcement> EnabledApps() const = 0;
    virtual std::vector<Announcement> EnabledApp(const std::string& app) const = 0;
    virtual bool IsEnabled(const std::string& app) const = 0;
    // The app's saved UI elements in name order.
    virtual std::vector<UIElementView> UIElements(const std::string& app) const = 0;
    virtual void SaveUIEvent(const std::string& app, const UIEvent& event) = 0;
    // Enable, Disable and Remove return at once; the app manager does the
    // work on a thread of its own (a client's reader never waits for it).
    virtual void Enable(const std::string& app) = 0;
    virtual void Disable(const std::string& app) = 0;
    virtual void Remove(const std::string& app) = 0;
    virtual void SetSplitScreen(const std::string& app, bool on) = 0;
    // Package jobs: exactly one of the callbacks runs later, success with
    // "" (install) or the archive path relative to Data (backup), failure
    // with the reason.
    virtual void InstallPackage(const std::string& package, bool update, Done success, Done failure) = 0;
    virtual void Backup(const std::string& app, Done success, Done failure) = 0;

    // The installed binding (empty: none); null uninstalls.
    static void Install(std::shared_ptr<CRIAppLink> link);
    static std::shared_ptr<CRIAppLink> Get();
};

} // namespace Zorvan
