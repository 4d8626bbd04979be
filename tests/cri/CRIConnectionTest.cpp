// One CRI connection on a real loopback socket with the real robot master in
// simulation: framing, frame ids, the writer's order, the watchdog, the
// close path and the role (the bounds of sending and a QUIT: CRISendBoundsTest.cpp).

#include "CRITestSupport.h"
#include "cri/CRIRobotBinding.h"

#include "kinematics/RobotKinematic.h"

#include <cstring>
#include <fstream>
#include <limits>

namespace ZorvanTest {
namespace {

using Zorvan::CRIServer;
using Zorvan::operationMode;
using Level = Zorvan::Logging::LogLevel;

std::atomic<operationMode>& Mode() { return Zorvan::StateSingleton::Instance().m_OperationMode; }

// ---- Framing --------------------------------------------------------------------

TEST_F(CRITest, FramesInOneSegmentReachTheDispatcherWhole)
{
    FrameRecorder recorder;
    CRIServer* connection = nullptr;
    auto client = Open(connection, true, recorder.Table());
    client->Send("xyzCRISTART 7 CMD GetVersion CRIEND"
                 "CRISTART 8 CMD A CRIENDCRISTART 9 CMD B CRIEND\n"
                 "CRISTART 7 CMD ListFiles aCRIENDb CRIEND");
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 4; }));
    EXPECT_EQ(recorder.Frames(),
              (std::vector<std::string>{"CRISTART 7 CMD GetVersion CRIEND", "CRISTART 8 CMD A CRIEND",
                                        "CRISTART 9 CMD B CRIEND", "CRISTART 7 CMD ListFiles aCRIEND"}));
    client->Ping();
    EXPECT_TRUE(connection->IsRunning());
}

TEST_F(CRITest, FramesSentByteByByteWithPausesAreReadWhole)
{
    FrameRecorder recorder;
    PythonPeer peer("c = Client(PORT)\n"
                    "c.send_bytewise(b'xyz' + frame(7, 'CMD GetVersion') + b'\\r\\n' + frame(8, 'CMD B'), 0.01)\n"
                    "print(c.read_frame())\n",
                    m_Listener.Port());
    CRIServer* served = Adopt(m_Listener.Accept(), true, recorder.Table());
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 2; }, 5000ms));
    EXPECT_EQ(recorder.Frames(),
              (std::vector<std::string>{"CRISTART 7 CMD GetVersion CRIEND", "CRISTART 8 CMD B CRIEND"}));
    // The recorder row answers nothing; the connection's own message does.
    served->SendToClient("done");
    EXPECT_EQ(peer.Finish(), (std::vector<std::string>{"(0, 'done')"}));
}

TEST_F(CRITest, AStreamSplitAtEveryOffsetGivesTheSameFrames)
{
    FrameRecorder recorder;
    CRIServer* connection = nullptr;
    auto client = Open(connection, true, recorder.Table());
    const std::string stream = "xyzCRISTART 1 CMD A CRIENDCRISTART 2 CMD ListFiles aCRIENDb CRIEND\n";
    const std::vector<std::string> pair = {"CRISTART 1 CMD A CRIEND", "CRISTART 2 CMD ListFiles aCRIEND"};
    for (std::size_t at = 0; at <= stream.size(); ++at) {
        client->Send(stream.substr(0, at));
        std::this_thread::sleep_for(2ms);
        client->Send(stream.substr(at));
        ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 2 * (at + 1); })) << "split at " << at;
        const std::vector<std::string> frames = recorder.Frames();
        EXPECT_EQ(std::vector<std::string>(frames.end() - 2, frames.end()), pair) << "split at " << at;
    }
}

TEST_F(CRITest, TheLongestFrameIsHandedOnOneByteMoreIsDroppedAndTheNextRead)
{
    FrameRecorder recorder;
    CRIServer* connection = nullptr;
    auto client = Open(connection, true, recorder.Table());
    auto frameOfLength = [](std::size_t length, int id) {
        std::string frame = "CRISTART " + std::to_string(id) + " CMD Pad ";
        frame.append(length - frame.size() - 6, 'x');
        return frame + "CRIEND";
    };
    const std::string longest = frameOfLength(204795, 1);
    const std::string tooLong = frameOfLength(204796, 2);
    client->Send(longest + "\n" + tooLong + "\n" + "CRISTART 3 CMD Next CRIEND");
    ASSERT_TRUE(WaitFor([&] { return recorder.Count() == 2; }));
    const std::vector<std::string> frames = recorder.Frames();
    EXPECT_EQ(frames[0].size(), 204795u);
    EXPECT_TRUE(frames[0] == longest);
    EXPECT_EQ(frames[1], "CRISTART 3 CMD Next CRIEND");
    const std::vector<std::string> warnings = Logged(Level::WARN);
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(),
                         Prefixed("Read buffer filled without CRIEND token, skipping message")),
              1);
    client->Ping();
    EXPECT_TRUE(connection->IsRunning());
}

// ---- Frame ids ------------------------------------------------------------------

TEST_F(CRITest, ServerIdsCountFromZeroToNineHundredNinetyNineAndExplicitIdsLeaveTheCounter)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    connection->SendToClient("first");
    connection->SendToClient(41, "reply to 41");
    for (int i = 1; i <= 1000; ++i)
        connection->SendToClient("message " + std::to_string(i));
    EXPECT_EQ(client->Read(), (Frame{0, "first"}));
    EXPECT_EQ(client->Read(), (Frame{41, "reply to 41"}));
    for (int i = 1; i <= 1000; ++i) {
        const std::optional<Frame> frame = client->Read();
        ASSERT_TRUE(frame) << "message " << i;
        // The 1001st message without an explicit id wraps to 0.
        EXPECT_EQ(*frame, (Frame{i % 1000, "message " + std::to_string(i)}));
    }
}

TEST_F(CRITest, APayloadWithAReservedTokenIsDroppedWithItsErrorLine)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    connection->SendToClient("x CRISTART y");
    connection->SendToClient(5, "aCRIENDb");
    connection->SendToClient("after");
    EXPECT_EQ(client->Read(), (Frame{0, "after"}));
    const std::vector<std::string> errors = Logged(Level::ERROR);
    EXPECT_TRUE(
        Has(errors, Prefixed("Could not send message to CRI client, it contains a reserved token: x CRISTART y")));
    EXPECT_TRUE(Has(errors, Prefixed("Could not send message to CRI client, it contains a reserved token: aCRIENDb")));
    EXPECT_TRUE(connection->IsRunning());
}

TEST_F(CRITest, ARefusalArrivesWithItsWholeReason)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    connection->SendCmdError(12, "a reason with blanks");
    connection->SendCmdAck(13);
    EXPECT_EQ(client->Read(), (Frame{0, "CMDERROR 12 a reason with blanks"}));
    EXPECT_EQ(client->Read(), (Frame{1, "CMDACK 13"}));
}

// ---- Writer order -----------------------------------------------------------------

TEST_F(CRITest, AHighPriorityMessageOvertakesQueuedLowPriorityOnes)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection, false);
    // Small buffers on both sides, so the writer soon waits for the client.
    const int small = 65536;
    ::setsockopt(connection->GetSocket(), SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    ::setsockopt(client->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    connection->SetIgnoreTimeout(true);
    const std::string chunk(32000, 'c');
    for (int i = 0; i < 200; ++i)
        connection->SendToClientLowPrio("CMD DownloadFileChunk " + std::to_string(i) + " " + chunk);
    connection->StartServer();
    // The client reads nothing yet: the writer is held in the first chunks.
    std::this_thread::sleep_for(200ms);
    connection->SendToClient("STATUS urgent");

    std::vector<std::string> order;
    for (int i = 0; i < 201; ++i) {
        const std::optional<Frame> frame = client->Read(5000ms);
        ASSERT_TRUE(frame) << "after " << order.size() << " frames";
        order.push_back(frame->payload.substr(0, frame->payload.find(' ', 22)));
    }
    const auto urgent = std::find(order.begin(), order.end(), "STATUS urgent");
    ASSERT_NE(urgent, order.end());
    const auto position = urgent - order.begin();
    // Only the chunks already in the socket's buffers went before it.
    EXPECT_LT(position, 20) << "the high-priority message waited for the download";
    order.erase(urgent);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], "CMD DownloadFileChunk " + std::to_string(i));
}

// ---- Watchdog -------------------------------------------------------------------------

// The fake clock stands still, so the writer never ticks; the test ticks
// with CheckWatchdog, each tick one 50 ms step of the writer.
class CRIWatchdogTest : public CRITest {
protected:
    CRIServer* OpenWithFakeClock(std::unique_ptr<Client>& client, bool ignoreTimeout = false)
    {
        CRIServer* connection = nullptr;
        client = Open(connection, false);
        connection->SetClock(m_Clock.Function());
        connection->SetIgnoreTimeout(ignoreTimeout);
        connection->StartServer();
        EXPECT_TRUE(WaitFor([&] { return connection->GetWatchdog() == CRIServer::WatchdogReload; }));
        return connection;
    }
    static void AliveJog(Client& client, CRIServer& connection, const std::string& values = "1 2 3 4 5 6 7 8 9")
    {
        client.SendFrame(1, "ALIVEJOG " + values);
        client.Ping();
        EXPECT_EQ(connection.GetWatchdog(), CRIServer::WatchdogReload);
    }
    FakeClock m_Clock;
};

TEST_F(CRIWatchdogTest, AliveJogEverySecondKeepsTheConnectionForTenSeconds)
{
    std::unique_ptr<Client> client;
    CRIServer* connection = OpenWithFakeClock(client);
    for (int tick = 1; tick <= 200; ++tick) {
        connection->CheckWatchdog();
        if (tick % 20 == 0)
            AliveJog(*client, *connection);
        ASSERT_TRUE(connection->IsRunning()) << "closed at tick " << tick;
    }
    std::array<float, 9> jog{};
    connection->GetJogValues(jog);
    EXPECT_EQ(jog, (std::array<float, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST_F(CRIWatchdogTest, SilenceClosesTheConnectionAfterFortyOneTicks)
{
    std::unique_ptr<Client> client;
    CRIServer* connection = OpenWithFakeClock(client);
    AliveJog(*client, *connection);
    int ticks = 0;
    while (connection->IsRunning() && ticks < 100) {
        connection->CheckWatchdog();
        ++ticks;
    }
    // 41 writer ticks of 50 ms: 2.05 s.
    EXPECT_EQ(ticks, 41);
    EXPECT_EQ(connection->GetWatchdog(), -1);
    std::array<float, 9> jog{};
    connection->GetJogValues(jog);
    EXPECT_EQ(jog, (std::array<float, 9>{}));
    ASSERT_TRUE(client->WaitForEof());
    ASSERT_TRUE(WaitFor([&] { return m_Hooks.closed.load() == 1; }));
    const std::vector<std::string> infos = Logged(Level::INFO);
    EXPECT_TRUE(Has(infos, Prefixed("Client does not send anymore (watchdog), closing connection")));
    EXPECT_TRUE(Has(infos, Prefixed("Connection closed")));
    // An ALIVEJOG that still arrives cannot bring the values back.
    connection->ResetWatchdog();
    connection->SetJogValue(0, 50);
    connection->GetJogValues(jog);
    EXPECT_EQ(jog[0], 0.0f);
}

TEST_F(CRITest, WithTheRealClockSilenceClosesAfterAboutTwoSeconds)
{
    m_RealClock = true;
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    client->SendFrame(1, "ALIVEJOG 10 20 30 0 0 0 0 0 0");
    ASSERT_TRUE(WaitFor([&] { return connection->GetJogValue(2) == 30.0f; }));
    const auto alive = std::chrono::steady_clock::now();
    std::array<float, 9> jog{};
    connection->GetJogValues(jog);
    EXPECT_EQ(jog[1], 20.0f);
    // Only the lower bound is a property of the connection: on a loaded
    // machine the watchdog's thread may run late, never early.
    ASSERT_TRUE(WaitFor([&] { return !connection->IsRunning(); }, 60000ms));
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - alive).count();
    EXPECT_GE(seconds, 1.9);
    connection->GetJogValues(jog);
    EXPECT_EQ(jog, (std::array<float, 9>{}));
}

TEST_F(CRIWatchdogTest, IgnoreCRITimeoutKeepsTheConnectionAndTheValuesTurnToZeroWhenTheCountRunsDown)
{
    std::unique_ptr<Client> client;
    CRIServer* connection = OpenWithFakeClock(client, true);
    AliveJog(*client, *connection);
    std::array<float, 9> jog{};
    for (int tick = 0; tick < 39; ++tick)
        connection->CheckWatchdog();
    connection->GetJogValues(jog);
    EXPECT_EQ(jog[8], 9.0f) << "values stay while the count is above 0";
    for (int tick = 0; tick < 200; ++tick)
        connection->CheckWatchdog();
    EXPECT_TRUE(connection->IsRunning());
    EXPECT_EQ(connection->GetWatchdog(), 0);
    connection->GetJogValues(jog);
    EXPECT_EQ(jog, (std::array<float, 9>{}));
    AliveJog(*client, *connection, "4 4 4 4 4 4 4 4 4");
    connection->GetJogValues(jog);
    EXPECT_EQ(jog[0], 4.0f);
}

// ---- Close path -------------------------------------------------------------------------

TEST_F(CRITest, AClientEndingTheStreamClosesTheConnectionOnce)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    client->SendFrame(1, "ALIVEJOG 1 2 3 4 5 6 7 8 9");
    client->Ping();
    client->Close();
    ASSERT_TRUE(WaitFor([&] { return m_Hooks.closed.load() == 1; }));
    EXPECT_EQ(connection->GetSocket(), -1);
    EXPECT_TRUE(connection->IsClosed());
    for (std::size_t axis = 0; axis < 9; ++axis)
        EXPECT_EQ(connection->GetJogValue(axis), 0.0f);
    // A client that leaves is no fault.
    const std::vector<RelayedEntry> log = DrainRelay();
    EXPECT_TRUE(
        Has(TextsOf(log, Level::INFO), Prefixed("Read error 40 (read failed at head of message), end of stream")));
    EXPECT_EQ(TextsOf(log, Level::ERROR), std::vector<std::string>{});
    EXPECT_TRUE(Has(TextsOf(log, Level::INFO), Prefixed("Connection closed")));

    // StopServer on an ended connection joins threads that have already
    // ended; the hook stays called once.
    connection->StopServer();
    EXPECT_EQ(m_Hooks.closed.load(), 1);
    m_Connections.clear();
    EXPECT_EQ(m_Hooks.closed.load(), 1);
}

TEST_F(CRITest, AStreamEndingInsideAFrameIsABodyReadError)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    client->Send("CRISTART 1 CMD Half");
    std::this_thread::sleep_for(50ms);
    client->Close();
    ASSERT_TRUE(WaitFor([&] { return m_Hooks.closed.load() == 1; }));
    EXPECT_TRUE(Has(Logged(Level::ERROR), Prefixed("Read error 41 (read failed at body of message), end of stream")));
}

// A client that resets the connection between frames has left: no ERROR,
// also when a send of the server finds it gone first. One that resets
// inside a frame has cut its own request: a read error.
TEST_F(CRITest, AClientResettingTheConnectionIsNoFaultUnlessItCutsAFrame)
{
    struct Case {
        const char* name;
        const char* partial;
        bool serverSends;
        const char* error;
    };
    const Case cases[] = {
        {"BetweenFrames", "", false, nullptr},
        {"WhileTheServerSends", "", true, nullptr},
        {"InsideAFrame", "CRISTART 1 CMD Half", false,
         "Read error 41 (read failed at body of message), Connection reset by peer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int closedBefore = m_Hooks.closed.load();
        CRIServer* connection = nullptr;
        auto client = Open(connection);
        client->Ping();
        if (*c.partial != '\0')
            client->Send(c.partial);
        DrainRelay();
        // Closed with a zero linger time: the connection is reset.
        const linger reset{1, 0};
        ::setsockopt(client->Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        client->Close();
        const auto closed = [&] { return m_Hooks.closed.load() == closedBefore + 1; };
        for (int sends = 0; c.serverSends && sends < 10000 && !closed(); ++sends) {
            connection->SendToClient("INFO still there");
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_TRUE(WaitFor(closed));
        const std::vector<std::string> errors = TextsOf(DrainRelay(), Level::ERROR);
        if (c.error != nullptr) {
            EXPECT_EQ(errors.size(), 1u);
            EXPECT_TRUE(Has(errors, Prefixed(c.error))) << ::testing::PrintToString(errors);
        } else {
            EXPECT_EQ(errors, std::vector<std::string>{});
        }
    }
}

TEST_F(CRITest, AnActiveConnectionClosingInCanBridgeModeLeavesItFirst)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    connection->SetActive(true, false);
    Mode().store(operationMode::CANBridge);
    DrainRelay();
    client->Close();
    ASSERT_TRUE(WaitFor([&] { return m_Hooks.closed.load() == 1; }));
    EXPECT_EQ(Mode().load(), operationMode::Normal);
    EXPECT_FALSE(connection->IsActive());
    std::vector<std::string> texts;
    for (const RelayedEntry& entry : DrainRelay())
        if (entry.level != Level::ERROR)
            texts.push_back(entry.text);
    // The client's leaving is the first of them, no fault: the end of the
    // stream, or a reset when it closed with replies unread.
    ASSERT_FALSE(texts.empty());
    EXPECT_EQ(texts.front().rfind(Prefixed("Read error 40 (read failed at head of message), "), 0), 0u)
        << texts.front();
    texts.erase(texts.begin());
    EXPECT_EQ(texts,
              (std::vector<std::string>{Prefixed("CANBridge was still active, switching off"),
                                        Prefixed("Setting connection passive"), Prefixed("Connection closed")}));
}

TEST_F(CRITest, QuitEndsTheConnectionAfterSayingSo)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    connection->SetActive(true, false);
    Mode().store(operationMode::CANBridge);
    DrainRelay();
    client->SendFrame(3, "QUIT");
    client->SendFrame(4, "NAVIGATION NotServedAnyMore");
    EXPECT_TRUE(client->WaitForEof());
    client->Close();
    ASSERT_TRUE(WaitFor([&] { return m_Hooks.closed.load() == 1; }));
    EXPECT_FALSE(connection->IsActive());
    EXPECT_EQ(Mode().load(), operationMode::Normal);
    const std::vector<RelayedEntry> log = DrainRelay();
    std::vector<std::string> texts;
    for (const RelayedEntry& entry : log)
        texts.push_back(entry.text);
    EXPECT_EQ(texts,
              (std::vector<std::string>{Prefixed("Client requested disconnect"),
                                        Prefixed("Forcing passive connection, disabling CAN bridge"),
                                        Prefixed("Connection closed")}));
}

TEST_F(CRITest, StopServerEndsARunningConnectionWithTheClosePath)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    connection->StopServer();
    EXPECT_EQ(m_Hooks.closed.load(), 1);
    EXPECT_EQ(connection->GetSocket(), -1);
    EXPECT_TRUE(client->WaitForEof());
    EXPECT_TRUE(Has(Logged(Level::INFO), Prefixed("Connection closed")));
}

// The manager drops its reference in the closed hook: the connection goes
// on the reader thread, which must not wait for itself.
TEST_F(CRITest, TheClosedHookMayReleaseTheLastReference)
{
    const int clientFd = m_Listener.Connect();
    auto connection =
        std::make_shared<CRIServer>(1, Zorvan::BindCRIRobot(m_Robot), std::weak_ptr<Zorvan::ProjectManager>(),
                                    std::weak_ptr<Zorvan::Cloud::MqttClient>(), m_Listener.Accept());
    std::mutex mutex;
    std::shared_ptr<CRIServer> registry = connection;
    std::atomic<bool> released{false};
    connection->SetConnectionClosedCallback([&](CRIServer*) {
        std::shared_ptr<CRIServer> last;
        {
            std::lock_guard lock(mutex);
            last.swap(registry);
        }
        last.reset();
        released = true;
    });
    connection->StartServer();
    connection.reset();
    ::close(clientFd);
    ASSERT_TRUE(WaitFor([&] { return released.load(); }));
    std::lock_guard lock(mutex);
    EXPECT_EQ(registry, nullptr);
}

// ---- Role ---------------------------------------------------------------------------------

TEST_F(CRITest, SetActiveSwitchesTheRoleAsTheCanBridgeAllows)
{
    struct Case {
        const char* name;
        bool startActive;
        bool bridge;
        bool active;
        bool force;
        std::vector<std::string> replies;
        std::vector<RelayedEntry> log;
        bool endsActive;
        operationMode endMode;
    };
    const std::vector<Case> cases = {
        {"active requested while active", true, false, true, false, {}, {}, true, operationMode::Normal},
        {"passive requested while passive", false, false, false, false, {}, {}, false, operationMode::Normal},
        {"passive requested while passive, bridge on",
         false,
         true,
         false,
         true,
         {},
         {},
         false,
         operationMode::CANBridge},
        {"activation",
         false,
         false,
         true,
         false,
         {"CMD Active true"},
         {{Level::INFO, Prefixed("Setting connection active")}},
         true,
         operationMode::Normal},
        {"activation while another client holds the bridge",
         false,
         true,
         true,
         false,
         {"CMD Active false"},
         {{Level::ERROR, Prefixed("Could not set connection active, CAN bridge is enabled by other client")}},
         false,
         operationMode::CANBridge},
        {"passivation",
         true,
         false,
         false,
         false,
         {"CMD Active false"},
         {{Level::INFO, Prefixed("Setting connection passive")}},
         false,
         operationMode::Normal},
        {"passivation while this client holds the bridge",
         true,
         true,
         false,
         false,
         {"CMD Active true"},
         {{Level::ERROR, Prefixed("Could not set connection passive, CAN bridge is enabled by this client")}},
         true,
         operationMode::CANBridge},
        {"forced passivation while this client holds the bridge",
         true,
         true,
         false,
         true,
         {"CMD Active false"},
         {{Level::WARN, Prefixed("Forcing passive connection, disabling CAN bridge")}},
         false,
         operationMode::Normal},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_Connections.clear();
        Mode().store(operationMode::Normal);
        CRIServer* connection = nullptr;
        auto client = Open(connection);
        if (c.startActive) {
            connection->SetActive(true, false);
            EXPECT_EQ(client->ReadPayload(), "CMD Active true");
        }
        if (c.bridge)
            Mode().store(operationMode::CANBridge);
        DrainRelay();
        connection->SetActive(c.active, c.force);
        std::vector<std::string> replies;
        for (const Frame& frame : client->Ping())
            replies.push_back(frame.payload);
        EXPECT_EQ(replies, c.replies);
        EXPECT_EQ(DrainRelay(), c.log);
        EXPECT_EQ(connection->IsActive(), c.endsActive);
        EXPECT_EQ(Mode().load(), c.endMode);
        Mode().store(operationMode::Normal);
    }
}

TEST_F(CRITest, RequestActivateAsksTheManagerThroughTheHook)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection);
    EXPECT_FALSE(connection->IsActive()) << "every connection starts passive";
    connection->RequestActivate(true);
    connection->RequestActivate(false);
    std::lock_guard lock(m_Hooks.mutex);
    EXPECT_EQ(m_Hooks.activeRequests, (std::vector<bool>{true, false}));
    EXPECT_FALSE(connection->IsActive()) << "only the manager switches the role";
}

// ---- Pending command and kinematic copy ----------------------------------------------------

TEST_F(CRITest, TheMainLoopTakesTheNewestPendingCommandOnce)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection, false);
    int code = -1, parameter = -1;
    float value = -1;
    EXPECT_FALSE(connection->TakeCommand(code, parameter, value));
    connection->SetCommand(7, 1, 0.5f);
    connection->SetCommand(16, 2, 1.5f);
    ASSERT_TRUE(connection->TakeCommand(code, parameter, value));
    EXPECT_EQ(code, 16);
    EXPECT_EQ(parameter, 2);
    EXPECT_EQ(value, 1.5f);
    EXPECT_FALSE(connection->TakeCommand(code, parameter, value));
}

TEST_F(CRITest, TheConnectionKeepsItsOwnKinematicCopyAndRenewsIt)
{
    CRIServer* connection = nullptr;
    auto client = Open(connection, false);
    const auto live = m_Robot->GetKinematic();
    Zorvan::Kinematic::JointLimits limits{};
    connection->WithKinematic([&](Zorvan::Kinematic::RobotKinematic* copy) {
        ASSERT_NE(copy, nullptr);
        EXPECT_NE(copy, live.get());
        EXPECT_EQ(copy->m_NumRobotJoints, 3);
        EXPECT_TRUE(copy->skipLimitChecks);
        copy->GetMinMaxValues(limits);
    });
    EXPECT_FALSE(live->skipLimitChecks);
    EXPECT_EQ(limits[0][1], 500.0f);

    // The robot master reports new kinematics through its hook.
    m_Robot->SetKinematicsChangedCallback([connection] { connection->OnKinematicsChanged(); });
    limits[0] = {-1.0f, 123.0f};
    m_Robot->SetMinMaxValues(limits);
    connection->WithKinematic([&](Zorvan::Kinematic::RobotKinematic* copy) {
        ASSERT_NE(copy, nullptr);
        EXPECT_TRUE(copy->skipLimitChecks);
        Zorvan::Kinematic::JointLimits renewed{};
        copy->GetMinMaxValues(renewed);
        EXPECT_EQ(renewed[0][1], 123.0f);
    });
    m_Robot->SetKinematicsChangedCallback(nullptr);
    EXPECT_EQ(CRIServer::GetProtocolVersion(), "15000");
}

} // namespace
} // namespace ZorvanTest
