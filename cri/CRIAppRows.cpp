// APP keywords: the list, package jobs, and the commands of one app (UI
// events, enabling, removal, backup, split screen).
//
// The frame after the kind is split at unescaped blanks; its last part is
// always "CRIEND". Install, Update and the app commands other than UIEvent
// are the active client's; a passive client's Install names an app called
// "Install", its other commands are unknown. A UI event too short for its
// type is refused with an ERROR line and the connection stays.

#include "cri/CRIAppLink.h"
#include "cri/CRIRows.h"
#include "cri/CRIServer.h"

#include "core/Log.h"
#include "core/StringUtils.h"
#include "project/ProjectManager.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

namespace Zorvan {

namespace {

using Logging::LogLevel;

double Number(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

bool IsTrue(const std::string& text) { return StringUtils::ToLower(text) == "true"; }

// The text between the first and the second unescaped double quote.
bool FirstQuoted(const std::string& text, std::string& quoted)
{
    std::size_t open = std::string::npos;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\') {
            ++i;
            continue;
        }
        if (text[i] != '"')
            continue;
        if (open == std::string::npos) {
            open = i;
            continue;
        }
        quoted = text.substr(open + 1, i - open - 1);
        return true;
    }
    return false;
}

void HandleUIEvent(CRIAppLink& link, const std::string& app, const std::vector<std::string>& parts,
                   const std::string& rest)
{
    if (parts.size() < 5)
        throw std::out_of_range("APP UIEvent needs an element, a type and a value");
    CRIAppLink::UIEvent event;
    event.element = parts[2];
    const std::string& type = parts[3];
    const std::string& value = parts[4];
    if (type == "click") {
        event.kind = CRIAppLink::UIEvent::Kind::Click;
        event.on = IsTrue(value);
    } else if (type == "toggle") {
        event.kind = CRIAppLink::UIEvent::Kind::Toggle;
        event.on = IsTrue(value);
    } else if (type == "number") {
        event.kind = CRIAppLink::UIEvent::Kind::Number;
        event.number = Number(value);
    } else if (type == "text") {
        event.kind = CRIAppLink::UIEvent::Kind::Text;
        std::string quoted;
        if (!FirstQuoted(rest, quoted))
            throw std::out_of_range("APP UIEvent text without a double-quoted value");
        event.text = StringUtils::UnescapeHtml(quoted);
    } else if (type == "clickat") {
        if (parts.size() < 7)
            throw std::out_of_range("APP UIEvent clickat needs a value and two coordinates");
        event.kind = CRIAppLink::UIEvent::Kind::ClickAt;
        event.on = IsTrue(value);
        event.x = Number(parts[5]);
        event.y = Number(parts[6]);
    } else {
        Log::instance()->addInternal(LogLevel::ERROR, "App command \"UIEvent\" element type \"%s\" unknown!",
                                     type.c_str());
        return;
    }
    link.SaveUIEvent(app, event);
}

void HandleApp(CRIServer& connection, CRIRequest& request)
{
    const std::string_view text = request.Text();
    const std::string_view kind = request.Kind();
    const std::size_t restBegin = static_cast<std::size_t>(kind.data() + kind.size() - text.data()) + 1;
    const std::string rest(restBegin < text.size() ? text.substr(restBegin) : std::string_view());
    const std::vector<std::string> parts = StringUtils::SplitIgnoreEscaped(rest, ' ', false);
    if (parts.empty())
        return;
    const std::string& first = parts[0];
    const std::string second = parts.size() > 1 ? parts[1] : std::string();
    const bool active = connection.IsActive();
    if (first == "List") {
        connection.SendAppsList();
        return;
    }
    if (active && (first == "Install" || first == "Update")) {
        connection.InstallAppAsync(second, first == "Update");
        return;
    }
    const std::shared_ptr<CRIAppLink> link = CRIAppLink::Get();
    if (!link || !link->Exists(first)) {
        Log::instance()->addInternal(LogLevel::ERROR, "App \"%s\" unknown!", first.c_str());
        return;
    }
    if (second == "UIEvent") {
        HandleUIEvent(*link, first, parts, rest);
        return;
    }
    if (active) {
        if (second == "Enable") {
            link->Enable(first);
            return;
        }
        if (second == "Disable") {
            link->Disable(first);
            return;
        }
        if (second == "Remove") {
            link->Remove(first);
            return;
        }
        if (second == "Backup") {
            connection.BackupAppAsync(first);
            return;
        }
        if (second == "SplitScreen") {
            // Without a value only the save is queued.
            if (parts.size() >= 4)
                link->SetSplitScreen(first, IsTrue(parts[2]));
            if (const std::shared_ptr<ProjectManager> project = connection.GetProjectManager())
                project->QueueUpdateProjectFile();
            return;
        }
    }
    Log::instance()->addInternal(LogLevel::ERROR, "App command \"%s\" unknown!", second.c_str());
}

} // namespace

void AddCRIAppRows(CRIRowTable& table) { table.Add(CRIKind::APP, CRIRow{"", HandleApp, CRIGuard::Any, CRIMatch::Any}); }

} // namespace Zorvan
