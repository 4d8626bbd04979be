// The app service's threads under streams that never send: 300 action
// streams of a real gRPC client that name no app take no more than their
// share (the rest are refused at once), each is ended at its deadline, and
// another client's unary calls are answered all the while.

#include "AppsTestSupport.h"

#include <fstream>

namespace ZorvanTest {
namespace {

using Zorvan::Apps::AppManager;

class ServerThreadsTest : public AppsTest {
protected:
    void Start() { manager->StartGrpcServer("127.0.0.1", FreePort(), {}, {}, {}, {}, {}); }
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
    PythonClient client("stop = threading.Event()\n"
                        "def silent():\n"
                        "    stop.wait()\n"
                        "    return\n"
                        "    yield\n"
                        "channels = [grpc.insecure_channel('127.0.0.1:%d' % PORT) for _ in range(6)]\n"
                        "calls = [rpc.ZorvanAppStub(channels[i % 6]).RecieveActions(silent()) for i in range(" +
                            std::to_string(Silent) +
                            ")]\n"
                            "say('opened')\n"
                            "while not os.path.exists('go'):\n"
                            "    time.sleep(0.01)\n"
                            "channel, stub = connect(PORT)\n"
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
                            "        code = call.code().name\n"
                            "    except grpc.FutureTimeoutError:\n"
                            "        code = 'OPEN'\n"
                            "        call.cancel()\n"
                            "    codes[code] = codes.get(code, 0) + 1\n"
                            "stop.set()\n"
                            "for code in sorted(codes):\n"
                            "    say('streams', code, codes[code])\n",
                        manager->GetPort());
    ASSERT_EQ(client.ReadLine(), "opened");
    // Every stream has reached the server: refused, waiting or ended.
    const auto& limits = manager->StreamLimits();
    EXPECT_TRUE(
        WaitFor([&] { return static_cast<int>(limits.Refused() + limits.Ended()) + limits.SilentStreams() >= Silent; },
                60000ms));
    EXPECT_LE(limits.SilentStreams(), AppManager::MaxSilentStreams);
    std::ofstream("go") << "\n";
    const std::vector<std::string> lines = client.Finish(120s);
    EXPECT_TRUE(Contains(lines, "unary ok " + std::to_string(Unary))) << testing::PrintToString(lines);
    // None stays open: refused at once, or ended at its deadline (the
    // client sees the cancel).
    int refused = 0, ended = 0;
    for (const std::string& line : lines) {
        if (line.starts_with("streams RESOURCE_EXHAUSTED "))
            refused += std::stoi(line.substr(27));
        else if (line.starts_with("streams CANCELLED ") || line.starts_with("streams DEADLINE_EXCEEDED "))
            ended += std::stoi(line.substr(line.rfind(' ') + 1));
        else if (line.starts_with("streams "))
            ADD_FAILURE() << line;
    }
    EXPECT_EQ(refused + ended, Silent);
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

} // namespace
} // namespace ZorvanTest
