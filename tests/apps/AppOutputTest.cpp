// How much of an app's output reaches the log: a budget of lines and bytes
// that refills at a steady rate, lines cut at the cap, and what is held back
// counted and reported. A flood (60000 lines at once, a line of 3 MB
// without its end) takes a bounded share of the log, so the controller's
// own lines are not rotated away.

#include "AppsTestSupport.h"

#include "apps/App.h"
#include "apps/AppOutputBudget.h"

#include "support/FakeClock.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using Zorvan::Apps::App;
using Zorvan::Apps::AppOutputBudget;

TEST(AppOutputBudget, LinesAndBytesComeInBurstsAndRefillAtTheirRate)
{
    AppOutputBudget::Limits limits;
    limits.burstLines = 3;
    limits.linesPerSecond = 1;
    limits.burstBytes = 100;
    limits.bytesPerSecond = 10;
    limits.reportInterval = 10s;
    AppOutputBudget budget(limits);
    const Zorvan::SteadyTime start{};
    const struct {
        std::chrono::milliseconds at;
        std::size_t bytes;
        bool taken;
    } rows[] = {
        {0ms, 10, true},
        {0ms, 10, true},
        {0ms, 10, true},
        // The burst's lines are used up, its bytes are not.
        {0ms, 10, false},
        {999ms, 10, false},
        // One line a second.
        {1000ms, 10, true},
        {1000ms, 10, false},
        // Bytes: 70 left plus 10 a second; a line larger than that waits.
        {3000ms, 91, false},
        {3000ms, 90, true},
        {3000ms, 1, false},
        // Refilled to the burst, not beyond.
        {60000ms, 100, true},
        {60000ms, 1, false},
    };
    unsigned long long droppedLines = 0, droppedBytes = 0;
    for (const auto& row : rows) {
        EXPECT_EQ(budget.Take(start + row.at, row.bytes), row.taken) << row.at.count() << " ms, " << row.bytes;
        if (!row.taken) {
            ++droppedLines;
            droppedBytes += row.bytes;
        }
    }
    budget.CountCut(5);
    budget.CountCutRest(7);
    const auto report = budget.TakeReport(start + 60s, false);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->lines, droppedLines);
    EXPECT_EQ(report->bytes, droppedBytes);
    EXPECT_EQ(report->cutLines, 1u);
    EXPECT_EQ(report->cutBytes, 12u);
    // Nothing new: no report; new drops within the interval wait for it
    // (or for a forced one).
    EXPECT_FALSE(budget.TakeReport(start + 61s, true));
    EXPECT_FALSE(budget.Take(start + 60s, 1000));
    EXPECT_FALSE(budget.TakeReport(start + 65s, false));
    EXPECT_TRUE(budget.TakeReport(start + 70s, false));
    EXPECT_FALSE(budget.Take(start + 70s, 1000));
    EXPECT_TRUE(budget.TakeReport(start + 71s, true));
}

class AppOutputTest : public ::testing::Test {
protected:
    void SetUp() override { DrainRelay(); }
    std::unique_ptr<App> ScriptApp(const std::string& name, const std::string& body)
    {
        const std::filesystem::path path = dir.WriteFile("run.sh", body);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        auto app = std::make_unique<App>(name, "", "1.0", std::vector<std::filesystem::path>{path},
                                         App::FunctionTemplates{}, dir.Path());
        // The budget's time stands still: what it lets through is exact.
        app->SetMonitorClock(clock.Function());
        return app;
    }
    static std::string Output(const std::string& app, const std::string& line)
    {
        return "[app: \"" + app + "\" exec: \"run.sh\"]: " + line;
    }
    static std::string Report(const std::string& app, unsigned long long lines, unsigned long long bytes,
                              unsigned long long cutLines, unsigned long long cutBytes)
    {
        return "AppManager: Output of app \"" + app + "\" beyond what the log takes: " + std::to_string(lines) +
            " line(s) of " + std::to_string(bytes) + " bytes not logged, " + std::to_string(cutLines) +
            " line(s) cut by " + std::to_string(cutBytes) + " bytes";
    }

    TempDir dir{"app"};
    FakeClock clock;
    LogWatch log;
};

// The counts of every report of the app's held-back output: lines, bytes,
// cut lines, cut bytes.
std::array<unsigned long long, 4> ReportedTotals(const std::vector<std::string>& warnings, const std::string& app)
{
    std::array<unsigned long long, 4> totals{};
    const std::string prefix = "AppManager: Output of app \"" + app + "\" beyond what the log takes: ";
    for (const std::string& line : warnings) {
        if (!line.starts_with(prefix))
            continue;
        unsigned long long counts[4] = {};
        EXPECT_EQ(std::sscanf(line.c_str() + prefix.size(),
                              "%llu line(s) of %llu bytes not logged, %llu line(s) cut by %llu bytes", &counts[0],
                              &counts[1], &counts[2], &counts[3]),
                  4)
            << line;
        for (int i = 0; i < 4; ++i)
            totals[static_cast<std::size_t>(i)] += counts[i];
    }
    return totals;
}

// seq 1 60000 at once: the budget's burst reaches the log (the time stands
// still), every other line is counted in the reports.
TEST_F(AppOutputTest, AFloodOfLinesReachesTheLogUpToTheBudget)
{
    auto app = ScriptApp("Flood", "#!/bin/sh\nseq 1 60000\n: > flooded\nexec sleep 1000\n");
    app->Start();
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir / "flooded"); }, 60000ms));
    // What is still in the pipe is read at the stop.
    app->Stop();
    log.Collect();
    const std::vector<std::string> lines = log.Texts(LogLevel::APP_INFO);
    const std::size_t burst = static_cast<std::size_t>(AppOutputBudget::Limits().burstLines);
    ASSERT_EQ(lines.size(), burst);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], Output("Flood", std::to_string(i + 1)));
    unsigned long long heldBytes = 0;
    for (int i = static_cast<int>(burst) + 1; i <= 60000; ++i)
        heldBytes += std::to_string(i).size();
    EXPECT_EQ(ReportedTotals(log.Texts(LogLevel::WARN), "Flood"),
              (std::array<unsigned long long, 4>{60000 - burst, heldBytes, 0, 0}));
}

// A child that floods its output when asked to end, and stays: what it
// writes during the stop's grace is logged while the stop still waits (not
// piled up until the grace is over), within the same budget.
TEST_F(AppOutputTest, OutputDuringTheStopGraceIsLoggedAsItComesWithinTheBudget)
{
    // Standard error is quiet: the shell's notes on its ended sleeps would
    // count in the budget too.
    auto app = ScriptApp("Ending",
                         "#!/bin/sh\nexec 2>/dev/null\n"
                         "trap 'seq 1 60000; : > flooded' TERM\n"
                         "echo $$ > pid.tmp\nmv pid.tmp pid\n"
                         "while :; do sleep 0.02; done\n");
    // The grace never passes on the clock standing still: the test ends the
    // child itself.
    app->SetStopGrace(1h);
    app->Start();
    ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(dir / "pid"); }, 60000ms));
    pid_t pid = 0;
    std::ifstream(dir / "pid") >> pid;
    ASSERT_GT(pid, 0);
    std::atomic<bool> stopped{false};
    std::thread stopper([&] {
        app->Stop();
        stopped.store(true);
    });
    const std::size_t burst = static_cast<std::size_t>(AppOutputBudget::Limits().burstLines);
    const bool logged = log.WaitForLine(LogLevel::APP_INFO, Output("Ending", std::to_string(burst)), 60000ms);
    const bool stoppedFirst = stopped.load();
    // All of it written (its pipe is read), then ended.
    EXPECT_TRUE(WaitFor([&] { return std::filesystem::exists(dir / "flooded"); }, 60000ms));
    ::kill(pid, SIGKILL);
    stopper.join();
    EXPECT_TRUE(logged) << "nothing logged while the stop waited";
    EXPECT_FALSE(stoppedFirst);
    log.Collect();
    const std::vector<std::string> lines = log.Texts(LogLevel::APP_INFO);
    ASSERT_EQ(lines.size(), burst);
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], Output("Ending", std::to_string(i + 1)));
    unsigned long long heldBytes = 0;
    for (int i = static_cast<int>(burst) + 1; i <= 60000; ++i)
        heldBytes += std::to_string(i).size();
    EXPECT_EQ(ReportedTotals(log.Texts(LogLevel::WARN), "Ending"),
              (std::array<unsigned long long, 4>{60000 - burst, heldBytes, 0, 0}));
}

// Lines at, just over and far over the cap (3 MB without a line feed for a
// while): each is logged once, cut at the cap, and the cut bytes counted.
TEST_F(AppOutputTest, LongLinesAreCutAtTheCap)
{
    const std::size_t cap = App::OutputLineCap;
    auto app = ScriptApp("Long",
                         "#!/bin/sh\n"
                         "head -c " +
                             std::to_string(cap) +
                             " /dev/zero | tr '\\0' a; echo\n"
                             "head -c " +
                             std::to_string(cap + 1) +
                             " /dev/zero | tr '\\0' b; echo\n"
                             "head -c 3000000 /dev/zero | tr '\\0' c; sleep 0.1; echo tail\n"
                             "echo done\nexec sleep 1000\n");
    app->Start();
    ASSERT_TRUE(log.WaitForLine(LogLevel::APP_INFO, Output("Long", "done"), 60000ms));
    app->Stop();
    log.Collect();
    const std::string cut(App::OutputCutMark);
    EXPECT_EQ(log.Texts(LogLevel::APP_INFO),
              (std::vector<std::string>{Output("Long", std::string(cap, 'a')),
                                        Output("Long", std::string(cap, 'b') + cut),
                                        Output("Long", std::string(cap, 'c') + cut), Output("Long", "done")}));
    EXPECT_EQ(ReportedTotals(log.Texts(LogLevel::WARN), "Long"),
              (std::array<unsigned long long, 4>{0, 0, 2, 1 + (3000000 - cap) + 4}));
}

} // namespace
} // namespace ZorvanTest
