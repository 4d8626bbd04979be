// The action stream against a real C++ gRPC client: refused and failed
// first reads, calls delivered once per stream in order and answered
// (failures first), UI changes not echoed to their own stream but sent to
// another one, requests for unknown elements answered with nothing, and
// the disable that sends the disconnect request and ends the stream.

#include "AppsTestSupport.h"

#include "support/StressDuration.h"

#include <grpcpp/grpcpp.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>

namespace ZorvanTest {
namespace {

using Zorvan::Apps::App;

// One action stream of the client: a reader thread gathers the events.
class ActionClient {
public:
    ActionClient(zorvanapp::ZorvanApp::Stub& stub, const std::string& app, bool sendFirst = true)
    {
        m_Stream = stub.RecieveActions(&m_Context);
        if (sendFirst) {
            zorvanapp::AppAction hello;
            hello.set_app_name(app);
            m_Stream->Write(hello);
        }
        m_Reader = std::thread([this] {
            zorvanapp::Event event;
            while (m_Stream->Read(&event)) {
                std::lock_guard lock(m_Mutex);
                m_Events.push_back(event);
                m_Arrived.notify_all();
            }
            std::lock_guard lock(m_Mutex);
            m_Ended = true;
            m_Arrived.notify_all();
        });
    }
    ~ActionClient()
    {
        if (!m_Finished) {
            m_Context.TryCancel();
            Finish();
        }
    }
    ActionClient(const ActionClient&) = delete;
    ActionClient& operator=(const ActionClient&) = delete;

    void Send(const zorvanapp::AppAction& action) { m_Stream->Write(action); }
    // The next event, or none within the timeout (an upper bound only).
    std::optional<zorvanapp::Event> Next(std::chrono::milliseconds timeout = 30s)
    {
        std::unique_lock lock(m_Mutex);
        m_Arrived.wait_for(lock, timeout, [this] { return !m_Events.empty() || m_Ended; });
        if (m_Events.empty())
            return std::nullopt;
        zorvanapp::Event event = std::move(m_Events.front());
        m_Events.pop_front();
        return event;
    }
    // The next function call's id; -1 when the next event is something else.
    std::int64_t NextCall()
    {
        const auto event = Next();
        return event && event->has_function() ? event->function().call_id() : -1;
    }
    // Closes the client's side and waits for the server's status.
    std::string Finish()
    {
        m_Finished = true;
        m_Stream->WritesDone();
        m_Reader.join();
        const grpc::Status status = m_Stream->Finish();
        return status.ok() ? "OK" : std::to_string(status.error_code()) + " " + status.error_message();
    }
    // Events received and not taken yet.
    std::size_t Pending()
    {
        std::lock_guard lock(m_Mutex);
        return m_Events.size();
    }

private:
    grpc::ClientContext m_Context;
    std::unique_ptr<grpc::ClientReaderWriter<zorvanapp::AppAction, zorvanapp::Event>> m_Stream;
    std::thread m_Reader;
    std::mutex m_Mutex;
    std::condition_variable m_Arrived;
    std::deque<zorvanapp::Event> m_Events;
    bool m_Ended = false;
    bool m_Finished = false;
};

class ActionStreamTest : public AppsTest {
protected:
    void SetUp() override
    {
        AppsTest::SetUp();
        app = AddApp("Panel");
        std::ofstream(m_Dir / "ui.xml") << R"(<?xml version="1.0"?>
<ui><button name="btn"/><checkbox name="chk"/><textbox name="txt" value="hello"/></ui>
)";
        app->LoadUi(m_Dir / "ui.xml");
        manager->StartGrpcServer("127.0.0.1", FreePort(), {}, {}, {}, {}, {});
        ASSERT_NE(manager->GetPort(), -1);
        const auto channel =
            grpc::CreateChannel("127.0.0.1:" + std::to_string(manager->GetPort()), grpc::InsecureChannelCredentials());
        ASSERT_TRUE(channel->WaitForConnected(std::chrono::system_clock::now() + 30s));
        stub = zorvanapp::ZorvanApp::NewStub(channel);
        DrainRelay();
    }

    // Starts a call; its outcome is appended to outcomes as
    // "<name> <result> <reason>".
    std::shared_ptr<zorvanapp::AppFunction> Call(const std::string& name)
    {
        auto call = std::make_shared<zorvanapp::AppFunction>();
        call->set_name(name);
        app->StartAppFunction(call, [this, name](App::AppFunctionResult result, const std::string& reason) {
            std::lock_guard lock(m_Mutex);
            outcomes.push_back(name + " " + std::to_string(result) + " " + reason);
        });
        return call;
    }
    std::vector<std::string> Outcomes()
    {
        std::lock_guard lock(m_Mutex);
        return outcomes;
    }
    static zorvanapp::AppUIElement Check(const std::string& name, bool on)
    {
        zorvanapp::AppUIElement update;
        update.set_element_name(name);
        update.mutable_state()->set_checkbox_state(on ? zorvanapp::CHECKED : zorvanapp::UNCHECKED);
        return update;
    }
    bool Connected(int streams)
    {
        return WaitFor([&] { return app->m_ConnectionCount.load() == streams; }, 30000ms);
    }

    TempDir m_Dir{"panel"};
    std::shared_ptr<App> app;
    std::unique_ptr<zorvanapp::ZorvanApp::Stub> stub;
    std::mutex m_Mutex;
    std::vector<std::string> outcomes;
};

// An unknown or disabled app is refused before the stream counts; a stream
// that closes before its first message ends OK; the app leaving is no
// fault, nor is a disabled app that still calls (as during the ordered
// shutdown): their lines are INFO.
TEST_F(ActionStreamTest, RefusedAndFailedFirstReads)
{
    auto sleeper = AddApp("Sleeper", false);
    const struct {
        const char* app;
        bool sendFirst;
        std::string status;
        std::string line;
        LogLevel level;
    } rows[] = {
        {"Stranger", true, "1 app is not installed or enabled",
         "AppManager: App 'Stranger' is not known! Closing connection.", LogLevel::ERROR},
        {"Sleeper", true, "1 app is not installed or enabled",
         "AppManager: App 'Sleeper' is disabled! Closing connection.", LogLevel::INFO},
        {"Panel", false, "OK", "AppManager: Read failed (connection closed?)", LogLevel::INFO},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.app);
        ActionClient client(*stub, row.app, row.sendFirst);
        EXPECT_EQ(client.Finish(), row.status);
        const std::vector<RelayedEntry> logged = DrainRelay();
        const std::vector<std::string> errors = TextsOf(logged, LogLevel::ERROR);
        if (row.level == LogLevel::ERROR) {
            EXPECT_EQ(errors, std::vector<std::string>{row.line});
        } else {
            EXPECT_EQ(errors, std::vector<std::string>{});
            EXPECT_EQ(Count(TextsOf(logged, row.level), row.line), 1);
        }
        EXPECT_EQ(app->m_ConnectionCount.load(), 0);
        EXPECT_EQ(sleeper->m_ConnectionCount.load(), 0);
    }
    EXPECT_TRUE(Lines(LogLevel::INFO).empty()) << "no stream was accepted";
}

// One stream gets each call once and in order, the queue empties, and the
// failures of an action are reported before its completions.
TEST_F(ActionStreamTest, CallsReachTheStreamOnceAndFailuresComeFirst)
{
    ActionClient client(*stub, "Panel");
    ASSERT_TRUE(Connected(1));
    EXPECT_EQ(Count(Lines(LogLevel::INFO), "AppManager: App 'Panel' connected to actions api"), 1);
    const auto first = Call("first");
    const auto second = Call("second");
    const auto third = Call("third");
    EXPECT_EQ(client.NextCall(), 0);
    EXPECT_EQ(client.NextCall(), 1);
    EXPECT_EQ(client.NextCall(), 2);
    EXPECT_TRUE(WaitFor([&] { return app->GetQueuedEventCount() == 0; }));

    zorvanapp::AppAction answer;
    answer.add_done_functions(0);
    answer.add_done_functions(42); // unknown: ignored
    auto* failed = answer.add_failed_functions();
    failed->set_call_id(1);
    failed->set_reason("gripper empty");
    client.Send(answer);
    ASSERT_TRUE(WaitFor([&] { return Outcomes().size() == 2; }, 30000ms));
    EXPECT_EQ(Outcomes(), (std::vector<std::string>{"second 2 gripper empty", "first 0 "}));
    EXPECT_TRUE(app->IsAppFunctionRunning(2));
    EXPECT_EQ(client.Pending(), 0u) << "each call was written once";

    EXPECT_EQ(client.Finish(), "OK");
    EXPECT_EQ(app->m_ConnectionCount.load(), 0);
    EXPECT_EQ(Count(Lines(LogLevel::INFO), "AppManager: App 'Panel' disconnected from actions api"), 1);
}

// A change the app makes is not sent back to its own stream but reaches a
// second stream; the operator's change reaches both. Anything echoed would
// come before the next call on the same stream.
TEST_F(ActionStreamTest, UIChangesReachTheOtherStreamsOnly)
{
    ActionClient a(*stub, "Panel");
    ActionClient b(*stub, "Panel");
    ASSERT_TRUE(Connected(2));
    zorvanapp::AppAction change;
    *change.add_ui_changes() = Check("chk", true);
    a.Send(change);
    auto seen = b.Next();
    ASSERT_TRUE(seen);
    ASSERT_EQ(seen->ui_updates_size(), 1);
    EXPECT_EQ(seen->ui_updates(0).element_name(), "chk");
    EXPECT_EQ(seen->ui_updates(0).state().checkbox_state(), zorvanapp::CHECKED);

    const auto marker = Call("marker");
    EXPECT_EQ(a.NextCall(), 0) << "the change came back to its own stream";
    EXPECT_EQ(b.NextCall(), 0);

    app->SaveUIChange(Check("chk", false));
    for (ActionClient* client : {&a, &b}) {
        const auto update = client->Next();
        ASSERT_TRUE(update);
        ASSERT_EQ(update->ui_updates_size(), 1);
        EXPECT_EQ(update->ui_updates(0).state().checkbox_state(), zorvanapp::UNCHECKED);
    }
}

// A request names an element the app has no state for: nothing is
// written; a known one is answered with its current state.
TEST_F(ActionStreamTest, RequestsForUnknownElementsWriteNothing)
{
    zorvanapp::AppUIElement text;
    text.set_element_name("txt");
    text.mutable_state()->mutable_textfield_state()->set_current_text("typed");
    app->SaveUIChange(text);
    ActionClient client(*stub, "Panel");
    ASSERT_TRUE(Connected(1));
    zorvanapp::AppAction unknown;
    unknown.add_request_ui_state("nope");
    client.Send(unknown);
    zorvanapp::AppAction known;
    known.add_request_ui_state("txt");
    client.Send(known);
    const auto answer = client.Next();
    ASSERT_TRUE(answer);
    ASSERT_EQ(answer->ui_updates_size(), 1);
    EXPECT_EQ(answer->ui_updates(0).element_name(), "txt");
    EXPECT_EQ(answer->ui_updates(0).state().textfield_state().current_text(), "typed");
    EXPECT_EQ(client.Finish(), "OK");
}

// A disable while the stream is open: one disconnect request "app
// disabled", then the stream ends CANCELLED "app is not enabled".
TEST_F(ActionStreamTest, DisableSendsOneDisconnectRequest)
{
    ActionClient client(*stub, "Panel");
    ASSERT_TRUE(Connected(1));
    manager->DisableApp("Panel");
    const auto bye = client.Next();
    ASSERT_TRUE(bye);
    ASSERT_TRUE(bye->has_disconnect_request());
    EXPECT_EQ(bye->disconnect_request().reason(), "app disabled");
    EXPECT_FALSE(bye->has_function());
    EXPECT_EQ(bye->ui_updates_size(), 0);
    EXPECT_EQ(client.Finish(), "1 app is not enabled");
    EXPECT_EQ(client.Pending(), 0u) << "exactly one disconnect request";
    EXPECT_EQ(app->m_ConnectionCount.load(), 0);
}

// Two streams: a stream that joins between calls gets the later ones, both
// in order and once; after one leaves the other still gets every call and
// the queue empties.
TEST_F(ActionStreamTest, TwoStreamsEachGetEveryCallOnceAndInOrder)
{
    ActionClient a(*stub, "Panel");
    ASSERT_TRUE(Connected(1));
    const auto c0 = Call("c0");
    EXPECT_EQ(a.NextCall(), 0);
    auto b = std::make_unique<ActionClient>(*stub, "Panel");
    ASSERT_TRUE(Connected(2));
    std::vector<std::shared_ptr<zorvanapp::AppFunction>> calls;
    for (int i = 1; i <= 3; ++i)
        calls.push_back(Call("c" + std::to_string(i)));
    for (std::int64_t id = 1; id <= 3; ++id) {
        EXPECT_EQ(a.NextCall(), id);
        EXPECT_EQ(b->NextCall(), id);
    }
    EXPECT_TRUE(WaitFor([&] { return app->GetQueuedEventCount() == 0; }));
    EXPECT_EQ(b->Finish(), "OK");
    b.reset();
    ASSERT_TRUE(Connected(1));
    calls.push_back(Call("c4"));
    EXPECT_EQ(a.NextCall(), 4);
    EXPECT_TRUE(WaitFor([&] { return app->GetQueuedEventCount() == 0; }));
    EXPECT_EQ(a.Pending(), 0u);
}

// Two apps' worth of load on one app: two streams that answer every call
// and send UI changes, a front end saving UI events, a caller starting
// calls, and the app disabled and enabled in a loop (the streams open
// again after each disconnect). Every call gets exactly one outcome; the
// ThreadSanitizer build runs it longer (ZORVAN_APPS_STRESS_SECONDS).
TEST_F(ActionStreamTest, StreamsCallsUIAndEnablingUnderLoad)
{
    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, disconnects{0};
    std::vector<std::thread> threads;
    // The open client calls, cancelled at the end: a stream waiting for an
    // event would otherwise wait for ever once nothing is sent any more.
    std::mutex contextsMutex;
    std::set<grpc::ClientContext*> contexts;
    // Each stream reads on one thread and writes on another, as apps do: a
    // client that stopped reading while it writes could block both sides.
    for (int s = 0; s < 2; ++s)
        threads.emplace_back([&, s] {
            while (!stop.load()) {
                grpc::ClientContext context;
                auto stream = stub->RecieveActions(&context);
                {
                    std::lock_guard lock(contextsMutex);
                    if (stop.load())
                        context.TryCancel();
                    else
                        contexts.insert(&context);
                }
                std::mutex mutex;
                std::condition_variable queued;
                std::deque<zorvanapp::AppAction> outbox;
                bool ended = false;
                std::thread writer([&] {
                    for (;;) {
                        std::unique_lock lock(mutex);
                        queued.wait(lock, [&] { return ended || !outbox.empty(); });
                        if (outbox.empty())
                            return;
                        const zorvanapp::AppAction action = std::move(outbox.front());
                        outbox.pop_front();
                        lock.unlock();
                        if (!stream->Write(action))
                            return;
                    }
                });
                const auto send = [&](zorvanapp::AppAction action) {
                    std::lock_guard lock(mutex);
                    outbox.push_back(std::move(action));
                    queued.notify_one();
                };
                zorvanapp::AppAction hello;
                hello.set_app_name("Panel");
                send(hello);
                zorvanapp::Event event;
                int changes = 0;
                while (!stop.load() && stream->Read(&event)) {
                    zorvanapp::AppAction action;
                    if (event.has_function()) {
                        if (event.function().call_id() % 3 == 0) {
                            auto* failed = action.add_failed_functions();
                            failed->set_call_id(event.function().call_id());
                            failed->set_reason("no part");
                        } else {
                            action.add_done_functions(event.function().call_id());
                        }
                        answered.fetch_add(1);
                    }
                    if (event.has_disconnect_request())
                        disconnects.fetch_add(1);
                    *action.add_ui_changes() = Check("chk", (++changes + s) % 2 == 0);
                    action.add_request_ui_state("txt");
                    send(std::move(action));
                }
                context.TryCancel();
                {
                    std::lock_guard lock(mutex);
                    ended = true;
                    outbox.clear();
                    queued.notify_one();
                }
                writer.join();
                stream->Finish();
                {
                    std::lock_guard lock(contextsMutex);
                    contexts.erase(&context);
                }
                std::this_thread::sleep_for(1ms);
            }
        });
    threads.emplace_back([&] {
        zorvanapp::AppUIElement text;
        text.set_element_name("txt");
        int i = 0;
        while (!stop.load()) {
            text.mutable_state()->mutable_textfield_state()->set_current_text("event " + std::to_string(i++));
            app->SaveUIChange(text);
            std::this_thread::sleep_for(200us);
        }
    });
    struct Started {
        std::shared_ptr<zorvanapp::AppFunction> call;
        std::shared_ptr<std::atomic<int>> outcomes;
    };
    std::vector<Started> started;
    threads.emplace_back([&] {
        while (!stop.load()) {
            Started entry{std::make_shared<zorvanapp::AppFunction>(), std::make_shared<std::atomic<int>>(0)};
            entry.call->set_name("pick");
            try {
                app->StartAppFunction(entry.call,
                                      [outcomes = entry.outcomes](App::AppFunctionResult, const std::string&) {
                                          outcomes->fetch_add(1);
                                      });
                started.push_back(std::move(entry));
            } catch (const std::runtime_error&) {
                // No stream connected or the queue full: refused, no outcome.
            }
            std::this_thread::sleep_for(300us);
        }
    });
    threads.emplace_back([&] {
        while (!stop.load()) {
            std::this_thread::sleep_for(20ms);
            manager->DisableApp("Panel");
            // A disable stops the app: its pending calls are aborted.
            app->AbortRunningFunctions();
            manager->EnableApp("Panel");
        }
    });
    const bool seen = StressUntil(StressDuration("ZORVAN_APPS_STRESS_SECONDS", 1500ms),
                                  [&] { return answered.load() >= 20 && disconnects.load() >= 2; });
    {
        std::lock_guard lock(contextsMutex);
        stop.store(true);
        for (grpc::ClientContext* context : contexts)
            context->TryCancel();
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_TRUE(seen) << answered.load() << " calls answered, " << disconnects.load() << " disconnects";
    app->AbortRunningFunctions();
    for (const Started& entry : started)
        ASSERT_EQ(entry.outcomes->load(), 1);
    EXPECT_TRUE(WaitFor([&] { return app->m_ConnectionCount.load() == 0; }, 30000ms));
}

} // namespace
} // namespace ZorvanTest
