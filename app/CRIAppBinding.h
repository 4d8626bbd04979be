#pragma once
// Binds the CRI server's APP messages to the app manager (the process's
// instance, created on first use).
//
// Threads: as CRIAppLink ([front end]: CRI reader threads and the main
// loop; job callbacks on the manager's job threads).

#include "cri/CRIAppLink.h"

namespace Zorvan {

class CRIAppBinding : public CRIAppLink {
public:
    std::vector<ListEntry> ListApps() const override;
    bool Exists(const std::string& app) const override;
    std::vector<Announcement> EnabledApps() const override;
    std::vector<Announcement> EnabledApp(const std::string& app) const override;
    bool IsEnabled(const std::string& app) const override;
    std::vector<UIElementView> UIElements(const std::string& app) const override;
    void SaveUIEvent(const std::string& app, const UIEvent& event) override;
    void Enable(const std::string& app) override;
    void Disable(const std::string& app) override;
    void Remove(const std::string& app) override;
    void SetSplitScreen(const std::string& app, bool on) override;
    void InstallPackage(const std::string& package, bool update, Done success, Done failure) override;
    void Backup(const std::string& app, Done success, Done failure) override;
};

} // namespace Zorvan
