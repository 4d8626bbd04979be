/*
 * Answers app queries and carries out app commands through the app manager's single instance,
 * fetched anew for every call, so the binding holds no state of its own. Queries copy what they
 * need out of the live apps into plain value structures that no longer depend on the app.
 * Life-cycle commands are handed on to the manager, while a UI event is turned into a protobuf
 * update and given straight to the app. For an unknown app name the queries answer empty or false,
 * and a UI event is dropped.
 */
#include "app/CRIAppBinding.h"

#include "apps/AppManager.h"
#include "apps/AppTexts.h"

namespace Zorvan {

namespace {

Apps::AppManager& Manager() { return *Apps::AppManager::Instance(); }

CRIAppLink::Announcement Announce(const Apps::App& app)
{
    CRIAppLink::Announcement announcement;
    announcement.name = app.GetName();
    // A description that cannot be read is logged and left at its default, so the app is still
    // announced with its name and UI definition.
    try {
        announcement.description = app.GetConfigurationXml();
    } catch (const std::exception& e) {
        Log::instance()->addInternal(Logging::LogLevel::ERROR, "Could not read description of app \"%s\": %s",
                                     app.GetName().c_str(), e.what());
    }
    announcement.ui = app.GetXmlUIDefinition();
    return announcement;
}

} // namespace

std::vector<CRIAppLink::ListEntry> CRIAppBinding::ListApps() const
{
    std::vector<ListEntry> entries;
    Manager().ForEachApp([&entries](const std::shared_ptr<Apps::App>& app) {
        ListEntry entry;
        entry.name = app->GetName();
        entry.enabled = app->m_Enabled.load();
        entry.running = app->IsRunning();
        entry.splitScreen = app->m_SplitScreen.load();
        // The number is 1 for a running process, 0 for one that exists but is not running, and 2
        // for one that does not exist. Running is tested first, so it wins over the exists flag.
        for (const auto& [path, process] : app->GetProcesses())
            entry.executables.push_back({path.string(), process.running.load() ? 1 : process.exists ? 0 : 2});
        app->GetAPIVersion(entry.apiMajor, entry.apiMinor, entry.apiPatch);
        entry.apiCompatible = app->IsAPIVersionCompatible();
        entries.push_back(std::move(entry));
    });
    return entries;
}

bool CRIAppBinding::Exists(const std::string& app) const { return Manager().GetApp(app) != nullptr; }

std::vector<CRIAppLink::Announcement> CRIAppBinding::EnabledApps() const
{
    std::vector<Announcement> announcements;
    Manager().ForEachEnabledApp([&announcements](const Apps::App& app) { announcements.push_back(Announce(app)); });
    return announcements;
}

std::vector<CRIAppLink::Announcement> CRIAppBinding::EnabledApp(const std::string& name) const
{
    // The shared pointer keeps the app alive until the announcement is built, even if the manager
    // drops it meanwhile.
    const std::shared_ptr<Apps::App> app = Manager().GetApp(name);
    if (!app || !app->m_Enabled.load())
        return {};
    return {Announce(*app)};
}

bool CRIAppBinding::IsEnabled(const std::string& name) const
{
    const std::shared_ptr<Apps::App> app = Manager().GetApp(name);
    return app && app->m_Enabled.load();
}

std::vector<CRIAppLink::UIElementView> CRIAppBinding::UIElements(const std::string& name) const
{
    std::vector<UIElementView> views;
    const std::shared_ptr<Apps::App> app = Manager().GetApp(name);
    if (!app)
        return views;
    app->ForEachSavedUIElement([&views](const std::string& element, const Apps::UIElement& saved) {
        UIElementView view;
        view.name = element;
        view.stateChanged = saved.m_LastUpdateTime;
        view.visibilityChanged = saved.m_VisibilityChangeTime;
        const zorvanapp::AppUIElement& state = saved.m_State;
        // A state message can be present with no member of its oneof set; that counts as no state.
        // Reading state.state() when it is absent is allowed, since protobuf then returns the
        // default instance.
        view.hasState =
            state.has_state() && state.state().state_case() != zorvanapp::AppUIElement::AppUIState::STATE_NOT_SET;
        // An image is sent only with its picture.
        const bool emptyImage = state.state().has_image_state() &&
            (!state.state().image_state().has_image_data() || state.state().image_state().image_data().data().empty());
        // An image without picture data keeps hasState true but leaves stateText empty.
        if (view.hasState && !emptyImage)
            view.stateText = Utils::grpc_to_cri_msg(state);
        view.hasVisibility = state.has_is_visible();
        // False also when no visibility was ever saved, so it has to be read together with
        // hasVisibility.
        view.visible = state.has_is_visible() && state.is_visible();
        views.push_back(std::move(view));
    });
    return views;
}

void CRIAppBinding::SaveUIEvent(const std::string& name, const UIEvent& event)
{
    const std::shared_ptr<Apps::App> app = Manager().GetApp(name);
    if (!app)
        return;
    // The update names the element and fills one state variant; visibility is left unset, so the
    // message carries no statement about it.
    zorvanapp::AppUIElement update;
    update.set_element_name(event.element);
    auto* state = update.mutable_state();
    switch (event.kind) {
    case UIEvent::Kind::Click: state->set_button_state(event.on ? zorvanapp::CLICKED : zorvanapp::NOT_CLICKED); break;
    case UIEvent::Kind::Toggle: state->set_checkbox_state(event.on ? zorvanapp::CHECKED : zorvanapp::UNCHECKED); break;
    case UIEvent::Kind::Number: state->mutable_numberfield_state()->set_current_number(event.number); break;
    case UIEvent::Kind::Text: state->mutable_textfield_state()->set_current_text(event.text); break;
    case UIEvent::Kind::ClickAt: {
        auto* click = state->mutable_image_state()->mutable_clicked_at();
        click->set_is_clicked(event.on ? zorvanapp::CLICKED : zorvanapp::NOT_CLICKED);
        click->set_x(event.x);
        click->set_y(event.y);
        break;
    }
    }
    app->SaveUIChange(update);
}

void CRIAppBinding::Enable(const std::string& app) { Manager().EnableAppAsync(app); }

void CRIAppBinding::Disable(const std::string& app) { Manager().DisableAppAsync(app); }

void CRIAppBinding::Remove(const std::string& app) { Manager().RemoveAppAsync(app); }

void CRIAppBinding::SetSplitScreen(const std::string& app, bool on) { Manager().SetSplitScreen(app, on); }

void CRIAppBinding::InstallPackage(const std::string& package, bool update, Done success, Done failure)
{
    // Adapts the manager's callbacks to Done: success carries an empty text because there is no
    // result to report, and the path given on failure is dropped. Both callbacks are called
    // without a test for empty, so the caller must supply both.
    Manager().InstallAppAsync(
        package, [success = std::move(success)] { success(""); },
        [failure = std::move(failure)](const std::filesystem::path&, const std::string& reason) { failure(reason); },
        update);
}

void CRIAppBinding::Backup(const std::string& app, Done success, Done failure)
{
    // Success passes on the archive and failure the reason; the first argument of either callback
    // is dropped.
    Manager().BackupAppAsync(
        app, [success = std::move(success)](const std::string&, const std::string& archive) { success(archive); },
        [failure = std::move(failure)](const std::string&, const std::string& reason) { failure(reason); });
}

} // namespace Zorvan
