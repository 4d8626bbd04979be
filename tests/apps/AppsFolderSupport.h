#pragma once
// App folders below the test's Data/Apps: descriptions written by the test
// (checked with xmllint unless a test wants them malformed) and the hooks
// of the manager recorded.

#include "AppsTestSupport.h"

#include "core/Configuration.h"

#include <fstream>
#include <mutex>
#include <utility>

namespace ZorvanTest {

class AppsFolderTest : public AppsTest {
protected:
    static std::filesystem::path AppsFolder() { return std::filesystem::current_path() / "Data" / "Apps"; }

    // Writes Data/Apps/<folder>/<file>; a well-formed fixture passes
    // xmllint --noout.
    static std::filesystem::path WriteAppFile(const std::string& folder, const std::string& content,
                                              const std::string& file = "zvapp.xml", bool wellFormed = true)
    {
        const std::filesystem::path dir = AppsFolder() / folder;
        std::filesystem::create_directories(dir);
        const std::filesystem::path path = dir / file;
        std::ofstream(path) << content;
        if (wellFormed) {
            System::Process lint;
            lint.Start("xmllint", {"xmllint", "--noout", path.string()});
            EXPECT_TRUE(lint.Wait(30s));
            EXPECT_EQ(lint.ExitCode(), 0) << path;
        }
        return dir;
    }
    // A description with the given App attributes and children.
    static std::string Description(const std::string& attributes, const std::string& children = "")
    {
        return "<?xml version=\"1.0\"?>\n<App " + attributes + ">\n" + children + "</App>\n";
    }
    static std::filesystem::path WriteApp(const std::string& folder, const std::string& name,
                                          const std::string& children = "")
    {
        return WriteAppFile(folder, Description("name=\"" + name + "\" version=\"1.2\"", children));
    }

    // Records every hook call as a line.
    void RecordHooks()
    {
        manager->m_RegisterAppCallback = [this](const std::string& app) { Record("register " + app); };
        manager->m_UnregisterAppCallback = [this](const std::string& app) { Record("unregister " + app); };
        manager->m_ProjectChangedCallback = [this] { Record("project changed"); };
    }
    void Record(const std::string& line)
    {
        std::lock_guard lock(m_HookMutex);
        m_Hooks.push_back(line);
    }
    std::vector<std::string> Hooks()
    {
        std::lock_guard lock(m_HookMutex);
        return std::exchange(m_Hooks, {});
    }

    std::mutex m_HookMutex;
    std::vector<std::string> m_Hooks;
};

} // namespace ZorvanTest
