// The registry from many threads: loading, removal, enabling and disabling
// from four threads while eight threads check requests, walk the registry
// and move the split screen. Run in the ThreadSanitizer build with
// ZORVAN_APPS_STRESS_SECONDS set for a longer run.

#include "AppsFolderSupport.h"

#include "apps/App.h"
#include "support/StressDuration.h"

#include <atomic>
#include <thread>

namespace ZorvanTest {
namespace {

class RegistryStressTest : public AppsFolderTest {};

TEST_F(RegistryStressTest, LoadRemoveEnableWhileOthersRead)
{
    for (int i = 0; i < 6; ++i)
        WriteApp("app" + std::to_string(i), "App" + std::to_string(i));
    manager->LoadApps();
    RecordHooks();
    const auto duration = StressDuration("ZORVAN_APPS_STRESS_SECONDS", 1000ms);
    std::atomic<bool> stop{false};
    std::atomic<long> checks{0};
    std::vector<std::thread> threads;
    // Writers: app0/app1 toggled, app2 removed and written and loaded again,
    // app3 loaded with replacement.
    threads.emplace_back([&] {
        while (!stop.load()) {
            manager->EnableApp("App0");
            manager->DisableApp("App0");
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            manager->EnableAppAsync("App1");
            manager->DisableApp("App1");
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            manager->RemoveApp("App2");
            WriteAppFile("app2", Description("name=\"App2\""), "zvapp.xml", false);
            manager->LoadApp(AppsFolder() / "app2", false);
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            manager->LoadApp(AppsFolder() / "app3", true);
            manager->UnloadApp("App3");
            manager->StopAllApps();
        }
    });
    for (int r = 0; r < 8; ++r)
        threads.emplace_back([&, r] {
            const std::string name = "App" + std::to_string(r % 6);
            while (!stop.load()) {
                manager->IsAppRequestValid(name);
                manager->ForEachApp([&](const std::shared_ptr<Zorvan::Apps::App>& app) {
                    checks.fetch_add(app->m_SplitScreen.load() ? 1 : 0);
                });
                manager->SetSplitScreen(name, r % 2 == 0);
                checks.fetch_add(1);
            }
        });
    std::this_thread::sleep_for(duration);
    stop.store(true);
    for (auto& thread : threads)
        thread.join();
    EXPECT_GT(checks.load(), 8);
    manager.reset();
}

} // namespace
} // namespace ZorvanTest
