// The control cycle's log lines: queued without allocation, written by the
// tick log's thread in their order and at their levels; producers at once
// either get their line through or have it counted as dropped.

#include "core/TickLog.h"

#include "support/AllocationCounter.h"
#include "support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Zorvan::TickLog;
using Zorvan::Logging::LogLevel;
using ZorvanTest::DrainRelay;
using ZorvanTest::RelayedEntry;

TEST(TickLog, LinesArriveInOrderAtTheirLevelsAndPostingAllocatesNothing)
{
    TickLog& log = TickLog::Instance(); // created outside the counted scope
    log.Start();
    log.WaitWritten();
    DrainRelay();
    std::size_t allocations = 0;
    {
        ZorvanTest::AllocationCounter counter;
        EXPECT_TRUE(log.Post(LogLevel::ERROR, "Cycle: %s lost after %d ms", "scans", 500));
        EXPECT_TRUE(log.Post(LogLevel::INFO, "Cycle: %s again", "scans"));
        allocations = counter.Count();
    }
    EXPECT_EQ(allocations, 0u);
    // A line longer than the buffer is cut, not overrun.
    const std::string longText(2 * TickLog::kMaxLine, 'x');
    EXPECT_TRUE(log.Post(LogLevel::WARN, "%s", longText.c_str()));
    log.WaitWritten();
    EXPECT_EQ(DrainRelay(),
              (std::vector<RelayedEntry>{{LogLevel::ERROR, "Cycle: scans lost after 500 ms"},
                                         {LogLevel::INFO, "Cycle: scans again"},
                                         {LogLevel::WARN, longText.substr(0, TickLog::kMaxLine - 1)}}));
}

// On the cycle's thread (inside a Scope) the process's logger queues what
// it is given, both forms, formatting without allocation; another thread
// writes it. Outside the Scope the caller writes its lines itself again.
TEST(TickLog, TheProcessLoggerQueuesWhatTheCycleLogs)
{
    TickLog& log = TickLog::Instance();
    log.Start();
    log.WaitWritten();
    DrainRelay();
    const std::string text = "Cycle: a finished text";
    std::size_t allocations = 0;
    {
        const TickLog::Scope onCycle;
        EXPECT_TRUE(TickLog::OnCycleThread());
        ZorvanTest::AllocationCounter counter;
        Zorvan::Log::instance()->addInternal(LogLevel::WARN, "Cycle: joint %d at %.1f", 3, 1.5);
        Zorvan::Log::instance()->addInternal(LogLevel::ERROR, text);
        allocations = counter.Count();
    }
    EXPECT_FALSE(TickLog::OnCycleThread());
    Zorvan::Log::instance()->addInternal(LogLevel::INFO, "front end");
    EXPECT_EQ(allocations, 0u);
    const std::vector<RelayedEntry> entries = DrainRelay();
    // Which thread wrote each line (the writer's may come first or last).
    const std::vector<std::pair<RelayedEntry, std::thread::id>> expected{{{LogLevel::WARN, "Cycle: joint 3 at 1.5"},
                                                                          log.WriterThread()},
                                                                         {{LogLevel::ERROR, text}, log.WriterThread()},
                                                                         {{LogLevel::INFO, "front end"},
                                                                          std::this_thread::get_id()}};
    ASSERT_EQ(entries.size(), expected.size());
    for (const auto& [entry, thread] : expected) {
        const auto found = std::find(entries.begin(), entries.end(), entry);
        ASSERT_NE(found, entries.end()) << entry.text;
        EXPECT_EQ(found->thread, thread) << entry.text;
    }
}

// Two threads posting at once (for the ThreadSanitizer build too): every
// line arrives once or is counted as dropped.
TEST(TickLog, ProducersAtOnceNeverWaitAndLoseNothingUncounted)
{
    TickLog& log = TickLog::Instance();
    log.Start();
    log.WaitWritten();
    DrainRelay();
    const std::uint64_t droppedBefore = log.Dropped();
    constexpr int kLines = 300; // per thread; the relay keeps 1024
    std::vector<std::thread> producers;
    for (int t = 0; t < 2; ++t)
        producers.emplace_back([&log, t] {
            for (int i = 0; i < kLines; ++i)
                log.Post(LogLevel::INFO, "producer %d line %d", t, i);
        });
    for (std::thread& p : producers)
        p.join();
    log.WaitWritten();
    const std::vector<std::string> lines = ZorvanTest::TextsOf(DrainRelay(), LogLevel::INFO);
    EXPECT_EQ(lines.size() + (log.Dropped() - droppedBefore), 2u * kLines);
    // Each producer's lines in its order.
    for (int t = 0; t < 2; ++t) {
        int last = -1;
        const std::string prefix = "producer " + std::to_string(t) + " line ";
        for (const std::string& line : lines) {
            if (line.rfind(prefix, 0) != 0)
                continue;
            const int i = std::stoi(line.substr(prefix.size()));
            EXPECT_GT(i, last);
            last = i;
        }
    }
}

} // namespace
