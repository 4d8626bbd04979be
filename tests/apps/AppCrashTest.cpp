// A controller killed with SIGKILL: during an update, at each step of its
// swap (the next start finds the old app or the new one, whole), and while
// apps run (their processes end with it, and the next start ends those
// that would not). The controller is a child forked from the test while the
// test has no other thread; the test waits for what it reports.

#include "AppPackageSupport.h"

#include "apps/AppProcessRecord.h"

#include <csignal>
#include <fstream>
#include <mutex>

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace ZorvanTest {
namespace {

using Zorvan::Apps::AppManager;

std::string CrashDescription(const std::string& version, const std::string& children)
{
    return "<?xml version=\"1.0\"?>\n<App name=\"MyApp\" version=\"" + version + "\">\n" + children + "</App>\n";
}

// Every entry below folder: a file's content, "<folder>" or "-> <target>";
// empty when there is no folder.
std::map<std::string, std::string> FolderTree(const std::filesystem::path& folder)
{
    std::map<std::string, std::string> tree;
    if (!std::filesystem::is_directory(folder))
        return tree;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        const std::string name = entry.path().lexically_relative(folder).string();
        if (entry.is_symlink())
            tree[name] = "-> " + std::filesystem::read_symlink(entry.path()).string();
        else if (entry.is_directory())
            tree[name] = "<folder>";
        else
            tree[name] = ReadWholeFile(entry.path());
    }
    return tree;
}

// Waits until the child has ended and reaps it; its wait status.
int Reap(pid_t child)
{
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Whether the process fd refers to ends within timeout.
bool EndsWithin(int fd, std::chrono::milliseconds timeout)
{
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, static_cast<int>(timeout.count())) == 1;
}

class AppUpdateCrashTest : public AppPackageTest {
protected:
    // MyApp 1.0 in Data/Apps/MyApp, made anew.
    static void WriteOldApp()
    {
        const std::filesystem::path folder = AppsFolder() / "MyApp";
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder / "bin");
        std::filesystem::create_directories(folder / "AppData/many");
        std::ofstream(folder / "zvapp.xml") << CrashDescription("1.0", "<executable path=\"bin/run.sh\"/>\n");
        std::ofstream(folder / "ui.xml") << "<ui version=\"1\"/>\n";
        std::ofstream(folder / "bin/run.sh") << "old run\n";
        std::ofstream(folder / "notes.txt") << "mine\n";
        for (int i = 0; i < 50; ++i)
            std::ofstream(folder / "AppData/many" / std::to_string(i)) << i;
        std::filesystem::create_symlink("notes.txt", folder / "notes.link");
    }
};

TEST_F(AppUpdateCrashTest, KilledAtEachStepOfAnUpdateLeavesTheOldOrTheNewApp)
{
    ASSERT_EQ(ThreadCount(), 1) << "the controller is forked from a test without threads";
    const std::string package = Package("update",
                                        {{"MyApp/zvapp.xml",
                                          CrashDescription("2.0",
                                                           "<executable "
                                                           "path=\"bin/run.sh\"/>\n")},
                                         {"MyApp/ui.xml", "<ui version=\"2\"/>\n"},
                                         {"MyApp/bin/run.sh", "new run\n"},
                                         {"MyApp/AppData/fresh.json", "{}"}});
    WriteOldApp();
    const auto oldTree = FolderTree(AppsFolder() / "MyApp");
    manager->InstallApp(package, true);
    const auto newTree = FolderTree(AppsFolder() / "MyApp");
    ASSERT_NE(oldTree, newTree);
    EXPECT_EQ(newTree.at("notes.txt"), "mine\n");
    EXPECT_EQ(newTree.at("bin/run.sh"), "new run\n");
    EXPECT_EQ(newTree.count("AppData/many"), 0u);
    ASSERT_EQ(ThreadCount(), 1);

    const struct {
        const char* step;
        bool updated;
    } rows[] = {{"assembling", false}, {"assembled", false}, {"aside", true}, {"swapped", true}, {"removed", true}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.step);
        WriteOldApp();
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const std::string step = row.step;
        const pid_t controller = ::fork();
        ASSERT_GE(controller, 0);
        if (controller == 0) {
            ::close(report[0]);
            // Not for ever when the test is gone.
            ::alarm(120);
            manager->SetSwapStepHook([&step, &report](std::string_view reached) {
                if (reached != step)
                    return;
                [[maybe_unused]] const ssize_t written = ::write(report[1], "!", 1);
                for (;;)
                    ::pause();
            });
            try {
                manager->InstallApp(package, true);
            } catch (...) {
            }
            ::_exit(0);
        }
        ::close(report[1]);
        char byte = 0;
        const ssize_t got = ::read(report[0], &byte, 1);
        ::close(report[0]);
        ::kill(controller, SIGKILL);
        const int status = Reap(controller);
        ASSERT_EQ(got, 1) << "the update never reached the step";
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

        // The next start.
        AppManager next;
        EXPECT_EQ(FolderTree(AppsFolder() / "MyApp"), row.updated ? newTree : oldTree);
        EXPECT_TRUE(std::filesystem::is_empty(AppsFolder() / "Temp"));
        std::set<std::string> top;
        for (const auto& entry : std::filesystem::directory_iterator(AppsFolder()))
            top.insert(entry.path().filename().string());
        EXPECT_EQ(top, (std::set<std::string>{"MyApp", "Temp"}));
        next.LoadApps();
        ASSERT_TRUE(next.GetApp("MyApp"));
        EXPECT_EQ(next.GetApp("MyApp")->GetVersion(), row.updated ? "2.0" : "1.0");
    }
}

class AppProcessCrashTest : public AppsFolderTest {
protected:
    // An app with the executable file, which writes its pid to the file
    // "pid" in its folder (the working directory) once it runs.
    static std::filesystem::path WriteLastingApp(const std::string& name, const std::string& executable,
                                                 const std::string& text)
    {
        const std::filesystem::path folder = AppsFolder() / name;
        std::filesystem::create_directories(folder);
        std::ofstream(folder / executable) << text;
        std::filesystem::permissions(folder / executable, std::filesystem::perms(0755));
        WriteApp(name, name, "<executable path=\"" + executable + "\"/>");
        return folder;
    }
    // Forks a controller that enables the apps and waits to be killed.
    pid_t StartController(const std::vector<std::string>& apps)
    {
        const pid_t controller = ::fork();
        if (controller == 0) {
            ::alarm(120);
            manager->LoadApps();
            for (const std::string& app : apps)
                manager->EnableApp(app);
            for (;;)
                ::pause();
        }
        return controller;
    }
    // The pid the app wrote, once it is there.
    static pid_t AppPid(const std::filesystem::path& folder)
    {
        if (!WaitFor([&] { return std::filesystem::exists(folder / "pid"); }, 60000ms))
            return -1;
        return static_cast<pid_t>(std::stol(ReadWholeFile(folder / "pid")));
    }
};

TEST_F(AppProcessCrashTest, AppProcessesEndWithAKilledController)
{
    ASSERT_EQ(ThreadCount(), 1) << "the controller is forked from a test without threads";
    const auto folder =
        WriteLastingApp("Lasting", "run.sh", "#!/bin/sh\necho $$ > pid.tmp\nmv pid.tmp pid\nexec sleep 1000\n");
    const pid_t controller = StartController({"Lasting"});
    ASSERT_GT(controller, 0);
    const pid_t app = AppPid(folder);
    ASSERT_GT(app, 0);
    const int fd = Zorvan::Apps::OpenProcessFd(app);
    ASSERT_GE(fd, 0);
    ::kill(controller, SIGKILL);
    Reap(controller);
    const bool ended = EndsWithin(fd, 30000ms);
    EXPECT_TRUE(ended) << "the app's process lived on";
    if (!ended)
        ::kill(app, SIGKILL);
    ::close(fd);
}

// What a killed controller's apps leave: a program that asked not to end
// with it and ignores SIGTERM, and a program a launcher started in the
// background. The next start ends both; a process of the test, and one of a
// run of a running controller (this test process), are left alone.
TEST_F(AppProcessCrashTest, TheNextStartEndsTheAppProcessesAnEarlierRunLeft)
{
    using Zorvan::Apps::AppProcessOwner;
    ASSERT_EQ(ThreadCount(), 1) << "the controller is forked from a test without threads";
    DebianPath python;
    const auto stubborn = WriteLastingApp("Stubborn", "run.py",
                                          "import ctypes, os, signal, time\n"
                                          "ctypes.CDLL(None).prctl(1, 0)\n" // no parent-death signal
                                          "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
                                          "open('pid.tmp', 'w').write(str(os.getpid()))\n"
                                          "os.rename('pid.tmp', 'pid')\n"
                                          "while True:\n"
                                          "    time.sleep(1000)\n");
    const auto launcher = WriteLastingApp("Launcher", "run.sh",
                                          "#!/bin/sh\nsleep 1000 &\necho $$ > main.tmp\nmv main.tmp main\n"
                                          "echo $! > pid.tmp\nmv pid.tmp pid\nexec sleep 1000\n");
    const std::filesystem::path records = AppsFolder() / AppManager::PROCESSES_DIR;
    const pid_t controller = StartController({"Launcher", "Stubborn"});
    ASSERT_GT(controller, 0);
    const pid_t app = AppPid(stubborn);
    const pid_t background = AppPid(launcher);
    ASSERT_GT(app, 0);
    ASSERT_GT(background, 0);
    const int appFd = Zorvan::Apps::OpenProcessFd(app);
    const int backgroundFd = Zorvan::Apps::OpenProcessFd(background);
    // The launcher itself (written before pid).
    const int mainFd = Zorvan::Apps::OpenProcessFd(static_cast<pid_t>(std::stol(ReadWholeFile(launcher / "main"))));
    ASSERT_GE(appFd, 0);
    ASSERT_GE(backgroundFd, 0);
    ASSERT_GE(mainFd, 0);
    ::kill(controller, SIGKILL);
    Reap(controller);
    // Ended by its parent-death signal: the next start must not find it
    // still winding down (it would be signalled as the run's, rightly).
    EXPECT_TRUE(EndsWithin(mainFd, 30000ms)) << "the launcher outlived its controller";
    ::close(mainFd);
    EXPECT_FALSE(EndsWithin(appFd, 0ms));
    EXPECT_FALSE(EndsWithin(backgroundFd, 0ms));

    // A process of this test, and one of a run this (running) process
    // records.
    System::Process bystander;
    bystander.Start("sleep", {"sleep", "1000"});
    AppProcessOwner running(records);
    ASSERT_TRUE(running.EnsureRecord());
    System::ProcessOptions options;
    options.environment = {std::string(AppProcessOwner::TokenVariable) + "=" + running.RunToken() + ".1.1"};
    System::Process carrier;
    carrier.Start("sleep", {"sleep", "1000"}, options);
    // Signals are recorded, and reach only processes this test started.
    std::mutex mutex;
    std::vector<std::pair<pid_t, int>> signalled;
    AppProcessOwner::SetSignalFunction([&](int fd, pid_t pid, int signal) {
        std::lock_guard lock(mutex);
        signalled.emplace_back(pid, signal);
        return (pid == app || pid == background) && ::syscall(SYS_pidfd_send_signal, fd, signal, nullptr, 0) == 0;
    });
    DrainRelay();

    // The next start.
    {
        AppManager next;
    }
    AppProcessOwner::SetSignalFunction({});
    EXPECT_TRUE(EndsWithin(appFd, 30000ms)) << "the app's process lived on";
    EXPECT_TRUE(EndsWithin(backgroundFd, 30000ms)) << "the background program lived on";
    const auto warnings = Lines(LogLevel::WARN);
    for (const pid_t pid : {app, background})
        EXPECT_TRUE(
            Contains(warnings, "AppManager: Ending process " + std::to_string(pid) + " of an app an earlier run left"))
            << pid;
    for (const auto& [pid, signal] : signalled)
        EXPECT_TRUE(pid == app || pid == background) << pid << " got signal " << signal;
    EXPECT_TRUE(bystander.IsRunning());
    EXPECT_TRUE(carrier.IsRunning());
    std::set<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(records))
        left.insert(entry.path().filename().string());
    EXPECT_EQ(left, (std::set<std::string>{running.RunToken() + ".run"}));
    ::close(appFd);
    ::close(backgroundFd);
}

} // namespace
} // namespace ZorvanTest
