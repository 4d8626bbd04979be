// The robot-state stream against the arm's 4 ms cycle: paced by the
// publications, empty without robot, ended by the client's going and by the
// manager's destruction; the caller check in front of every handler.

#include "AppsTestSupport.h"

#include <condition_variable>
#include <csignal>
#include <fstream>
#include <mutex>

namespace ZorvanTest {
namespace {

using Zorvan::operationMode;

// The robot's link, with publications the test makes one at a time: the
// stream's pacing whatever the speed of the machine and of the client.
class SteppedPublications : public Zorvan::Apps::AppRobotBinding {
public:
    using AppRobotBinding::AppRobotBinding;

    std::uint64_t GetPublicationCount() const override
    {
        std::lock_guard lock(m_Mutex);
        return m_Count;
    }
    void Publish()
    {
        {
            std::lock_guard lock(m_Mutex);
            ++m_Count;
        }
        m_Published.notify_all();
    }
    // The stream's wait: true once a publication came after the last one
    // it saw.
    bool Wait(std::chrono::nanoseconds timeout)
    {
        std::unique_lock lock(m_Mutex);
        const bool published = m_Published.wait_for(lock, timeout, [&] { return m_Count != m_Seen; });
        m_Seen = m_Count;
        return published;
    }

private:
    mutable std::mutex m_Mutex;
    std::condition_variable m_Published;
    std::uint64_t m_Count = 0;
    std::uint64_t m_Seen = 0;
};

class StateStreamTest : public AppsRobotTest {
protected:
    void SetUp() override
    {
        AppsRobotTest::SetUp();
        Serve();
        AddApp("Watcher");
    }
    std::uint64_t Publications() const { return link->GetPublicationCount(); }
    // Stops the cycle's publications and waits until the last one a tick
    // may still have had in hand is out (none for half a second).
    void StopPublishing()
    {
        Zorvan::StateSingleton::Instance().m_OperationMode.store(operationMode::CANBridge);
        while (robot->WaitForNewRobotState(500ms)) {
        }
    }
};

class SteppedStateStreamTest : public AppsRobotTest {
protected:
    void SetUp() override
    {
        AppsRobotTest::SetUp();
        auto stepped = std::make_shared<SteppedPublications>(robot);
        m_Stepped = stepped.get();
        link = stepped;
        Serve([stepped](std::chrono::nanoseconds timeout) { return stepped->Wait(timeout); });
        AddApp("Watcher");
    }

    SteppedPublications* m_Stepped = nullptr;
};

TEST_F(StateStreamTest, UnknownAndDisabledAppsAreCancelledEnabledOnesServed)
{
    AddApp("Sleeper", false);
    DrainRelay();
    const auto lines = RunPython(R"(
channel, stub = connect(PORT)
for app in ('Stranger', 'Sleeper', 'Watcher'):
    stream = stub.GetRobotStateStream(pb.RobotStateRequest(app_name=app))
    try:
        first = next(stream)
        say(app, 'state', len(first.joints))
        stream.cancel()
    except grpc.RpcError as error:
        say(app, error.code().name, error.details())
)",
                                 port);
    EXPECT_EQ(lines,
              (std::vector<std::string>{"Stranger CANCELLED app is not installed or enabled",
                                        "Sleeper CANCELLED app is not installed or enabled", "Watcher state 9"}));
    // A disabled app calling is no fault.
    const std::vector<RelayedEntry> logged = DrainRelay();
    const std::vector<std::string> errors = TextsOf(logged, LogLevel::ERROR);
    EXPECT_EQ(Count(errors, "AppManager: App 'Stranger' is not known! Closing connection."), 1);
    EXPECT_EQ(errors.size(), 1u);
    EXPECT_EQ(Count(TextsOf(logged, LogLevel::INFO), "AppManager: App 'Sleeper' is disabled! Closing connection."), 1);
}

// One message per publication, the first at once: the client says each
// message as it comes and the test publishes the next only then; the
// destroyed manager ends the stream, after which the client says how many
// it got in all.
TEST_F(SteppedStateStreamTest, OneMessagePerPublication)
{
    PythonClient client(R"(
channel, stub = connect(PORT)
stream = stub.GetRobotStateStream(pb.RobotStateRequest(app_name='Watcher'))
count = 0
try:
    for _ in stream:
        count += 1
        say(count)
except grpc.RpcError as error:
    pass
say('end', count)
)",
                        port);
    ASSERT_EQ(client.ReadLine(), "1");
    constexpr int Messages = 60;
    for (int n = 2; n <= Messages; ++n) {
        m_Stepped->Publish();
        ASSERT_EQ(client.ReadLine(), std::to_string(n));
    }
    Zorvan::Apps::UnbindProgramMemory(*robot);
    manager.reset();
    EXPECT_EQ(client.Finish(), std::vector<std::string>{"end " + std::to_string(Messages)});
}

TEST_F(StateStreamTest, WithoutRobotMasterTheMessagesAreEmpty)
{
    link.reset();
    const auto lines = RunPython(R"(
channel, stub = connect(PORT)
stream = stub.GetRobotStateStream(pb.RobotStateRequest(app_name='Watcher'))
for i in range(3):
    say(next(stream).ByteSize())
stream.cancel()
)",
                                 port);
    EXPECT_EQ(lines, (std::vector<std::string>{"0", "0", "0"}));
}

// A client that cancels, and one that is killed: the handler ends and the
// server's threads go back to what they were.
TEST_F(StateStreamTest, ClientThatGoesEndsItsHandler)
{
    RunPython("channel, stub = connect(PORT)\n"
              "stream = stub.GetRobotStateStream(pb.RobotStateRequest(app_name='Watcher'))\n"
              "next(stream)\n"
              "stream.cancel()\n",
              port);
    ASSERT_TRUE(WaitFor([&] { return manager->GetStateStreamCount() == 0; }));
    std::this_thread::sleep_for(200ms);
    const int threads = ThreadCount();

    // gRPC keeps one or two threads polling after a call; what matters is
    // that no stream leaves one behind, round after round.
    for (const bool kill : {false, true, false, true, true}) {
        SCOPED_TRACE(kill ? "killed" : "cancelled");
        PythonClient client(R"(
channel, stub = connect(PORT)
stream = stub.GetRobotStateStream(pb.RobotStateRequest(app_name='Watcher'))
next(stream)
say('streaming')
if os.path.exists('cancel'):
    time.sleep(0.3)
    stream.cancel()
    say('cancelled')
    time.sleep(0.5)
else:
    time.sleep(60)
)",
                            port);
        if (!kill)
            std::ofstream("cancel") << "";
        ASSERT_EQ(client.ReadLine(), "streaming");
        ASSERT_EQ(manager->GetStateStreamCount(), 1);
        if (kill)
            ::kill(client.Process().Pid(), SIGKILL);
        else
            ASSERT_EQ(client.ReadLine(), "cancelled");
        // The handler looks at its call at least every 100 ms.
        EXPECT_TRUE(WaitFor([&] { return manager->GetStateStreamCount() == 0; }, 5000ms));
        EXPECT_TRUE(WaitFor([&] { return ThreadCount() <= threads + 1; }, 10000ms))
            << ThreadCount() << " threads, " << threads << " before";
        if (kill)
            client.Process().Wait(10s);
        else
            client.Finish();
        std::filesystem::remove("cancel");
    }
}

// Three streams open while the manager is destroyed: each ends with OK
// (before the shutdown deadline would cancel it), also while the cycle
// publishes nothing.
TEST_F(StateStreamTest, DestroyingTheManagerEndsOpenStreamsWithOk)
{
    for (const bool publishing : {true, false}) {
        SCOPED_TRACE(publishing ? "publishing" : "mode 1");
        if (!manager) {
            manager = std::make_unique<Zorvan::Apps::AppManager>();
            Serve();
            AddApp("Watcher");
        }
        PythonClient client(R"(
channel, stub = connect(PORT)
results = []
def watch():
    stream = stub.GetRobotStateStream(pb.RobotStateRequest(app_name='Watcher'))
    try:
        for _ in stream:
            pass
        results.append('OK')
    except grpc.RpcError as error:
        results.append(error.code().name)
threads = [threading.Thread(target=watch) for _ in range(3)]
for t in threads:
    t.start()
for t in threads:
    t.join()
say(' '.join(results))
)",
                            port);
        ASSERT_TRUE(WaitFor([&] { return manager->GetStateStreamCount() == 3; }));
        if (!publishing)
            Zorvan::StateSingleton::Instance().m_OperationMode.store(operationMode::SeriousFail);
        Zorvan::Apps::UnbindProgramMemory(*robot);
        manager.reset();
        // OK, not CANCELLED: each ended before the shutdown's deadline,
        // however long the shutdown took on a loaded machine.
        EXPECT_EQ(client.Finish(), std::vector<std::string>{"OK OK OK"});
        EXPECT_TRUE(Contains(Lines(LogLevel::INFO), "Stopped gRPC server."));
        Zorvan::StateSingleton::Instance().m_OperationMode.store(operationMode::Normal);
    }
}

TEST_F(StateStreamTest, AnAppKeepsAtMostEightStreamsOpen)
{
    const auto lines = RunPython(R"(
channel, stub = connect(PORT)
streams = [stub.GetRobotStateStream(pb.RobotStateRequest(app_name='Watcher')) for _ in range(8)]
for s in streams:
    next(s)
ninth = stub.GetRobotStateStream(pb.RobotStateRequest(app_name='Watcher'))
try:
    next(ninth)
    say('ninth served')
except grpc.RpcError as error:
    say(error.code().name)
streams[0].cancel()
time.sleep(0.5)
again = stub.GetRobotStateStream(pb.RobotStateRequest(app_name='Watcher'))
say('again', len(next(again).joints))
for s in streams[1:] + [again]:
    s.cancel()
)",
                                 port);
    EXPECT_EQ(lines, (std::vector<std::string>{"RESOURCE_EXHAUSTED", "again 9"}));
}

} // namespace
} // namespace ZorvanTest
