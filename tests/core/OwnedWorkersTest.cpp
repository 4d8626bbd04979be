// Owned workers: Join waits for a job that still runs, ended workers are
// joined when the next one starts, and a job's exception reaches the report.

#include "core/OwnedWorkers.h"

#include "support/Gate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Zorvan::OwnedWorkers;
using ZorvanTest::Gate;

TEST(OwnedWorkers, JoinWaitsForARunningJob)
{
    OwnedWorkers workers;
    Gate gate;
    std::atomic<bool> finished{false};
    workers.Run(
        [&] {
            gate.Enter();
            finished.store(true);
        },
        {});
    ASSERT_TRUE(gate.WaitEntered());
    std::future<void> joined = std::async(std::launch::async, [&] { workers.Join(); });
    gate.Release();
    joined.get();
    // The job's last write is visible once Join returned: it did not return early.
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(workers.Count(), 0u);
}

TEST(OwnedWorkers, EndedWorkersAreJoinedByTheNextRun)
{
    OwnedWorkers workers;
    Gate gate;
    workers.Run([&] { gate.Enter(); }, {});
    ASSERT_TRUE(gate.WaitEntered());
    // Each Run joins the workers that ended: with quick jobs started again
    // and again the count settles at the held one and the newest, where
    // without that it would only grow. (The limit only ends a failing run.)
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do
        workers.Run([] {}, {});
    while (workers.Count() > 2 && std::chrono::steady_clock::now() < limit);
    EXPECT_LE(workers.Count(), 2u);
    EXPECT_GE(workers.Count(), 1u) << "the held worker is still owned";
    gate.Release();
    workers.Join();
    EXPECT_EQ(workers.Count(), 0u);
}

TEST(OwnedWorkers, ExceptionsReachTheReport)
{
    std::mutex mutex;
    std::vector<std::string> reports;
    {
        OwnedWorkers workers;
        auto report = [&](const char* what) {
            std::lock_guard lock(mutex);
            reports.push_back(what != nullptr ? what : "(unknown)");
        };
        workers.Run([] { throw std::runtime_error("offsets unreadable"); }, report);
        workers.Run([] { throw 7; }, report);
        workers.Run([] { throw std::runtime_error("no report"); }, {});
    } // the destructor joins
    std::sort(reports.begin(), reports.end());
    EXPECT_EQ(reports, (std::vector<std::string>{"(unknown)", "offsets unreadable"}));
}

} // namespace
