// App processes: the command line and surroundings a child starts with, the
// restart back-off on a fake clock, output lines, stopping with a grace,
// and the idle monitor. The children are sh scripts (and one python3
// script) written into the test's app folder.

#include "AppsTestSupport.h"

#include "apps/App.h"
#include "apps/AppProcessRecord.h"

#include "core/StringUtils.h"
#include "support/FakeClock.h"
#include "support/StepSleep.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using Zorvan::Apps::App;
using Zorvan::Logging::LogLevel;

class AppProcessTest : public ::testing::Test {
protected:
    void SetUp() override { DrainRelay(); }

    // An executable script in the app folder.
    std::filesystem::path Script(const std::string& name, const std::string& body, bool executable = true)
    {
        const std::filesystem::path path = dir.WriteFile(name, body);
        std::filesystem::permissions(path,
                                     executable
                                         ? std::filesystem::perms::owner_all | std::filesystem::perms::group_read
                                         : std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        return path;
    }
    std::unique_ptr<App> MakeApp(const std::string& name, const std::vector<std::filesystem::path>& executables)
    {
        return std::make_unique<App>(name, "", "1.0", executables, App::FunctionTemplates{}, dir.Path());
    }
    static std::string Started(const std::string& exec, const std::string& app)
    {
        return "Started executable \"" + exec + "\" of app \"" + app + "\".";
    }
    static std::string Output(const std::string& app, const std::string& exec, const std::string& line)
    {
        return "[app: \"" + app + "\" exec: \"" + exec + "\"]: " + line;
    }
    pid_t ReadPid(const std::string& file)
    {
        pid_t pid = 0;
        std::ifstream(dir / file) >> pid;
        return pid;
    }

    TempDir dir{"app"};
    LogWatch log;
};

TEST_F(AppProcessTest, ChildStartsWithItsCommandLineInTheAppFolder)
{
    const DebianPath path;
    struct Row {
        std::string file;
        std::string body;
        std::string address; // as the manager gives it
        std::string expected; // <path> and <folder> replaced
    };
    const std::vector<Row> rows = {
        {"run.py",
         "import os\n"
         "args = open('/proc/self/cmdline').read().split('\\0')[:-1]\n"
         "print(' '.join(args), os.getcwd(), os.readlink('/proc/self/fd/0'))\n",
         "localhost:4242", "python3 -u <path> localhost:4242 <folder> /dev/null"},
        {"run.PY", "#!/bin/sh\necho \"$0 $* $(pwd) $(readlink /proc/$$/fd/0)\"\nexec sleep 1000\n", "",
         "<path> localhost:5000 <folder> /dev/null"},
    };
    const std::filesystem::path before = std::filesystem::current_path();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const std::filesystem::path file = Script(row.file, row.body);
        auto app = MakeApp("Args", {file});
        app->SetInterfaceAddress([address = row.address] { return address; });
        app->Start();
        std::string expected = row.expected;
        expected.replace(expected.find("<path>"), 6, file.string());
        expected.replace(expected.find("<folder>"), 8, dir.Path().string());
        EXPECT_TRUE(log.WaitForLine(LogLevel::APP_INFO, Output("Args", row.file, expected)))
            << testing::PrintToString(log.Texts(LogLevel::APP_INFO));
        app->Stop();
        EXPECT_EQ(std::filesystem::current_path(), before);
    }
}

// The back-off on the fake clock: the monitor's idle pauses are stepped and
// the clock advanced by each pause it asks for.
class BackoffTest : public AppProcessTest {
protected:
    void StartStepped(std::unique_ptr<App> made)
    {
        app = std::move(made);
        sleep = std::make_unique<StepSleep>();
        entered = 0;
        seen = 0;
        app->SetMonitorClock(clock.Function());
        app->SetIdleSleep(sleep->Function());
        origin = clock.Now();
        app->Start();
    }
    // Lets the monitor run until count more lines equal to line have come,
    // advancing the clock by every pause it takes; the clock's time of each
    // of those lines in seconds.
    std::vector<double> RunUntil(const std::string& line, int count, LogLevel level = LogLevel::INFO)
    {
        std::vector<double> times;
        while (static_cast<int>(times.size()) < count) {
            const auto lines = [&] { return log.Count(level, line) - seen - static_cast<int>(times.size()); };
            const bool progress = WaitFor(
                [&] {
                    log.Collect();
                    return sleep->Entered() > entered || lines() > 0;
                },
                20s);
            if (!progress) {
                ADD_FAILURE() << "monitor neither paused nor logged";
                break;
            }
            // A line logged before the pause just seen is collected here.
            log.Collect();
            const double now = std::chrono::duration<double>(clock.Now() - origin).count();
            for (int n = lines(); n > 0 && static_cast<int>(times.size()) < count; --n)
                times.push_back(now);
            if (sleep->Entered() > entered && static_cast<int>(times.size()) < count) {
                ++entered;
                EXPECT_LE(sleep->LastDuration(), App::PollTime);
                clock.Advance(sleep->LastDuration());
                sleep->Grant();
            }
        }
        seen += static_cast<int>(times.size());
        return times;
    }
    void StopApp()
    {
        sleep->ReleaseAll();
        app->Stop();
    }
    void TearDown() override
    {
        if (sleep)
            sleep->ReleaseAll();
        app.reset();
    }

    FakeClock clock;
    std::unique_ptr<StepSleep> sleep;
    std::unique_ptr<App> app;
    Zorvan::SteadyTime origin;
    int entered = 0;
    int seen = 0;
};

// Gaps between starts in seconds, against the expected ones (each start
// comes 1 ms after it is due).
void ExpectGaps(const std::vector<double>& times, const std::vector<double>& gaps)
{
    ASSERT_EQ(times.size(), gaps.size() + 1);
    for (std::size_t i = 0; i < gaps.size(); ++i)
        EXPECT_NEAR(times[i + 1] - times[i], gaps[i], 0.005) << "gap " << i;
}

TEST_F(BackoffTest, QuickExitsAreRestartedAfterGrowingDelaysAndAbortCalls)
{
    StartStepped(MakeApp("Quick", {Script("run.sh", "#!/bin/sh\nexit 0\n")}));
    app->m_ConnectionCount.store(1);
    const std::string started = Started("run.sh", "Quick");
    const auto first = RunUntil(started, 5);
    ExpectGaps(first, {0, 1, 2, 4});
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front(), 0.0);

    // A call started while the child waits for its restart is aborted by
    // the next pass.
    auto call = std::make_shared<zorvanapp::AppFunction>();
    std::atomic<int> aborted{0};
    app->StartAppFunction(call, [&](App::AppFunctionResult result, const std::string& reason) {
        EXPECT_EQ(result, App::ABORTED);
        EXPECT_EQ(reason, "");
        aborted.fetch_add(1);
    });
    const auto second = RunUntil(started, 4);
    EXPECT_EQ(aborted.load(), 1);
    std::vector<double> all = first;
    all.insert(all.end(), second.begin(), second.end());
    ExpectGaps(all, {0, 1, 2, 4, 8, 16, 30, 30});
    StopApp();
}

TEST_F(BackoffTest, AFileThatCannotStartIsRetriedOnTheSameSchedule)
{
    struct Row {
        std::string file;
        bool create;
        std::string error;
    };
    const std::vector<Row> rows = {{"missing.sh", false, "No such file or directory"},
                                   {"plain.sh", true, "Permission denied"}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.file);
        const std::filesystem::path file =
            row.create ? Script(row.file, "#!/bin/sh\nexit 0\n", false) : dir.Path() / row.file;
        StartStepped(MakeApp("Broken", {file}));
        const std::string error = "Error with executable \"" + row.file + "\" of app \"Broken\": " + file.string() +
            " exec failed: " + row.error;
        ExpectGaps(RunUntil(error, 4, LogLevel::ERROR), {0, 1, 2});
        EXPECT_EQ(log.Count(LogLevel::INFO, Started(row.file, "Broken")), 0);
        StopApp();
    }
}

// A run longer than 2^n s steps the exponent down: after a 20 s run at
// n = 4 the child is started at once and the next delay is 4 s (n = 3)
// instead of 16 s.
TEST_F(BackoffTest, ALongRunStepsTheDelayDown)
{
    StartStepped(MakeApp("Long",
                         {Script("run.sh",
                                 "#!/bin/sh\n"
                                 "if [ -f stay ]; then echo $$ > pid.tmp; mv pid.tmp pid; "
                                 "exec sleep 1000; fi\nexit 0\n")}));
    const std::string started = Started("run.sh", "Long");
    ExpectGaps(RunUntil(started, 4), {0, 1, 2});
    // The fourth run has ended when the monitor pauses.
    ASSERT_TRUE(sleep->WaitForEntered(entered + 1));
    std::ofstream(dir / "stay").flush();
    // The fifth start (n = 4) stays up.
    ASSERT_EQ(RunUntil(started, 1).size(), 1u);
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir / "pid"); }));
    clock.Advance(20s);
    const double killedAt = std::chrono::duration<double>(clock.Now() - origin).count();
    std::filesystem::remove(dir / "stay");
    ASSERT_EQ(::kill(ReadPid("pid"), SIGKILL), 0);
    const auto after = RunUntil(started, 2);
    ASSERT_EQ(after.size(), 2u);
    EXPECT_NEAR(after[0], killedAt, 0.001);
    EXPECT_NEAR(after[1] - after[0], 4.0, 0.005);
    StopApp();
}

// The steady clock itself: the third start waits the first delay of 1 s.
TEST_F(AppProcessTest, RealClockRestartsAtOnceThenAfterOneSecond)
{
    auto app = MakeApp("Real", {Script("run.sh", "#!/bin/sh\nexit 0\n")});
    const auto start = std::chrono::steady_clock::now();
    app->Start();
    const std::string started = Started("run.sh", "Real");
    ASSERT_TRUE(WaitFor([&] {
        log.Collect();
        return log.Count(LogLevel::INFO, started) >= 2;
    }));
    ASSERT_TRUE(WaitFor([&] {
        log.Collect();
        return log.Count(LogLevel::INFO, started) >= 3;
    }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    app->Stop();
}

TEST_F(AppProcessTest, OutputBecomesLogLinesPerStream)
{
    const std::filesystem::path file = Script("run.sh",
                                              "#!/bin/sh\n"
                                              "if [ -f ran ]; then printf 'next\\n'; exec sleep 1000; fi\n"
                                              "touch ran\n"
                                              "printf abc\nsleep 0.2\nprintf 'def\\n'\n"
                                              "printf 'trail  \\r\\n'\n"
                                              "printf '\\n   \\n\\t\\n'\n"
                                              "printf 'err line\\n' >&2\n"
                                              "printf unfinished\n");
    auto app = MakeApp("Out", {file});
    app->Start();
    ASSERT_TRUE(log.WaitForLine(LogLevel::APP_INFO, Output("Out", "run.sh", "unfinishednext")));
    app->Stop();
    log.Collect();
    EXPECT_EQ(log.Texts(LogLevel::APP_INFO),
              (std::vector<std::string>{Output("Out", "run.sh", "abcdef"), Output("Out", "run.sh", "trail"),
                                        Output("Out", "run.sh", "unfinishednext")}));
    EXPECT_EQ(log.Texts(LogLevel::APP_ERROR), std::vector<std::string>{Output("Out", "run.sh", "err line")});
}

// Output that would steer a terminal (every C0 byte but tab and line feed,
// DEL, C1 controls raw and as UTF-8, bytes that are no UTF-8) reaches the
// log escaped; tabs and UTF-8 text stay as they are.
TEST_F(AppProcessTest, ControlBytesInOutputAreLoggedEscaped)
{
    std::string bytes = "a\x1b[31mred\x1b[0m\tb";
    std::string shown = "a\\x1B[31mred\\x1B[0m\tb";
    for (int byte = 0; byte < 0x20; ++byte) {
        if (byte == '\t' || byte == '\n')
            continue;
        bytes += static_cast<char>(byte);
        shown += StringUtils::Format("\\x%02X", byte);
    }
    bytes += "\x7f c\xc2\x9b"
             "d\x9b"
             "e\xc3\xa9 \xe2\x82\xac \xc3(\xf0\x9f\x98\x80\n";
    shown += "\\x7F c\\u009Bd\\x9Be\xc3\xa9 \xe2\x82\xac \\xC3(\xf0\x9f\x98\x80";
    dir.WriteFile("bytes", bytes);
    auto app = MakeApp("Ctl", {Script("run.sh", "#!/bin/sh\ncat bytes\ncat bytes >&2\nexec sleep 1000\n")});
    app->Start();
    ASSERT_TRUE(log.WaitForLine(LogLevel::APP_ERROR, Output("Ctl", "run.sh", shown)))
        << testing::PrintToString(log.Texts(LogLevel::APP_ERROR));
    app->Stop();
    EXPECT_EQ(log.Texts(LogLevel::APP_INFO), std::vector<std::string>{Output("Ctl", "run.sh", shown)});
}

// The grace runs on the monitor's clock: while it stands still, the child
// that ignores SIGTERM outlives the two that obey it (however long they
// take), and it is killed once the clock has passed the grace.
TEST_F(AppProcessTest, StopTerminatesEveryChildAndKillsAfterTheGrace)
{
    const std::string pidAndReady = "echo $$ > ${0##*/}.pid\necho ready\nwhile :; do sleep 0.02; done\n";
    const std::string obeys = "#!/bin/sh\ntrap ': > ${0##*/}.term; exit 0' TERM\n" + pidAndReady;
    const std::vector<std::string> execs = {"a.sh", "b.sh", "c.sh"};
    auto app = MakeApp("Stop",
                       {Script("a.sh", obeys), Script("b.sh", obeys),
                        Script("c.sh", "#!/bin/sh\ntrap '' TERM\n" + pidAndReady)});
    FakeClock clock;
    app->SetMonitorClock(clock.Function());
    app->SetStopGrace(10s);
    app->Start();
    std::vector<pid_t> pids;
    std::vector<int> fds;
    for (const std::string& exec : execs) {
        ASSERT_TRUE(log.WaitForLine(LogLevel::APP_INFO, Output("Stop", exec, "ready")));
        pids.push_back(ReadPid(exec + ".pid"));
        fds.push_back(Zorvan::Apps::OpenProcessFd(pids.back()));
        ASSERT_GE(fds.back(), 0) << exec;
    }
    const auto ended = [&](std::size_t i) {
        pollfd ready{fds[i], POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    };
    const auto reaped = [&](std::size_t i) {
        return ended(i) && !std::filesystem::exists("/proc/" + std::to_string(pids[i]));
    };
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        app->Stop();
        stopped.store(true);
    });
    // a and b have ended and the stop has reaped them; c is left alone.
    const bool obeyed = WaitFor([&] { return reaped(0) && reaped(1); }, 60000ms);
    EXPECT_TRUE(obeyed);
    EXPECT_FALSE(ended(2)) << "killed before the grace passed";
    EXPECT_FALSE(stopped.load());
    clock.Advance(10s);
    const bool returned = WaitFor([&] { return stopped.load(); }, 60000ms);
    if (!returned)
        ::kill(pids[2], SIGKILL);
    stopper.join();
    ASSERT_TRUE(returned) << "the stop did not end after the grace";
    EXPECT_TRUE(ended(2));
    for (const int fd : fds)
        ::close(fd);
    EXPECT_TRUE(std::filesystem::exists(dir / "a.sh.term"));
    EXPECT_TRUE(std::filesystem::exists(dir / "b.sh.term"));
    EXPECT_TRUE(NoChildLeft());
    log.Collect();
    for (const std::string& exec : execs)
        EXPECT_EQ(log.Count(LogLevel::INFO, "Stopping executable \"" + exec + "\" of app \"Stop\"."), 1);
    for (const auto& [path, process] : app->GetProcesses()) {
        EXPECT_FALSE(process.running.load()) << path;
        const bool killed = path.filename() == "c.sh";
        EXPECT_EQ(process.child->TermSignal(), killed ? SIGKILL : 0) << path;
        EXPECT_EQ(process.child->ExitCode(), killed ? -1 : 0) << path;
    }

    // Stopping again does nothing.
    app->Stop();
    EXPECT_TRUE(DrainRelay().empty());
}

// A launcher that leaves its worker running (in a session of its own,
// ignoring SIGTERM) and exits: the worker is ended before the launcher runs
// again, and the stop ends the last one; nothing of the app is left.
TEST_F(AppProcessTest, WhatAnEndedChildLeftEndsBeforeItsRestartAndWithTheApp)
{
    using Zorvan::Apps::AppProcessOwner;
    const auto launcher = Script("launch.sh",
                                 "#!/bin/sh\n"
                                 "setsid sh -c \"trap '' TERM; exec sleep 1000\" &\n"
                                 "echo \"$ZORVAN_APP_TOKEN\" >> workers\n");
    auto app = MakeApp("Launcher", {launcher});
    app->SetStopGrace(200ms);
    app->Start();
    const auto workers = [this] {
        std::vector<std::string> tokens;
        for (const std::string& line : FileLines(dir / "workers"))
            if (!line.empty())
                tokens.push_back(line);
        return tokens;
    };
    ASSERT_TRUE(WaitFor([&] { return workers().size() >= 2; }, 30000ms));
    const auto owner = AppProcessOwner::Detached();
    const std::vector<std::string> tokens = workers();
    ASSERT_TRUE(tokens[0].starts_with(owner->RunToken() + ".")) << tokens[0];
    EXPECT_NE(tokens[0], tokens[1]);
    // Ended before the second launcher started it.
    EXPECT_FALSE(owner->AnyCarries(AppProcessOwner::Exactly(tokens[0])));
    app->Stop();
    for (const std::string& token : workers())
        EXPECT_FALSE(owner->AnyCarries(AppProcessOwner::Exactly(token))) << token;
    EXPECT_FALSE(app->HasProcessesLeft());
    log.Collect();
    EXPECT_GE(
        log.Count(LogLevel::WARN,
                  "AppManager: Ended 1 process(es) that executable \"launch.sh\" of app \"Launcher\" left running"),
        1);
}

// Without control groups (where the app's processes are told apart by
// their token only): a program of the app that carries no token (started
// with an empty environment) shares the group of the app's child; the stop
// ends the child and its background program, one by one, and never signals
// the group as a whole. (No process outside the app can join that group:
// the app runs in a session of its own.) With control groups that program
// is the app's too (AppGroupTest).
TEST_F(AppProcessTest, AGroupWithAStrangerIsNotSignalledAsAWhole)
{
    const DebianPath path;
    Zorvan::Apps::AppProcessOwner::UseControlGroups(false);
    auto tokenOnly = std::make_shared<Zorvan::Apps::AppProcessOwner>();
    Zorvan::Apps::AppProcessOwner::UseControlGroups(true);
    ASSERT_FALSE(tokenOnly->RunGroup());
    auto app = MakeApp("Grouped",
                       {Script("run.sh",
                               "#!/bin/sh\nsleep 1000 &\nbackground=$!\n"
                               "env -i sleep 1000 &\n"
                               "echo $$ $background $! > pid.tmp\nmv pid.tmp pid\n"
                               "exec sleep 1000\n")});
    app->SetProcessOwner(tokenOnly);
    app->SetStopGrace(5s);
    app->Start();
    ASSERT_TRUE(WaitFor([&] { return ReadPid("pid") > 0; }, 30000ms));
    pid_t child = 0, background = 0, stranger = 0;
    std::ifstream(dir / "pid") >> child >> background >> stranger;
    ASSERT_GT(stranger, 0);
    const int childFd = Zorvan::Apps::OpenProcessFd(child);
    const int backgroundFd = Zorvan::Apps::OpenProcessFd(background);
    const int strangerFd = Zorvan::Apps::OpenProcessFd(stranger);
    ASSERT_GE(childFd, 0);
    ASSERT_GE(backgroundFd, 0);
    ASSERT_GE(strangerFd, 0);
    ASSERT_TRUE(WaitFor(
        [&] {
            const auto identity = Zorvan::Apps::ReadProcessIdentity(stranger);
            return identity && identity->group == child &&
                ReadWholeFile("/proc/" + std::to_string(stranger) + "/comm") == "sleep\n";
        },
        30000ms));

    app->Stop();
    const auto ended = [](int fd) {
        pollfd ready{fd, POLLIN, 0};
        return ::poll(&ready, 1, 0) == 1;
    };
    EXPECT_TRUE(ended(childFd));
    EXPECT_TRUE(ended(backgroundFd)) << "the app's background program lived on";
    EXPECT_FALSE(ended(strangerFd)) << "the stranger in the app's group got a signal";
    ::syscall(SYS_pidfd_send_signal, strangerFd, SIGKILL, nullptr, 0);
    ::close(childFd);
    ::close(backgroundFd);
    ::close(strangerFd);
}

TEST_F(AppProcessTest, StartTwiceRunsOneMonitor)
{
    auto app = MakeApp("Twice", {});
    const int before = ThreadCount();
    app->Start();
    app->Start();
    EXPECT_TRUE(app->IsRunning());
    EXPECT_EQ(ThreadCount(), before + 1);
    ASSERT_TRUE(log.WaitForLine(LogLevel::INFO, "Started monitor thread for App \"Twice\"."));
    app->Stop();
    EXPECT_FALSE(app->IsRunning());
    EXPECT_EQ(ThreadCount(), before);
    log.Collect();
    EXPECT_EQ(log.Count(LogLevel::INFO, "Started monitor thread for App \"Twice\"."), 1);
}

// An app without executables and one waiting in its back-off (the fake
// clock stands still) sleep between their passes.
TEST_F(AppProcessTest, IdleMonitorsUseAlmostNoProcessor)
{
    FakeClock clock;
    auto empty = MakeApp("Empty", {});
    auto waiting = MakeApp("Waiting", {Script("run.sh", "#!/bin/sh\nexit 0\n")});
    waiting->SetMonitorClock(clock.Function());
    empty->Start();
    waiting->Start();
    ASSERT_TRUE(WaitFor([&] {
        log.Collect();
        return log.Count(LogLevel::INFO, Started("run.sh", "Waiting")) == 2;
    }));
    const auto cpu = [] {
        rusage usage{};
        ::getrusage(RUSAGE_SELF, &usage);
        return std::chrono::seconds(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
            std::chrono::microseconds(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec);
    };
    const auto before = cpu();
    // A measuring window, not a wait for an event.
    std::this_thread::sleep_for(5s);
    const auto used = cpu() - before;
    EXPECT_LT(used, 100ms) << "two monitors over 5 s";
    waiting->Stop();
    empty->Stop();
}

} // namespace
} // namespace ZorvanTest
