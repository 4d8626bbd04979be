// Owned workers: Join waits for a job that still runs, ended workers are
// joined when the next one starts, and a job's exception reaches the report.

#include "core/OwnedWorkers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Zorvan::OwnedWorkers;

// A gate a job waits at until the test opens it.
class Gate {
public:
    void Wait()
    {
        std::unique_lock lock(m_Mutex);
        m_Arrived = true;
        m_Wake.notify_all();
        m_Wake.wait(lock, [this] { return m_Open; });
    }
    void WaitForArrival()
    {
        std::unique_lock lock(m_Mutex);
        m_Wake.wait(lock, [this] { return m_Arrived; });
    }
    void Open()
    {
        std::lock_guard lock(m_Mutex);
        m_Open = true;
        m_Wake.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Wake;
    bool m_Arrived = false;
    bool m_Open = false;
};

TEST(OwnedWorkers, JoinWaitsForARunningJob)
{
    OwnedWorkers workers;
    Gate gate;
    std::atomic<bool> finished{false};
    workers.Run(
        [&] {
            gate.Wait();
            finished.store(true);
        },
        {});
    gate.WaitForArrival();
    std::future<void> joined = std::async(std::launch::async, [&] { workers.Join(); });
    gate.Open();
    joined.get();
    // The job's last write is visible once Join returned: it did not return early.
    EXPECT_TRUE(finished.load());
    EXPECT_EQ(workers.Count(), 0u);
}

TEST(OwnedWorkers, EndedWorkersAreJoinedByTheNextRun)
{
    OwnedWorkers workers;
    Gate gate;
    workers.Run([&] { gate.Wait(); }, {});
    gate.WaitForArrival();
    // Each Run joins the workers that ended: with quick jobs started again
    // and again the count settles at the held one and the newest, where
    // without that it would only grow. (The limit only ends a failing run.)
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do
        workers.Run([] {}, {});
    while (workers.Count() > 2 && std::chrono::steady_clock::now() < limit);
    EXPECT_LE(workers.Count(), 2u);
    EXPECT_GE(workers.Count(), 1u) << "the held worker is still owned";
    gate.Open();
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
