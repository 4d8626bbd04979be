// An app's processes are the app's whatever they do to their environment,
// session or process group: with control groups (where the controller may
// make them; here as root with cgroup v2) every program an app starts ends
// with it, and the app's folder is never removed under one of them. Without
// them (a normal user, a read-only hierarchy: the fallback) the app token
// still finds every program that keeps its environment. Both are run here;
// the groups' cases skip, saying why, where no group can be made.

#include "AppsFolderSupport.h"
#include "ControlGroupSupport.h"

#include "support/FakeClock.h"

#include "apps/AppControlGroup.h"
#include "apps/AppProcessRecord.h"

#include <atomic>
#include <fstream>
#include <map>
#include <set>

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ZorvanTest {
namespace {

using Zorvan::Apps::AppManager;
using Zorvan::Apps::AppProcessOwner;
using Zorvan::Apps::ControlGroup;

// A process held by its descriptor, ended (or killed) by the end of the
// test whatever happens. Given the folder it runs in, it is held only while
// it still runs there: a helper ended (and reaped by whoever inherited it)
// before the test came to hold it is gone, and its number may meanwhile
// belong to a process that is none of the test's, which is neither held
// nor killed.
class Held {
public:
    explicit Held(pid_t pid, const std::filesystem::path& folder = {})
        : m_Pid(pid), m_Fd(Zorvan::Apps::OpenProcessFd(pid))
    {
        if (m_Fd >= 0 && !folder.empty() && !RunsIn(folder)) {
            ::close(m_Fd);
            m_Fd = -1;
        }
    }
    ~Held()
    {
        if (m_Fd >= 0) {
            ::syscall(SYS_pidfd_send_signal, m_Fd, SIGKILL, nullptr, 0);
            ::close(m_Fd);
        }
    }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;
    // Found running (in its folder, where one was given) when it was held.
    bool Valid() const { return m_Fd >= 0; }
    // It has ended, or was gone before it could be held.
    bool Ended() const
    {
        if (m_Fd < 0)
            return true;
        pollfd ready{m_Fd, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    }
    pid_t Pid() const { return m_Pid; }

private:
    // Looked at after the descriptor was opened: a number taken over
    // before then is another process, one that runs elsewhere.
    bool RunsIn(const std::filesystem::path& folder) const
    {
        std::error_code error;
        const std::filesystem::path cwd =
            std::filesystem::read_symlink("/proc/" + std::to_string(m_Pid) + "/cwd", error);
        return !error && std::filesystem::equivalent(cwd, folder, error) && !error;
    }

    pid_t m_Pid;
    int m_Fd;
};

// The helpers an app's program may start, each writing its pid to
// <name>.pid: with a cleared environment in a session of its own (obeying
// SIGTERM, which it records in clean.term), without the token in the app's
// own process group, double-forked without the token (its parent gone),
// ignoring SIGTERM with a cleared environment in a session of its own, and
// ignoring SIGTERM with its token kept.
constexpr const char* HelpersScript =
    "#!/bin/sh\n"
    "setsid env -i /bin/sh -c 'trap \": > clean.term; exit 0\" TERM; echo $$ > clean.tmp; mv clean.tmp clean.pid; "
    "while :; do /bin/sleep 1; done' &\n"
    "env -u ZORVAN_APP_TOKEN /bin/sh -c 'echo $$ > untokened.tmp; mv untokened.tmp untokened.pid; "
    "exec /bin/sleep 1000' &\n"
    "/bin/sh -c 'env -u ZORVAN_APP_TOKEN /bin/sh -c \"echo \\$\\$ > orphan.tmp; mv orphan.tmp orphan.pid; "
    "exec /bin/sleep 1000\" &'\n"
    "setsid env -i /bin/sh -c 'trap \"\" TERM; echo $$ > deaf.tmp; mv deaf.tmp deaf.pid; "
    "while :; do /bin/sleep 1; done' &\n"
    "/bin/sh -c 'trap \"\" TERM; echo $$ > tokened.tmp; mv tokened.tmp tokened.pid; "
    "while :; do /bin/sleep 1; done' &\n"
    "exec /bin/sleep 1000\n";

// Exits once it has left a worker with a cleared environment in a session
// of its own running; the worker's pid is added to launched.
constexpr const char* LauncherScript =
    "#!/bin/sh\n"
    "setsid env -i /bin/sh -c 'echo $$ > worker.tmp; mv worker.tmp worker; exec /bin/sleep 1000' &\n"
    "while [ ! -f worker ]; do sleep 0.01; done\n"
    "cat worker >> launched\nrm worker\n"
    "exit 0\n";

// The cases of the groups themselves: each skips, saying why, where no
// group can be made here.
class AppControlGroupTest : public AppsFolderTest {
protected:
    void SetUp() override
    {
        AppsFolderTest::SetUp();
        m_Owner = manager->ProcessOwner();
    }
    bool Grouped() const { return m_Owner->RunGroup().has_value(); }
    // The group the runs' groups are in (the controller's own).
    ControlGroup Base() const
    {
        const std::string& path = m_Owner->RunGroup()->HierarchyPath();
        return ControlGroup(m_Owner->RunGroup()->Folder().parent_path(), path.substr(0, path.rfind('/')));
    }
    std::string WhyNoGroups() const { return "no control group can be made here (" + m_Owner->GroupProblem() + ")"; }
    static std::filesystem::path Script(const std::filesystem::path& folder, const std::string& name,
                                        const std::string& body)
    {
        std::ofstream(folder / name) << body;
        std::filesystem::permissions(folder / name, std::filesystem::perms::owner_all);
        return folder / name;
    }
    static pid_t ReadPid(const std::filesystem::path& file)
    {
        pid_t pid = 0;
        std::ifstream(file) >> pid;
        return pid;
    }

    std::shared_ptr<AppProcessOwner> m_Owner;
};

// Run with control groups (where they can be made) and with the token only
// (the fallback), which is what a normal user without a delegated group
// gets.
class AppGroupTest : public AppControlGroupTest, public testing::WithParamInterface<bool> {
protected:
    void SetUp() override
    {
        if (!GetParam()) {
            AppProcessOwner::UseControlGroups(false);
            manager = std::make_unique<AppManager>();
        }
        AppControlGroupTest::SetUp();
    }
    void TearDown() override
    {
        AppControlGroupTest::TearDown();
        AppProcessOwner::UseControlGroups(true);
    }
};

INSTANTIATE_TEST_SUITE_P(Ownership, AppGroupTest, testing::Values(true, false),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? "ControlGroups" : "TokenOnly";
                         });

// Disable ends every helper within the stop (those obeying SIGTERM by it,
// the others killed after the grace), and Remove then deletes a folder no
// process uses. Token only: the helpers that keep the token end; the
// others are what the start-up's warning says the fallback cannot reach.
TEST_P(AppGroupTest, EveryHelperEndsWithTheAppWhateverItDidToItsEnvironment)
{
    if (GetParam() && !Grouped())
        GTEST_SKIP() << WhyNoGroups();
    const std::filesystem::path folder =
        WriteApp("helpers", "Helpers", "<executable path=\"run.sh\"/>\n<executable path=\"launch.sh\"/>\n");
    Script(folder, "run.sh", HelpersScript);
    Script(folder, "launch.sh", LauncherScript);
    manager->SetAppStopGrace(3s);
    manager->LoadApps();
    manager->EnableApp("Helpers");
    const std::vector<std::string> names = {"clean", "untokened", "orphan", "deaf", "tokened"};
    ASSERT_TRUE(WaitFor(
        [&] {
            return std::all_of(names.begin(), names.end(),
                               [&](const std::string& name) { return ReadPid(folder / (name + ".pid")) > 0; });
        },
        60000ms));
    std::map<std::string, std::unique_ptr<Held>> helpers;
    for (const std::string& name : names) {
        helpers[name] = std::make_unique<Held>(ReadPid(folder / (name + ".pid")), folder);
        ASSERT_TRUE(helpers[name]->Valid()) << name;
    }
    // The launcher ran twice: the worker of its first run was ended before
    // the second (with groups; the token cannot show it).
    const auto launched = [&] {
        std::vector<pid_t> pids;
        for (const std::string& line : FileLines(folder / "launched"))
            if (!line.empty())
                pids.push_back(std::stoi(line));
        return pids;
    };
    ASSERT_TRUE(WaitFor([&] { return launched().size() >= 2; }, 60000ms));
    std::vector<std::unique_ptr<Held>> workers;
    for (const pid_t pid : launched())
        workers.push_back(std::make_unique<Held>(pid, folder));
    if (Grouped()) {
        EXPECT_TRUE(workers[0]->Ended()) << "the first launcher's worker outlived it";
    }

    manager->DisableApp("Helpers");
    // Token only, the workers launched since run on: ended by the test.
    std::vector<std::unique_ptr<Held>> strays;
    if (!Grouped())
        for (std::size_t i = workers.size(); i < launched().size(); ++i)
            strays.push_back(std::make_unique<Held>(launched()[i], folder));
    const std::vector<std::string> reached = Grouped() ? names : std::vector<std::string>{"tokened"};
    for (const std::string& name : reached)
        EXPECT_TRUE(helpers[name]->Ended()) << name << " outlived the disable";
    if (Grouped()) {
        EXPECT_TRUE(std::filesystem::exists(folder / "clean.term")) << "no SIGTERM reached the clean helper";
        for (const auto& worker : workers)
            EXPECT_TRUE(worker->Ended()) << "worker " << worker->Pid();
        EXPECT_FALSE(manager->GetApp("Helpers")->GetControlGroup()->Exists()) << "the stop left the app's group";
    }
    EXPECT_FALSE(manager->GetApp("Helpers")->HasProcessesLeft());

    manager->RemoveApp("Helpers");
    EXPECT_FALSE(std::filesystem::exists(folder));
    if (Grouped()) {
        for (const std::string& name : names)
            EXPECT_TRUE(helpers[name]->Ended()) << name << " ran on in the removed folder";
    }
}

// A handler of SIGTERM that starts a program to wind down (a save, a
// clean-up) has it run to its end: the stop takes who gets SIGTERM before
// anyone gets it, as a signal to a whole process group does, and what the
// handler starts afterwards is only waited for. Many rounds, as the
// handler's start races the stop's look at the group.
TEST_P(AppGroupTest, WhatAHandlerOfSigtermStartsIsNotEndedByTheSameStop)
{
    if (GetParam() && !Grouped())
        GTEST_SKIP() << WhyNoGroups();
    const std::filesystem::path folder = WriteApp("winding", "Winding", "<executable path=\"run.sh\"/>");
    Script(folder, "run.sh",
           "#!/bin/sh\n"
           // Started before the trap: a shell's child between its fork and
           // its exec still has the handler, and a SIGTERM then would be
           // lost (and the stop would wait for the grace).
           "/bin/sleep 1000 &\n"
           "trap '/bin/sleep 0.05 && echo saved; exit 0' TERM\n"
           "echo ready\n"
           "wait\n");
    // Long enough that no round reaches the kill.
    manager->SetAppStopGrace(60s);
    manager->LoadApps();
    FakeClock clock;
    manager->GetApp("Winding")->SetMonitorClock(clock.Function());
    LogWatch log;
    const std::string ready = "[app: \"Winding\" exec: \"run.sh\"]: ready";
    const std::string saved = "[app: \"Winding\" exec: \"run.sh\"]: saved";
    constexpr int Rounds = 20;
    for (int round = 1; round <= Rounds; ++round) {
        // No back-off between rounds.
        clock.Advance(1h);
        manager->EnableApp("Winding");
        ASSERT_TRUE(WaitFor(
            [&] {
                log.Collect();
                return log.Count(LogLevel::APP_INFO, ready) == round;
            },
            60000ms));
        manager->DisableApp("Winding");
        log.Collect();
        ASSERT_EQ(log.Count(LogLevel::APP_INFO, saved), round)
            << "the handler's program was ended in round " << round << ": "
            << testing::PrintToString(log.Texts(LogLevel::APP_ERROR));
    }
    EXPECT_FALSE(manager->GetApp("Winding")->HasProcessesLeft());
}

// A process in the app's group keeps Remove from deleting the folder,
// though it carries no token and no monitor runs; once it has ended the
// app is removed.
TEST_F(AppControlGroupTest, RemoveWaitsForEveryProcessInTheAppsGroup)
{
    if (!Grouped())
        GTEST_SKIP() << WhyNoGroups();
    const std::filesystem::path folder = WriteApp("kept", "Kept");
    manager->LoadApps();
    const std::shared_ptr<Zorvan::Apps::App> app = manager->GetApp("Kept");
    ASSERT_TRUE(app);
    ASSERT_TRUE(app->GetControlGroup());
    const ControlGroup stray = app->GetControlGroup()->Child("stray");
    std::string problem;
    ASSERT_TRUE(app->GetControlGroup()->Make(problem)) << problem;
    ASSERT_TRUE(stray.Make(problem)) << problem;
    System::ProcessOptions options;
    options.environment = {"ZORVAN_APP_TOKEN="};
    System::Process process;
    ASSERT_TRUE(StartInGroup(process, stray, "/bin/sleep", {"sleep", "1000"}, options));
    EXPECT_TRUE(stray.Holds(process.Pid()));
    EXPECT_TRUE(app->HasProcessesLeft());
    DrainRelay();

    manager->RemoveApp("Kept");
    EXPECT_TRUE(Contains(Lines(LogLevel::ERROR), "AppManager: Could not remove app \"Kept\": app is still stopping"));
    EXPECT_TRUE(std::filesystem::exists(folder / "zvapp.xml"));
    process.Terminate();
    ASSERT_TRUE(WaitFor([&] { return !app->HasProcessesLeft(); }));
    manager->RemoveApp("Kept");
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(app->GetControlGroup()->Remove());
}

// A process the kill of the app's group missed (a kernel before 6.14 lets
// a child forked while cgroup.kill goes through the group escape it; here
// one joins the group just after the kill) is ended by the next kill: the
// disable returns only once the group is empty and gone.
TEST_F(AppControlGroupTest, ADisableEndsAProcessTheKillOfItsGroupMissed)
{
    if (!Grouped())
        GTEST_SKIP() << WhyNoGroups();
    const std::filesystem::path folder = WriteApp("missed", "Missed", "<executable path=\"run.sh\"/>");
    Script(folder, "run.sh", "#!/bin/sh\necho ready\nexec /bin/sleep 1000\n");
    manager->LoadApps();
    const std::shared_ptr<Zorvan::Apps::App> app = manager->GetApp("Missed");
    ASSERT_TRUE(app);
    System::Process missed;
    std::atomic<bool> joined{false};
    AppProcessOwner::SetGroupKillFunction([&](const ControlGroup& group) {
        const bool killed = group.KillAll();
        if (!joined.exchange(true)) {
            const ControlGroup late = group.Child("late");
            std::string problem;
            System::ProcessOptions options;
            options.controlGroupFd = late.Make(problem) ? late.OpenJoin() : -1;
            if (options.controlGroupFd >= 0) {
                missed.Start("/bin/sleep", {"sleep", "1000"}, options);
                ::close(options.controlGroupFd);
            }
        }
        return killed;
    });
    struct Reset {
        ~Reset() { AppProcessOwner::SetGroupKillFunction({}); }
    } reset;
    LogWatch log;
    manager->EnableApp("Missed");
    ASSERT_TRUE(WaitFor(
        [&] {
            log.Collect();
            return log.Count(LogLevel::APP_INFO, "[app: \"Missed\" exec: \"run.sh\"]: ready") == 1;
        },
        60000ms));

    manager->DisableApp("Missed");
    ASSERT_GT(missed.Pid(), 0) << "the stop never killed the app's group";
    ASSERT_FALSE(app->GetControlGroup()->Exists()) << "the disable returned with a process in the app's group";
    EXPECT_FALSE(app->HasProcessesLeft());
    // Its end is the test's to reap (it is the test's child).
    ASSERT_TRUE(missed.Wait(60s));
    EXPECT_EQ(missed.TermSignal(), SIGKILL);
}

// A group by itself: a process that joined at its start is in it with
// everything it starts, it is killed as a whole, and the group is removed.
TEST_F(AppControlGroupTest, AGroupHoldsWhatItsProcessStartsAndKillsItAsAWhole)
{
    if (!Grouped())
        GTEST_SKIP() << WhyNoGroups();
    const TempDir work("group");
    const ControlGroup group = m_Owner->RunGroup()->Child("whole");
    std::string problem;
    ASSERT_TRUE(group.Make(problem)) << problem;
    EXPECT_EQ(group.Populated(), std::optional<bool>(false));
    System::ProcessOptions options;
    options.workingDirectory = work.Path().string();
    System::Process process;
    ASSERT_TRUE(StartInGroup(process, group, "/bin/sh",
                             {"sh", "-c",
                              "setsid env -i /bin/sh -c 'trap \"\" TERM; echo $$ > inner.tmp; mv inner.tmp inner; "
                              "exec /bin/sleep 1000' &\nexec /bin/sleep 1000\n"},
                             options));
    ASSERT_TRUE(WaitFor([&] { return ReadPid(work.Path() / "inner") > 0; }, 30000ms));
    Held inner(ReadPid(work.Path() / "inner"));
    ASSERT_TRUE(inner.Valid());
    EXPECT_EQ(group.Populated(), std::optional<bool>(true));
    EXPECT_TRUE(group.Holds(process.Pid()));
    EXPECT_TRUE(group.Holds(inner.Pid()));
    EXPECT_FALSE(group.Holds(::getpid()));
    EXPECT_FALSE(group.HoldsThisProcess());
    // Both are listed (with, for a moment, the mv that wrote inner).
    const std::vector<pid_t> members = group.Processes();
    const std::set<pid_t> listed(members.begin(), members.end());
    EXPECT_TRUE(listed.count(process.Pid()) == 1 && listed.count(inner.Pid()) == 1) << testing::PrintToString(listed);
    std::vector<Zorvan::Apps::TokenProcess> held = m_Owner->HoldMembers(group);
    EXPECT_GE(held.size(), 2u);
    for (const auto& member : held)
        ::close(member.fd);

    EXPECT_TRUE(m_Owner->KillGroup(group, "the test's group"));
    EXPECT_TRUE(inner.Ended());
    EXPECT_TRUE(process.Wait(30s));
    EXPECT_EQ(process.TermSignal(), SIGKILL);
    EXPECT_FALSE(group.Exists());
    EXPECT_EQ(group.Populated(), std::nullopt);
}

// A controller killed with its apps' helpers running (no token, sessions of
// their own): the next start on the same Data folder, in the same control
// group, ends what is in the gone run's group and removes the group.
TEST_F(AppControlGroupTest, TheNextStartEndsWhatAGoneRunLeftInItsGroup)
{
    if (!Grouped())
        GTEST_SKIP() << WhyNoGroups();
    const std::filesystem::path records = AppsFolder() / AppManager::PROCESSES_DIR;
    std::filesystem::create_directories(records);
    const std::string gone = AppProcessOwner().RunToken();
    // Its controller: a process of this test, ended.
    System::Process controller;
    controller.Start("/bin/sleep", {"sleep", "1000"});
    const auto identity = Zorvan::Apps::ReadProcessIdentity(controller.Pid());
    ASSERT_TRUE(identity);
    controller.Terminate();
    std::ofstream(records / (gone + ".run")) << Zorvan::Apps::BootId() << " " << identity->pid << " "
                                             << identity->startTicks << " " << Zorvan::Apps::PidNamespace() << "\n";
    const ControlGroup base = Base();
    const ControlGroup left = base.Child(AppProcessOwner::RunGroupName(gone)).Child("1").Child("1");
    std::string problem;
    // Held until its helper runs: the start-up of a test beside this one
    // removes the empty groups of gone runs.
    const int hold = base.Child(AppProcessOwner::RunGroupName(gone)).MakeHeld(problem);
    ASSERT_GE(hold, 0) << problem;
    ASSERT_TRUE(base.Child(AppProcessOwner::RunGroupName(gone)).Child("1").Make(problem)) << problem;
    ASSERT_TRUE(left.Make(problem)) << problem;
    System::Process helper;
    ASSERT_TRUE(StartInGroup(helper, left, "/usr/bin/env", {"env", "-i", "/bin/sleep", "1000"}));
    ::close(hold);
    Held held(helper.Pid());
    DrainRelay();

    {
        AppManager next;
        next.ProcessOwner()->JoinEndingLeftProcesses();
    }
    EXPECT_TRUE(held.Ended()) << "the gone run's helper lived on";
    EXPECT_FALSE(base.Child(AppProcessOwner::RunGroupName(gone)).Exists());
    EXPECT_TRUE(
        Contains(Lines(LogLevel::WARN),
                 "AppManager: Ending process " + std::to_string(helper.Pid()) + " of an app an earlier run left"));
    EXPECT_FALSE(std::filesystem::exists(records / (gone + ".run")));
}

// Runs killed with no app running (or whose records were elsewhere) leave
// their groups empty: the next start-up removes those, and only those: not
// a run's still going (held, with no app started), nor one a process is in,
// nor a group that is no run's by its name.
TEST_F(AppControlGroupTest, TheStartUpRemovesTheEmptyGroupsOfGoneRunsOnly)
{
    if (!Grouped())
        GTEST_SKIP() << WhyNoGroups();
    const ControlGroup base = Base();
    std::string problem;
    // A gone run's group with empty groups of an app and a start inside.
    const ControlGroup gone = base.Child(AppProcessOwner::RunGroupName(AppProcessOwner().RunToken()));
    int hold = gone.MakeHeld(problem);
    ASSERT_GE(hold, 0) << problem;
    ASSERT_TRUE(gone.Child("1").Make(problem) && gone.Child("1").Child("1").Make(problem)) << problem;
    ::close(hold);
    // A gone run's group a process is in.
    const ControlGroup kept = base.Child(AppProcessOwner::RunGroupName(AppProcessOwner().RunToken()));
    hold = kept.MakeHeld(problem);
    ASSERT_GE(hold, 0) << problem;
    System::Process process;
    ASSERT_TRUE(StartInGroup(process, kept, "/bin/sleep", {"sleep", "1000"}));
    ::close(hold);
    // No run's by its name.
    const ControlGroup stranger = base.Child(AppProcessOwner::RunGroupName(m_Owner->RunToken() + "0"));
    ASSERT_TRUE(stranger.Make(problem)) << problem;
    // A run still going, no app started.
    const AppProcessOwner going;
    ASSERT_TRUE(going.RunGroup() && going.RunGroup()->Exists());

    AppProcessOwner next;
    next.EndLeftProcesses(0s);
    EXPECT_FALSE(gone.Exists()) << "the gone run's empty group was left";
    EXPECT_TRUE(kept.Exists()) << "a group with a process in it was removed";
    EXPECT_TRUE(kept.Holds(process.Pid()));
    EXPECT_TRUE(stranger.Exists());
    EXPECT_TRUE(going.RunGroup()->Exists());
    EXPECT_TRUE(m_Owner->RunGroup()->Exists());
    EXPECT_TRUE(next.RunGroup()->Exists());

    process.Terminate();
    EXPECT_TRUE(kept.Remove());
    EXPECT_TRUE(stranger.Remove());
}

} // namespace
} // namespace ZorvanTest
