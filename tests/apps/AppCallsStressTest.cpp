// An app's shared state under concurrent use, for the ThreadSanitizer
// build (ZORVAN_APPS_STRESS_SECONDS sets a longer run): function calls
// started and answered while its child keeps dying, and UI changes saved
// while streams collect updates and the definition is printed.

#include "apps/App.h"

#include "support/FakeClock.h"
#include "support/LogCapture.h"
#include "support/StressDuration.h"
#include "support/TempDir.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace ZorvanTest {
namespace {

using namespace std::chrono_literals;
using Zorvan::Apps::App;

// Four threads start calls and two answer them while the child exits at
// once and is started again on every pass (the fake clock jumps an hour
// between passes), and a stream takes the queued events; every call gets
// exactly one outcome.
TEST(AppCallsStressTest, CallsWhileTheChildKeepsDying)
{
    TempDir dir("app");
    const std::filesystem::path script = dir.WriteFile("run.sh", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    App app("Dying", "", "1", {script}, {}, dir.Path());
    FakeClock clock;
    app.SetMonitorClock(clock.Function());
    // Marks the app as connected without a real stream, because a call to an app with no
    // connection is refused. It must be set before the caller threads begin.
    app.m_ConnectionCount.store(1);
    app.Start();

    struct Started {
        std::shared_ptr<zorvanapp::AppFunction> call;
        std::shared_ptr<std::atomic<int>> outcomes;
    };
    // A caller thread ends early once it has this many accepted calls, which bounds the memory of
    // a long run: at most 4 * 50000 = 200000 entries. Refused calls don't count.
    constexpr std::size_t MaxPerThread = 50000;
    // Each caller appends only to its own inner list and the outer vector keeps its size, so no
    // lock is needed. The main thread reads the lists only after joining.
    std::vector<std::vector<Started>> started(4);
    // Highest call id handed out so far; -1 means no call has started, and the answering threads
    // wait for that to change.
    std::atomic<std::int64_t> highest{-1};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < started.size(); ++t)
        threads.emplace_back([&, t] {
            while (!stop.load() && started[t].size() < MaxPerThread) {
                // The callback holds its own reference to the counter, so an answer can be counted
                // before the entry is in the list, and growing the list doesn't move the counter.
                Started entry{std::make_shared<zorvanapp::AppFunction>(), std::make_shared<std::atomic<int>>(0)};
                std::int64_t id = -1;
                try {
                    id = app.StartAppFunction(entry.call,
                                              [outcomes = entry.outcomes](App::AppFunctionResult, const std::string&) {
                                                  outcomes->fetch_add(1);
                                              });
                } catch (const std::runtime_error&) {
                    // The queue is full while the stream lags: this call
                    // was refused and gets no outcome.
                    std::this_thread::yield();
                    continue;
                }
                started[t].push_back(std::move(entry));
                std::int64_t seen = highest.load();
                // Atomic maximum: a failed exchange reloads seen, and the loop ends once seen is
                // at least id. With id 9 and seen 7, another thread storing 8 causes a retry,
                // while one storing 12 ends the loop with 12 kept.
                while (id > seen && !highest.compare_exchange_weak(seen, id)) {
                }
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&, t] {
            // Seeded by thread index, so the two threads draw from different sequences.
            std::mt19937 random(static_cast<unsigned>(t));
            while (!stop.load()) {
                const std::int64_t top = highest.load();
                if (top < 0) {
                    std::this_thread::yield();
                    continue;
                }
                // Both bounds are included, so an id can be drawn repeatedly, by both threads, and
                // long after its call has ended. Such late or double answers must not add a second
                // outcome.
                const std::int64_t id = std::uniform_int_distribution<std::int64_t>(0, top)(random);
                if (t == 0)
                    app.FunctionIsDone(id);
                else
                    app.FunctionIsFailed(id, "busy");
            }
        });
    threads.emplace_back([&] {
        // Only the address is used, to tell this stream from others; the value is never read.
        int stream = 0;
        std::vector<zorvanapp::Event> events;
        while (!stop.load()) {
            events.clear();
            app.TakeNewEvents(&stream, events);
            clock.Advance(1h);
            std::this_thread::yield();
        }
    });
    const std::string restarted = "Started executable \"run.sh\" of app \"Dying\".";
    int restarts = 0;
    // The count lives outside the lambda because each poll sees only the entries it drains. A
    // matching text adds 1, any other adds 0.
    const bool seen = StressUntil(StressDuration("ZORVAN_APPS_STRESS_SECONDS", 1500ms), [&] {
        for (const RelayedEntry& entry : DrainRelay())
            restarts += entry.text == restarted;
        return restarts >= 3;
    });
    // All threads must be joined before the lists are read and before the calls left over are
    // aborted, or a caller could still start one that nobody ends.
    stop.store(true);
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(seen) << "the child was not started three times";
    // Calls that no thread happened to answer are still open here. Aborting them supplies their
    // outcome; without it their counters would stay at 0.
    app.Stop();
    app.AbortRunningFunctions();
    for (const auto& list : started)
        for (const Started& entry : list)
            ASSERT_EQ(entry.outcomes->load(), 1);
}

// Three threads save UI changes while two collect the updates for their
// own streams and one prints the definition, which stays well-formed.
TEST(AppCallsStressTest, UIChangesWhileStreamsCollectAndTheDefinitionIsPrinted)
{
    TempDir dir("ui");
    // The temporary stream is closed at the end of this statement, so the file is complete when
    // LoadUi reads it. The names have to match those the saving threads use below.
    std::ofstream(dir / "ui.xml") << "<?xml version=\"1.0\"?>\n<ui><textbox name=\"t0\"/><textbox name=\"t1\"/>"
                                     "<checkbox name=\"c0\"/><button name=\"b0\"/></ui>\n";
    App app("Panel", dir.Path());
    app.LoadUi(dir / "ui.xml");
    std::atomic<bool> stop{false};
    std::atomic<int> collected{0}, printed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t)
        threads.emplace_back([&, t] {
            for (int n = 0; !stop.load(); ++n) {
                zorvanapp::AppUIElement change;
                // The offset t makes the threads change different kinds of element at the same n:
                // at n = 0 they take text, checkbox and button. One thread meets a given case
                // every third n, so n % 2 still alternates there: thread 0 writes t0 at n = 0 and
                // t1 at n = 3.
                switch ((n + t) % 3) {
                case 0:
                    change.set_element_name("t" + std::to_string(n % 2));
                    // The markup characters are deliberate: a text such as <4&> printed without
                    // escaping would make the parse below fail.
                    change.mutable_state()->mutable_textfield_state()->set_current_text("<" + std::to_string(n) + "&>");
                    break;
                case 1:
                    change.set_element_name("c0");
                    change.mutable_state()->set_checkbox_state(n % 2 == 0 ? zorvanapp::CHECKED : zorvanapp::UNCHECKED);
                    break;
                default:
                    change.set_element_name("b0");
                    change.set_is_visible(n % 2 == 0);
                    break;
                }
                app.SaveUIChange(change);
            }
        });
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            // Belongs to this stream alone and is kept across passes, so each collector has its
            // own record of what it was sent.
            App::SentTimes sent;
            while (!stop.load()) {
                // A new event each pass, so its size counts only the updates added in this pass.
                zorvanapp::Event event;
                app.AddUpdatedUIElements(event, sent);
                collected.fetch_add(event.ui_updates_size());
            }
        });
    threads.emplace_back([&] {
        while (!stop.load()) {
            tinyxml2::XMLDocument document;
            EXPECT_EQ(document.Parse(app.GetXmlUIDefinition().c_str()), tinyxml2::XML_SUCCESS);
            printed.fetch_add(1);
        }
    });
    // Requires real work from both sides, at least 101 collected updates and 11 printed
    // definitions, so the test can't pass with idle threads.
    const bool seen = StressUntil(StressDuration("ZORVAN_APPS_STRESS_SECONDS", 1500ms),
                                  [&] { return collected.load() > 100 && printed.load() > 10; });
    stop.store(true);
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(seen);
    // Takes out what the run logged, so that it isn't left for a later test in the same process.
    DrainRelay();
}

} // namespace
} // namespace ZorvanTest
