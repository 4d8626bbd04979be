// What a process scan costs and whom it finds: programs whose environment
// is empty (env -i, as an app may start them) cost no pause, however many
// there are; an app's processes run in a session of their own, so that a
// worker cannot hide in the controller's process group. The crowd runs
// inside a private pid namespace where one can be made.

#include "AppsFolderSupport.h"
#include "PidNamespaceSupport.h"

#include "apps/AppProcessRecord.h"

#include <fstream>
#include <memory>

#include <poll.h>
#include <unistd.h>

namespace ZorvanTest {
namespace {

using Zorvan::Apps::AppProcessOwner;

class AppScanTest : public AppsFolderTest {
protected:
    void WriteScriptApp(const std::string& name, const std::string& script)
    {
        const std::filesystem::path dir = AppsFolder() / name;
        std::filesystem::create_directories(dir);
        std::ofstream(dir / "run.sh") << script;
        std::filesystem::permissions(dir / "run.sh", std::filesystem::perms::owner_all);
        WriteApp(name, name, "<executable path=\"run.sh\"/>");
    }
    static bool Ended(int fd)
    {
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }
    LogWatch log;
};

// 200 programs with an empty environment beside two apps: disabling one
// app, checking and removing it look again only at processes caught in an
// exec, never at such a program.
TEST_F(AppScanTest, ProgramsWithAnEmptyEnvironmentCostNoPause)
{
    if (!InPrivatePidNamespace()) {
        std::string output;
        if (const std::optional<bool> passed = RunCaseInPrivatePidNamespace(output)) {
            EXPECT_TRUE(*passed) << output;
            return;
        }
    }
    const DebianPath path;
    WriteScriptApp("Busy", "#!/bin/sh\nexec sleep 1000\n");
    WriteScriptApp("Other", "#!/bin/sh\nexec sleep 1000\n");
    manager->LoadApps();
    manager->EnableApp("Busy");
    manager->EnableApp("Other");
    for (const char* app : {"Busy", "Other"})
        ASSERT_TRUE(
            log.WaitForLine(LogLevel::INFO, "Started executable \"run.sh\" of app \"" + std::string(app) + "\"."));
    // Started after the apps, as an app of them would start them: a scan
    // for the apps' processes must look at each.
    std::vector<std::unique_ptr<System::Process>> crowd;
    System::ProcessOptions options;
    options.pipeStdout = false;
    options.nullStdin = true;
    for (int i = 0; i < 200; ++i) {
        crowd.push_back(std::make_unique<System::Process>());
        crowd.back()->Start("env", {"env", "-i", "sleep", "1000"}, options);
    }
    // Until each env has become its sleep.
    for (const auto& process : crowd)
        ASSERT_TRUE(
            WaitFor([&] { return ReadWholeFile("/proc/" + std::to_string(process->Pid()) + "/comm") == "sleep\n"; },
                    30000ms));

    const unsigned long long before = AppProcessOwner::Rereads();
    manager->DisableApp("Other");
    manager->RemoveApp("Other");
    // Only a process caught in an exec is looked at again (a few times),
    // never one of the crowd: fewer looks than the crowd has programs
    // (each used to cost EmptyEnvironmentRereads in each scan).
    EXPECT_LT(AppProcessOwner::Rereads() - before, crowd.size());
    EXPECT_FALSE(manager->GetApp("Other"));
    EXPECT_FALSE(std::filesystem::exists(AppsFolder() / "Other"));
    // And none of them is taken for an app's process.
    for (const auto& process : crowd)
        EXPECT_TRUE(process->IsRunning());
    manager->DisableApp("Busy");
    for (const auto& process : crowd)
        process->RequestTerminate();
}

// A worker of an app that tries to join the controller's process group (the
// one group no app process may be signalled in) cannot: the app runs in a
// session of its own. The stop ends it like any of the app's processes.
TEST_F(AppScanTest, AWorkerCannotJoinTheControllersGroup)
{
    const DebianPath path;
    WriteScriptApp("Joiner",
                   "#!/bin/sh\n"
                   "python3 -c '\n"
                   "import os, signal, time\n"
                   "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                   "try:\n"
                   "    os.setpgid(0, " +
                       std::to_string(::getpgrp()) +
                       ")\n"
                       "    result = \"joined\"\n"
                       "except OSError as e:\n"
                       "    result = \"refused\"\n"
                       "open(\"worker.tmp\", \"w\").write(\"%d %s\" % (os.getpid(), result))\n"
                       "os.rename(\"worker.tmp\", \"worker\")\n"
                       "time.sleep(1000)\n"
                       "' &\n"
                       "echo $$ > child.tmp; mv child.tmp child\n"
                       "exec sleep 1000\n");
    manager->SetAppStopGrace(200ms);
    manager->LoadApps();
    manager->EnableApp("Joiner");
    const std::filesystem::path folder = AppsFolder() / "Joiner";
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(folder / "worker"); }, 30000ms));
    pid_t worker = 0, child = 0;
    std::string result;
    std::ifstream(folder / "worker") >> worker >> result;
    std::ifstream(folder / "child") >> child;
    ASSERT_GT(worker, 0);
    const int workerFd = Zorvan::Apps::OpenProcessFd(worker);
    ASSERT_GE(workerFd, 0);
    EXPECT_EQ(result, "refused");
    const auto identity = Zorvan::Apps::ReadProcessIdentity(child);
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->session, child) << "the app's child leads a session of its own";
    EXPECT_NE(identity->session, ::getsid(0));

    manager->DisableApp("Joiner");
    EXPECT_TRUE(Ended(workerFd) || manager->GetApp("Joiner")->HasProcessesLeft())
        << "the worker runs while the app is reported stopped";
    EXPECT_TRUE(WaitFor([&] { return Ended(workerFd); }, 30000ms));
    EXPECT_FALSE(manager->GetApp("Joiner")->HasProcessesLeft());
    ::close(workerFd);
}

} // namespace
} // namespace ZorvanTest
