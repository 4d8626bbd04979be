// Which processes the app manager may signal: the guards every signal
// passes, and the start-up's clean-up against records a client, an earlier
// version or a crash could have left (naming pid 1 or a bystander, huge,
// links, FIFOs, a records folder that is a link). The case that could
// signal anything runs inside a private pid namespace where one can be
// made; every signal goes through a recorder that reaches only processes
// the test started.

#include "AppsFolderSupport.h"
#include "PidNamespaceSupport.h"

#include "apps/AppProcessRecord.h"

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace ZorvanTest {
namespace {

using namespace std::string_view_literals;
using Zorvan::Apps::AppManager;
using Zorvan::Apps::AppProcessOwner;
using Zorvan::Apps::ProcessIdentity;

TEST(AppProcessGuards, NumbersTokensAndWhatIsNeverSignalled)
{
    const struct {
        std::string_view text;
        std::optional<pid_t> pid;
    } numbers[] = {{"1", 1},
                   {"4242", 4242},
                   {"2147483647", 2147483647},
                   {"2147483648", std::nullopt},
                   {"4294967297", std::nullopt},
                   {"0", std::nullopt},
                   {"-1", std::nullopt},
                   {"+5", std::nullopt},
                   {"12a", std::nullopt},
                   {" 7", std::nullopt},
                   {"", std::nullopt},
                   {"00000000001", std::nullopt},
                   // /proc and the records never write one: it would not
                   // read back as its text.
                   {"0848", std::nullopt},
                   {"01", std::nullopt}};
    for (const auto& row : numbers)
        EXPECT_EQ(Zorvan::Apps::ParseProcessId(row.text), row.pid) << row.text;

    System::Process other;
    other.Start("sleep", {"sleep", "1000"});
    const std::optional<ProcessIdentity> identity = Zorvan::Apps::ReadProcessIdentity(other.Pid());
    ASSERT_TRUE(identity);
    EXPECT_TRUE(Zorvan::Apps::MaySignalProcess(identity->pid, identity->group));
    EXPECT_FALSE(Zorvan::Apps::MaySignalProcess(1, identity->group));
    EXPECT_FALSE(Zorvan::Apps::MaySignalProcess(0, identity->group));
    EXPECT_FALSE(Zorvan::Apps::MaySignalProcess(-1, identity->group));
    EXPECT_FALSE(Zorvan::Apps::MaySignalProcess(::getpid(), identity->group));
    EXPECT_FALSE(Zorvan::Apps::MaySignalProcess(identity->pid, ::getpgrp()));

    const struct {
        std::string_view environment;
        std::string_view token;
    } tokens[] = {{"A=1\0ZORVAN_APP_TOKEN=abc.1.2\0B=2\0"sv, "abc.1.2"},
                  {"ZORVAN_APP_TOKEN=first\0ZORVAN_APP_TOKEN=second\0"sv, "first"},
                  {"ZORVAN_APP_TOKENS=x\0XZORVAN_APP_TOKEN=y\0"sv, ""},
                  {"A=ZORVAN_APP_TOKEN=z\0"sv, ""},
                  // Cut off by the read's bound.
                  {"A=1\0ZORVAN_APP_TOKEN=abc.1"sv, ""},
                  {""sv, ""}};
    for (const auto& row : tokens)
        EXPECT_EQ(Zorvan::Apps::AppTokenOf(row.environment), row.token) << row.environment;
}

class StartUpRecordsTest : public AppsFolderTest {
protected:
    void TearDown() override
    {
        AppProcessOwner::SetSignalFunction({});
        AppsFolderTest::TearDown();
    }
    static std::filesystem::path Records() { return AppsFolder() / AppManager::PROCESSES_DIR; }
    static std::string RunToken() { return AppProcessOwner().RunToken(); }
    // A sleep of this test carrying token as its app token.
    static void StartCarrier(System::Process& process, const std::string& token)
    {
        System::ProcessOptions options;
        options.environment = {std::string(AppProcessOwner::TokenVariable) + "=" + token};
        process.Start("sleep", {"sleep", "1000"}, options);
    }
    // Every signal is recorded; only the processes in reachable get it.
    void RecordSignals(std::set<pid_t> reachable)
    {
        AppProcessOwner::SetSignalFunction([this, reachable](int fd, pid_t pid, int signal) {
            std::lock_guard lock(m_Mutex);
            m_Signalled.emplace_back(pid, signal);
            return reachable.count(pid) != 0 && ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
        });
    }
    std::set<pid_t> Signalled()
    {
        std::lock_guard lock(m_Mutex);
        std::set<pid_t> pids;
        for (const auto& [pid, signal] : m_Signalled)
            pids.insert(pid);
        return pids;
    }
    static std::set<std::string> Entries(const std::filesystem::path& folder)
    {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }

    std::mutex m_Mutex;
    std::vector<std::pair<pid_t, int>> m_Signalled;
};

// Records of an earlier version naming pid 1, a number that narrows to 1
// and a bystander with its real start time; a gone run whose process is
// ended; a running controller's run that stays; and what no app manager
// wrote: a 1 GiB record, a link, a FIFO, a record of another owner, a file
// of another name. The start goes on past all of them.
TEST_F(StartUpRecordsTest, OnlyProcessesCarryingTheTokenOfAGoneRunAreEnded)
{
    const bool isolated = InPrivatePidNamespace();
    if (!isolated) {
        std::string output;
        if (const std::optional<bool> passed = RunCaseInPrivatePidNamespace(output)) {
            EXPECT_TRUE(*passed) << output;
            return;
        }
    }
    std::filesystem::create_directories(Records());
    const std::string boot = Zorvan::Apps::BootId();
    ASSERT_FALSE(boot.empty());
    // The controller of the gone runs: a process of this test, ended.
    System::Process gone;
    gone.Start("sleep", {"sleep", "1000"});
    const std::optional<ProcessIdentity> owner = Zorvan::Apps::ReadProcessIdentity(gone.Pid());
    ASSERT_TRUE(owner);
    gone.Terminate();
    const std::string ownerText =
        std::to_string(owner->pid) + " " + std::to_string(owner->startTicks) + " " + Zorvan::Apps::PidNamespace();
    System::Process bystander;
    bystander.Start("sleep", {"sleep", "1000"});
    const std::optional<ProcessIdentity> bystanderIdentity = Zorvan::Apps::ReadProcessIdentity(bystander.Pid());
    ASSERT_TRUE(bystanderIdentity);

    std::string old = boot + " " + ownerText + " " + std::to_string(bystander.Pid()) + " " +
        std::to_string(bystanderIdentity->startTicks) + "\n" + boot + " " + ownerText + " 4294967297 0\n";
    // Pid 1 only where it is this test itself: a fault here cannot reach
    // the machine's.
    if (isolated)
        if (const auto init = Zorvan::Apps::ReadProcessIdentity(1))
            old += boot + " " + ownerText + " 1 " + std::to_string(init->startTicks) + "\n";
    std::ofstream(Records() / "Left.pids") << old;

    const std::string goneRun = RunToken();
    std::ofstream(Records() / (goneRun + ".run")) << boot << " " << ownerText << "\n";
    System::Process carrier;
    StartCarrier(carrier, goneRun + ".3.7");
    AppProcessOwner running(Records());
    ASSERT_TRUE(running.EnsureRecord());
    System::Process runningCarrier;
    StartCarrier(runningCarrier, running.RunToken() + ".1.1");

    const std::string huge = RunToken() + ".run";
    {
        std::ofstream(Records() / huge) << boot << " " << ownerText << "\n";
        std::filesystem::resize_file(Records() / huge, 1ull << 30);
    }
    TempDir outside("outside");
    const auto victim = outside.WriteFile("victim.run", boot + " " + ownerText + "\n");
    const std::string link = RunToken() + ".run";
    std::filesystem::create_symlink(victim, Records() / link);
    const std::string fifo = RunToken() + ".run";
    ASSERT_EQ(::mkfifo((Records() / fifo).c_str(), 0600), 0);
    std::ofstream(Records() / "notes.txt") << boot << " " << ownerText << "\n";
    std::string foreign;
    if (::geteuid() == 0) {
        foreign = RunToken() + ".run";
        std::ofstream(Records() / foreign) << boot << " " << ownerText << "\n";
        if (::chown((Records() / foreign).c_str(), 65534, 65534) != 0) {
            std::filesystem::remove(Records() / foreign);
            foreign.clear();
        }
    }
    RecordSignals({carrier.Pid()});
    DrainRelay();

    {
        AppManager next;
    }
    EXPECT_TRUE(carrier.Wait(30s)) << "the gone run's process lived on";
    EXPECT_EQ(Signalled(), (std::set<pid_t>{carrier.Pid()}));
    EXPECT_TRUE(bystander.IsRunning());
    EXPECT_TRUE(runningCarrier.IsRunning());
    const auto warnings = Lines(LogLevel::WARN);
    for (const std::string& line : std::vector<std::string>{
             "AppManager: Process record \"Left.pids\" of an earlier version names no app token: removed, nothing "
             "signalled",
             "AppManager: Ending process " + std::to_string(carrier.Pid()) + " of an app an earlier run left",
             "AppManager: Process record \"" + huge + "\" is larger than 4096 bytes: ignored and removed",
             "AppManager: Process record \"" + link + "\" is a link: not followed",
             "AppManager: Process record \"" + fifo + "\" is no file the controller wrote: left alone"})
        EXPECT_TRUE(Contains(warnings, line)) << line;
    std::set<std::string> left = {running.RunToken() + ".run", link, fifo, "notes.txt"};
    if (!foreign.empty()) {
        left.insert(foreign);
        EXPECT_TRUE(Contains(warnings,
                             "AppManager: Process record \"" + foreign +
                                 "\" is no file the controller wrote: left "
                                 "alone"));
    }
    EXPECT_EQ(Entries(Records()), left);
    EXPECT_EQ(ReadWholeFile(victim), boot + " " + ownerText + "\n");
}

// A records folder that is a link (here to the programs) is neither read
// nor written through, and one that is a file stops nothing.
TEST_F(StartUpRecordsTest, ARecordsFolderThatIsALinkIsNotFollowed)
{
    const std::filesystem::path programs = AppsFolder().parent_path() / "Programs";
    std::filesystem::create_directories(programs);
    std::ofstream(programs / "demo.xml") << "<Program/>\n";
    // What a followed link would take for a gone run, with its process.
    const std::string goneRun = RunToken();
    std::ofstream(programs / (goneRun + ".run")) << Zorvan::Apps::BootId() << " 2147483647 1\n";
    System::Process carrier;
    StartCarrier(carrier, goneRun + ".1.1");
    std::filesystem::create_directories(AppsFolder());
    std::filesystem::create_directory_symlink("../Programs", Records());
    RecordSignals({carrier.Pid()});
    DrainRelay();

    {
        AppManager next;
    }
    EXPECT_TRUE(Contains(Lines(LogLevel::WARN),
                         "AppManager: Process records folder \"" + Records().string() +
                             "\" is a link or no folder: not followed"));
    EXPECT_TRUE(Signalled().empty());
    EXPECT_TRUE(carrier.IsRunning());
    EXPECT_EQ(Entries(programs), (std::set<std::string>{"demo.xml", goneRun + ".run"}));

    // Apps started now run without a record rather than write through it.
    AppProcessOwner owner(Records());
    EXPECT_FALSE(owner.EnsureRecord());
    EXPECT_FALSE(owner.EnsureRecord());
    const auto warnings = Lines(LogLevel::WARN);
    EXPECT_EQ(std::count_if(warnings.begin(), warnings.end(),
                            [](const std::string& line) {
                                return line.starts_with("AppManager: Could not record the app processes in");
                            }),
              1);
    EXPECT_EQ(Entries(programs), (std::set<std::string>{"demo.xml", goneRun + ".run"}));

    std::filesystem::remove(Records());
    std::ofstream(Records()) << "not a folder";
    {
        AppManager again;
    }
    EXPECT_TRUE(Contains(Lines(LogLevel::WARN),
                         "AppManager: Process records folder \"" + Records().string() +
                             "\" is a link or no folder: not followed"));
    EXPECT_TRUE(carrier.IsRunning());
}

// The pid namespace of a process whose environment carries token: one
// started inside a pid namespace of its own (a controller in a container),
// where one can be made; its pid there is 1. Empty when none can be made.
struct ContainedCarrier {
    System::Process unshare;
    pid_t pid = 0;
    std::string pidNamespace;
};

bool StartContained(ContainedCarrier& contained, const std::string& token)
{
    std::vector<std::string> args = PidNamespaceCommand();
    if (args.empty())
        return false;
    args.insert(args.end(), {"sleep", "1000"});
    System::ProcessOptions options;
    options.environment = {std::string(AppProcessOwner::TokenVariable) + "=" + token};
    contained.unshare.Start(args.front(), args, options);
    // Its sleep: the child of unshare that has become sleep.
    const bool found = WaitFor(
        [&] {
            const std::string children = ReadWholeFile("/proc/" + std::to_string(contained.unshare.Pid()) + "/task/" +
                                                       std::to_string(contained.unshare.Pid()) + "/children");
            contained.pid = std::atoi(children.c_str());
            return contained.pid > 0 && ReadWholeFile("/proc/" + std::to_string(contained.pid) + "/comm") == "sleep\n";
        },
        30000ms);
    if (!found)
        return false;
    contained.pidNamespace = std::filesystem::read_symlink("/proc/" + std::to_string(contained.pid) + "/ns/pid");
    return contained.pidNamespace != Zorvan::Apps::PidNamespace();
}

// A controller in a pid namespace of its own ran an app; this one starts on
// the same Data folder: the record names the other's pid as it sees it (1),
// which here is another process. It is logged and left, and so is its app;
// a record of the version before, which names no namespace, is left too.
TEST_F(StartUpRecordsTest, ARecordOfAnotherPidNamespaceIsLeft)
{
    std::filesystem::create_directories(Records());
    const std::string boot = Zorvan::Apps::BootId();
    const std::string contained = RunToken();
    ContainedCarrier container;
    System::Process carrier;
    unsigned long long start = 1;
    std::string other = "pid:[1]";
    if (StartContained(container, contained + ".1.1")) {
        other = container.pidNamespace;
        start = Zorvan::Apps::ReadProcessIdentity(container.pid)->startTicks;
    } else {
        StartCarrier(carrier, contained + ".1.1");
    }
    std::ofstream(Records() / (contained + ".run")) << boot << " 1 " << start << " " << other << "\n";
    const std::string older = RunToken();
    std::ofstream(Records() / (older + ".run")) << boot << " 1 " << start << "\n";
    System::Process olderCarrier;
    StartCarrier(olderCarrier, older + ".1.1");
    RecordSignals({});
    DrainRelay();

    {
        AppManager next;
    }
    EXPECT_TRUE(Signalled().empty());
    EXPECT_TRUE(container.pid > 0 ? container.unshare.IsRunning() : carrier.IsRunning());
    EXPECT_TRUE(olderCarrier.IsRunning());
    EXPECT_EQ(Entries(Records()), (std::set<std::string>{contained + ".run", older + ".run"}));
    const auto warnings = Lines(LogLevel::WARN);
    EXPECT_TRUE(Contains(warnings,
                         "AppManager: Process record \"" + contained + ".run\" is of another pid namespace (" + other +
                             "): left alone"));
    EXPECT_TRUE(
        Contains(warnings, "AppManager: Process record \"" + older + ".run\" names no pid namespace: left alone"));
    // What this controller records names its own.
    AppProcessOwner owner(Records());
    ASSERT_TRUE(owner.EnsureRecord());
    const std::string record = ReadWholeFile(Records() / (owner.RunToken() + ".run"));
    EXPECT_TRUE(record.ends_with(" " + Zorvan::Apps::PidNamespace() + "\n")) << record;
}

// Ending what a killed run left takes its grace; the start-up does not wait
// for it (the app service comes up at once), the apps' processes do.
TEST_F(StartUpRecordsTest, TheStartUpGoesOnWhileLeftProcessesEnd)
{
    std::filesystem::create_directories(Records());
    const std::string boot = Zorvan::Apps::BootId();
    const std::string gone = RunToken();
    std::ofstream(Records() / (gone + ".run")) << boot << " 2147483647 1 " << Zorvan::Apps::PidNamespace() << "\n";
    System::Process carrier;
    StartCarrier(carrier, gone + ".1.1");
    std::mutex mutex;
    std::condition_variable changed;
    bool held = false, released = false;
    std::thread::id signalThread;
    AppProcessOwner::SetSignalFunction([&](int fd, pid_t pid, int signal) {
        {
            std::unique_lock lock(mutex);
            signalThread = std::this_thread::get_id();
            held = true;
            changed.notify_all();
            // Without an end, a clean-up on the test's thread would hang.
            changed.wait_for(lock, 30s, [&] { return released; });
        }
        return pid == carrier.Pid() && ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
    });
    const std::string script = "#!/bin/sh\nsed 's/.*) //' /proc/" + std::to_string(carrier.Pid()) +
        "/stat | cut -c1 > seen.tmp\nmv seen.tmp seen\nexec sleep 1000\n";
    const std::filesystem::path folder = AppsFolder() / "After";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "run.sh") << script;
    std::filesystem::permissions(folder / "run.sh", std::filesystem::perms::owner_all);
    WriteApp("After", "After", "<executable path=\"run.sh\"/>");

    auto next = std::make_unique<AppManager>();
    const bool waited = !next->ProcessOwner()->LeftProcessesEnded();
    next->LoadApps();
    next->EnableApp("After");
    {
        std::unique_lock lock(mutex);
        ASSERT_TRUE(changed.wait_for(lock, 30s, [&] { return held; }));
        EXPECT_NE(signalThread, std::this_thread::get_id()) << "the start-up waited for the clean-up";
        released = true;
        changed.notify_all();
    }
    EXPECT_TRUE(waited);
    EXPECT_TRUE(carrier.Wait(30s));
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(folder / "seen"); }, 30000ms));
    // When the app's executable started, the left process had ended (a
    // zombie of this test, or gone).
    const std::string seen = ReadWholeFile(folder / "seen");
    EXPECT_TRUE(seen == "Z\n" || seen.empty()) << seen;
    next.reset();
}

} // namespace
} // namespace ZorvanTest
