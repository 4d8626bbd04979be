// App function calls on an App object: ids, answers, dropped calls,
// aborting with the queued events, the missing action stream and
// concurrent starts.

#include "apps/App.h"

#include "support/ExpectThrowText.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace ZorvanTest {
namespace {

using Zorvan::Apps::App;

class AppFunctionTest : public ::testing::Test {
protected:
    AppFunctionTest() { app.m_ConnectionCount.store(1); }

    // Starts a call of name; its outcome is recorded as "<id> <result> <reason>".
    std::int64_t Call(const std::string& name, std::shared_ptr<zorvanapp::AppFunction>& holder)
    {
        holder = std::make_shared<zorvanapp::AppFunction>();
        holder->set_name(name);
        auto id = std::make_shared<std::int64_t>(-1);
        *id = app.StartAppFunction(holder, [this, id](App::AppFunctionResult result, const std::string& reason) {
            std::lock_guard lock(m_Mutex);
            m_Outcomes.push_back(std::to_string(*id) + " " + std::to_string(result) + " " + reason);
        });
        return *id;
    }
    std::vector<std::string> Outcomes()
    {
        std::lock_guard lock(m_Mutex);
        return std::exchange(m_Outcomes, {});
    }
    // The call ids of the events a new stream would get now.
    std::vector<std::int64_t> QueuedCallIds()
    {
        std::vector<zorvanapp::Event> events;
        app.TakeNewEvents(&m_Streams[m_NextStream++], events);
        std::vector<std::int64_t> ids;
        for (const auto& event : events)
            ids.push_back(event.function().call_id());
        return ids;
    }

    App app{"Caller"};
    std::mutex m_Mutex;
    std::vector<std::string> m_Outcomes;
    // Each look at the queue comes from a stream of its own.
    char m_Streams[8] = {};
    int m_NextStream = 0;
};

TEST_F(AppFunctionTest, IdsOnlyGrowAndTravelInTheEvent)
{
    std::shared_ptr<zorvanapp::AppFunction> a, b, c;
    EXPECT_EQ(Call("grip", a), 0);
    EXPECT_EQ(Call("grip", b), 1);
    app.FunctionIsDone(0);
    EXPECT_EQ(Call("grip", c), 2);
    EXPECT_FALSE(app.IsAppFunctionRunning(0));
    EXPECT_TRUE(app.IsAppFunctionRunning(1));
    EXPECT_EQ(Outcomes(), std::vector<std::string>{"0 0 "});
    std::vector<zorvanapp::Event> events;
    app.TakeNewEvents(this, events);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].function().name(), "grip");
    EXPECT_EQ(events[2].function().call_id(), 2);
    // The caller's object keeps its own id field.
    EXPECT_EQ(c->call_id(), 0);
}

TEST_F(AppFunctionTest, AnswersReachTheCallbackOnce)
{
    struct Row {
        const char* name;
        bool dropCall;
        bool failed;
        std::int64_t answeredId;
        std::vector<std::string> outcomes;
    };
    const std::vector<Row> rows = {
        {"done", false, false, 0, {"0 0 "}},
        {"failed with the app's reason", false, true, 0, {"0 2 gripper open: \"jammed\""}},
        {"caller dropped its call", true, false, 0, {}},
        {"unknown id", false, false, 7, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        App fresh("Caller");
        fresh.m_ConnectionCount.store(1);
        std::vector<std::string> outcomes;
        auto call = std::make_shared<zorvanapp::AppFunction>();
        const std::int64_t id =
            fresh.StartAppFunction(call, [&](App::AppFunctionResult result, const std::string& reason) {
                outcomes.push_back(std::to_string(0) + " " + std::to_string(result) + " " + reason);
            });
        ASSERT_EQ(id, 0);
        if (row.dropCall)
            call.reset();
        for (int twice = 0; twice < 2; ++twice) {
            if (row.failed)
                fresh.FunctionIsFailed(row.answeredId, "gripper open: \"jammed\"");
            else
                fresh.FunctionIsDone(row.answeredId);
        }
        EXPECT_EQ(outcomes, row.outcomes);
        EXPECT_EQ(fresh.IsAppFunctionRunning(0), row.answeredId != 0 && !row.dropCall);
    }
}

TEST_F(AppFunctionTest, AbortAnswersPendingCallsInOrderAndDropsTheirEvents)
{
    std::shared_ptr<zorvanapp::AppFunction> calls[5];
    for (int i = 0; i < 4; ++i)
        Call("f" + std::to_string(i), calls[i]);
    app.FunctionIsDone(1);
    app.FunctionIsFailed(2, "no");
    Outcomes();
    // A dropped call is aborted too.
    calls[3].reset();
    app.AbortRunningFunctions();
    EXPECT_EQ(Outcomes(), (std::vector<std::string>{"0 1 ", "3 1 "}));
    EXPECT_EQ(QueuedCallIds(), (std::vector<std::int64_t>{1, 2}));
    EXPECT_FALSE(app.IsAppFunctionRunning(0));
    app.AbortRunningFunctions();
    EXPECT_TRUE(Outcomes().empty());
    // Ids go on after the abort.
    EXPECT_EQ(Call("f4", calls[4]), 4);
}

TEST_F(AppFunctionTest, WithoutActionStreamNothingIsQueued)
{
    app.m_ConnectionCount.store(0);
    std::shared_ptr<zorvanapp::AppFunction> call;
    ExpectThrowText<std::runtime_error>([&] { Call("f", call); }, "app \"Caller\" is not connected");
    app.m_ConnectionCount.store(1);
    EXPECT_TRUE(QueuedCallIds().empty());
    app.AbortRunningFunctions();
    EXPECT_TRUE(Outcomes().empty());
}

TEST_F(AppFunctionTest, EventsLeaveTheQueueOnceEveryStreamHasThem)
{
    app.m_ConnectionCount.store(2);
    std::shared_ptr<zorvanapp::AppFunction> call;
    Call("f", call);
    std::vector<zorvanapp::Event> first, again, second;
    int streamA = 0, streamB = 0;
    app.TakeNewEvents(&streamA, first);
    app.TakeNewEvents(&streamA, again);
    app.TakeNewEvents(&streamB, second);
    EXPECT_EQ(first.size(), 1u);
    EXPECT_TRUE(again.empty());
    EXPECT_EQ(second.size(), 1u);
    EXPECT_TRUE(QueuedCallIds().empty());
}

// Registered streams: one that joins later gets only what is still
// queued, one that leaves owes nothing, and an event leaves the queue once
// every stream connected when it was queued has it or has gone.
TEST_F(AppFunctionTest, RegisteredStreamsJoinAndLeave)
{
    App fresh("Caller");
    int a = 0, b = 0, c = 0;
    fresh.RegisterActionStream(&a);
    fresh.RegisterActionStream(&b);
    EXPECT_EQ(fresh.m_ConnectionCount.load(), 2);
    std::vector<std::shared_ptr<zorvanapp::AppFunction>> calls;
    const auto call = [&] {
        calls.push_back(std::make_shared<zorvanapp::AppFunction>());
        return fresh.StartAppFunction(calls.back(), [](App::AppFunctionResult, const std::string&) {});
    };
    const auto take = [&](const void* stream) {
        std::vector<zorvanapp::Event> events;
        fresh.TakeNewEvents(stream, events);
        std::vector<std::int64_t> ids;
        for (const auto& event : events)
            ids.push_back(event.function().call_id());
        return ids;
    };
    call();
    call();
    EXPECT_EQ(take(&a), (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(take(&a), std::vector<std::int64_t>{});
    // b leaves with two calls queued for it: they leave with it.
    fresh.UnregisterActionStream(&b);
    EXPECT_EQ(fresh.GetQueuedEventCount(), 0u);
    EXPECT_EQ(fresh.m_ConnectionCount.load(), 1);
    call();
    fresh.RegisterActionStream(&c);
    call();
    EXPECT_EQ(take(&c), (std::vector<std::int64_t>{2, 3})) << "a joining stream gets what is still queued";
    EXPECT_EQ(fresh.GetQueuedEventCount(), 2u) << "a still owes both, only a owes call 2";
    EXPECT_EQ(take(&a), (std::vector<std::int64_t>{2, 3}));
    EXPECT_EQ(fresh.GetQueuedEventCount(), 0u);
    // Leaving twice, or a stream never registered, changes nothing.
    fresh.UnregisterActionStream(&b);
    EXPECT_EQ(fresh.m_ConnectionCount.load(), 2);
}

// The last stream that owed a call leaves before any stream took it: the
// call can never be answered and is aborted; a call some stream has keeps
// running.
TEST_F(AppFunctionTest, ACallNoStreamReceivedIsAbortedWhenItsStreamsLeave)
{
    App fresh("Caller");
    int a = 0, b = 0;
    fresh.RegisterActionStream(&a);
    fresh.RegisterActionStream(&b);
    std::vector<std::string> outcomes;
    std::vector<std::shared_ptr<zorvanapp::AppFunction>> calls;
    const auto call = [&](const std::string& name) {
        calls.push_back(std::make_shared<zorvanapp::AppFunction>());
        return fresh.StartAppFunction(calls.back(),
                                      [&outcomes, name](App::AppFunctionResult result, const std::string&) {
                                          outcomes.push_back(name + " " + std::to_string(result));
                                      });
    };
    const std::int64_t taken = call("taken");
    std::vector<zorvanapp::Event> events;
    fresh.TakeNewEvents(&a, events);
    const std::int64_t lost = call("lost");
    fresh.UnregisterActionStream(&a);
    EXPECT_TRUE(outcomes.empty()) << "b still owes both";
    fresh.UnregisterActionStream(&b);
    EXPECT_EQ(outcomes, std::vector<std::string>{"lost 1"});
    EXPECT_EQ(fresh.GetQueuedEventCount(), 0u);
    EXPECT_TRUE(fresh.IsAppFunctionRunning(taken)) << "a received it and may still answer";
    EXPECT_FALSE(fresh.IsAppFunctionRunning(lost));
}

// At most MaxQueuedCalls wait for the streams: a further call is refused
// and nothing of it is kept; once the stream has taken them calls go on.
TEST_F(AppFunctionTest, TheQueueHoldsAtMost256Calls)
{
    App fresh("Caller");
    int stream = 0;
    fresh.RegisterActionStream(&stream);
    std::vector<std::shared_ptr<zorvanapp::AppFunction>> calls;
    int outcomes = 0;
    const auto call = [&] {
        calls.push_back(std::make_shared<zorvanapp::AppFunction>());
        return fresh.StartAppFunction(calls.back(), [&](App::AppFunctionResult, const std::string&) { ++outcomes; });
    };
    for (std::size_t i = 0; i < App::MaxQueuedCalls; ++i)
        call();
    ExpectThrowText<std::runtime_error>([&] { call(); }, "app \"Caller\" event queue full");
    EXPECT_EQ(fresh.GetQueuedEventCount(), App::MaxQueuedCalls);
    EXPECT_FALSE(fresh.IsAppFunctionRunning(static_cast<std::int64_t>(App::MaxQueuedCalls)));
    std::vector<zorvanapp::Event> events;
    fresh.TakeNewEvents(&stream, events);
    EXPECT_EQ(events.size(), App::MaxQueuedCalls);
    EXPECT_EQ(call(), static_cast<std::int64_t>(App::MaxQueuedCalls)) << "the refused call took no id";
    fresh.AbortRunningFunctions();
    EXPECT_EQ(outcomes, static_cast<int>(App::MaxQueuedCalls) + 1);
}

// Starts from eight threads up to the queue's limit get distinct ids; the
// next is refused.
TEST_F(AppFunctionTest, ConcurrentStartsGetDistinctIds)
{
    constexpr int Threads = 8, PerThread = static_cast<int>(App::MaxQueuedCalls) / Threads;
    std::vector<std::vector<std::int64_t>> ids(Threads);
    std::vector<std::shared_ptr<zorvanapp::AppFunction>> holders(Threads * PerThread);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < PerThread; ++i)
                ids[t].push_back(Call("f", holders[static_cast<std::size_t>(t * PerThread + i)]));
        });
    for (auto& thread : threads)
        thread.join();
    std::set<std::int64_t> all;
    for (const auto& list : ids)
        all.insert(list.begin(), list.end());
    ASSERT_EQ(all.size(), static_cast<std::size_t>(Threads * PerThread));
    EXPECT_EQ(*all.begin(), 0);
    EXPECT_EQ(*all.rbegin(), Threads * PerThread - 1);
    std::shared_ptr<zorvanapp::AppFunction> beyond;
    ExpectThrowText<std::runtime_error>([&] { Call("f", beyond); }, "app \"Caller\" event queue full");
}

} // namespace
} // namespace ZorvanTest
