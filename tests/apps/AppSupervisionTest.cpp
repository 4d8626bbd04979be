// App processes through the manager: enabling and disabling rounds leave
// no child and no descriptor behind, stopping all apps signals every child
// before any grace runs out, and a Python app started by EnableApp reads
// robot states, loses its calls when killed and is started again.

#include "AppsFolderSupport.h"

#include "support/FakeClock.h"

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

namespace ZorvanTest {
namespace {

class AppSupervisionTest : public AppsFolderTest {
protected:
    // An app folder with one executable script run.sh.
    void WriteScriptApp(const std::string& name, const std::string& script)
    {
        const std::filesystem::path dir = AppsFolder() / name;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "run.sh") << script;
        std::filesystem::permissions(dir / "run.sh", std::filesystem::perms::owner_all);
        WriteApp(name, name, "<executable path=\"run.sh\"/>");
    }
    static std::string Started(const std::string& app)
    {
        return "Started executable \"run.sh\" of app \"" + app + "\".";
    }
    LogWatch log;
};

TEST_F(AppSupervisionTest, EnableDisableRoundsLeaveNoChildAndNoDescriptor)
{
    WriteScriptApp("Rounds", "#!/bin/sh\nexec sleep 1000\n");
    manager->LoadApps();
    // The back-off outlives a stop: an hour between rounds lets every
    // round start its child at once.
    FakeClock clock;
    manager->GetApp("Rounds")->SetMonitorClock(clock.Function());
    int rounds = 0;
    const auto round = [&] {
        clock.Advance(1h);
        manager->EnableApp("Rounds");
        ASSERT_TRUE(WaitFor([&] {
            log.Collect();
            return log.Count(LogLevel::INFO, Started("Rounds")) == rounds + 1;
        }));
        manager->DisableApp("Rounds");
        ++rounds;
    };
    // The first round opens what the process keeps (log writers, pipes of
    // the library).
    round();
    const int descriptors = DescriptorCount();
    for (int i = 0; i < 50; ++i)
        round();
    EXPECT_EQ(DescriptorCount(), descriptors);
    EXPECT_TRUE(NoChildLeft());
    EXPECT_FALSE(manager->GetApp("Rounds")->IsRunning());
}

// Children that note SIGTERM and go on: both get it while the grace has
// not passed for either (the apps' clock stands still), so stopping the
// apps one after the other, each after the other's grace, would never get
// there. Once the clock passes the grace, both are killed.
TEST_F(AppSupervisionTest, StopAllAppsSignalsEveryChildBeforeWaiting)
{
    const std::string stubborn = "#!/bin/sh\ntrap 'touch got-term' TERM\necho ready\nwhile :; do sleep 0.02; done\n";
    for (const char* app : {"One", "Two"}) {
        WriteScriptApp(app, stubborn);
        // The folders outlive a run of the tests.
        std::filesystem::remove(AppsFolder() / app / "got-term");
    }
    manager->SetAppStopGrace(2s);
    manager->LoadApps();
    FakeClock clock;
    for (const char* app : {"One", "Two"})
        manager->GetApp(app)->SetMonitorClock(clock.Function());
    manager->EnableApp("One");
    manager->EnableApp("Two");
    for (const char* app : {"One", "Two"})
        ASSERT_TRUE(log.WaitForLine(LogLevel::APP_INFO, "[app: \"" + std::string(app) + "\" exec: \"run.sh\"]: ready"));
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        manager->StopAllApps();
        stopped.store(true);
    });
    const bool signalled = WaitFor(
        [&] {
            return std::filesystem::exists(AppsFolder() / "One" / "got-term") &&
                std::filesystem::exists(AppsFolder() / "Two" / "got-term");
        },
        60000ms);
    EXPECT_FALSE(stopped.load());
    clock.Advance(2s);
    stopper.join();
    EXPECT_TRUE(signalled) << "a child got SIGTERM only after another app's grace";
    EXPECT_TRUE(NoChildLeft());
    // The enabled marks stay for the project.
    EXPECT_TRUE(manager->GetApp("One")->m_Enabled.load());
}

class PythonAppTest : public AppsRobotTest {
protected:
    LogWatch log;
};

TEST_F(PythonAppTest, ReceivesRobotStatesAndIsStartedAgainAfterAKill)
{
    const DebianPath path;
    Serve();
    const std::filesystem::path dir = std::filesystem::current_path() / "Data" / "Apps" / "Py";
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "zvapp.xml") << "<?xml version=\"1.0\"?>\n<App name=\"Py\" version=\"1\">"
                                        "<executable path=\"run.py\"/></App>\n";
    std::ofstream(dir / "run.py") << "import os, sys\n"
                                     "sys.path.insert(0, '"
                                  << PythonStubs()
                                  << "')\n"
                                     "import zorvanapp_pb2 as pb, zorvanapp_pb2_grpc as rpc, grpc\n"
                                     "open('pid.tmp', 'w').write(str(os.getpid()))\n"
                                     "os.rename('pid.tmp', 'pid')\n"
                                     "stub = rpc.ZorvanAppStub(grpc.insecure_channel(sys.argv[1]))\n"
                                     "for n, state in enumerate(stub.GetRobotStateStream("
                                     "pb.RobotStateRequest(app_name='Py'))):\n"
                                     "    if n == 2:\n"
                                     "        print('robot state with', len(state.joints), 'joints')\n";
    ASSERT_TRUE(manager->LoadApp(dir, false));
    manager->EnableApp("Py");
    const std::string states = "[app: \"Py\" exec: \"run.py\"]: robot state with 9 joints";
    ASSERT_TRUE(log.WaitForLine(LogLevel::APP_INFO, states, 60s))
        << testing::PrintToString(log.Texts(LogLevel::APP_ERROR));

    const auto app = manager->GetApp("Py");
    app->m_ConnectionCount.store(1);
    std::mutex mutex;
    std::vector<std::string> outcomes;
    std::vector<std::shared_ptr<zorvanapp::AppFunction>> calls;
    for (int i = 0; i < 2; ++i) {
        calls.push_back(std::make_shared<zorvanapp::AppFunction>());
        const std::int64_t id =
            app->StartAppFunction(calls.back(),
                                  [&, i](Zorvan::Apps::App::AppFunctionResult result, const std::string& reason) {
                                      std::lock_guard lock(mutex);
                                      outcomes.push_back(std::to_string(i) + " " + std::to_string(result) + reason);
                                  });
        EXPECT_EQ(id, i);
    }
    pid_t pid = 0;
    std::ifstream(dir / "pid") >> pid;
    std::filesystem::remove(dir / "pid");
    ASSERT_GT(pid, 0);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    EXPECT_TRUE(WaitFor([&] {
        std::lock_guard lock(mutex);
        return outcomes.size() == 2;
    }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(outcomes, (std::vector<std::string>{"0 1", "1 1"}));
    }
    EXPECT_TRUE(WaitFor(
        [&] {
            log.Collect();
            return log.Count(LogLevel::APP_INFO, states) == 2;
        },
        60s));
    EXPECT_EQ(log.Count(LogLevel::INFO, "Started executable \"run.py\" of app \"Py\"."), 2);
    manager->DisableApp("Py");
    EXPECT_TRUE(NoChildLeft());
}

} // namespace
} // namespace ZorvanTest
