// Loading app folders, the registry's operations with their hooks, and the
// removal of an app with its folder.

#include "AppsFolderSupport.h"

#include "apps/App.h"

namespace ZorvanTest {
namespace {

using Zorvan::Apps::App;

// Adds nothing to the base fixture, so each test here writes its own folders first and then loads
// or scans them.
class AppLoadingTest : public AppsFolderTest {};

TEST_F(AppLoadingTest, BrokenFoldersAreLoggedAndTheOthersLoad)
{
    // This file is overwritten on the next line. The temporary stream closes at the end of that
    // statement, so the new text is on disk before LoadApps reads it. Two top-level App elements
    // are reported as having no App tag.
    const auto twice = WriteAppFile("a-twice", "<Root/>\n", "zvapp.xml", false);
    std::ofstream(twice / "zvapp.xml") << "<App name=\"One\"/>\n<App name=\"Two\"/>\n";
    const auto broken = WriteAppFile("b-broken", "<App name=\"Broken\"", "zvapp.xml", false);
    WriteApp("c-good", "Good");
    // Same app name as c-good. The folder that comes first in name order keeps the name, which the
    // GetFolder check below pins down.
    WriteApp("d-same", "Good");
    WriteApp("e-other", "Other");
    std::filesystem::create_directories(AppsFolder() / "f-empty");
    DrainRelay();
    manager->LoadApps();
    int registered = 0;
    manager->ForEachApp([&](const std::shared_ptr<App>&) { ++registered; });
    // Five folders hold a zvapp.xml. Two can't be read and d-same repeats a name, which leaves
    // Good and Other.
    EXPECT_EQ(registered, 2);
    ASSERT_TRUE(manager->GetApp("Good"));
    EXPECT_EQ(manager->GetApp("Good")->GetFolder(), AppsFolder() / "c-good");
    EXPECT_TRUE(manager->GetApp("Other"));
    const auto errors = Lines(LogLevel::ERROR);
    EXPECT_TRUE(
        Contains(errors, "Can't load app in folder \"" + twice.string() + "\": No \"App\" tag in \"zvapp.xml\"."));
    // Only the start of the line is compared, so the wording of the parse error stays free.
    EXPECT_TRUE(std::any_of(errors.begin(), errors.end(), [&](const std::string& line) {
        return line.starts_with("Can't load app in folder \"" + broken.string() + "\": ");
    }));
    EXPECT_TRUE(Contains(errors, "Could not load app \"Good\": an app with the same name already exists!"));
    // The exact count also proves that f-empty was passed over silently: LoadApps logs no error
    // for a folder without a description.
    EXPECT_EQ(errors.size(), 3u);

    DrainRelay();
    // Asked for directly, the same folder is an error, while a folder that does not exist just
    // gives false. The second check relies on Lines having taken the earlier error out of the log.
    EXPECT_FALSE(manager->LoadApp(AppsFolder() / "f-empty", false));
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR),
                         "Can't load app in folder \"" + (AppsFolder() / "f-empty").string() +
                             "\": Did not find \"zvapp.xml\"."));
    EXPECT_FALSE(manager->LoadApp(AppsFolder() / "nothing-here", false));
    EXPECT_TRUE(Lines(LogLevel::ERROR).empty());
}

TEST_F(AppLoadingTest, UiDocument)
{
    WriteApp("plain", "Plain");
    const auto dir = WriteApp("ui", "WithUi");
    WriteAppFile("ui", "<ui><button name=\"go\"/></ui>\n", "ui.xml");
    const auto bad = WriteApp("badui", "BadUi");
    // A broken ui.xml must not keep the app from loading. It stays registered and its definition
    // is empty, just as for an app without the file.
    WriteAppFile("badui", "<ui><button", "ui.xml", false);
    manager->LoadApps();
    EXPECT_EQ(manager->GetApp("Plain")->GetXmlUIDefinition(), "");
    EXPECT_EQ(manager->GetApp("BadUi")->GetXmlUIDefinition(), "");
    const std::string definition = manager->GetApp("WithUi")->GetXmlUIDefinition();
    // Searches for the element instead of comparing the whole text, so the layout around it may
    // differ from the file.
    EXPECT_NE(definition.find("<button name=\"go\"/>"), std::string::npos) << definition;
    EXPECT_NE(manager->GetApp("WithUi")->GetConfigurationXml().find("name=\"WithUi\""), std::string::npos);
}

TEST_F(AppLoadingTest, CheckFolderForAppsListsAppFoldersInNameOrder)
{
    WriteApp("zeta", "Z");
    WriteApp("alpha", "A");
    WriteApp("my\"app", "Q");
    // Has no zvapp.xml of its own, only a subfolder, so it does not count as an app folder.
    std::filesystem::create_directories(AppsFolder() / "no-description" / "sub");
    std::ofstream(AppsFolder() / "plain-file") << "x";
    const std::filesystem::path outside = std::filesystem::current_path() / "outside";
    // The path is relative to the apps folder and must name the same place as the variable
    // outside. Otherwise the link below would dangle, and its absence from the result would prove
    // nothing about links to real app folders.
    WriteAppFile("../../outside", Description("name=\"Outside\""));
    std::filesystem::create_directory_symlink(outside, AppsFolder() / "linked");
    // The manager's own folders hold no apps, whatever they hold, also
    // through a link.
    WriteApp(".processes", "Records");
    WriteApp("Temp", "Scratch");
    // A relative link target is resolved from the folder holding the link, so this points at the
    // .processes folder beside it.
    std::filesystem::create_directory_symlink(".processes", AppsFolder() / "records");
    DrainRelay();
    const auto found = manager->CheckFolderForApps(AppsFolder());
    // Comparing vectors checks the order too: zeta was written first but is found last.
    EXPECT_EQ(found,
              (std::vector<std::filesystem::path>{AppsFolder() / "alpha", AppsFolder() / "my\"app",
                                                  AppsFolder() / "zeta"}));
    const auto info = Lines(LogLevel::INFO);
    // The folder name my"app is logged with a backslash before its inner quote. Comparing the full
    // list also rules out lines about the skipped entries.
    EXPECT_EQ(info,
              (std::vector<std::string>{"Checking " + AppsFolder().string() + " for apps.",
                                        "Found 3 apps:", "\t\"alpha\"", "\t\"my\\\"app\"", "\t\"zeta\""}));

    DrainRelay();
    EXPECT_TRUE(manager->CheckFolderForApps(AppsFolder() / "missing").empty());
    // Drained once and kept, because the warning and the info line are both looked up in the same
    // batch.
    const auto entries = DrainRelay();
    EXPECT_TRUE(Contains(TextsOf(entries, LogLevel::WARN),
                         "Apps folder \"" + (AppsFolder() / "missing").string() + "\" not found"));
    EXPECT_TRUE(Contains(TextsOf(entries, LogLevel::INFO), "No apps found"));
}

// Starts each test with A and B loaded but not enabled, hooks being recorded and the log emptied,
// so what a test reads comes from its own calls.
class AppRegistryTest : public AppsFolderTest {
protected:
    void SetUp() override
    {
        AppsFolderTest::SetUp();
        WriteApp("a", "A");
        WriteApp("b", "B");
        manager->LoadApps();
        RecordHooks();
        DrainRelay();
    }
    // The INFO lines without the monitor's first one, which its own thread
    // logs in or after the window a test looks at.
    static std::vector<std::string> InfoWithoutMonitor()
    {
        auto info = Lines(LogLevel::INFO);
        // Filters the line of A only. A test that enables B and compares info lines would have to
        // remove B's monitor line as well.
        std::erase(info, "Started monitor thread for App \"A\".");
        return info;
    }
};

TEST_F(AppRegistryTest, EnablingTwiceLogsAndCallsOnce)
{
    manager->EnableApp("A");
    manager->EnableApp("A");
    manager->EnableApp("Unknown");
    // Three calls leave one pair of entries: the second finds A already enabled, and the unknown
    // name runs no hook. Reading the hooks also clears them, so the check after disabling sees
    // only the new pair.
    EXPECT_EQ(Hooks(), (std::vector<std::string>{"register A", "project changed"}));
    EXPECT_EQ(InfoWithoutMonitor(), std::vector<std::string>{"AppManager: Enabling app \"A\", version \"1.2\"..."});
    EXPECT_TRUE(manager->GetApp("A")->IsRunning());
    EXPECT_TRUE(manager->IsAppEnabled("A"));

    manager->DisableApp("A");
    manager->DisableApp("A");
    EXPECT_EQ(Hooks(), (std::vector<std::string>{"unregister A", "project changed"}));
    EXPECT_FALSE(manager->GetApp("A")->IsRunning());
}

// The hooks run after the lock: a hook may look apps up and enable others.
TEST_F(AppRegistryTest, HooksMayCallBackIntoTheManager)
{
    // Replaces the recorded register hook only; the project hook from the setup stays. The hook
    // runs again for B, and that inner EnableApp call ends the recursion because B already counts
    // as enabled.
    manager->m_RegisterAppCallback = [this](const std::string& app) {
        Record("register " + app + (manager->GetApp(app) ? " found" : ""));
        manager->EnableApp("B");
    };
    manager->EnableApp("A");
    // Enabling A runs its register hook, which enables B. B's register and project hooks finish
    // inside that call, and A's project hook comes last.
    EXPECT_EQ(Hooks(),
              (std::vector<std::string>{"register A found", "register B found", "project changed", "project changed"}));
    EXPECT_TRUE(manager->IsAppEnabled("B"));
}

TEST_F(AppRegistryTest, StopKeepsTheMarkAndDisableAfterStopDoesNothing)
{
    manager->EnableApp("A");
    // Throws away the entries from enabling, so the empty check below covers StopApp and
    // DisableApp alone.
    Hooks();
    manager->StopApp("A");
    EXPECT_FALSE(manager->IsAppEnabled("A"));
    manager->DisableApp("A");
    EXPECT_TRUE(Hooks().empty());

    manager->EnableApp("B");
    manager->StopAllApps();
    EXPECT_FALSE(manager->IsAppEnabled("B"));
    // The project records the apps enabled before the shutdown stopped them.
    std::vector<std::string> marked;
    // Walks the marks, not the running state: both apps are listed although IsAppEnabled is false
    // for them. A keeps its mark because DisableApp did nothing once it was stopped.
    manager->ForEachEnabledApp([&](const App& app) { marked.push_back(app.GetName()); });
    EXPECT_EQ(marked, (std::vector<std::string>{"A", "B"}));
}

TEST_F(AppRegistryTest, UnloadKeepsEnabledApps)
{
    // Unloading a name that is not registered counts as success; only an enabled app makes the
    // call fail.
    EXPECT_TRUE(manager->UnloadApp("Unknown"));
    manager->EnableApp("A");
    EXPECT_FALSE(manager->UnloadApp("A"));
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), "Could not unload app \"A\", it is enabled"));
    EXPECT_TRUE(manager->GetApp("A"));
    EXPECT_TRUE(manager->UnloadApp("B"));
    EXPECT_FALSE(manager->GetApp("B"));
}

TEST_F(AppRegistryTest, SplitScreenStaysWithOneApp)
{
    manager->SetSplitScreen("A", true);
    manager->SetSplitScreen("B", true);
    EXPECT_FALSE(manager->GetApp("A")->m_SplitScreen.load());
    EXPECT_TRUE(manager->GetApp("B")->m_SplitScreen.load());
    // Switching off an app that does not hold the split screen leaves the holder alone. Switching
    // it on for an unknown name still takes it from B, so afterwards no app has it.
    manager->SetSplitScreen("A", false);
    EXPECT_TRUE(manager->GetApp("B")->m_SplitScreen.load());
    manager->SetSplitScreen("Unknown", true);
    EXPECT_FALSE(manager->GetApp("B")->m_SplitScreen.load());
}

TEST_F(AppRegistryTest, StartAllAppsStartsAppsMarkedRunningWithoutThread)
{
    // Sets the flag directly, which leaves A marked as running with no thread behind it.
    // StartAllApps picks up such apps and leaves B alone; a second call finds A started and logs
    // nothing.
    manager->GetApp("A")->m_Running.store(true);
    manager->StartAllApps();
    EXPECT_TRUE(manager->GetApp("A")->IsRunning());
    EXPECT_FALSE(manager->GetApp("B")->IsRunning());
    EXPECT_EQ(InfoWithoutMonitor(), std::vector<std::string>{"Starting App \"A\", version \"1.2\"."});
    manager->StartAllApps();
    EXPECT_TRUE(InfoWithoutMonitor().empty());
}

TEST_F(AppRegistryTest, AsyncEnablingAndTheEnabledSplit)
{
    manager->EnableAppAsync("A");
    EXPECT_TRUE(WaitFor([&] { return manager->IsAppEnabled("A"); }));
    const auto enabled = manager->GetEnabledApps(false);
    // Passing true selects the apps that are not enabled. The sets hold shared pointers, so the
    // comparison asks for the very objects in the registry, not equal copies.
    const auto disabled = manager->GetEnabledApps(true);
    EXPECT_EQ(enabled, (std::unordered_set<std::shared_ptr<App>>{manager->GetApp("A")}));
    EXPECT_EQ(disabled, (std::unordered_set<std::shared_ptr<App>>{manager->GetApp("B")}));
    manager->DisableAppAsync("A");
    EXPECT_TRUE(WaitFor([&] { return !manager->IsAppEnabled("A"); }));
    // Workers still running when the manager goes are joined.
    manager->EnableAppAsync("B");
    manager.reset();
}

// The controller ends with _exit after stopping the apps, without the
// manager's destructor: a disable worker must have been joined by then.
// Run in a child forked while the test has no other thread; under
// ThreadSanitizer a finished thread nobody joined is reported at the exit
// and turns the child's status into 66.
TEST_F(AppRegistryTest, StoppingTheAppsJoinsAFinishedDisableWorker)
{
    // A fork copies only the calling thread. A lock held by another thread at that moment would
    // stay locked in the child for good.
    ASSERT_EQ(ThreadCount(), 1) << "the child is forked from a test without threads";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit on each path, so it never returns into the test framework.
    // Status 2 means the wait timed out, 0 that StopAllApps returned.
    if (child == 0) {
        // Not for ever when the test is gone.
        ::alarm(120);
        manager->EnableApp("A");
        // The monitor of A runs (and ThreadSanitizer's own thread, if any).
        const int running = ThreadCount();
        // Without a sanitizer thread, running is 2: the main thread and the monitor. The wait ends
        // at 1, when the monitor and the worker are both gone; a worker still alive would keep the
        // count higher.
        manager->DisableAppAsync("A");
        // Both the monitor and the worker have ended, the worker unjoined.
        if (!WaitFor([&] { return !manager->IsAppEnabled("A") && ThreadCount() == running - 1; }, 60000ms))
            ::_exit(2);
        manager->StopAllApps();
        ::_exit(0);
    }
    int status = 0;
    // A signal can interrupt the wait before the child has ended, so it is repeated.
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by the alarm did not exit normally and fails here, before its exit status is
    // read.
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

class AppRemovalTest : public AppsFolderTest {};

TEST_F(AppRemovalTest, RemovalRules)
{
    const auto enabledDir = WriteApp("on", "On");
    const auto goneDir = WriteApp("gone", "Gone");
    const auto offDir = WriteApp("off", "Off");
    manager->LoadApps();
    manager->EnableApp("On");
    DrainRelay();

    manager->RemoveApp("On");
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), "AppManager: Could not remove app \"On\": app is enabled"));
    EXPECT_TRUE(std::filesystem::exists(enabledDir / "zvapp.xml"));
    EXPECT_TRUE(manager->GetApp("On"));

    manager->RemoveApp("Nobody");
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), "AppManager: Could not remove app \"Nobody\": app not found"));

    // Removing an app that is not enabled deletes its folder from disk as well as its registry
    // entry.
    manager->RemoveApp("Off");
    EXPECT_FALSE(std::filesystem::exists(offDir));
    EXPECT_FALSE(manager->GetApp("Off"));

    // The folder disappears behind the manager's back while Gone is still registered. Removal must
    // still drop the entry and report the directory as removed.
    std::filesystem::remove_all(goneDir);
    DrainRelay();
    manager->RemoveApp("Gone");
    EXPECT_TRUE(
        Contains(Lines(LogLevel::INFO), "AppManager: Directory \"" + goneDir.string() + "\" of app \"Gone\" removed"));
    EXPECT_FALSE(manager->GetApp("Gone"));
    EXPECT_TRUE(std::filesystem::exists(AppsFolder()));

    // Checks the removal from a client's side: a request naming the removed app is refused with a
    // status, not answered as if it were still there.
    manager->StartGrpcServer("127.0.0.1", FreePort(), {}, {}, {}, {}, {});
    const auto lines = RunPython("channel, stub = connect(PORT)\n"
                                 "say(status_of(lambda: stub.SetProgramVariables("
                                 "pb.SetProgramVariablesRequest(app_name='Gone'))))\n",
                                 manager->GetPort());
    EXPECT_EQ(lines, std::vector<std::string>{"CANCELLED app is not installed or enabled"});
}

} // namespace
} // namespace ZorvanTest
