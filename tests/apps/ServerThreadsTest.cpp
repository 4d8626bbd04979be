// The app service's threads under streams that never send: 300 action
// streams of a real gRPC client that name no app take no more than their
// share (the oldest give way to newer ones), each is ended at its deadline,
// and another client's unary calls are answered all the while; an app that
// names itself at once is served beside them, and a stream that names its
// app too late is told so.

#include "AppsTestSupport.h"

#include <fstream>

namespace ZorvanTest {
namespace {

using Zorvan::Apps::AppManager;

class ServerThreadsTest : public AppsTest {
protected:
    void Start() { manager->StartGrpcServer("127.0.0.1", FreePort(), {}, {}, {}, {}, {}); }
    // The start of a client scenario: count action streams over channels
    // that never send until stop is set; says "opened" once all but those
    // the server lets wait have ended (refused by the service, or by the
    // server's thread pool while it was full: a slow build's handlers take
    // longer to refuse), waits for the file go, then connects channel and
    // stub of its own. kind(call) tells the two refusals apart.
    static std::string SilentStreams(int count, int channels)
    {
        const std::string n = std::to_string(channels);
        return "def kind(call):\n"
               "    code = call.code().name\n"
               "    if code == 'RESOURCE_EXHAUSTED' and not (call.details() or '').startswith('too many streams'):\n"
               "        return 'POOL'\n"
               "    return code\n"
               "stop = threading.Event()\n"
               "def silent():\n"
               "    stop.wait()\n"
               "    return\n"
               "    yield\n"
               "channels = [grpc.insecure_channel('127.0.0.1:%d' % PORT) for _ in range(" +
            n +
            ")]\n"
            "calls = [rpc.ZorvanAppStub(channels[i % " +
            n + "]).RecieveActions(silent()) for i in range(" + std::to_string(count) +
            ")]\n"
            "while sum(1 for call in calls if not call.done()) > " +
            std::to_string(AppManager::MaxSilentStreams) +
            ":\n"
            "    time.sleep(0.01)\n"
            "say('opened')\n"
            "while not os.path.exists('go'):\n"
            "    time.sleep(0.01)\n"
            "channel, stub = connect(PORT)\n";
    }
};

TEST_F(ServerThreadsTest, UnaryCallsAreAnsweredUnderThreeHundredSilentStreams)
{
    constexpr int Silent = 300;
    constexpr int Unary = 50;
    AddApp("Caller");
    Start();
    ASSERT_NE(manager->GetPort(), -1);
    const int threads = ThreadCount();
    DrainRelay();
    PythonClient client(SilentStreams(Silent, 6) +
                            "ok = 0\n"
                            "for i in range(" +
                            std::to_string(Unary) +
                            "):\n"
                            "    try:\n"
                            "        stub.SetProgramVariables(pb.SetProgramVariablesRequest(app_name='Caller'), "
                            "timeout=20)\n"
                            "        ok += 1\n"
                            "    except grpc.RpcError as e:\n"
                            "        say('unary', e.code().name, e.details())\n"
                            "say('unary ok', ok)\n"
                            "codes = {}\n"
                            "deadline = time.time() + 60\n"
                            "for call in calls:\n"
                            "    try:\n"
                            "        call.exception(timeout=max(0.1, deadline - time.time()))\n"
                            "        code = kind(call)\n"
                            "    except grpc.FutureTimeoutError:\n"
                            "        code = 'OPEN'\n"
                            "        call.cancel()\n"
                            "    codes[code] = codes.get(code, 0) + 1\n"
                            "stop.set()\n"
                            "for code in sorted(codes):\n"
                            "    say('streams', code, codes[code])\n",
                        manager->GetPort());
    ASSERT_EQ(client.ReadLine(), "opened");
    const auto& limits = manager->StreamLimits();
    EXPECT_LE(limits.SilentStreams(), AppManager::MaxSilentStreams);
    std::ofstream("go") << "\n";
    const std::vector<std::string> lines = client.Finish(120s);
    EXPECT_TRUE(Contains(lines, "unary ok " + std::to_string(Unary))) << testing::PrintToString(lines);
    // None stays open: refused at once (by the service, or by the server's
    // pool while it was full), or ended at its deadline.
    int refused = 0, pool = 0, ended = 0;
    for (const std::string& line : lines) {
        if (line.starts_with("streams RESOURCE_EXHAUSTED "))
            refused += std::stoi(line.substr(27));
        else if (line.starts_with("streams POOL "))
            pool += std::stoi(line.substr(13));
        else if (line.starts_with("streams CANCELLED ") || line.starts_with("streams DEADLINE_EXCEEDED "))
            ended += std::stoi(line.substr(line.rfind(' ') + 1));
        else if (line.starts_with("streams "))
            ADD_FAILURE() << line;
    }
    EXPECT_EQ(refused + pool + ended, Silent);
    EXPECT_EQ(static_cast<unsigned long long>(refused), limits.Refused());
    EXPECT_EQ(static_cast<unsigned long long>(ended), limits.Ended());
    EXPECT_GE(ended, AppManager::MaxSilentStreams);
    EXPECT_EQ(limits.SilentStreams(), 0);
    EXPECT_EQ(limits.Streams(), 0);
    EXPECT_LE(ThreadCount(), threads + AppManager::MaxServerThreads);
    // The ends are in the log, within its budget.
    const auto warnings = Lines(LogLevel::WARN);
    EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(), [](const std::string& line) {
        return line.starts_with("AppManager: A stream named no app within 5000 ms: ended");
    }));
    EXPECT_LE(warnings.size(), 30u);
}

// Other local processes hold 200 streams open that never send (each
// waiting for its first message for longer than the test runs): an app
// whose stream names it in its first message is served each time, and its
// answer comes at once.
TEST_F(ServerThreadsTest, ANamedStreamIsServedBesideTwoHundredSilentOnes)
{
    constexpr int Silent = 200;
    constexpr int Named = 6;
    const TempDir ui("ui");
    std::ofstream(ui.Path() / "ui.xml") << "<?xml version=\"1.0\"?>\n<ui><checkbox name=\"door\"/></ui>\n";
    const auto app = AddApp("Named");
    app->LoadUi(ui.Path() / "ui.xml");
    zorvanapp::AppUIElement door;
    door.set_element_name("door");
    door.mutable_state()->set_checkbox_state(zorvanapp::CHECKED);
    app->SaveUIChange(door);
    manager->SetFirstMessageWait(600s);
    Start();
    ASSERT_NE(manager->GetPort(), -1);
    PythonClient client(SilentStreams(Silent, 4) +
                            "def named(done):\n"
                            "    yield pb.AppAction(app_name='Named', request_ui_state=['door'])\n"
                            "    done.wait()\n"
                            "for i in range(" +
                            std::to_string(Named) +
                            "):\n"
                            "    done = threading.Event()\n"
                            "    call = stub.RecieveActions(named(done), timeout=60)\n"
                            "    try:\n"
                            "        event = next(call)\n"
                            "        got = 'served' if [u.element_name for u in event.ui_updates] == ['door'] "
                            "else str(event)\n"
                            "    except grpc.RpcError as e:\n"
                            "        got = '%s %s' % (e.code().name, e.details())\n"
                            "    done.set()\n"
                            "    call.cancel()\n"
                            "    say('named', i, got)\n"
                            "stop.set()\n"
                            "for call in calls:\n"
                            "    call.cancel()\n"
                            "say('done')\n",
                        manager->GetPort());
    ASSERT_EQ(client.ReadLine(), "opened");
    const auto& limits = manager->StreamLimits();
    // Those still open reach the service and wait there.
    EXPECT_TRUE(WaitFor([&] { return limits.SilentStreams() == AppManager::MaxSilentStreams; }, 60000ms))
        << limits.SilentStreams();
    std::ofstream("go") << "\n";
    std::vector<std::string> expected;
    for (int i = 0; i < Named; ++i)
        expected.push_back("named " + std::to_string(i) + " served");
    expected.push_back("done");
    EXPECT_EQ(client.Finish(120s), expected);
    EXPECT_TRUE(WaitFor([&] { return limits.Streams() == 0; }, 60000ms));
}

// A stream whose first message comes after the wait is ended with the
// status that says so, not as cancelled (which an app reads as "not
// installed or enabled").
TEST_F(ServerThreadsTest, AStreamThatNamesItsAppTooLateIsToldTheDeadlinePassed)
{
    AddApp("Late");
    manager->SetFirstMessageWait(300ms);
    Start();
    ASSERT_NE(manager->GetPort(), -1);
    const auto lines = RunPython("channel, stub = connect(PORT)\n"
                                 "ended = threading.Event()\n"
                                 "def late():\n"
                                 "    ended.wait(60)\n"
                                 "    yield pb.AppAction(app_name='Late')\n"
                                 "call = stub.RecieveActions(late(), timeout=60)\n"
                                 "call.add_done_callback(lambda c: ended.set())\n"
                                 "try:\n"
                                 "    for _ in call:\n"
                                 "        pass\n"
                                 "    say('OK')\n"
                                 "except grpc.RpcError as e:\n"
                                 "    say(e.code().name, e.details())\n",
                                 manager->GetPort());
    EXPECT_EQ(lines, std::vector<std::string>{"DEADLINE_EXCEEDED no app named within 300 ms"});
    EXPECT_EQ(manager->StreamLimits().Ended(), 1u);
    EXPECT_TRUE(Contains(Lines(LogLevel::WARN), "AppManager: A stream named no app within 300 ms: ended"));
}

} // namespace
} // namespace ZorvanTest
