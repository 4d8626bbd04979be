// The connection's app messages: the list, the announcements of enabled
// apps and their UI element states, the results of package jobs and the
// dialogs apps ask for.

#include "cri/CRIAppLink.h"
#include "cri/CRIServer.h"
#include "cri/CRIServerManager.h"

#include "core/StringUtils.h"

namespace Zorvan {

using Logging::LogLevel;

namespace {

// Enclosed in double quotes, with a backslash before embedded double
// quotes and backslashes.
std::string Quoted(const std::string& text)
{
    // Embedded quotes must not end the field early, so the text a"b becomes "a\"b" and an empty
    // text becomes a bare pair of quotes.
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

} // namespace

// Builds the whole list as one message. An app named x that is enabled, running, not in split
// screen, has no executables and has a compatible API 1.2.3 gives: APP List APP "x" 1 1 0 APIVER
// 1.2.3 1.
void CRIServer::SendAppsList()
{
    std::string text = "APP List";
    // Without an app link the bare APP List still goes out, so the client gets an answer that
    // names no apps.
    if (const std::shared_ptr<CRIAppLink> link = CRIAppLink::Get()) {
        for (const CRIAppLink::ListEntry& app : link->ListApps()) {
            text += " APP \"" + app.name + "\" ";
            text += std::string(app.enabled ? "1" : "0") + " " + (app.running ? "1" : "0") + " " +
                (app.splitScreen ? "1" : "0");
            for (const CRIAppLink::Executable& executable : app.executables)
                text += " PROC \"" + Quoted(executable.path) + "\" " + std::to_string(executable.state);
            text += " APIVER " + std::to_string(app.apiMajor) + "." + std::to_string(app.apiMinor) + "." +
                std::to_string(app.apiPatch) + " " + (app.apiCompatible ? "1" : "0");
        }
    }
    SendToClient(text);
}

// Registrations go first because PublishAppUIElements only looks at names that PublishApp has put
// into m_RegisteredApps. In the other order newly announced apps would get no element states from
// this call.
void CRIServer::PublishApps()
{
    if (const std::shared_ptr<CRIAppLink> link = CRIAppLink::Get())
        for (const CRIAppLink::Announcement& app : link->EnabledApps())
            PublishApp(app.name, app.description, app.ui);
    PublishAppUIElements();
}

void CRIServer::PublishApp(const std::string& name, const std::string& description, const std::string& ui)
{
    // Held over the sends and the insert together. Another thread can then neither send a UIUpdate
    // before the Register nor slip an Unregister between the message and the set entry.
    std::lock_guard lock(m_AppsMutex);
    SendToClient("APP " + name + " Register " + description);
    // An app without a UI description is announced by its Register line alone.
    if (!ui.empty())
        SendToClient("APP " + name + " UIRegister " + ui);
    m_RegisteredApps.insert(name);
}

// Announces one app through the same path as PublishApps. Element states are not sent from here;
// they follow with the next PublishAppUIElements.
void CRIServer::RegisterApp(const std::string& app)
{
    if (const std::shared_ptr<CRIAppLink> link = CRIAppLink::Get())
        for (const CRIAppLink::Announcement& announcement : link->EnabledApp(app))
            PublishApp(announcement.name, announcement.description, announcement.ui);
}

void CRIServer::UnregisterApp(const std::string& app)
{
    // The message and the removal form one step for PublishAppUIElements, which checks the set
    // under this mutex before it sends any state.
    std::lock_guard lock(m_AppsMutex);
    SendToClient("APP " + app + " Unregister");
    // What was sent of its elements stays: states go again only once
    // they change.
    m_RegisteredApps.erase(app);
}

// Sends only what differs from the last pass: m_AppUISent remembers for each app and element which
// state and visibility the client has been given.
void CRIServer::PublishAppUIElements()
{
    const std::shared_ptr<CRIAppLink> link = CRIAppLink::Get();
    if (!link)
        return;
    // The names are copied so that the calls into the app link below run without m_AppsMutex.
    std::vector<std::string> registered;
    {
        std::lock_guard lock(m_AppsMutex);
        registered.assign(m_RegisteredApps.begin(), m_RegisteredApps.end());
    }
    for (const std::string& app : registered) {
        // A disabled app is passed over but keeps its registration entry; only UnregisterApp
        // removes that.
        if (!link->IsEnabled(app))
            continue;
        const std::vector<CRIAppLink::UIElementView> elements = link->UIElements(app);
        std::lock_guard lock(m_AppsMutex);
        // Unregistered meanwhile: its Unregister is out already.
        if (m_RegisteredApps.count(app) == 0)
            continue;
        // Creates the record on first use. An element seen for the first time gets an entry whose
        // sent flags are not set, so its first state goes out whatever its change mark is.
        std::map<std::string, AppUISent>& sent = m_AppUISent[app];
        for (const CRIAppLink::UIElementView& element : elements) {
            AppUISent& entry = sent[element.name];
            // After the first send only a later change mark counts: a state sent with mark 5 is
            // not repeated while the mark stays 5, and goes again at 6.
            if (element.hasState && (!entry.stateSent || element.stateChanged > entry.state)) {
                // An empty state text sends nothing but is still recorded as handled, so it is not
                // looked at again until the next change.
                if (!element.stateText.empty())
                    SendToClient("APP " + app + " UIUpdate " + element.stateText);
                entry.stateSent = true;
                entry.state = element.stateChanged;
            }
            // Visibility has its own flag and mark, so a change of state does not resend it, nor
            // the other way round.
            if (element.hasVisibility && (!entry.visibilitySent || element.visibilityChanged > entry.visibility)) {
                SendToClient("APP " + app + " UIUpdate " + element.name + " visible " +
                             (element.visible ? "true" : "false"));
                entry.visibilitySent = true;
                entry.visibility = element.visibilityChanged;
            }
        }
    }
}

// The outcome reaches the client through one of the two callbacks, as APP Install or APP Update
// followed by success or by failed and the reason.
void CRIServer::InstallAppAsync(const std::string& package, bool update)
{
    const std::shared_ptr<CRIAppLink> link = CRIAppLink::Get();
    const std::string word = update ? "Update" : "Install";
    if (!link) {
        SendToClient("APP " + word + " failed app manager not available");
        return;
    }
    // The callbacks keep only the address and use it as a search key. GetValidServer compares it
    // with the registered connections without dereferencing it, so a job may outlast the
    // connection that started it.
    const CRIServer* const self = this;
    link->InstallPackage(
        package, update,
        [self, word](const std::string&) {
            // The shared pointer keeps the connection alive during the send. When it is gone there
            // is nobody to answer, and the result is only logged.
            if (const std::shared_ptr<CRIServer> server = CRIServerManager::Instance()->GetValidServer(self))
                server->SendToClient("APP " + word + " success");
            else
                Log::instance()
                    ->addInternal(LogLevel::WARN,
                                  "CRI-Server: Got app installation success response but CRI server was closed");
        },
        [self, word](const std::string& reason) {
            if (const std::shared_ptr<CRIServer> server = CRIServerManager::Instance()->GetValidServer(self))
                server->SendToClient("APP " + word + " failed " + reason);
            else
                Log::instance()
                    ->addInternal(LogLevel::WARN,
                                  "CRI-Server: Got app installation failure response (%s) but CRI server was closed",
                                  reason.c_str());
        });
}

// Works like the package jobs: the connection is looked up again when the result arrives, and the
// archive text or the failure reason is passed on as the app link delivers it.
void CRIServer::BackupAppAsync(const std::string& app)
{
    const std::shared_ptr<CRIAppLink> link = CRIAppLink::Get();
    if (!link)
        return;
    const CRIServer* const self = this;
    link->Backup(
        app,
        [self, app](const std::string& archive) {
            if (const std::shared_ptr<CRIServer> server = CRIServerManager::Instance()->GetValidServer(self))
                server->SendToClient("APP " + app + " Backup " + archive);
            else
                Log::instance()->addInternal(LogLevel::WARN,
                                             "CRI-Server: Got app backup success response but CRI server was closed");
        },
        [self, app](const std::string& reason) {
            if (const std::shared_ptr<CRIServer> server = CRIServerManager::Instance()->GetValidServer(self))
                server->SendToClient("APP " + app + " Backup failed " + reason);
            else
                Log::instance()
                    ->addInternal(LogLevel::WARN,
                                  "CRI-Server: Got app backup failure response (%s) but CRI server was closed",
                                  reason.c_str());
        });
}

void CRIServer::RequestShowDialog(const std::string& message, const std::string& title, int type,
                                  const std::string& app)
{
    const int major = m_ClientVersionMajor.load();
    const int minor = m_ClientVersionMinor.load();
    // Versions from 14.4 on get the dialog message: 14.3 takes the older path below, while 14.4
    // and 15.0 take this one.
    if (major > 14 || (major == 14 && minor > 3)) {
        // Type 1 is a warning and 2 an error; any other value is shown as information.
        const char* const word = type == 1 ? "WARNING " : type == 2 ? "ERROR " : "INFO ";
        SendToClient(std::string("INFO ShowDialog ") + word + "\"" + StringUtils::EscapeBackslash(app) + "\" \"" +
                     StringUtils::EscapeBackslash(title) + "\" \"" + StringUtils::EscapeBackslash(message) + "\"");
        return;
    }
    // Older clients show only errors, as a server message.
    if (type != 2)
        return;
    // With app x, title T and message M the text is [x] T, an empty line, then M. Without an app
    // the bracketed prefix is dropped.
    const std::string text = app.empty()
        ? StringUtils::Format("%s\r\n\r\n%s", title.c_str(), message.c_str())
        : StringUtils::Format("[%s] %s\r\n\r\n%s", app.c_str(), title.c_str(), message.c_str());
    OnServerMessage("ErrorMsg " + text);
}

} // namespace Zorvan
